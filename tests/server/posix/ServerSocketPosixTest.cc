// The server's connections as the Linux socket options show them: the
// linger and receive time-out of its own end (found through /proc/self/fd),
// and no reset pending once it has closed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ServerFixture.h"
#include "log/KvLog.h"
#include "support/WaitUntil.h"

using namespace kvtest;

namespace {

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

}  // namespace

// The 30-second linger and receive time-out reach every connection, whether
// the socket gets them itself (where the log shows them, level 3 and up) or
// from the listening socket (below).
TEST_F(ServerConcurrencyTest, EveryConnectionLingersAndTimesOutAfterThirtySeconds) {
    for (const int level : {0, 4}) {
        KvLog::GetInstance()->SetLogLevel(level);
        const platform::UniqueSocket client = Connect(m_server.Port());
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
        const platform::UniqueSocket socket = Connect(m_server.Port());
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
