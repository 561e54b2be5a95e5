/*
 * Implements the test's scripted proxy end over a Unix stream socket pair. Reads on the peer's end
 * are bounded by a deadline, and each send either goes out whole or throws. The agent's end is
 * only inspected to see what the agent left unread.
 */
#include "SocketPeer.h"

#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "support/WaitUntil.h"

namespace kvtest {

namespace {

// One receive of what is there within timeout; 0 at the end or when nothing came.
ssize_t ReceiveWithin(int fd, char* buffer, size_t size, std::chrono::milliseconds timeout) {
    // poll returning 0 on timeout, or less than 0 on error, both count as nothing received; recv
    // itself returns 0 at end of stream.
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) {
        return 0;
    }
    return recv(fd, buffer, size, 0);
}

}  // namespace

SocketPeer::SocketPeer() {
    int ends[2] = {-1, -1};
    // SOCK_CLOEXEC keeps both ends out of any child process; ends[0] goes to the agent.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    m_agent.Reset(ends[0]);
    m_peer.Reset(ends[1]);
}

std::string SocketPeer::Read(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < count) {
        // One deadline covers the whole read, so several receives share the timeout instead of
        // each getting it anew.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        char buffer[1024];
        // Asking for no more than is still missing leaves any bytes beyond count in the socket for
        // later reads.
        const ssize_t got = ReceiveWithin(m_peer.Get(), buffer, std::min(sizeof buffer, count - bytes.size()),
                                          std::max(left, std::chrono::milliseconds(0)));
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

std::string SocketPeer::ReadRequest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    // One byte at a time: nothing behind the empty line is taken.
    while (bytes.find("\n\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        char byte = 0;
        if (ReceiveWithin(m_peer.Get(), &byte, 1, std::max(left, std::chrono::milliseconds(0))) <= 0) {
            break;
        }
        bytes += byte;
    }
    return bytes;
}

void SocketPeer::Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a closed agent end into an error instead of SIGPIPE; a short
    // send throws as well.
    if (send(m_peer.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("peer send failed");
    }
}

void SocketPeer::EndSending() { shutdown(m_peer.Get(), SHUT_WR); }

bool SocketPeer::WaitTaken(std::chrono::milliseconds timeout) {
    return WaitUntil(
        [this] {
            int waiting = 0;
            // FIONREAD on the agent's end gives the bytes queued for it but not yet received; zero
            // means the agent has taken everything.
            return ioctl(m_agent.Get(), FIONREAD, &waiting) == 0 && waiting == 0;
        },
        timeout);
}

std::string SocketPeer::Leftover() {
    std::string bytes;
    char buffer[4096];
    // MSG_DONTWAIT ends the loop as soon as nothing more is queued, or at end of stream.
    for (ssize_t got; (got = recv(m_agent.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

}  // namespace kvtest
