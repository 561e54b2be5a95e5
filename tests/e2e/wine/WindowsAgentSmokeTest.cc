// The Windows agent (the cross-built KvServer.exe) as a whole process under
// Wine, driven from Linux: it serves a page and a module's answer to a
// client on 127.0.0.1, logs in to the reference broker over TLS, and ends in
// order on its Exit command posted by the Windows kvpost.exe.
//
// The Windows build's folder comes from KV_WIN_BUILD_DIR (scripts/
// build-windows.sh makes it), the Wine prefix from KV_WINEPREFIX (else the
// build folder's own, as its tests use); test.sh sets both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using kvtest::UnderWine;
using kvtest::WindowsProgram;

fs::path WindowsBuild() { return WindowsProgram("KvServer.exe").parent_path().parent_path(); }

class WindowsAgentSmokeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(WindowsProgram("KvServer.exe"))) << "no KvServer.exe in " << WindowsBuild();
    }
};

TEST_F(WindowsAgentSmokeTest, ServesLogsInOverTlsAndEndsOnItsExitCommand) {
    kvtest::LiveBroker broker;
    kvtest::AgentProcess agent("Modules=KvDiagnosticModule.dll;\nBrokerPort=" + std::to_string(broker.PlainPort()) +
                               "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                               "\nDeviceSID=sid-win\nDeviceUID=uid-win\n");
    for (const char* module : {"KvStatusModule.dll", "KvDiagnosticModule.dll"}) {
        fs::copy_file(WindowsBuild() / "modules" / module, agent.WorkDir() / module);
    }
    agent.Start();
    ASSERT_GT(agent.WaitForPort(std::chrono::seconds(60)), 0) << agent.Log();

    const std::string page = agent.Request("GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << page;
    EXPECT_EQ(page.substr(page.find("\n\n") + 2), kvtest::ReadFile(agent.WorkDir() / "index.html"));

    // The login goes to the broker's secure port, through SChannel.
    ASSERT_TRUE(agent.WaitForLog("login OK.")) << agent.Log();
    ASSERT_GE(broker.RequestCount(), 1);
    EXPECT_EQ(broker.RequestTransport(1), "tls");
    EXPECT_NE(broker.RequestText(1).find("GET /rodo/DeviceLogin.jsp?deviceUID=uid-win&"), std::string::npos)
        << broker.RequestText(1);

    // A module the Windows agent loaded answers through its SDK.
    const std::string modules = agent.Request("GET /KvDiagnosticModule.dll HTTP/1.0\r\n\r\n");
    EXPECT_NE(modules.find("KvStatusModule.dll"), std::string::npos) << modules;
    EXPECT_NE(modules.find("KvDiagnosticModule.dll"), std::string::npos) << modules;

    // The Exit command, as a companion program posts it to the "Jynet" window.
    const fs::path output = agent.Root() / "kvpost-output.txt";
    EXPECT_EQ(kvtest::PostExitCommand(agent.Options(), output), 0) << kvtest::ReadFile(output);
    EXPECT_EQ(agent.WaitForExit(std::chrono::seconds(60)), 0) << agent.Log();
    // Ending in order: the device logged out first.
    const int requests = broker.RequestCount();
    ASSERT_GE(requests, 2);
    EXPECT_EQ(broker.RequestText(requests), kvtest::AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=uid-win", true));
}

// Several clients at once, each asking one after another for files of every
// size the server sends its two ways (with the header, and by the system
// from 64 KiB on): each answer whole.
TEST_F(WindowsAgentSmokeTest, ConcurrentClientsGetWholeAnswers) {
    kvtest::AgentProcess agent("AllowFiles=*.html;*.bin\n");
    struct File {
        std::string name;
        std::string content;
    };
    std::vector<File> files;
    for (const std::size_t size : {std::size_t{900}, std::size_t{70'000}, std::size_t{1'200'000}}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>('a' + (i * 7 + i / 251 + size) % 26);
        }
        files.push_back({"file" + std::to_string(size) + ".bin", content});
        kvtest::WriteFile(agent.WorkDir() / files.back().name, content);
    }
    agent.Start();
    ASSERT_GT(agent.WaitForPort(std::chrono::seconds(60)), 0) << agent.Log();

    constexpr int kClients = 8;
    constexpr int kRequests = 6;
    std::mutex lock;
    std::vector<std::string> wrong;
    {
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int r = 0; r < kRequests; ++r) {
                    const File& file = files[static_cast<std::size_t>(c + r) % files.size()];
                    const std::string answer = agent.Request("GET /" + file.name + " HTTP/1.0\r\n\r\n");
                    const std::string expected =
                        "HTTP/1.0 200 OK\nContent-Type: application/octet-stream\nContent-Length: " +
                        std::to_string(file.content.size()) + "\n\n" + file.content;
                    if (answer != expected) {
                        const std::lock_guard guard(lock);
                        wrong.push_back(file.name + " for client " + std::to_string(c) + ": " +
                                        std::to_string(answer.size()) + " bytes");
                    }
                }
            });
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
}

// Runs command in folder; its exit status, its output in output.
int RunIn(const std::vector<std::string>& command, const fs::path& folder, const fs::path& output) {
    kvtest::SpawnOptions options;
    options.workDir = folder;
    options.outputFile = output;
    options.errorFile = output;
    return kvtest::ChildProcess(command, options).Wait(std::chrono::minutes(3));
}

// The README's module, built out of this tree with the Windows toolchain and
// the CMake lines of the module guide against the installed Windows SDK,
// answers in the Windows agent.
TEST_F(WindowsAgentSmokeTest, AModuleBuiltAgainstTheInstalledSdkAnswers) {
    const kvtest::TempDir work("kvwinsdk");
    const fs::path prefix = work.Path() / "kvserver";
    const fs::path log = work.Path() / "steps.txt";
    ASSERT_EQ(RunIn({KV_CMAKE, "--install", WindowsBuild().string(), "--prefix", prefix.string()}, work.Path(), log), 0)
        << kvtest::ReadFile(log);
    for (const char* file : {"lib/libkvcore.dll.a", "lib/cmake/kvsdk/kvsdkConfig.cmake",
                             "lib/cmake/kvsdk/toolchain-mingw-i686.cmake", "include/kvsdk/kvsdk.h", "bin/kvcore.dll"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }

    // The module as the README gives it, built as the module guide says.
    const std::string readme = kvtest::ReadFile(KV_README);
    const size_t start = readme.find("```cpp\n");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```\n", start + 7);
    const fs::path source = work.Path() / "src";
    fs::create_directories(source);
    kvtest::WriteFile(source / "KvHelloModule.cc", readme.substr(start + 7, end - start - 7));
    kvtest::WriteFile(source / "CMakeLists.txt",
                      "cmake_minimum_required(VERSION 3.20)\nproject(hello CXX)\nset(CMAKE_CXX_STANDARD 20)\n"
                      "find_package(kvsdk REQUIRED)\nkvsdk_add_module(KvHelloModule KvHelloModule.cc)\n");
    const fs::path build = work.Path() / "build";
    ASSERT_EQ(RunIn({KV_CMAKE, "-S", source.string(), "-B", build.string(),
                     "-DCMAKE_TOOLCHAIN_FILE=" + (prefix / "lib/cmake/kvsdk/toolchain-mingw-i686.cmake").string()},
                    work.Path(), log),
              0)
        << kvtest::ReadFile(log);
    ASSERT_EQ(RunIn({KV_CMAKE, "--build", build.string()}, work.Path(), log), 0) << kvtest::ReadFile(log);

    // Logged in with the reference broker: every module may run.
    kvtest::LiveBroker broker;
    kvtest::AgentProcess agent("Modules=KvHelloModule.dll;\nBrokerPort=" + std::to_string(broker.PlainPort()) +
                               "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                               "\nDeviceSID=sid-win\nDeviceUID=uid-win\n");
    fs::copy_file(build / "KvHelloModule.dll", agent.WorkDir() / "KvHelloModule.dll");
    // The installed agent, as a user of the Windows install runs it.
    agent.SetProgram(UnderWine(prefix / "bin" / "KvServer.exe"));
    agent.Start();
    ASSERT_GT(agent.WaitForPort(std::chrono::seconds(60)), 0) << agent.Log();
    ASSERT_TRUE(agent.WaitForLog("login OK.")) << agent.Log();
    const std::string answer = agent.Request("GET /KvHelloModule.dll?name=Windows%20user HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello Windows user") << agent.Log();

    EXPECT_EQ(kvtest::PostExitCommand(agent.Options(), log), 0) << kvtest::ReadFile(log);
    EXPECT_EQ(agent.WaitForExit(std::chrono::seconds(60)), 0) << agent.Log();
}

}  // namespace
