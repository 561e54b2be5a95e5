// kvload: a small load client for the web server benchmark (bench/run.sh).
//
// Each client opens a connection to 127.0.0.1:<port>, sends one GET, reads
// until the server closes, and opens the next connection: one request per
// connection, as a browser talks to the agent. Clients are spread over a few
// threads, each driving its share with epoll, so that the client costs the
// shared cores as little as it can. Reports one line of "key=value" fields:
//   requests rps p50_us p99_us max_us errors short mbps
// "short" counts answers shorter than --expect bytes (when given); "errors"
// counts connections that failed or were reset instead of closed.
//
//   kvload --port P --path /f --clients N --seconds S [--warmup S] [--expect B] [--threads T]
//   kvload --port P --hold N --seconds S   holds N silent connections, prints
//                                          "held=N" once they are open, then
//                                          closes them after S seconds or at
//                                          SIGTERM / SIGINT
//   kvload --free-port                     prints a free loopback port
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string path = "/";
    int clients = 1;
    int threads = 0;  // 0: one per core, at most the clients
    double seconds = 3;
    double warmup = 0.5;
    long expect = -1;
    int hold = 0;
};

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset(int fd = -1) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = fd;
    }
    [[nodiscard]] int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One client: a connection at a time, each carrying one request.
struct Slot {
    Fd socket;
    Clock::time_point started;
    long received = 0;
    bool sent = false;
};

struct Result {
    std::vector<uint32_t> latenciesUs;
    long errors = 0;
    long shortAnswers = 0;
    long long bytes = 0;
};

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

class Worker {
public:
    Worker(const Options& options, int clients, Clock::time_point measureFrom, Clock::time_point until)
        : m_options(options),
          m_slots(static_cast<std::size_t>(clients)),
          m_measureFrom(measureFrom),
          m_until(until),
          m_request("GET " + options.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: kvload\r\n\r\n") {}

    void Run() {
        m_epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            Open(i);
        }
        std::vector<epoll_event> events(m_slots.size() + 1);
        char buffer[256 * 1024];
        while (Clock::now() < m_until && !g_stop) {
            const int count = epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < count; ++e) {
                const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
                Slot& slot = m_slots[i];
                if (!slot.sent) {
                    Send(i);
                    continue;
                }
                for (;;) {
                    const ssize_t n = recv(slot.socket.Get(), buffer, sizeof buffer, 0);
                    if (n > 0) {
                        slot.received += n;
                        continue;
                    }
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n < 0 && errno == EAGAIN) {
                        break;
                    }
                    Finish(i, n == 0);
                    break;
                }
            }
        }
    }

    Result m_result;

private:
    void Open(std::size_t i) {
        Slot& slot = m_slots[i];
        slot = Slot{};
        slot.started = Clock::now();
        slot.socket.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in address = Loopback(m_options.port);
        if (connect(slot.socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            Finish(i, false);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, slot.socket.Get(), &event);
    }

    void Send(std::size_t i) {
        Slot& slot = m_slots[i];
        const ssize_t n = send(slot.socket.Get(), m_request.data(), m_request.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(m_request.size())) {
            Finish(i, false);
            return;
        }
        slot.sent = true;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, slot.socket.Get(), &event);
    }

    void Finish(std::size_t i, bool clean) {
        Slot& slot = m_slots[i];
        const auto now = Clock::now();
        if (now >= m_measureFrom && now < m_until) {
            if (!clean) {
                ++m_result.errors;
            } else {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - slot.started).count();
                m_result.latenciesUs.push_back(static_cast<uint32_t>(us));
                m_result.bytes += slot.received;
                if (m_options.expect >= 0 && slot.received < m_options.expect) {
                    ++m_result.shortAnswers;
                }
            }
        }
        slot.socket.Reset();  // closing also takes it out of the epoll set
        if (!clean) {
            // A refused or reset connection is not retried in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Open(i);
    }

    const Options& m_options;
    std::vector<Slot> m_slots;
    Clock::time_point m_measureFrom;
    Clock::time_point m_until;
    std::string m_request;
    Fd m_epoll;
};

int Load(const Options& options) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = std::min(options.clients, options.threads > 0 ? options.threads : cores);
    const auto start = Clock::now();
    const auto measureFrom = start +
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup));
    const auto until = measureFrom +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        const int share = options.clients / threads + (t < options.clients % threads ? 1 : 0);
        workers.emplace_back(options, share, measureFrom, until);
    }
    std::vector<std::thread> running;
    for (Worker& worker : workers) {
        running.emplace_back([&worker] { worker.Run(); });
    }
    for (std::thread& thread : running) {
        thread.join();
    }

    Result total;
    for (Worker& worker : workers) {
        total.latenciesUs.insert(total.latenciesUs.end(), worker.m_result.latenciesUs.begin(),
                                 worker.m_result.latenciesUs.end());
        total.errors += worker.m_result.errors;
        total.shortAnswers += worker.m_result.shortAnswers;
        total.bytes += worker.m_result.bytes;
    }
    std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
    const auto at = [&](double q) -> uint32_t {
        if (total.latenciesUs.empty()) {
            return 0;
        }
        const auto index = static_cast<std::size_t>(q * static_cast<double>(total.latenciesUs.size() - 1));
        return total.latenciesUs[index];
    };
    const double seconds = options.seconds;
    std::printf("requests=%zu rps=%.0f p50_us=%u p99_us=%u max_us=%u errors=%ld short=%ld mbps=%.1f\n",
                total.latenciesUs.size(), static_cast<double>(total.latenciesUs.size()) / seconds, at(0.50), at(0.99),
                total.latenciesUs.empty() ? 0 : total.latenciesUs.back(), total.errors, total.shortAnswers,
                static_cast<double>(total.bytes) / seconds / (1024.0 * 1024.0));
    return total.latenciesUs.empty() ? 1 : 0;
}

// Holds silent connections: the server gives each a client of its own that
// waits for a request that does not come.
int Hold(const Options& options) {
    std::vector<Fd> held;
    held.reserve(static_cast<std::size_t>(options.hold));
    const sockaddr_in address = Loopback(options.port);
    for (int i = 0; i < options.hold; ++i) {
        Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "kvload: connection %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        held.push_back(std::move(socket));
    }
    std::printf("held=%d\n", options.hold);
    std::fflush(stdout);
    const auto until = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    while (!g_stop && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

int FreePort() {
    const Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    return 0;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: kvload --port P --path /f --clients N --seconds S [--warmup S] [--expect BYTES] "
                 "[--threads T]\n       kvload --port P --hold N --seconds S\n       kvload --free-port\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--free-port") {
            return FreePort();
        }
        if (i + 1 >= argc) {
            Usage();
        }
        const char* value = argv[++i];
        if (name == "--port") {
            options.port = std::atoi(value);
        } else if (name == "--path") {
            options.path = value;
        } else if (name == "--clients") {
            options.clients = std::max(1, std::atoi(value));
        } else if (name == "--threads") {
            options.threads = std::atoi(value);
        } else if (name == "--seconds") {
            options.seconds = std::atof(value);
        } else if (name == "--warmup") {
            options.warmup = std::atof(value);
        } else if (name == "--expect") {
            options.expect = std::atol(value);
        } else if (name == "--hold") {
            options.hold = std::atoi(value);
        } else {
            Usage();
        }
    }
    if (options.port <= 0) {
        Usage();
    }
    // Many connections at once need as many descriptors as the system allows.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    return options.hold > 0 ? Hold(options) : Load(options);
}
