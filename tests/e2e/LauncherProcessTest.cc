#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::LiveBroker;

// The boot launcher runs the agent; the broker's QuitWithInst makes the agent
// end with instructions, which the launcher carries out before it starts the
// agent again.
TEST(LauncherProcessTest, AnUpdateFromTheBrokerIsCarriedOutAndTheAgentComesBack) {
    LiveBroker broker;
    // "^" and "|" as the admin page's query carries them.
    broker.Admin(
        "/admin/queue?messageType=QuitWithInst&messageSID=q1&instructions=C:new.txt%5Ecopied.txt%5E1%7CD:old.tmp%5E0");
    AgentProcess agent("BrokerPort=" + std::to_string(broker.PlainPort()) + "\nBrokerSecurePort=" +
                       std::to_string(broker.SecurePort()) + "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\n");
    kvtest::WriteFile(agent.WorkDir() / "new.txt", "version 2");
    kvtest::WriteFile(agent.WorkDir() / "copied.txt", "version 1");
    kvtest::WriteFile(agent.WorkDir() / "old.tmp", "stale");

    kvtest::SpawnOptions options = agent.Options();
    options.workDir = agent.WorkDir();
    options.outputFile = agent.Root() / "launcher-output.txt";
    options.errorFile = options.outputFile;
    kvtest::ChildProcess launcher({KAVBOOT_PATH, "--agent", KV_SERVER_PATH}, options);

    // The second start logs in again (after the broker's "logged in already").
    ASSERT_EQ(broker.Admin("/admin/wait?reports=1&timeout=30000"), "1\n");
    EXPECT_EQ(broker.Admin("/admin/reports"), "type=1&status=3&messageSID=q1\n");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ReadFile(agent.WorkDir() / "copied.txt") == "version 2"; },
                                  std::chrono::seconds(30)))
        << kvtest::ReadFile(options.outputFile);
    // The agent starts again only once every instruction is carried out (the
    // deletion comes after the copy).
    ASSERT_TRUE(kvtest::WaitUntil([&] { return std::stoi(broker.Admin("/admin/count?page=Heartbeat.jsp")) >= 2; },
                                  std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(agent.WorkDir() / "old.tmp"));
    EXPECT_FALSE(fs::exists(agent.WorkDir() / "boot/bootseq.kxb"));
    EXPECT_FALSE(fs::exists(agent.WorkDir() / "boot/exitcode"));

    // Ending the launcher ends the agent it runs, which logs out.
    EXPECT_EQ(launcher.Stop(), 0);
    EXPECT_NE(kvtest::ReadFile(options.outputFile).find("copied C new.txt copied.txt 1"), std::string::npos);
    EXPECT_GE(std::stoi(broker.Admin("/admin/count?page=DeviceLogout.jsp")), 1);
}
