#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HeartbeatFixture.h"
#include "heartbeat/KvUserLogout.h"
#include "log/KvLog.h"
#include "net/KvAnswerReader.h"
#include "support/LiveBroker.h"
#include "support/WaitUntil.h"

using namespace kv;

namespace {

using kvtest::AgentRequest;
using kvtest::LiveBroker;

// A sanitizer holds freed memory back (AddressSanitizer's quarantine) and
// keeps shadow memory of its own: resident sizes mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizesMeanSomething = false;
#else
constexpr bool kResidentSizesMeanSomething = true;
#endif

// A number of this process's /proc status (in KiB for the sizes), or -1.
long OwnStatusValue(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

class HeartbeatTest : public kvtest::HeartbeatFixture {
protected:
    // Prepares a heartbeat thread's run and polls count times.
    void Cycles(int count) {
        ASSERT_EQ(m_heartbeat.Prepare(m_run), 0);
        for (int i = 0; i < count; ++i) {
            m_heartbeat.RunCycle(m_run);
        }
    }

    [[nodiscard]] int PageCount(const LiveBroker& broker, const std::string& page) const {
        return std::stoi(broker.Admin("/admin/count?page=" + page));
    }

    void Queue(const std::string& query) { m_broker->Admin("/admin/queue?" + query); }

    KvHeartbeat::Run m_run;
};

TEST_F(HeartbeatTest, UidPathIsRebuiltEachCycle) {
    Cycles(1);
    const std::string uid = Device().GetDeviceUID();
    EXPECT_EQ(Setting("DeviceUID"), uid);  // made anew, suffix "0"
    EXPECT_EQ(uid.back(), '0');
    EXPECT_EQ(m_broker->RequestText(1), AgentRequest("/rodo/Heartbeat.jsp?deviceUID=" + uid + "&port=8123", false));

    Device().SetDeviceUID("10.9.9.9-aabbccddeeff-0");
    Device().SetAppPort("8200");
    m_heartbeat.RunCycle(m_run);
    EXPECT_EQ(m_broker->RequestText(2),
              AgentRequest("/rodo/Heartbeat.jsp?deviceUID=10.9.9.9-aabbccddeeff-0&port=8200", false));
    EXPECT_TRUE(LogHas("HeartbeatURI changed for new DeviceUID: "));
}

TEST_F(HeartbeatTest, SidPathCarriesNoPort) {
    Configure("", "S42");
    Cycles(2);
    EXPECT_EQ(m_broker->RequestText(1), AgentRequest("/rodo/Heartbeat.jsp?deviceSID=S42", false));
    EXPECT_EQ(m_broker->RequestText(2), AgentRequest("/rodo/Heartbeat.jsp?deviceSID=S42", false));
}

TEST_F(HeartbeatTest, IntervalOutsideItsBoundsIsTheDefault) {
    struct Case {
        const char* sleep;
        std::uint32_t interval;
    };
    const Case cases[] = {
        {"5000", 60000}, {"4000000", 60000}, {"10000", 10000}, {"3600000", 3600000}, {"9999", 60000}, {"", 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sleep);
        Configure(std::string("HeartbeatSleep=") + c.sleep + "\n");
        ASSERT_EQ(m_heartbeat.Prepare(m_run), 0);
        EXPECT_EQ(m_state.GetInterval(), c.interval);
    }
}

TEST_F(HeartbeatTest, MessagesAreHandedOverInOrder) {
    Queue("messageType=ConfigSetting&messageSID=m1&key=First&value=1");
    Queue("messageType=ConfigSetting&messageSID=m2&key=Second&value=2");
    Cycles(1);
    EXPECT_EQ(Reports(), (std::vector<std::string>{"type=1&status=3&messageSID=m1", "type=1&status=3&messageSID=m2"}));
    EXPECT_EQ(Setting("First"), "1");
    EXPECT_EQ(Setting("Second"), "2");
    const std::string log = Log();
    const auto first = log.find("GetMsgPtr: Message #0");
    const auto second = log.find("GetMsgPtr: Message #1");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_TRUE(Device().GetOnlineState());
    EXPECT_TRUE(m_state.BrokerReached());
}

TEST_F(HeartbeatTest, AMessageThatCannotBeFoundIsLoggedAndTheWalkGoesOn) {
    // A key that holds "messageType" without being one: no message starts there.
    Queue("messageType=Test&messageSID=1&messageTypeOld=lost&after=seen&last=z");
    Cycles(1);
    const std::string log = Log();
    const auto lost = log.find("message not found: : lost");
    ASSERT_NE(lost, std::string::npos);
    EXPECT_NE(log.find("after: seen", lost), std::string::npos);
}

// The broker answers noise, then the first half of an answer that carries a
// setting: both are failed polls and nothing of them is carried out; the
// next whole answer is.
TEST_F(HeartbeatTest, NoiseAndHalfAnswersAreFailedPollsAndCarryNothingOut) {
    constexpr const char* kPollFailed = "HeartbeatThread status not OK";
    Cycles(1);
    ASSERT_TRUE(Device().GetOnlineState());

    m_broker->Admin("/admin/misbehave?mode=garbage&page=Heartbeat.jsp&size=65536");
    m_heartbeat.RunCycle(m_run);
    EXPECT_EQ(LogCount(kPollFailed), 1);
    EXPECT_FALSE(Device().GetOnlineState());

    m_broker->Admin("/admin/misbehave?mode=half&page=Heartbeat.jsp");
    Queue("messageType=ConfigSetting&messageSID=c1&key=DemoSetting&value=set-by-broker");
    Queue("messageType=Test");
    m_heartbeat.RunCycle(m_run);
    EXPECT_EQ(LogCount(kPollFailed), 2);
    // The cut answer was not taken for a whole one.
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(Stored("DemoSetting"));

    Queue("messageType=ConfigSetting&messageSID=c2&key=DemoSetting&value=set-again");
    Queue("messageType=Test");
    m_heartbeat.RunCycle(m_run);
    EXPECT_EQ(LogCount(kPollFailed), 2);
    EXPECT_EQ(Reports(), std::vector<std::string>{"type=1&status=3&messageSID=c2"});
    EXPECT_EQ(Setting("DemoSetting"), "set-again");
}

// Answers of 10 MiB are dropped at the answer limit, each poll failed, and
// the messages queued meanwhile wait for the next whole answer. The
// allocator keeps what the first answers needed for the next ones: from the
// second on, memory stays where it is, give or take the one answer buffer (at
// most kMaxAnswerBytes) that a reading may find still alive or already given
// back. Holding each answer, or keeping each buffer, would pass that within
// two answers.
TEST_F(HeartbeatTest, HugeAnswersAreDroppedAndLeaveNoMemoryBehind) {
    constexpr const char* kTooLong = "ConnectRequest(): answer longer than 4194304 bytes, dropped";
    Queue("messageType=ConfigSetting&messageSID=c1&key=DemoSetting&value=after-huge");
    Queue("messageType=Test");
    m_broker->Admin("/admin/misbehave?mode=huge&page=Heartbeat.jsp&count=4");
    // Level 1: the huge answers' chunks are not written to the log.
    const int previous = KvLog::GetInstance()->SetLogLevel(1);
    Cycles(2);
    const long afterSecond = OwnStatusValue("VmRSS");
    m_heartbeat.RunCycle(m_run);
    m_heartbeat.RunCycle(m_run);
    const long afterFourth = OwnStatusValue("VmRSS");
    EXPECT_EQ(LogCount(kTooLong), 4);
    EXPECT_TRUE(Reports().empty());
    ASSERT_GT(afterSecond, 0);
    if (kResidentSizesMeanSomething) {
        constexpr long kOneBufferKiB = static_cast<long>(kv::KvAnswerReader::kMaxAnswerBytes / 1024);
        EXPECT_LT(afterFourth, afterSecond + kOneBufferKiB + 1024)
            << afterSecond << " KiB, then " << afterFourth << " KiB";
    }

    m_heartbeat.RunCycle(m_run);
    KvLog::GetInstance()->SetLogLevel(previous);
    EXPECT_EQ(Reports(), std::vector<std::string>{"type=1&status=3&messageSID=c1"});
    EXPECT_EQ(Setting("DemoSetting"), "after-huge");
}

TEST_F(HeartbeatTest, TransfersResumeEveryRetryIntervalOkPolls) {
    Configure("XferRetryInterval=3\n");
    int polls = 0;
    std::vector<int> resumedAfter;
    m_onResume = [&] { resumedAfter.push_back(polls); };
    ASSERT_EQ(m_heartbeat.Prepare(m_run), 0);
    for (polls = 1; polls <= 7; ++polls) {
        m_heartbeat.RunCycle(m_run);
    }
    EXPECT_EQ(resumedAfter, (std::vector<int>{3, 6}));
}

TEST_F(HeartbeatTest, NotFoundLogsTheDeviceInOncePerCycle) {
    Configure("", "S1");
    m_broker->Admin("/admin/misbehave?mode=status404&page=Heartbeat.jsp&count=2");
    Device().SetOnlineState(true);
    Cycles(2);
    // One login per cycle (the second is logged in already: the broker's 401
    // makes that login log out and retry, as it does for every login).
    EXPECT_EQ(LogCount("KvDeviceLogin()\n"), 2);
    EXPECT_EQ(LogCount("Device Logged In!!"), 2);
    EXPECT_TRUE(Device().GetOnlineState());
}

TEST_F(HeartbeatTest, AFailedLoginAfterNotFoundSetsOffline) {
    Configure("", "S1");
    m_broker->Admin("/admin/misbehave?mode=status404&page=Heartbeat.jsp");
    m_broker->Admin("/admin/misbehave?mode=login500");
    Device().SetOnlineState(true);
    Cycles(1);
    EXPECT_EQ(PageCount(*m_broker, "DeviceLogin.jsp"), 1);
    EXPECT_TRUE(LogHas("Error on device login."));
    EXPECT_FALSE(Device().GetOnlineState());
}

TEST_F(HeartbeatTest, OtherStatusesAndNoAnswerSetOfflineWithoutLogin) {
    for (const char* mode : {"status500", "notbroker", "empty"}) {
        SCOPED_TRACE(mode);
        m_broker->Admin(std::string("/admin/misbehave?mode=") + mode + "&page=Heartbeat.jsp");
        Device().SetOnlineState(true);
        Cycles(1);
        EXPECT_FALSE(Device().GetOnlineState());
    }
    EXPECT_EQ(PageCount(*m_broker, "DeviceLogin.jsp"), 0);
    EXPECT_TRUE(LogHas("HeartbeatThread status not OK: "));
}

TEST_F(HeartbeatTest, AlternativePortsAreTriedUntilTheBrokerIsReached) {
    // The configured port answers 500; the broker proper is the second
    // alternative, after a port where nothing listens.
    LiveBroker failing;
    failing.Admin("/admin/misbehave?mode=status500&page=Heartbeat.jsp&count=-1");
    uint16_t closed = 0;
    {
        const LiveBroker gone;
        closed = gone.PlainPort();
    }
    Configure("BrokerPort=" + std::to_string(failing.PlainPort()) + "\nAlternativeBrokerPorts=" +
              std::to_string(closed) + ";" + std::to_string(m_broker->PlainPort()) + "\n");
    Cycles(1);
    EXPECT_EQ(PageCount(failing, "Heartbeat.jsp"), 1);
    EXPECT_EQ(PageCount(*m_broker, "Heartbeat.jsp"), 1);
    EXPECT_EQ(Setting("BrokerPort"), std::to_string(m_broker->PlainPort()));
    EXPECT_EQ(m_address.GetBrokerPort(), m_broker->PlainPort());
    EXPECT_NE(Setting("AlternativeBrokerPorts").find(std::to_string(failing.PlainPort())), std::string::npos);
    EXPECT_TRUE(Device().GetOnlineState());

    // Reached once: a failing poll no longer moves.
    m_broker->Admin("/admin/misbehave?mode=status500&page=Heartbeat.jsp");
    m_heartbeat.RunCycle(m_run);
    EXPECT_EQ(PageCount(*m_broker, "Heartbeat.jsp"), 2);
    EXPECT_EQ(PageCount(failing, "Heartbeat.jsp"), 1);
    EXPECT_EQ(Setting("BrokerPort"), std::to_string(m_broker->PlainPort()));
}

TEST_F(HeartbeatTest, CheckConnectionAsksTheSecurePort) {
    EXPECT_TRUE(m_heartbeat.CheckConnection());
    EXPECT_EQ(m_broker->RequestTransport(1), "tls");
    m_broker->Admin("/admin/misbehave?mode=status500&page=CheckConnection.jsp");
    EXPECT_FALSE(m_heartbeat.CheckConnection());
}

TEST_F(HeartbeatTest, CompanionExitLogsTheUserOut) {
    Configure("UserSID=5\nDomainSID=D1\nVendorSID=V1\nBrokerSID=B1\n", "S1");
    EXPECT_EQ(KvUserLogoutOnCompanionExit(Device(), Transport()), 0);
    EXPECT_EQ(
        m_broker->RequestText(1),
        AgentRequest("/rodo/UserLogout.jsp?&userSID=5&deviceSID=S1&domainSID=D1&vendorSID=V1&brokerSID=B1&appSID=1",
                     true));
    EXPECT_EQ(m_broker->RequestTransport(1), "tls");
    EXPECT_TRUE(LogHas("Status is OK. JyShare logged out on ZEV exit."));
    m_broker->Admin("/admin/misbehave?mode=status500&page=UserLogout.jsp");
    EXPECT_EQ(KvUserLogoutOnCompanionExit(Device(), Transport()), 0);
    EXPECT_TRUE(LogHas("JyShare on ZEV exit failed, return code =: 500"));
}

// The heartbeat's own thread.
class HeartbeatThread : public HeartbeatTest {};

TEST_F(HeartbeatThread, TerminationEndsTheThreadWithinItsWait) {
    Configure("HeartbeatSleep=3600000\n");
    ASSERT_TRUE(m_heartbeat.BeginHeartbeatThread());
    ASSERT_TRUE(
        kvtest::WaitUntil([&] { return PageCount(*m_broker, "Heartbeat.jsp") == 1; }, std::chrono::seconds(20)));
    m_heartbeat.Terminate();
    EXPECT_TRUE(m_heartbeat.WaitStopped(std::chrono::seconds(20)));
    EXPECT_EQ(PageCount(*m_broker, "Heartbeat.jsp"), 1);  // no final poll
    EXPECT_FALSE(m_heartbeat.BeginHeartbeatThread());
}

TEST_F(HeartbeatThread, ARestartEndsTheEarlierThreadAndKeepsTheSidPath) {
    Configure("HeartbeatSleep=3600000\n");
    m_broker->Admin("/admin/queue?messageType=DeviceSID&deviceSID=S5");
    ASSERT_TRUE(m_heartbeat.BeginHeartbeatThread());
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Reports().size() == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(m_heartbeat.BeginHeartbeatThread());
    ASSERT_TRUE(
        kvtest::WaitUntil([&] { return PageCount(*m_broker, "Heartbeat.jsp") == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(m_broker->RequestText(3), AgentRequest("/rodo/Heartbeat.jsp?deviceSID=S5", false));
    m_heartbeat.Terminate();
    EXPECT_TRUE(m_heartbeat.WaitStopped(std::chrono::seconds(20)));
}

TEST_F(HeartbeatThread, ARestartDuringAPollWaitsForItsEnd) {
    Configure("HeartbeatSleep=3600000\n");
    m_broker->Admin("/admin/misbehave?mode=slow&delay=1500&page=Heartbeat.jsp");
    ASSERT_TRUE(m_heartbeat.BeginHeartbeatThread());
    ASSERT_TRUE(
        kvtest::WaitUntil([&] { return PageCount(*m_broker, "Heartbeat.jsp") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(m_heartbeat.BeginHeartbeatThread());  // while the first poll waits for its answer
    ASSERT_TRUE(
        kvtest::WaitUntil([&] { return PageCount(*m_broker, "Heartbeat.jsp") == 2; }, std::chrono::seconds(20)));
    // The second heartbeat began its cycle only after the first had its answer.
    const std::string log = Log();
    const auto firstAnswer = log.find("HeartbeatThread status is OK");
    ASSERT_NE(firstAnswer, std::string::npos);
    const auto secondCycle =
        log.find("HeartbeatThread about to update", log.find("HeartbeatThread about to update") + 1);
    ASSERT_NE(secondCycle, std::string::npos);
    EXPECT_GT(secondCycle, firstAnswer);
}

}  // namespace
