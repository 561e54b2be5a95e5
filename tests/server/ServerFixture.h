#pragma once

// The local web server in this process, served over real sockets on
// 127.0.0.1 by client threads of its own, and what its tests ask it with.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LocalServer.h"
#include "log/KvLog.h"
#include "platform/Socket.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kvtest {

inline constexpr std::chrono::seconds kTimeout{30};

// A connection to the server, not yet sending; invalid inside when refused.
inline platform::UniqueSocket Connect(uint16_t port) {
    const std::optional<uint32_t> loopback = platform::ParseIPv4("127.0.0.1");
    platform::UniqueSocket socket = platform::StartSockets() ? platform::OpenStreamSocket() : platform::UniqueSocket();
    if (!socket.Valid() || !loopback || platform::ConnectWithin(socket.Get(), *loopback, port, kTimeout) != 0) {
        return platform::UniqueSocket();
    }
    // A server that went wrong fails the test instead of holding it.
    platform::SetReceiveTimeout(socket.Get(), kTimeout);
    return socket;
}

inline bool SendAll(platform::SocketHandle socket, const std::string& text) {
    return platform::SendAll(socket, text.data(), text.size());
}

// Everything the server sends until it closes; "<receive error>" appended
// when the connection fails or times out instead.
inline std::string ReceiveAll(platform::SocketHandle socket) {
    std::string received;
    char chunk[16384];
    for (;;) {
        const long count = platform::Receive(socket, chunk, sizeof chunk);
        if (count < 0) {
            return received + "<receive error: " + platform::SocketErrorText(platform::LastSocketError()) + ">";
        }
        if (count == 0) {
            return received;
        }
        received.append(chunk, static_cast<size_t>(count));
    }
}

inline std::string Get(platform::SocketHandle socket, const std::string& name) {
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

inline std::string Pattern(size_t size, int seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 253 + static_cast<size_t>(seed)) % 26);
    }
    return text;
}

// The client counts of the debug log ("ClientThread clientCount/socket:N/S"),
// one per client thread started.
inline std::vector<int> LoggedClientCounts() {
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
inline std::vector<int> LoggingThreads(const std::string& text) {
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

// Lines of the debug log that hold text.
inline int LogLinesWith(const std::string& text) { return kvtest::CountLinesWith(ReadFile(kDebugLogFile), text); }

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

}  // namespace kvtest
