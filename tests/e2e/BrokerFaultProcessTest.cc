// The broker failing under the agent while it polls: killed and started
// again, answering noise, answers of 10 MiB, answers that stop half way. The
// device goes offline, comes back with the broker, and the agent keeps
// serving, neither hangs nor grows, and stops in order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/KvAnswerReader.h"
#include "support/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using kvtest::AgentProcess;
using kvtest::CountOccurrences;
using kvtest::LiveBroker;

namespace {

// A sanitizer holds freed memory back (AddressSanitizer's quarantine) and
// keeps shadow memory of its own: resident sizes mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizesMeanSomething = false;
#else
constexpr bool kResidentSizesMeanSomething = true;
#endif

constexpr auto kPollWait = std::chrono::seconds(40);  // a 10 s interval, with room for a loaded machine
constexpr const char* kPollOk = "HeartbeatThread status is OK";
constexpr const char* kPollFailed = "HeartbeatThread status not OK";
constexpr const char* kTooLong = "ConnectRequest(): answer longer than 4194304 bytes, dropped";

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

TEST_F(BrokerFaultProcessTest, NoiseAndHalfAnswersAreFailedPollsAndCarryNothingOut) {
    LiveBroker broker;
    auto agent = StartAgent(broker, "3");
    ASSERT_TRUE(WaitForCount(*agent, kPollOk, 1));

    // The next polls get noise, then the first half of an answer that
    // carries a setting; the one after gets the answer whole.
    broker.Admin("/admin/misbehave?mode=garbage&page=Heartbeat.jsp&size=65536");
    broker.Admin("/admin/misbehave?mode=half&page=Heartbeat.jsp");
    ASSERT_TRUE(WaitForCount(*agent, kPollFailed, 1));
    ExpectServing(*agent);
    broker.Admin("/admin/queue?messageType=ConfigSetting&messageSID=c1&key=DemoSetting&value=set-by-broker");
    broker.Admin("/admin/queue?messageType=Test");
    ASSERT_TRUE(WaitForCount(*agent, kPollFailed, 2));
    // The cut answer was not taken for a whole one: nothing was carried out.
    EXPECT_EQ(broker.Admin("/admin/reports"), "");
    EXPECT_EQ(kvtest::ReadFile(agent->WorkDir() / "kav.ini").find("DemoSetting="), std::string::npos);

    broker.Admin("/admin/queue?messageType=ConfigSetting&messageSID=c2&key=DemoSetting&value=set-again");
    broker.Admin("/admin/queue?messageType=Test");
    ASSERT_EQ(broker.Admin("/admin/wait?reports=1&timeout=25000"), "1\n");
    EXPECT_EQ(broker.Admin("/admin/reports"), "type=1&status=3&messageSID=c2\n");
    EXPECT_NE(kvtest::ReadFile(agent->WorkDir() / "kav.ini").find("DemoSetting=set-again"), std::string::npos);
    EXPECT_EQ(agent->Stop(), 0);
}

TEST_F(BrokerFaultProcessTest, HugeAnswersAreDroppedAndLeaveNoMemoryBehind) {
    LiveBroker broker;
    // Queued first, kept while the huge answers skip the queue.
    broker.Admin("/admin/queue?messageType=ConfigSetting&messageSID=c1&key=DemoSetting&value=after-huge");
    broker.Admin("/admin/queue?messageType=Test");
    broker.Admin("/admin/misbehave?mode=huge&page=Heartbeat.jsp&count=4");
    // Level 1: the huge answers' chunks are not written to the log.
    auto agent = StartAgent(broker, "1");

    // The allocator keeps what the first answers needed for the next ones:
    // from the second on, memory stays where it is, give or take the one
    // answer buffer (at most kMaxAnswerBytes) that a reading may find still
    // alive or already given back. Holding each 10 MiB answer, or keeping
    // each buffer, would pass that within two answers.
    ASSERT_TRUE(WaitForCount(*agent, kTooLong, 2));
    const long afterSecond = agent->StatusValue("VmRSS");
    ExpectServing(*agent);
    ASSERT_TRUE(WaitForCount(*agent, kTooLong, 4));
    const long afterFourth = agent->StatusValue("VmRSS");
    ASSERT_GT(afterSecond, 0);
    if (kResidentSizesMeanSomething) {
        constexpr long kOneBufferKiB = static_cast<long>(kv::KvAnswerReader::kMaxAnswerBytes / 1024);
        EXPECT_LT(afterFourth, afterSecond + kOneBufferKiB + 1024)
            << afterSecond << " KiB, then " << afterFourth << " KiB";
        EXPECT_LT(afterFourth, 40 * 1024);
    }

    ASSERT_EQ(broker.Admin("/admin/wait?reports=1&timeout=25000"), "1\n");
    EXPECT_EQ(broker.Admin("/admin/reports"), "type=1&status=3&messageSID=c1\n");
    EXPECT_EQ(agent->Stop(), 0);
}
