/*
 * Accepts connections on three listening sockets and serves each on its own thread. Broker
 * connections, plain or TLS, get one request read up to a blank line, one reply from BrokerState
 * written in timed chunks, and a graceful close; admin connections get a single HTTP/1.0 text
 * answer. AcceptLoop polls the listeners plus a wake pipe, starts a worker per accepted socket and
 * joins finished ones. Workers enter their sockets in m_open under m_openMutex. Stop shuts those
 * sockets down so blocked reads return, wakes AcceptLoop through the pipe, then joins the acceptor
 * and only after it every worker.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Tls.h"

namespace kvbroker {

namespace {

constexpr std::size_t kMaxRequest = 65536;
// Used as SO_RCVTIMEO (and SO_SNDTIMEO on broker sockets), so a peer that stays silent makes Read
// or WriteAll fail after this long instead of blocking the worker.
constexpr int kReceiveTimeoutSeconds = 30;
// Upper bound on how long CloseGracefully waits for the peer's close after our side has ended.
constexpr int kDrainMs = 2000;

// One accepted connection, plain or over TLS.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;

    // >0 bytes, 0 closed, <0 error or time-out.
    [[nodiscard]] long Read(char* buffer, std::size_t size) const {
        // Over TLS the bytes come through OpenSSL on the same socket, so the socket's time-outs
        // also bound SSL_read; a failing SSL_read returns 0 or less, which callers treat as the
        // end.
        if (ssl) {
            return SSL_read(ssl, buffer, static_cast<int>(size));
        }
        ssize_t n;
        // Retried only when a signal interrupted it; a receive time-out comes back as -1 with
        // EAGAIN and ends the read.
        do {
            n = recv(fd, buffer, size, 0);
        } while (n < 0 && errno == EINTR);
        return static_cast<long>(n);
    }

    // Loops because send and SSL_write may take fewer bytes than offered; returns false on the
    // first call that takes none or fails, leaving the rest unsent.
    [[nodiscard]] bool WriteAll(const std::string& data) const {
        std::size_t offset = 0;
        while (offset < data.size()) {
            long n;
            if (ssl) {
                n = SSL_write(ssl, data.data() + offset, static_cast<int>(data.size() - offset));
            } else {
                // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of
                // raising SIGPIPE.
                n = static_cast<long>(send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
            }
            if (n <= 0) {
                return false;
            }
            offset += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Scans the whole buffer on every call, so a terminator split across two reads is still found.
bool HeaderComplete(const std::string& data) {
    // The agent ends its lines with a single line feed; browsers and curl with CR LF.
    return data.find("\n\n") != std::string::npos || data.find("\r\n\r\n") != std::string::npos;
}

std::string ReadRequest(const Stream& stream) {
    std::string data;
    char buffer[4096];
    // The cap is checked before each read, so a last read can pass it by up to 4095 bytes, e.g.
    // 65535 held plus 4096 read gives 69631.
    while (!HeaderComplete(data) && data.size() < kMaxRequest) {
        const long n = stream.Read(buffer, sizeof buffer);
        // Close, error or time-out ends the loop with what has arrived; the result is empty only
        // when the first read got nothing.
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// After our last byte: end our side, then read until the peer closes, so that
// closing never resets a connection whose answer the peer is still reading.
void CloseGracefully(int fd) {
    // SHUT_WR sends our FIN while keeping the receive side open for the drain below.
    shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    char buffer[4096];
    // Each pass polls for at most the time left and discards what arrives; it ends at the
    // deadline, on a poll failure, or when recv reports the peer's close or an error.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return;
        }
    }
}

// Holds the connection until the peer closes it or the broker stops (which
// shuts the socket down and so wakes the poll).
void WaitForPeerClose(int fd) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // No time-out: only the peer's close, an error, or Stop's shutdown of the socket (after
        // which recv returns 0) ends the wait; data sent meanwhile is discarded.
        const int ready = poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // EAGAIN, which the receive time-out produces, keeps waiting instead of ending the hold.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

std::string PeerAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        return "0.0.0.0";
    }
    return text;
}

std::string AdminReason(int status) {
    // clang-format off
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 504: return "Gateway Timeout";
    // Any status not listed gets this generic reason phrase.
    default: return "Status";
    }
    // clang-format on
}

}  // namespace

Fd::~Fd() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

// Self-assignment is skipped so the descriptor is not closed under itself; otherwise the current
// one is closed before the other's is taken over.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = other.Release();
    }
    return *this;
}

int Fd::Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// On failure the returned Listener's fd is invalid and error says why; errno in the message is
// from whichever of socket, setsockopt, bind, listen or getsockname failed first.
Listener Listen(const std::string& address, std::uint16_t port, std::string& error) {
    Listener listener;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return listener;
    }
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    socklen_t length = sizeof local;
    // SO_REUSEADDR lets the port be bound again while an earlier run's connections are in
    // TIME_WAIT; getsockname then fills local with the port the system chose when port was 0.
    if (!fd.Valid() || setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || listen(fd.Get(), 64) != 0 ||
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return listener;
    }
    listener.fd = std::move(fd);
    listener.port = ntohs(local.sin_port);
    return listener;
}

Server::Server(BrokerState& state, SSL_CTX* tls, Listener plain, Listener secure, Listener admin)
    : m_state(state), m_tls(tls), m_plain(std::move(plain)), m_secure(std::move(secure)), m_admin(std::move(admin)) {
    // The read end sits in AcceptLoop's poll set; Stop writes one byte to the write end to wake
    // it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    m_wakeRead = Fd(fds[0]);
    m_wakeWrite = Fd(fds[1]);
}

Server::~Server() { Stop(); }

void Server::Start() {
    // The thread captures this, so the Server must stay in place until Stop has joined it, which
    // the destructor ensures.
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

void Server::Stop() {
    {
        // Setting m_stopping and sweeping m_open under the same lock as Register means each worker
        // is either registered before the sweep and shut down, or sees m_stopping and returns.
        std::lock_guard lock(m_openMutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        for (const int fd : m_open) {
            // SHUT_RDWR makes blocked recv and poll calls in the worker return, while the
            // descriptor stays open until the worker's Fd closes it, so its number cannot be
            // reused meanwhile.
            shutdown(fd, SHUT_RDWR);
        }
    }
    m_state.Stop();
    const char byte = 1;
    // A second Stop returns before reaching here, so the pipe only ever gets this one byte.
    [[maybe_unused]] const ssize_t written = write(m_wakeWrite.Get(), &byte, 1);
    // Joined before the workers because m_workers may only be touched once the acceptor has ended.
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    ReapWorkers(true);
}

// False once Stop has begun; the caller then returns and its Fd closes the socket unserved.
bool Server::Register(int fd) {
    std::lock_guard lock(m_openMutex);
    if (m_stopping) {
        return false;
    }
    m_open.insert(fd);
    return true;
}

void Server::Unregister(int fd) {
    std::lock_guard lock(m_openMutex);
    m_open.erase(fd);
}

// With all false only threads whose done flag is set are joined, so the call never waits on a live
// connection; with all true it waits for every one.
void Server::ReapWorkers(bool all) {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::AcceptLoop() {
    // Slots 0 to 2 are the listeners, matched by index to kinds; slot 3 is the wake pipe.
    pollfd fds[4] = {{m_plain.fd.Get(), POLLIN, 0},
                     {m_secure.fd.Get(), POLLIN, 0},
                     {m_admin.fd.Get(), POLLIN, 0},
                     {m_wakeRead.Get(), POLLIN, 0}};
    const Kind kinds[3] = {Kind::Plain, Kind::Tls, Kind::Admin};
    for (;;) {
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::cerr << "kvbroker: poll: " << std::strerror(errno) << '\n';
            return;
        }
        // The wake byte ends the loop even when a listener is also ready; such connections are
        // never accepted.
        if (fds[3].revents != 0) {
            return;
        }
        // Finished workers are joined only when poll wakes, so a done thread waits for the next
        // connection or for Stop.
        ReapWorkers(false);
        for (int i = 0; i < 3; ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            Fd client(accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.Valid()) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The listener stays readable: without a pause this would spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            // Shared by the worker, which sets it last, and by the list entry ReapWorkers reads,
            // so it stays valid whichever side ends first.
            auto done = std::make_shared<std::atomic<bool>>(false);
            const Kind kind = kinds[i];
            try {
                // The Fd moves into the thread, which then owns the socket; mutable lets it move
                // on into ServeAdmin or ServeBroker.
                std::thread thread([this, kind, done, fd = std::move(client)]() mutable {
                    const std::string peer = PeerAddress(fd.Get());
                    if (kind == Kind::Admin) {
                        ServeAdmin(std::move(fd));
                    } else {
                        ServeBroker(std::move(fd), kind == Kind::Tls ? Transport::Tls : Transport::Plain, peer);
                    }
                    // Set after the Serve call has returned and its Fd has closed the socket, so
                    // ReapWorkers only joins a thread that is ending.
                    done->store(true);
                });
                m_workers.push_back({std::move(thread), std::move(done)});
            } catch (const std::system_error&) {
                // No thread for this connection: it is dropped (closed with its Fd).
            }
        }
    }
}

// Serves exactly one request: read it, ask BrokerState for a Reply, then stay silent, reset, or
// write the chunks and close gracefully; every early return closes the socket through fd's
// destructor.
void Server::ServeBroker(Fd fd, Transport transport, const std::string& peer) {
    if (!Register(fd.Get())) {
        return;
    }
    // Declared after fd: unregistered before the socket is closed, so Stop
    // never shuts down a descriptor number that was reused meanwhile.
    const Registration registration{*this, fd.Get()};

    const int on = 1;
    // Each chunk goes out as soon as it is written instead of small writes waiting to be merged.
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval timeout{kReceiveTimeoutSeconds, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    SslPtr ssl;
    if (transport == Transport::Tls) {
        // ssl is declared after registration, so it is freed before the registration ends and
        // before the Fd closes the socket.
        ssl.reset(SSL_new(m_tls));
        if (!ssl || SSL_set_fd(ssl.get(), fd.Get()) != 1 || SSL_accept(ssl.get()) != 1) {
            std::cerr << "kvbroker: TLS handshake with " << peer << " failed: " << DrainSslErrors() << '\n';
            return;
        }
    }
    const Stream stream{fd.Get(), ssl.get()};
    const std::string raw = ReadRequest(stream);
    if (raw.empty()) {
        return;
    }
    const Reply reply = m_state.HandleBrokerRequest(transport, raw, peer);
    if (reply.silent) {
        // A silent reply sends nothing and holds the socket until the peer gives up or Stop shuts
        // it down.
        WaitForPeerClose(fd.Get());
        return;
    }
    if (reply.close == Reply::Close::Reset) {
        // Linger on with zero time makes the close on return discard unsent data and send a reset
        // instead of a FIN.
        const linger abort{1, 0};
        setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    // When Delay returns false the connection is closed with nothing written.
    if (reply.delayMs > 0 && !m_state.Delay(reply.delayMs)) {
        return;
    }
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        // Pauses fall between chunks only: three chunks with chunkDelayMs 100 get two pauses of
        // 100 ms.
        if (i > 0 && reply.chunkDelayMs > 0 && !m_state.Delay(reply.chunkDelayMs)) {
            return;
        }
        if (!stream.WriteAll(reply.chunks[i])) {
            return;
        }
    }
    // close_notify goes out only for Close::Normal; other close kinds skip it but still get the
    // drain below.
    if (ssl && reply.close == Reply::Close::Normal) {
        SSL_shutdown(ssl.get());  // sends close_notify; the peer's answer is not awaited
    }
    CloseGracefully(fd.Get());
}

// Answers one request: a first line starting with GET has its target split at ? into path and
// decoded query for HandleAdmin; anything else gets 400.
void Server::ServeAdmin(Fd fd) {
    if (!Register(fd.Get())) {
        return;
    }
    const Registration registration{*this, fd.Get()};
    timeval timeout{kReceiveTimeoutSeconds, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const Stream stream{fd.Get(), nullptr};
    const std::string raw = ReadRequest(stream);
    // With no newline the whole request is the line; a CR left by CR LF endings is removed next.
    std::string line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    AdminAnswer answer{400, "bad request\n"};
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    // Example: GET /set?a=1 HTTP/1.0 gives first 3, second 12 and the 8-character target /set?a=1;
    // with no second space the target runs to the end of the line.
    if (line.compare(0, 4, "GET ") == 0) {
        const std::string target =
            line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        const std::size_t mark = target.find('?');
        // Path is the target before ?, query what follows it, percent-decoded; with no ? the query
        // is empty.
        answer =
            m_state.HandleAdmin(target.substr(0, mark),
                                SplitQuery(mark == std::string::npos ? std::string{} : target.substr(mark + 1), true));
    }
    const std::string text = "HTTP/1.0 " + std::to_string(answer.status) + " " + AdminReason(answer.status) +
                             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(answer.body.size()) +
                             "\r\nConnection: close\r\n\r\n" + answer.body;
    // The drain runs only after a complete write; on failure the Fd just closes the socket.
    if (stream.WriteAll(text)) {
        CloseGracefully(fd.Get());
    }
}

}  // namespace kvbroker
