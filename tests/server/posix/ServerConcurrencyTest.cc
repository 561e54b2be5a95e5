// The local web server in this process, served over real sockets on
// 127.0.0.1 by client threads of its own while several test threads ask at
// once, and stopped while clients are still connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LocalServer.h"
#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "platform/UniqueFd.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using kvtest::ReadFile;
using platform::UniqueFd;

constexpr auto kTimeout = 30s;

// A connection to the server, not yet sending; -1 inside when refused.
UniqueFd Connect(uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.Valid() || connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    // A server that went wrong fails the test instead of holding it.
    const timeval timeout{static_cast<time_t>(kTimeout.count()), 0};
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

bool SendAll(int socket, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t count = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Everything the server sends until it closes; "<receive error>" appended
// when the connection fails or times out instead.
std::string ReceiveAll(int socket) {
    std::string received;
    char chunk[16384];
    for (;;) {
        const ssize_t count = recv(socket, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return received + "<receive error: " + std::strerror(errno) + ">";
        }
        if (count == 0) {
            return received;
        }
        received.append(chunk, static_cast<size_t>(count));
    }
}

std::string Get(int socket, const std::string& name) {
    if (!SendAll(socket, "GET /" + name + " HTTP/1.0\r\n\r\n")) {
        return "<send failed>";
    }
    return ReceiveAll(socket);
}

struct WebFile {
    std::string name;
    std::string type;
    std::string content;

    [[nodiscard]] std::string Answer() const {
        return "HTTP/1.0 200 OK\nContent-Type: " + type + "\nContent-Length: " + std::to_string(content.size()) +
               "\n\n" + content;
    }
};

std::string Pattern(size_t size, int seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 253 + static_cast<size_t>(seed)) % 26);
    }
    return text;
}

// The client counts of the debug log ("ClientThread clientCount/socket:N/S"),
// one per client thread started.
std::vector<int> LoggedClientCounts() {
    std::vector<int> counts;
    const std::regex line(R"(ClientThread clientCount/socket:(\d+)/\d+$)");
    std::istringstream log(ReadFile(kDebugLogFile));
    for (std::string text; std::getline(log, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line)) {
            counts.push_back(std::stoi(match[1]));
        }
    }
    return counts;
}

// The thread identifiers of the debug log's lines that hold text (each line
// begins "hh:mm:ss mm/dd/yyyy (tid): ").
std::vector<int> LoggingThreads(const std::string& text) {
    std::vector<int> threads;
    const std::regex stamp(R"(^\S+ \S+ \(\s*(\d+)\): )");
    std::istringstream log(ReadFile(kDebugLogFile));
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (line.find(text) != std::string::npos && std::regex_search(line, match, stamp)) {
            threads.push_back(std::stoi(match[1]));
        }
    }
    return threads;
}

// The server's own end of a connection made by this process: the socket in
// this process whose peer is the client's local address; -1 when none is.
int ServerEndOf(int client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return -1;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == local.sin_port &&
            peer.sin_addr.s_addr == local.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

// Lines of the debug log that hold text.
int LogLinesWith(const std::string& text) { return kvtest::CountLinesWith(ReadFile(kDebugLogFile), text); }

// <root>/www is the working directory (kav.ini, the log) and <root>/doc takes
// the port file the server writes; the web root <root>/www/web holds the
// files. The log is at level 4, where the server counts its client threads.
class ServerConcurrencyTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_work.Root() / "doc");
        std::filesystem::create_directories(WebRoot());
        m_files = {
            {"index.html", "text/html", "<html><body>" + Pattern(900, 1) + "</body></html>"},
            {"middle.bin", "application/octet-stream", Pattern(64 * 1024, 2)},
            {"large.bin", "application/octet-stream", Pattern(300 * 1024 + 17, 3)},
        };
        for (const WebFile& file : m_files) {
            kvtest::WriteFile(WebRoot() / file.name, file.content);
        }
        m_work.WriteSettings({{"LogLevel", "4"}, {"AllowHosts", "127.0.0.1"}, {"AllowFiles", "*.html;*.bin"}});
        m_work.RestartLog();
        ASSERT_EQ(m_server.Device().LoadConfiguration(), 0);
        ASSERT_TRUE(m_server.Start(WebRoot())) << ReadFile(kDebugLogFile);
        ASSERT_TRUE(m_server.Running());
        ASSERT_NE(m_server.Port(), 0);
    }

    void TearDown() override {
        m_server.Stop();
        // No client thread may be left writing into the work folder.
        EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));
    }

    [[nodiscard]] std::filesystem::path WebRoot() const { return m_work.Path() / "web"; }

    kvtest::ScopedWorkDir m_work{"www"};
    kvtest::LocalServer m_server;
    std::vector<WebFile> m_files;
};

}  // namespace

TEST_F(ServerConcurrencyTest, ConcurrentClientsGetWholeAnswersAndTheCountReturnsToZero) {
    constexpr int kClients = 8;
    constexpr int kRequestsPerClient = 12;

    // A connection held open without a request keeps one client thread alive
    // through the burst: every other thread starts with at least two counted.
    UniqueFd held = Connect(m_server.Port());
    ASSERT_TRUE(held.Valid());
    ASSERT_TRUE(kvtest::WaitUntil([&] { return LoggedClientCounts().size() == 1; }, kTimeout));
    ASSERT_EQ(m_server.ClientCount(), 1u);

    std::latch start(kClients);
    std::atomic<int> whole{0};
    std::mutex lock;
    std::vector<std::string> faults;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            start.arrive_and_wait();
            for (int r = 0; r < kRequestsPerClient; ++r) {
                const WebFile& file = m_files[static_cast<size_t>(c + r) % m_files.size()];
                const UniqueFd socket = Connect(m_server.Port());
                const std::string answer = socket.Valid() ? Get(socket.Get(), file.name) : "<connect failed>";
                if (answer == file.Answer()) {
                    ++whole;
                } else {
                    std::lock_guard guard(lock);
                    faults.push_back(file.name + " for client " + std::to_string(c) + ": " +
                                     std::to_string(answer.size()) + " bytes: " + answer.substr(0, 120));
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(whole.load(), kClients * kRequestsPerClient);
    for (const std::string& fault : faults) {
        ADD_FAILURE() << fault;
    }

    // The burst's threads have all ended; only the held one is counted.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 1; }, kTimeout));
    EXPECT_EQ(Get(held.Get(), "index.html"), m_files[0].Answer());
    held.Reset();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));

    const std::vector<int> counts = LoggedClientCounts();
    ASSERT_EQ(counts.size(), static_cast<size_t>(kClients * kRequestsPerClient + 1));
    EXPECT_EQ(counts.front(), 1) << "the held connection's thread came first";
    for (size_t i = 1; i < counts.size(); ++i) {
        EXPECT_GE(counts[i], 2) << "thread " << i;
    }
}

TEST_F(ServerConcurrencyTest, StopWithSlowClientsConnectedEndsTheServer) {
    constexpr int kSlowClients = 3;
    std::vector<UniqueFd> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.push_back(Connect(m_server.Port()));
        ASSERT_TRUE(slow.back().Valid());
    }
    // Their threads run, each waiting for a request that has not come.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == kSlowClients; }, kTimeout));

    const uint16_t port = m_server.Port();
    const auto before = std::chrono::steady_clock::now();
    m_server.Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(m_server.Running());
    // The listen thread ended by itself (the stop waits 10 s for it before
    // giving it up); it waited for the clients, which are still there.
    EXPECT_LT(took, 9s);
    EXPECT_FALSE(Connect(port).Valid()) << "the port still takes connections";
    EXPECT_EQ(m_server.ClientCount(), static_cast<uint32_t>(kSlowClients));

    // The slow clients go away without a request: their threads end.
    slow.clear();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));
    EXPECT_TRUE(kvtest::WaitUntil(
        [&] { return LogLinesWith("ClientThread clientCount decrement/socket:") == kSlowClients; }, kTimeout));

    // Ended cleanly: it starts again and serves.
    ASSERT_TRUE(m_server.Start(WebRoot()));
    const UniqueFd socket = Connect(m_server.Port());
    ASSERT_TRUE(socket.Valid());
    EXPECT_EQ(Get(socket.Get(), "large.bin"), m_files[2].Answer());
}

TEST_F(ServerConcurrencyTest, ConnectionsOneAfterAnotherAreServedByTheThreadThatServedTheLast) {
    constexpr int kConnections = 40;
    for (int i = 0; i < kConnections; ++i) {
        const WebFile& file = m_files[static_cast<size_t>(i) % m_files.size()];
        const UniqueFd socket = Connect(m_server.Port());
        ASSERT_TRUE(socket.Valid());
        ASSERT_EQ(Get(socket.Get(), file.name), file.Answer()) << "connection " << i;
        // The thread that served it waits for the next connection.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.IdleThreads() == 1; }, kTimeout)) << "connection " << i;
    }
    EXPECT_EQ(m_server.ClientCount(), 0u);

    // Each connection was its own client thread in the log's terms (one count
    // line each, every count 1), all on one system thread.
    const std::vector<int> counts = LoggedClientCounts();
    ASSERT_EQ(counts.size(), static_cast<size_t>(kConnections));
    for (const int count : counts) {
        EXPECT_EQ(count, 1);
    }
    const std::vector<int> threads = LoggingThreads("ClientThread clientCount/socket:");
    ASSERT_EQ(threads.size(), static_cast<size_t>(kConnections));
    EXPECT_EQ(std::set<int>(threads.begin(), threads.end()).size(), 1u);
    // The listen thread logs apart from the client threads.
    const std::vector<int> listener = LoggingThreads("ListenThread accept");
    ASSERT_FALSE(listener.empty());
    EXPECT_EQ(std::set<int>(listener.begin(), listener.end()).size(), 1u);
    EXPECT_NE(listener.front(), threads.front());
}

TEST_F(ServerConcurrencyTest, SilentConnectionsDoNotHoldBackOtherClients) {
    constexpr int kSilent = 24;
    constexpr int kClients = 4;
    constexpr int kRequestsPerClient = 10;
    // Enough threads waiting for work first, so that the silent connections
    // take cached threads as well as new ones.
    {
        std::vector<std::thread> warm;
        for (int c = 0; c < kClients; ++c) {
            warm.emplace_back([&] {
                const UniqueFd socket = Connect(m_server.Port());
                EXPECT_EQ(Get(socket.Get(), "index.html"), m_files[0].Answer());
            });
        }
        for (std::thread& thread : warm) {
            thread.join();
        }
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));

    std::vector<UniqueFd> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(Connect(m_server.Port()));
        ASSERT_TRUE(silent.back().Valid());
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == kSilent; }, kTimeout));

    std::atomic<int> whole{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRequestsPerClient; ++r) {
                const WebFile& file = m_files[static_cast<size_t>(c + r) % m_files.size()];
                const UniqueFd socket = Connect(m_server.Port());
                whole += socket.Valid() && Get(socket.Get(), file.name) == file.Answer() ? 1 : 0;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(whole.load(), kClients * kRequestsPerClient);
    // The silent connections still wait, each on a thread of its own.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == kSilent; }, kTimeout));

    // A silent connection that speaks at last is answered.
    EXPECT_EQ(Get(silent.front().Get(), "index.html"), m_files[0].Answer());
    silent.clear();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));
}

TEST_F(ServerConcurrencyTest, StopWithThreadsWaitingForWorkEndsThemPromptly) {
    constexpr int kClients = 6;
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            const UniqueFd socket = Connect(m_server.Port());
            whole += Get(socket.Get(), "middle.bin") == m_files[1].Answer() ? 1 : 0;
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(whole.load(), kClients);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.IdleThreads() >= 1; }, kTimeout));

    const auto before = std::chrono::steady_clock::now();
    m_server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);
    EXPECT_FALSE(m_server.Running());
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.IdleThreads() == 0; }, kTimeout));
    EXPECT_EQ(m_server.ClientCount(), 0u);

    // Started again, it keeps threads again.
    ASSERT_TRUE(m_server.Start(WebRoot()));
    const UniqueFd socket = Connect(m_server.Port());
    ASSERT_TRUE(socket.Valid());
    EXPECT_EQ(Get(socket.Get(), "index.html"), m_files[0].Answer());
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.IdleThreads() == 1; }, kTimeout));
}

// The 30-second linger and receive time-out reach every connection, whether
// the socket gets them itself (where the log shows them, level 3 and up) or
// from the listening socket (below).
TEST_F(ServerConcurrencyTest, EveryConnectionLingersAndTimesOutAfterThirtySeconds) {
    for (const int level : {0, 4}) {
        KvLog::GetInstance()->SetLogLevel(level);
        const UniqueFd client = Connect(m_server.Port());
        ASSERT_TRUE(client.Valid());
        ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 1; }, kTimeout));
        const int server = ServerEndOf(client.Get());
        ASSERT_GE(server, 0) << "level " << level;

        linger lingerOption{};
        socklen_t length = sizeof lingerOption;
        ASSERT_EQ(getsockopt(server, SOL_SOCKET, SO_LINGER, &lingerOption, &length), 0);
        EXPECT_EQ(lingerOption.l_onoff, 1) << "level " << level;
        EXPECT_EQ(lingerOption.l_linger, 30) << "level " << level;
        timeval timeout{};
        length = sizeof timeout;
        ASSERT_EQ(getsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
        EXPECT_EQ(timeout.tv_sec, 30) << "level " << level;
        EXPECT_EQ(timeout.tv_usec, 0) << "level " << level;

        EXPECT_EQ(Get(client.Get(), "index.html"), m_files[0].Answer());
        ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));
    }
    // Set and read back on the socket only where the log shows it.
    EXPECT_EQ(LogLinesWith("setsocketopt success!"), 1);
    EXPECT_EQ(LogLinesWith("RECV Timeout = 30000"), 1);
}

// Small files go out with their header in one send, larger ones behind it:
// every size around the point where they part comes out whole.
TEST_F(ServerConcurrencyTest, FilesOfEverySizeAroundTheSingleSendComeOutWhole) {
    std::vector<WebFile> files;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{8050}, size_t{8192}, size_t{8193},
                              size_t{20000}, size_t{1024 * 1024 + 3}}) {
        files.push_back({"size" + std::to_string(size) + ".bin", "application/octet-stream", Pattern(size, 5)});
    }
    // The sizes whose header and bytes just fill, or just overflow, 8192 bytes.
    for (size_t size = 8100; size <= 8130; ++size) {
        files.push_back({"size" + std::to_string(size) + ".bin", "application/octet-stream", Pattern(size, 6)});
    }
    for (const WebFile& file : files) {
        kvtest::WriteFile(WebRoot() / file.name, file.content);
    }
    for (const WebFile& file : files) {
        const UniqueFd socket = Connect(m_server.Port());
        ASSERT_TRUE(socket.Valid());
        const std::string answer = Get(socket.Get(), file.name);
        EXPECT_EQ(answer.size(), file.Answer().size()) << file.name;
        EXPECT_TRUE(answer == file.Answer()) << file.name;
    }
}

// A request longer than the one receive takes leaves bytes unread; the server
// reads them before it closes, so that the browser sees the connection end
// (FIN) instead of a reset, which would cost it the answer.
TEST_F(ServerConcurrencyTest, RequestsLongerThanTheReceiveEndWithoutAReset) {
    const std::string cookie = "Cookie: " + std::string(12000, 'c') + "\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /index.html HTTP/1.0\r\n" + cookie + "\r\n", m_files[0].Answer()},
        {"GET /index.html HTTP/1.0\r\n\r\n", m_files[0].Answer()},
        {"POST /index.html HTTP/1.0\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'p'),
         "HTTP/1.0 501 Not Implemented\nContent-Type: text/html\nContent-Length: 41\n\n"
         "<body><h1>501 Not Implemented</h1></body>"},
    };
    for (const auto& [request, answer] : cases) {
        const UniqueFd socket = Connect(m_server.Port());
        ASSERT_TRUE(socket.Valid());
        ASSERT_TRUE(SendAll(socket.Get(), request));
        EXPECT_EQ(ReceiveAll(socket.Get()), answer) << request.substr(0, 40);
        // Once the server's thread is done, a reset would have arrived.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));
        int error = -1;
        socklen_t length = sizeof error;
        ASSERT_EQ(getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
        EXPECT_EQ(error, 0) << std::strerror(error) << " after " << request.substr(0, 40);
    }
}
