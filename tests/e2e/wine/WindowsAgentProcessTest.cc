// The Windows agent's own start and end under Wine: one agent per session
// (found by its "Jynet" window), the window's closing as an orderly end, and
// a taken port searched past.
#include <gtest/gtest.h>

#include <string>

#include "platform/Socket.h"
#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"

namespace {

using kvtest::AgentProcess;

// Posts a message to the agent's window with the Windows kvpost.exe; its
// exit status.
int PostToAgent(const AgentProcess& agent, const std::vector<std::string>& message) {
    std::vector<std::string> command = kvtest::UnderWine(kvtest::WindowsProgram("kvpost.exe"));
    command.insert(command.end(), {"--class", "Jynet", "--title", "Jynet"});
    command.insert(command.end(), message.begin(), message.end());
    kvtest::SpawnOptions options = agent.Options();
    options.outputFile = agent.Root() / "kvpost-output.txt";
    options.errorFile = options.outputFile;
    return kvtest::ChildProcess(command, options).Wait(std::chrono::seconds(60));
}

TEST(WindowsAgentProcessTest, ASecondAgentFindsTheFirstsWindowAndEndsWhileTheFirstServes) {
    AgentProcess agent;
    agent.Start();
    ASSERT_GT(agent.WaitForPort(std::chrono::seconds(60)), 0) << agent.Log();
    // Its exit code -1, as a Windows parent sees it, is 255 to Wine's.
    EXPECT_EQ(agent.RunSecondInstance(), 255);
    EXPECT_TRUE(agent.WaitForLog("Jynet is already running. Exiting"));
    EXPECT_EQ(agent.Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(WindowsAgentProcessTest, ClosingItsWindowEndsTheAgentInOrder) {
    kvtest::LiveBroker broker;
    AgentProcess agent("BrokerPort=" + std::to_string(broker.PlainPort()) + "\nBrokerSecurePort=" +
                       std::to_string(broker.SecurePort()) + "\nDeviceSID=sid-win\nDeviceUID=uid-win\n");
    agent.Start();
    ASSERT_GT(agent.WaitForPort(std::chrono::seconds(60)), 0) << agent.Log();
    ASSERT_TRUE(agent.WaitForLog("login OK.")) << agent.Log();
    ASSERT_EQ(PostToAgent(agent, {"--msg", "16"}), 0) << kvtest::ReadFile(agent.Root() / "kvpost-output.txt");
    EXPECT_EQ(agent.WaitForExit(std::chrono::seconds(60)), 0) << agent.Log();
    EXPECT_NE(agent.Log().find("MainWndProc Getting WM_DESTROY"), std::string::npos) << agent.Log();
    const int requests = broker.RequestCount();
    ASSERT_GE(requests, 2);
    EXPECT_EQ(broker.RequestText(requests), kvtest::AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=uid-win", true));
}

TEST(WindowsAgentProcessTest, ATakenPortIsSearchedPastAndThePortFileNamesTheOneBound) {
    // A port another program listens on.
    const platform::UniqueSocket held = platform::OpenStreamSocket();
    ASSERT_TRUE(held.Valid());
    ASSERT_EQ(platform::BindAnyAddress(held.Get(), 0), 0);
    ASSERT_TRUE(platform::Listen(held.Get()));
    const int taken = platform::BoundPort(held.Get());
    AgentProcess agent("AppPort=" + std::to_string(taken) + "\n");
    agent.Start();
    const int port = agent.WaitForPort(std::chrono::seconds(60));
    ASSERT_GT(port, 0) << agent.Log();
    EXPECT_NE(port, taken);
    EXPECT_TRUE(agent.WaitForLog("Trying to bind to port " + std::to_string(taken))) << agent.Log();
    EXPECT_EQ(agent.Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
