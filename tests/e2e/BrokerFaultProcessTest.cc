// The broker failing under the agent while it polls at its real 10 s
// interval: killed and started again, the device goes offline, comes back
// with the broker, and the agent keeps serving and stops in order. The
// broker's noise, cut and huge answers are met by one poll at a time
// (HeartbeatTest), which needs no waiting out of intervals.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using kvtest::AgentProcess;
using kvtest::CountOccurrences;
using kvtest::LiveBroker;

namespace {

constexpr auto kPollWait = std::chrono::seconds(40);  // a 10 s interval, with room for a loaded machine
constexpr const char* kPollOk = "HeartbeatThread status is OK";
constexpr const char* kPollFailed = "HeartbeatThread status not OK";

class BrokerFaultProcessTest : public testing::Test {
protected:
    // An agent polling broker every 10 s (the shortest interval), with no
    // alternative ports to wander to.
    static std::unique_ptr<AgentProcess> StartAgent(const LiveBroker& broker, const std::string& logLevel) {
        auto agent = std::make_unique<AgentProcess>("BrokerPort=" + std::to_string(broker.PlainPort()) +
                                                    "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                                                    "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nLogLevel=" + logLevel +
                                                    "\nHeartbeatSleep=10000\nAlternativeBrokerPorts=\n");
        agent->Start();
        EXPECT_GT(agent->WaitForPort(), 0);
        return agent;
    }

    // Waits until the agent's log holds part at least count times.
    static bool WaitForCount(const AgentProcess& agent, const std::string& part, int count) {
        return kvtest::WaitUntil([&] { return CountOccurrences(agent.Log(), part) >= count; }, kPollWait,
                                 std::chrono::milliseconds(50));
    }

    static void ExpectServing(const AgentProcess& agent) {
        EXPECT_EQ(agent.Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    }
};

}  // namespace

TEST_F(BrokerFaultProcessTest, ABrokerKilledAndStartedAgainTakesTheDeviceOfflineAndBack) {
    auto first = std::make_unique<LiveBroker>();
    const uint16_t plainPort = first->PlainPort();
    const uint16_t securePort = first->SecurePort();
    auto agent = StartAgent(*first, "3");
    ASSERT_TRUE(WaitForCount(*agent, kPollOk, 1));

    first->Kill();
    ASSERT_TRUE(WaitForCount(*agent, kPollFailed, 1));
    EXPECT_NE(agent->Log().find("SetOnlineState to offline", agent->Log().find(kPollFailed)), std::string::npos);
    ExpectServing(*agent);

    // The new broker knows the device's SID but not its login: a poll is
    // told to log in, and the poll after the login is answered. (Whether the
    // SID or a poll comes first, the two meet there.)
    LiveBroker second(plainPort, securePort, {"--require-login"});
    second.Admin("/admin/device?deviceUID=uid-e2e&deviceSID=sid-e2e");
    ASSERT_EQ(second.Admin("/admin/wait?count=1&page=DeviceLogin.jsp&timeout=25000"), "1\n");
    ASSERT_TRUE(WaitForCount(*agent, kPollOk, 2));
    EXPECT_GE(CountOccurrences(agent->Log(), "login OK."), 2);
    ExpectServing(*agent);
    EXPECT_EQ(agent->Stop(), 0);
}
