// The agent killed outright (SIGKILL) while the broker's configuration
// messages rewrite kav.ini: the file is whole afterwards, every setting holds
// either its old or its new value, and the agent starts again from it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "e2e/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using kvtest::AgentProcess;
using kvtest::LiveBroker;

namespace {

constexpr int kSettings = 150;

std::string Key(int i) {
    char key[8];
    std::snprintf(key, sizeof key, "K%03d", i);
    return key;
}

// The Kavlane section's entries, key to every value it has.
std::multimap<std::string, std::string> Entries(const std::string& text) {
    std::multimap<std::string, std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (const std::size_t equals = line.find('='); equals != std::string::npos) {
            entries.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return entries;
}

}  // namespace

TEST(CrashProcessTest, AKillDuringSettingsWritesLeavesEverySettingOldOrNew) {
    for (const int killAfter : {5, 60, 140}) {
        SCOPED_TRACE(killAfter);
        LiveBroker broker;
        std::string settings = "BrokerPort=" + std::to_string(broker.PlainPort()) +
                               "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                               "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nLogLevel=1\nHeartbeatSleep=3600000\n";
        for (int i = 0; i < kSettings; ++i) {
            settings += Key(i) + "=old-" + std::to_string(i) + "\n";
            broker.Admin("/admin/queue?messageType=ConfigSetting&messageSID=c" + std::to_string(i) + "&key=" + Key(i) +
                         "&value=new-" + std::to_string(i));
        }
        // The last message of an answer is not carried out: a Test closes it.
        broker.Admin("/admin/queue?messageType=Test");
        AgentProcess agent(settings);
        agent.Start();
        const std::filesystem::path file = agent.WorkDir() / "kav.ini";
        const std::string mark = Key(killAfter) + "=new-";
        ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ReadFile(file).find(mark) != std::string::npos; },
                                      std::chrono::seconds(60)));
        EXPECT_EQ(agent.Stop(SIGKILL), kvtest::ChildProcess::kNotExited);  // ended by the signal

        const std::multimap<std::string, std::string> entries = Entries(kvtest::ReadFile(file));
        int updated = 0;
        for (int i = 0; i < kSettings; ++i) {
            SCOPED_TRACE(Key(i));
            ASSERT_EQ(entries.count(Key(i)), 1u);
            const std::string value = entries.find(Key(i))->second;
            EXPECT_TRUE(value == "old-" + std::to_string(i) || value == "new-" + std::to_string(i)) << value;
            updated += value.starts_with("new-") ? 1 : 0;
        }
        // Messages are carried out in order: what was written is a prefix.
        EXPECT_GT(updated, killAfter);
        for (int i = 0; i < updated; ++i) {
            EXPECT_EQ(entries.find(Key(i))->second, "new-" + std::to_string(i));
        }
        EXPECT_EQ(entries.find("DeviceSID")->second, "sid-e2e");

        // And the agent starts again from what it left.
        agent.Start();
        EXPECT_GT(agent.WaitForPort(), 0);
        EXPECT_EQ(agent.Stop(), 0);
    }
}
