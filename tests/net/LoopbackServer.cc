/*
 * Runs a scripted TCP server on a free loopback port in its own thread. The constructor binds,
 * learns the port and starts Serve, which hands each of the script's connections in turn to
 * ServeOne; ServeOne records the request under m_lock and then answers or stays silent. The
 * destructor writes to a stop pipe that every wait polls alongside its socket, so the thread
 * returns and can be joined. WaitDone waits for m_done, set only after all connections were
 * served.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtest {

namespace {

// Waits for fd to become readable; false when the stop pipe fired first.
bool WaitReadable(int fd, int stopFd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Stop wins: when both fire, false is returned even if fd is readable. A poll error other than
    // EINTR also gives false.
    return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

LoopbackServer::LoopbackServer(Script script) : m_script(std::move(script)) {
    if (pipe(m_stopPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialized, so the port is zero and the kernel picks a free one, which getsockname
    // reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback listener failed");
    }
    m_port = ntohs(address.sin_port);
    // Started last, so Serve sees the port, listener and pipe already set.
    m_thread = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
    // The byte is never read, so the pipe stays readable and every later wait gives up.
    const char stop = 1;
    (void)!write(m_stopPipe[1], &stop, 1);
    // Joined before the descriptors close, so the thread never uses a closed one.
    m_thread.join();
    close(m_listener);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
}

std::string LoopbackServer::Request(size_t n) {
    std::lock_guard lock(m_lock);
    return n < m_requests.size() ? m_requests[n] : std::string();
}

bool LoopbackServer::WaitDone(int timeoutMs) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; });
}

void LoopbackServer::Serve() {
    for (size_t i = 0; i < m_script.connections; ++i) {
        if (!ServeOne()) {
            return;
        }
    }
    std::lock_guard lock(m_lock);
    m_done = true;
    m_changed.notify_all();
}

bool LoopbackServer::ServeOne() {
    if (!WaitReadable(m_listener, m_stopPipe[0])) {
        return false;
    }
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return false;
    }
    std::string request;
    char buffer[4096];
    // Reads until it sees a blank line made of two bare newlines, the peer's end or a stop; with
    // answerFirstBytes one recv is enough.
    while (request.find("\n\n") == std::string::npos && WaitReadable(client, m_stopPipe[0])) {
        const ssize_t count = recv(client, buffer, sizeof buffer, 0);
        if (count <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(count));
        if (m_script.answerFirstBytes) {
            break;
        }
    }
    {
        std::lock_guard lock(m_lock);
        // Recorded even when partial or empty.
        m_requests.push_back(request);
    }
    if (m_script.silent) {
        // Held until the client gives up (its end arrives) or the server ends.
        while (WaitReadable(client, m_stopPipe[0]) && recv(client, buffer, sizeof buffer, 0) > 0) {
        }
    } else {
        for (size_t i = 0; i < m_script.chunks.size(); ++i) {
            if (i > 0 && m_script.beforeChunk) {
                m_script.beforeChunk(i);
            }
            // Each chunk gets its own send, so a client may see it as a separate read;
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            const std::string& chunk = m_script.chunks[i];
            (void)!send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
    }
    close(client);
    return true;
}

}  // namespace kvtest
