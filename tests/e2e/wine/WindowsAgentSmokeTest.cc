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
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The folder of the Windows build; the test fails without one.
fs::path WindowsBuild() {
    const char* folder = std::getenv("KV_WIN_BUILD_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
}

// Runs a Windows program of the build under Wine: the command's start.
std::vector<std::string> UnderWine(const fs::path& program) {
    return {KV_WINE_ENV, "run", "--default-prefix", (WindowsBuild() / "wine").string(), program.string()};
}

class WindowsAgentSmokeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(WindowsBuild().empty()) << "KV_WIN_BUILD_DIR names no Windows build (scripts/build-windows.sh)";
        ASSERT_TRUE(fs::is_regular_file(WindowsBuild() / "bin" / "KvServer.exe"))
            << "no KvServer.exe in " << WindowsBuild();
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
    agent.SetProgram(UnderWine(WindowsBuild() / "bin" / "KvServer.exe"));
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
    std::vector<std::string> post = UnderWine(WindowsBuild() / "bin" / "kvpost.exe");
    post.insert(post.end(), {"--class", "Jynet", "--title", "Jynet", "--command", "40001"});
    kvtest::SpawnOptions options = agent.Options();
    options.outputFile = agent.Root() / "kvpost-output.txt";
    options.errorFile = options.outputFile;
    EXPECT_EQ(kvtest::ChildProcess(post, options).Wait(std::chrono::seconds(60)), 0)
        << kvtest::ReadFile(options.outputFile);
    EXPECT_EQ(agent.WaitForExit(std::chrono::seconds(60)), 0) << agent.Log();
    // Ending in order: the device logged out first.
    const int requests = broker.RequestCount();
    ASSERT_GE(requests, 2);
    EXPECT_EQ(broker.RequestText(requests), kvtest::AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=uid-win", true));
}

}  // namespace
