// Sockets and threads of the reference broker: one listener each for the plain
// broker port, the TLS broker port and the admin port, one thread per
// connection, and a stop that wakes every blocked thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "BrokerState.h"

namespace kvbroker {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    [[nodiscard]] int Get() const { return m_fd; }
    [[nodiscard]] bool Valid() const { return m_fd >= 0; }
    int Release();

private:
    int m_fd = -1;
};

// A listening TCP socket on address:port (port 0: the system chooses); the
// port actually taken is in Port(). Invalid with a reason on failure.
struct Listener {
    Fd fd;
    std::uint16_t port = 0;
};
[[nodiscard]] Listener Listen(const std::string& address, std::uint16_t port, std::string& error);

class Server {
public:
    Server(BrokerState& state, SSL_CTX* tls, Listener plain, Listener secure, Listener admin);
    ~Server();  // stops and joins
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the accepting thread; returns at once.
    void Start();
    // Ends every connection and thread; idempotent.
    void Stop();

private:
    enum class Kind { Plain, Tls, Admin };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void AcceptLoop();
    void ReapWorkers(bool all);
    void ServeBroker(Fd fd, Transport transport, const std::string& peer);
    void ServeAdmin(Fd fd);
    bool Register(int fd);
    void Unregister(int fd);

    // Undoes a successful Register when the connection's thread is done.
    struct Registration {
        Server& server;
        int fd;
        ~Registration() { server.Unregister(fd); }
    };

    BrokerState& m_state;
    SSL_CTX* m_tls;
    Listener m_plain;
    Listener m_secure;
    Listener m_admin;
    Fd m_wakeRead;
    Fd m_wakeWrite;
    std::thread m_acceptor;
    std::list<Worker> m_workers;  // touched by the accepting thread, and by Stop after it has ended

    std::mutex m_openMutex;
    std::set<int> m_open;  // connection sockets, shut down by Stop to wake their threads
    bool m_stopping = false;
};

}  // namespace kvbroker
