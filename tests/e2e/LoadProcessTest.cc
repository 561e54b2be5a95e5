// Whole-process load and fault tests of the web server: many connections at
// once, silent connections beside busy ones, modules that misbehave. Bounded
// in count and time; loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using platform::UniqueFd;

namespace {

constexpr auto kLimit = std::chrono::seconds(60);

// One client connection driven without blocking: the request goes out whole,
// then everything is read until the agent closes.
struct Exchange {
    UniqueFd socket;
    std::string request;
    std::size_t sent = 0;
    std::string answer;
    bool closed = false;
};

UniqueFd Connect(int port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.Valid() || connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return socket;
}

// Runs every exchange to its end (or until the limit): sends each request
// once its socket takes it, reads each answer until the agent closes.
void RunAll(std::vector<Exchange>& exchanges) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::vector<pollfd> polled;
    std::vector<Exchange*> owners;
    for (;;) {
        polled.clear();
        owners.clear();
        for (Exchange& exchange : exchanges) {
            if (!exchange.closed) {
                const bool sending = exchange.sent < exchange.request.size();
                polled.push_back({exchange.socket.Get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
                owners.push_back(&exchange);
            }
        }
        if (polled.empty() || std::chrono::steady_clock::now() > deadline) {
            return;
        }
        if (poll(polled.data(), polled.size(), 1000) < 0) {
            return;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Exchange& exchange = *owners[i];
            if (polled[i].revents == 0) {
                continue;
            }
            if (exchange.sent < exchange.request.size()) {
                const ssize_t n = send(exchange.socket.Get(), exchange.request.data() + exchange.sent,
                                       exchange.request.size() - exchange.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    exchange.sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN) {
                    exchange.closed = true;
                }
                continue;
            }
            char chunk[8192];
            const ssize_t n = recv(exchange.socket.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                exchange.answer.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                exchange.closed = true;
            }
        }
    }
}

// An agent logged in with the reference broker (every module may run) whose
// web root holds a 64 KiB file and the test modules. The test process may
// hold a few thousand descriptors, and so may the agent it starts.
class LoadProcessTest : public testing::Test {
protected:
    void SetUp() override {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &files);
        ASSERT_GE(files.rlim_cur, 2200u) << "the descriptor limit is too low for the load tests";

        m_agent = std::make_unique<AgentProcess>(
            "Modules=KvRecordingModule.dll;KvBytesSentModule.dll;\nLogLevel=1\nBrokerPort=" +
            std::to_string(m_broker.PlainPort()) + "\nBrokerSecurePort=" + std::to_string(m_broker.SecurePort()) +
            "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\n");
        for (const char* name : {"KvRecordingModule.dll", "KvBytesSentModule.dll"}) {
            fs::copy_file(fs::path(KV_TEST_MODULE_DIR) / name, m_agent->WorkDir() / name,
                          fs::copy_options::overwrite_existing);
        }
        m_body.resize(64 * 1024);
        for (std::size_t i = 0; i < m_body.size(); ++i) {
            m_body[i] = static_cast<char>('a' + i % 26);
        }
        kvtest::WriteFile(m_agent->WorkDir() / "load.bin", m_body);
        m_agent->Start();
        m_port = m_agent->WaitForPort();
        ASSERT_GT(m_port, 0);
        ASSERT_EQ(m_broker.Admin("/admin/wait?count=1&page=Heartbeat.jsp&timeout=20000"), "1\n");
    }

    void TearDown() override { EXPECT_EQ(m_agent->Stop(), 0) << "the agent did not end in order"; }

    [[nodiscard]] bool IsWholeFile(const std::string& answer) const {
        return answer.rfind("HTTP/1.0 200 OK", 0) == 0 && answer.size() >= m_body.size() &&
               answer.compare(answer.size() - m_body.size(), m_body.size(), m_body) == 0;
    }

    kvtest::LiveBroker m_broker;
    std::unique_ptr<AgentProcess> m_agent;
    std::string m_body;
    int m_port = 0;
};

}  // namespace

TEST_F(LoadProcessTest, AThousandConnectionsAtOnceAreEachAnsweredWhole) {
    constexpr int kConnections = 1000;
    std::vector<Exchange> exchanges(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        Exchange& exchange = exchanges[i];
        exchange.socket = Connect(m_port);
        ASSERT_TRUE(exchange.socket.Valid()) << "connection " << i;
        exchange.request = i % 2 == 0 ? "GET /load.bin HTTP/1.0\r\n\r\n"
                                      : "GET /KvRecordingModule.dll?n=" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
    }
    RunAll(exchanges);
    int files = 0;
    int calls = 0;
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        const Exchange& exchange = exchanges[i];
        ASSERT_TRUE(exchange.closed) << "no end within the limit";
        if (i % 2 == 0) {
            files += IsWholeFile(exchange.answer) ? 1 : 0;
        } else {
            calls += exchange.answer == "recorded:n=" + std::to_string(i) ? 1 : 0;
        }
    }
    EXPECT_EQ(files, kConnections / 2);
    EXPECT_EQ(calls, kConnections / 2);
}

TEST_F(LoadProcessTest, FiveHundredSilentConnectionsHoldNobodyElseBack) {
    constexpr int kSilent = 500;
    std::vector<UniqueFd> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(Connect(m_port));
        ASSERT_TRUE(silent.back().Valid());
    }
    // Each silent connection waits on a client thread of its own (threads
    // kept idle from earlier connections take some of them).
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_agent->StatusValue("Threads") > kSilent; }, kLimit));
    // Others are served while they wait: well before their 30-second
    // receive time-out would free a thread.
    std::vector<Exchange> others(20);
    for (Exchange& exchange : others) {
        exchange.socket = Connect(m_port);
        exchange.request = "GET /load.bin HTTP/1.0\r\n\r\n";
    }
    const auto start = std::chrono::steady_clock::now();
    RunAll(others);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (const Exchange& exchange : others) {
        EXPECT_TRUE(IsWholeFile(exchange.answer));
    }
    // And the silent ones are still open, not dropped to make room.
    for (const UniqueFd& socket : silent) {
        char byte = 0;
        EXPECT_EQ(recv(socket.Get(), &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

TEST_F(LoadProcessTest, ModulesThatThrowOrNeverReturnTakeNoOtherRequestDown) {
    // A call that never returns holds its own connection, and only that.
    const UniqueFd hanging = Connect(m_port);
    const std::string hang = "GET /KvRecordingModule.dll?hang=1 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(hanging.Get(), hang.data(), hang.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hang.size()));
    struct Case {
        const char* request;
        std::string answer;  // empty: no answer, the connection only closes
    };
    const Case cases[] = {
        {"GET /KvRecordingModule.dll?throw=std HTTP/1.0\r\n\r\n", ""},
        {"GET /KvRecordingModule.dll?throw=own HTTP/1.0\r\n\r\n", ""},
        {"GET /KvRecordingModule.dll?throw=int HTTP/1.0\r\n\r\n", ""},
        // A binary answer, zero byte and all, in the length the module set.
        {"GET /KvBytesSentModule.dll?length=21 HTTP/1.0\r\n\r\n", std::string("0123456789\0ABCDEFGHIJ", 21)},
        {"GET /KvRecordingModule.dll?after=1 HTTP/1.0\r\n\r\n", "recorded:after=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(m_agent->Request(c.request), c.answer);
        // The files are still served after each.
        EXPECT_TRUE(IsWholeFile(m_agent->Request("GET /load.bin HTTP/1.0\r\n\r\n")));
    }
    // The hanging call is still where it was: no answer, no close. The agent
    // still ends in order (TearDown).
    char byte = 0;
    EXPECT_EQ(recv(hanging.Get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}
