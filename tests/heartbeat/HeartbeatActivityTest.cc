/*
 * Checks the activity record that the heartbeat and its message handler share. The record keeps
 * one last-poll entry, updated each cycle, that holds the outcome, HTTP status, message count, a
 * running poll count, the address used and the transport result. It also keeps a list of the
 * messages handed over, each with its report state. Cycles must run Prepare before any RunCycle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeartbeatFixture.h"
#include "device/KvActivityRecord.h"

using namespace kv;

namespace {

using Outcome = KvActivityRecord::PollOutcome;
using Report = KvActivityRecord::Report;

// The heartbeat and its message handler record into one record, as the
// application wires them (the fixture's m_activity).
class HeartbeatActivityTest : public kvtest::HeartbeatFixture {
protected:
    void Cycles(int count) {
        ASSERT_EQ(m_heartbeat.Prepare(m_run), 0);
        for (int i = 0; i < count; ++i) {
            m_heartbeat.RunCycle(m_run);
        }
    }

    KvHeartbeat::Run m_run;
};

}  // namespace

TEST_F(HeartbeatActivityTest, AnAnsweredPollAndItsMessagesWithTheirReports) {
    // There are three messages: one setting that succeeds, one Test message, and one setting
    // without a value that fails. Only the two settings send a status report.
    m_broker->Admin("/admin/queue?messageType=ConfigSetting&messageSID=c1&key=StatusDemo&value=v");
    m_broker->Admin("/admin/queue?messageType=Test&messageSID=t1");
    m_broker->Admin("/admin/queue?messageType=ConfigSetting&messageSID=f1&key=NoValue");
    Cycles(1);
    EXPECT_EQ(Reports(), (std::vector<std::string>{"type=1&status=3&messageSID=c1", "type=1&status=4&messageSID=f1"}));

    const KvActivityRecord::Poll poll = m_activity.GetLastPoll();
    EXPECT_EQ(poll.outcome, Outcome::kAnswered);
    EXPECT_EQ(poll.status, "200");
    EXPECT_EQ(poll.messages, 3);
    // count counts polls, not messages.
    EXPECT_EQ(poll.count, 1u);
    EXPECT_EQ(poll.host, "127.0.0.1");
    EXPECT_EQ(poll.port, m_broker->PlainPort());
    EXPECT_EQ(poll.transportResult, 0);

    const auto messages = m_activity.GetMessages();
    ASSERT_EQ(messages.size(), 3u);
    const struct {
        const char* type;
        const char* sid;
        Report report;
        bool answered;
    } expected[] = {
        {"ConfigSetting", "c1", Report::kDone, true},
        {"Test", "t1", Report::kPending, false},  // a Test message is not reported
        {"ConfigSetting", "f1", Report::kFailed, true},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(expected[i].sid);
        EXPECT_EQ(messages[i].type, expected[i].type);
        EXPECT_EQ(messages[i].messageSid, expected[i].sid);
        EXPECT_EQ(messages[i].report, expected[i].report);
        EXPECT_EQ(messages[i].reportAnswered, expected[i].answered);
    }

    // The next poll brings nothing; the messages stay.
    m_heartbeat.RunCycle(m_run);
    // An empty poll replaces only the last-poll entry, so its message count drops to 0 while the
    // poll count rises to 2.
    EXPECT_EQ(m_activity.GetLastPoll().messages, 0);
    EXPECT_EQ(m_activity.GetLastPoll().count, 2u);
    EXPECT_EQ(m_activity.GetMessages().size(), 3u);
}

TEST_F(HeartbeatActivityTest, EveryFailedPollIsRecordedWithWhatCameBack) {
    struct Case {
        const char* mode;
        Outcome outcome;
        const char* status;
        bool loggedIn;
    };
    // Only a 404 leads to a new login, which leaves the device logged in. Other statuses, an
    // answer that is not from the broker, and an empty answer record no login.
    const Case cases[] = {
        {"status404", Outcome::kLoginAgain, "404", true},
        {"status500", Outcome::kOtherStatus, "500", false},
        {"notbroker", Outcome::kNoAnswer, "", false},
        {"empty", Outcome::kNoAnswer, "", false},
    };
    Configure("", "S1");
    ASSERT_EQ(m_heartbeat.Prepare(m_run), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_broker->Admin(std::string("/admin/misbehave?mode=") + c.mode + "&page=Heartbeat.jsp");
        m_heartbeat.RunCycle(m_run);
        const KvActivityRecord::Poll poll = m_activity.GetLastPoll();
        EXPECT_EQ(poll.outcome, c.outcome);
        EXPECT_EQ(poll.status, c.status);
        EXPECT_EQ(poll.loggedIn, c.loggedIn);
        EXPECT_EQ(poll.messages, 0);
    }
    // The four cases use one prepared run, so the count goes from 1 to 4.
    EXPECT_EQ(m_activity.GetLastPoll().count, 4u);

    // Nothing listens: no answer, and the transport says why.
    Configure("BrokerPort=1\n", "S1");
    Cycles(1);
    EXPECT_EQ(m_activity.GetLastPoll().outcome, Outcome::kNoAnswer);
    EXPECT_NE(m_activity.GetLastPoll().transportResult, 0);
    EXPECT_EQ(m_activity.GetLastPoll().port, 1);
}
