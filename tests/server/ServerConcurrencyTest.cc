// The local web server in this process, served over real sockets on
// 127.0.0.1 by client threads of its own while several test threads ask at
// once, and stopped while clients are still connected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace kvtest;

TEST_F(ServerConcurrencyTest, ConcurrentClientsGetWholeAnswersAndTheCountReturnsToZero) {
    constexpr int kClients = 8;
    constexpr int kRequestsPerClient = 12;

    // A connection held open without a request keeps one client thread alive
    // through the burst: every other thread starts with at least two counted.
    platform::UniqueSocket held = Connect(m_server.Port());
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
                const platform::UniqueSocket socket = Connect(m_server.Port());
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
    std::vector<platform::UniqueSocket> slow;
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
    const platform::UniqueSocket socket = Connect(m_server.Port());
    ASSERT_TRUE(socket.Valid());
    EXPECT_EQ(Get(socket.Get(), "large.bin"), m_files[2].Answer());
}

TEST_F(ServerConcurrencyTest, ConnectionsOneAfterAnotherAreServedByTheThreadThatServedTheLast) {
    constexpr int kConnections = 40;
    for (int i = 0; i < kConnections; ++i) {
        const WebFile& file = m_files[static_cast<size_t>(i) % m_files.size()];
        const platform::UniqueSocket socket = Connect(m_server.Port());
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
                const platform::UniqueSocket socket = Connect(m_server.Port());
                EXPECT_EQ(Get(socket.Get(), "index.html"), m_files[0].Answer());
            });
        }
        for (std::thread& thread : warm) {
            thread.join();
        }
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_server.ClientCount() == 0; }, kTimeout));

    std::vector<platform::UniqueSocket> silent;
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
                const platform::UniqueSocket socket = Connect(m_server.Port());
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
            const platform::UniqueSocket socket = Connect(m_server.Port());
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
    const platform::UniqueSocket socket = Connect(m_server.Port());
    ASSERT_TRUE(socket.Valid());
    EXPECT_EQ(Get(socket.Get(), "index.html"), m_files[0].Answer());
    EXPECT_TRUE(kvtest::WaitUntil([&] { return m_server.IdleThreads() == 1; }, kTimeout));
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
        const platform::UniqueSocket socket = Connect(m_server.Port());
        ASSERT_TRUE(socket.Valid());
        const std::string answer = Get(socket.Get(), file.name);
        EXPECT_EQ(answer.size(), file.Answer().size()) << file.name;
        EXPECT_TRUE(answer == file.Answer()) << file.name;
    }
}
