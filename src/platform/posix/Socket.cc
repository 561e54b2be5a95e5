/*
 * POSIX side of a socket layer. It covers IPv4 TCP streams opened close-on-exec, errno-based error
 * classes, socket options, name lookup, a connect bounded by a time-out, sends and receives
 * retried on EINTR, sendfile, and SIGPIPE control. Calls that report errors return 0 or an errno
 * value, which the Is predicates sort into classes. StartSockets has nothing to set up here and
 * returns true.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>

namespace platform {

namespace {

// Splits milliseconds for timeval, so 2500 ms becomes 2 seconds and 500000 microseconds.
timeval ToTimeval(std::chrono::milliseconds time) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(time.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((time.count() % 1000) * 1000);
    return value;
}

// Retries when a signal interrupts the call. The result is a byte count, 0 when the peer closed in
// order, or -1 with errno set.
long Received(SocketHandle socket, char* buffer, std::size_t size, int flags) {
    ssize_t count = 0;
    do {
        count = recv(socket, buffer, size, flags);
    } while (count < 0 && errno == EINTR);
    return static_cast<long>(count);
}

}  // namespace

// The old descriptor is closed before the new one is taken, so Reset(kInvalidSocket) only closes.
void UniqueSocket::Reset(SocketHandle socket) {
    if (m_socket != kInvalidSocket) {
        close(m_socket);
    }
    m_socket = socket;
}

bool StartSockets() { return true; }

// errno changes with later calls, so read this right after the call that failed.
int LastSocketError() { return errno; }

void ClearSocketError() { errno = 0; }

bool IsTimeoutError(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsConnectTimeout(int error) { return error == ETIMEDOUT; }

bool IsResourceError(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

bool IsClosedSocketError(int error) { return error == EBADF || error == EINVAL || error == ENOTSOCK; }

// EAGAIN is counted here as well, so a receive or send that ran past its SO_RCVTIMEO or
// SO_SNDTIMEO counts as a lost connection.
bool IsConnectionError(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EAGAIN ||
           error == ENOTSOCK || error == EBADF;
}

bool IsAddressInUse(int error) { return error == EADDRINUSE; }

bool IsConnectionRefused(int error) { return error == ECONNREFUSED; }

std::string SocketErrorText(int error) { return std::strerror(error); }

bool InheritsListenerOptions() { return true; }

// IPv4 only; close-on-exec keeps the socket out of spawned children.
UniqueSocket OpenStreamSocket() { return UniqueSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

int CloseSocket(SocketHandle socket) { return close(socket) == 0 ? 0 : errno; }

void ShutdownSending(SocketHandle socket) { shutdown(socket, SHUT_WR); }

void ShutdownBoth(SocketHandle socket) { shutdown(socket, SHUT_RDWR); }

// Shuts the listener down both ways, which on Linux makes a thread blocked in accept return with
// an error.
void WakeAccept(SocketHandle listener) { ShutdownBoth(listener); }

// With l_onoff set, close waits up to the given seconds for unsent data; 0 seconds resets the
// connection on close.
bool SetLinger(SocketHandle socket, int seconds) {
    const linger option{1, seconds};
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

std::optional<LingerOption> GetLinger(SocketHandle socket) {
    linger option{};
    socklen_t length = sizeof option;
    if (getsockopt(socket, SOL_SOCKET, SO_LINGER, &option, &length) != 0) {
        return std::nullopt;
    }
    return LingerOption{option.l_onoff != 0, option.l_linger};
}

bool SetReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
    const timeval value = ToTimeval(timeout);
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool SetSendTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
    const timeval value = ToTimeval(timeout);
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

std::optional<std::chrono::milliseconds> GetReceiveTimeout(SocketHandle socket) {
    timeval value{};
    socklen_t length = sizeof value;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, &length) != 0) {
        return std::nullopt;
    }
    // The reverse of ToTimeval: 2 seconds and 500000 microseconds give 2500 ms, and 0 means no
    // time-out.
    return std::chrono::milliseconds(value.tv_sec * 1000 + value.tv_usec / 1000);
}

// On Linux, TCP_CORK holds back partial segments until the socket is uncorked.
bool SetCorked(SocketHandle socket, bool corked) {
    const int value = corked ? 1 : 0;
    return setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

bool ClaimPortAlone(SocketHandle socket) {
    // SO_REUSEADDR never lets a second socket listen on a port that has a
    // listener here, but it lets a restarted agent take its port back while
    // connections of the one before are still closing (TIME-WAIT), where a
    // plain bind would move it elsewhere.
    const int reuse = 1;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0;
}

int BindAnyAddress(SocketHandle socket, uint16_t port) { return BindAddress(socket, htonl(INADDR_ANY), port); }

// The address is stored as given, so it must be in network byte order, as the results of ParseIPv4
// and LookupIPv4 are.
int BindAddress(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    return bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
}

// Returns 0 when getsockname fails; after a bind to port 0, returns the port that the kernel
// picked.
uint16_t BoundPort(SocketHandle socket) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

bool Listen(SocketHandle socket) { return listen(socket, SOMAXCONN) == 0; }

SocketHandle Accept(SocketHandle listener, char* peerAddress, std::size_t size) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // accept4 sets close-on-exec in the same step, so no spawn in another thread can inherit the
    // client descriptor.
    const SocketHandle client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client >= 0 && size > 0) {
        if (inet_ntop(AF_INET, &peer.sin_addr, peerAddress, static_cast<socklen_t>(size)) == nullptr) {
            peerAddress[0] = '\0';
        }
    }
    return client;
}

namespace {

// inet_pton on a piece of text, copied into a bounded, terminated buffer.
bool IsAddressText(int family, std::string_view text) {
    char copy[INET6_ADDRSTRLEN] = {};
    // Text that would fill the buffer leaves no room for the terminator inet_pton needs, so it is
    // rejected.
    if (text.empty() || text.size() >= sizeof copy) {
        return false;
    }
    std::copy(text.begin(), text.end(), copy);
    // Sized for an IPv6 address, so the same buffer works for either family.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, copy, address) == 1;
}

}  // namespace

bool IsIPv4Text(std::string_view text) { return IsAddressText(AF_INET, text); }

bool IsIPv6Text(std::string_view text) { return IsAddressText(AF_INET6, text); }

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less keeps a zero at the end, because gethostname may leave a truncated
    // name unterminated.
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string CanonicalName(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    // Only the first result carries the canonical name.
    return found->ai_canonname != nullptr ? found->ai_canonname : "";
}

std::optional<uint32_t> ParseIPv4(const std::string& text) {
    in_addr address{};
    if (inet_aton(text.c_str(), &address) == 0) {
        return std::nullopt;
    }
    return address.s_addr;
}

LookupResult LookupIPv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // unique_ptr skips the deleter when found is still null, so the owner can be made before the
    // error check.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    if (error != 0 || found == nullptr) {
        // A lookup that reports success but returns no entry is given EAI_NONAME.
        return {0, error != 0 ? error : EAI_NONAME};
    }
    // Only the first IPv4 result is used.
    return {reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr, 0};
}

int ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    // The old flags are kept so blocking mode can be restored after the connect.
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        return errno;
    }
    int error = 0;
    if (connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = errno;
    }
    // EINPROGRESS means the connection is under way; the socket becomes writable once it is done
    // or has failed.
    if (error == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{socket, POLLOUT, 0};
            // The time left is worked out again after each interruption, so interruptions do not
            // extend the total wait; a negative remainder is clamped to 0, so poll checks once
            // without waiting.
            const int ready = poll(&waiting, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                error = errno;
            } else if (ready == 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t length = sizeof error;
                // SO_ERROR holds the result of the connect: 0 on success, or an error such as
                // ECONNREFUSED.
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            }
            break;
        }
    }
    // Back to blocking: sends and receives are bounded by the socket's time-outs.
    if (fcntl(socket, F_SETFL, flags) < 0 && error == 0) {
        error = errno;
    }
    return error;
}

// MSG_MORE tells TCP that more data follows, so it may hold back a partial segment. The result is
// a byte count, or -1 with errno set.
long SendSome(SocketHandle socket, const char* bytes, std::size_t length, bool more) {
    ssize_t count = 0;
    do {
        // MSG_NOSIGNAL: a peer that went away is a send error, not a SIGPIPE.
        count = send(socket, bytes, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    } while (count < 0 && errno == EINTR);
    return static_cast<long>(count);
}

bool SendAll(SocketHandle socket, const char* bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        // A short send continues from where it stopped; a result of 0 or -1 ends the loop with
        // false.
        const long count = SendSome(socket, bytes + done, length - done);
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

long Receive(SocketHandle socket, char* buffer, std::size_t size) { return Received(socket, buffer, size, 0); }

// The bytes stay queued, so the next Receive reads them again.
long Peek(SocketHandle socket, char* buffer, std::size_t size) { return Received(socket, buffer, size, MSG_PEEK); }

// Never blocks: returns -1 with EAGAIN or EWOULDBLOCK when nothing is queued.
long ReceiveWaiting(SocketHandle socket, char* buffer, std::size_t size) {
    return Received(socket, buffer, size, MSG_DONTWAIT);
}

FileSend SendFileBytes(SocketHandle socket, std::intptr_t file, std::int64_t* offset, std::size_t count,
                       uint32_t& sent) {
    // *offset is updated after every sendfile call, so the caller sees how far the send got even
    // after a failure.
    off_t position = static_cast<off_t>(*offset);
    const off_t start = position;
    // For an offset of 100 and a count of 50, bytes 100 to 149 are sent and end is 150.
    const off_t end = position + static_cast<off_t>(count);
    while (position < end) {
        const ssize_t result =
            sendfile(socket, static_cast<int>(file), &position, static_cast<std::size_t>(end - position));
        *offset = position;
        if (result < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            // Unsupported is reported only before any byte went out, so the caller can fall back
            // to plain sends without sending anything twice.
            if (position == start && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)) {
                return FileSend::Unsupported;
            }
            errno = error;
            return FileSend::Failed;
        }
        if (result == 0) {
            return FileSend::Done;  // the file became shorter while it was sent
        }
        // sent is added to, not set, so it totals bytes across calls and must start where the
        // caller wants.
        sent += static_cast<uint32_t>(result);
    }
    return FileSend::Done;
}

// Keeps the thread's earlier signal mask, whether the block took effect, and whether SIGPIPE was
// already pending before the guard.
struct BrokenPipeGuard::State {
    sigset_t previous{};
    bool blocked = false;
    bool wasPending = false;
};

// Ignores SIGPIPE for the whole process, unlike BrokenPipeGuard, which blocks it only for one
// thread for a while.
void KeepRunningOnBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// Checks for a pending SIGPIPE before blocking, so the destructor can tell a signal raised while
// the guard was active from one that was already waiting.
BrokenPipeGuard::BrokenPipeGuard() : m_state(std::make_unique<State>()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_state->wasPending = sigismember(&pending, SIGPIPE) == 1;
    m_state->blocked = pthread_sigmask(SIG_BLOCK, &pipe, &m_state->previous) == 0;
}

BrokenPipeGuard::~BrokenPipeGuard() {
    if (!m_state->blocked) {
        return;
    }
    sigset_t pending;
    sigpending(&pending);
    // Only a SIGPIPE that became pending while the guard was active is taken; one that was pending
    // before is left alone.
    if (!m_state->wasPending && sigismember(&pending, SIGPIPE) == 1) {
        // Take the signal this thread raised, so it is not delivered on unblocking.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        // A zero time-out takes the pending signal without waiting, and the wait is retried if
        // another signal interrupts it.
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    // Restores the mask as it was, which unblocks SIGPIPE only if it was unblocked before.
    pthread_sigmask(SIG_SETMASK, &m_state->previous, nullptr);
}

}  // namespace platform
