/*
 * Tests KvActivityRecord, which keeps a ring of the newest messages and the last poll. The tests
 * check that the ring keeps the newest kMessageCapacity entries in sequence order, and that a
 * report goes to the newest still-pending message with a matching SID. They also check that long
 * texts are cut, that the record counts polls itself, and that writers on several threads and a
 * reader never see a half-written entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/KvActivityRecord.h"

namespace {

using Report = KvActivityRecord::Report;

std::vector<std::string> Sids(const std::vector<KvActivityRecord::Message>& messages) {
    std::vector<std::string> sids;
    for (const auto& message : messages) {
        sids.push_back(message.messageSid.value_or("<none>"));
    }
    return sids;
}

}  // namespace

// By value: a reference to the class's constant would be an import from
// kvcore.dll, which does not export it.
constexpr std::size_t kCapacity = KvActivityRecord::kMessageCapacity;

TEST(KvActivityRecordTest, TheRingKeepsTheNewestMessagesInOrder) {
    KvActivityRecord record;
    EXPECT_TRUE(record.GetMessages().empty());
    // Five more than the ring holds, so five entries are pushed out; RecordMessage returns
    // sequence numbers counting from 1.
    const std::size_t total = KvActivityRecord::kMessageCapacity + 5;
    for (std::size_t i = 1; i <= total; ++i) {
        EXPECT_EQ(record.RecordMessage("Test", std::to_string(i)), i);
    }
    const auto messages = record.GetMessages();
    ASSERT_EQ(messages.size(), kCapacity);
    EXPECT_EQ(messages.front().sequence, 6u);  // the five oldest left the ring
    EXPECT_EQ(messages.back().sequence, total);
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].sequence, messages[i - 1].sequence + 1);
    }
    // The three newest messages come back oldest first, so their SIDs are total-2, total-1 and
    // total.
    const auto lastThree = record.GetMessages(3);
    EXPECT_EQ(Sids(lastThree),
              (std::vector<std::string>{std::to_string(total - 2), std::to_string(total - 1), std::to_string(total)}));
}

TEST(KvActivityRecordTest, AReportGoesToTheNewestPendingMessageWithItsSid) {
    struct Case {
        const char* name;
        const char* sid;
        const char* status;
        bool recorded;
        // One entry per message recorded in the loop below, in that order; status "3" gives kDone,
        // "4" gives kFailed, and "7" changes nothing.
        std::vector<Report> reports;  // of the messages a, b, a, <none>
    };
    const Case cases[] = {
        {"done", "b", "3", true, {Report::kPending, Report::kDone, Report::kPending, Report::kPending}},
        {"failed, the newer of two",
         "a",
         "4",
         true,
         {Report::kPending, Report::kPending, Report::kFailed, Report::kPending}},
        {"another status is no report",
         "b",
         "7",
         false,
         {Report::kPending, Report::kPending, Report::kPending, Report::kPending}},
        {"unknown SID", "zz", "3", false, {Report::kPending, Report::kPending, Report::kPending, Report::kPending}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvActivityRecord record;
        record.RecordMessage("ConfigSetting", "a");
        record.RecordMessage("Test", "b");
        record.RecordMessage("ConfigSetting", "a");
        record.RecordMessage("Test", std::nullopt);
        // The return tells whether any pending message with that SID took the report.
        EXPECT_EQ(record.RecordReport(c.sid, c.status, true), c.recorded);
        std::vector<Report> reports;
        for (const auto& message : record.GetMessages()) {
            reports.push_back(message.report);
        }
        EXPECT_EQ(reports, c.reports);
    }

    // Two reports for one SID: the second goes to the older message.
    KvActivityRecord record;
    record.RecordMessage("ConfigSetting", "a");
    record.RecordMessage("ConfigSetting", "a");
    // The first report goes to the newer message (index 1), so the second has only the older one
    // left.
    EXPECT_TRUE(record.RecordReport("a", "3", false));
    EXPECT_TRUE(record.RecordReport("a", "4", true));
    // Both messages with SID "a" now hold a report, so none is pending and the report is refused.
    EXPECT_FALSE(record.RecordReport("a", "3", true));
    const auto messages = record.GetMessages();
    EXPECT_EQ(messages[0].report, Report::kFailed);
    EXPECT_TRUE(messages[0].reportAnswered);
    EXPECT_EQ(messages[1].report, Report::kDone);
    EXPECT_FALSE(messages[1].reportAnswered);
}

TEST(KvActivityRecordTest, TextsAreCutAndPollsCounted) {
    KvActivityRecord record;
    EXPECT_EQ(record.GetLastPoll().outcome, KvActivityRecord::PollOutcome::kNone);
    const std::string longText(1000, 'x');
    // Texts keep kTextSize - 1 characters of the 1000 given.
    const std::string cut(KvActivityRecord::kTextSize - 1, 'x');
    record.RecordMessage(longText, longText);
    EXPECT_EQ(record.GetMessages()[0].type, cut);
    EXPECT_EQ(record.GetMessages()[0].messageSid, cut);
    // A SID cut on the way in still finds its message.
    EXPECT_TRUE(record.RecordReport(longText, "3", true));

    KvActivityRecord::Poll poll;
    poll.outcome = KvActivityRecord::PollOutcome::kOtherStatus;
    poll.status = longText;
    poll.count = 99;  // set by the record
    record.RecordPoll(poll);
    poll.outcome = KvActivityRecord::PollOutcome::kAnswered;
    poll.status = "200";
    poll.messages = 2;
    record.RecordPoll(poll);
    const KvActivityRecord::Poll last = record.GetLastPoll();
    EXPECT_EQ(last.outcome, KvActivityRecord::PollOutcome::kAnswered);
    // Two RecordPoll calls give a count of 2, whatever count the caller passed in.
    EXPECT_EQ(last.count, 2u);
    EXPECT_EQ(last.status, "200");
    EXPECT_EQ(last.messages, 2);
}

// The heartbeat writes while modules read on their own threads.
TEST(KvActivityRecordTest, WritersAndReadersOnSeveralThreadsSeeWholeEntries) {
    KvActivityRecord record;
    constexpr int kWriters = 3;
    constexpr int kPerWriter = 400;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                const std::string sid = std::to_string(w) + "-" + std::to_string(i);
                record.RecordMessage("Type" + std::to_string(w), sid);
                // Each writer reports its own message right after recording it, with alternating
                // statuses, so no message is still pending at the end (checked at the bottom).
                record.RecordReport(sid, i % 2 == 0 ? "3" : "4", true);
                KvActivityRecord::Poll poll;
                poll.outcome = KvActivityRecord::PollOutcome::kAnswered;
                poll.host = sid;
                record.RecordPoll(poll);
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            const auto messages = record.GetMessages();
            for (std::size_t i = 1; i < messages.size(); ++i) {
                // Within one snapshot, sequence numbers must rise strictly; a repeat or a fall
                // means a copy was taken while the ring moved.
                if (messages[i].sequence <= messages[i - 1].sequence) {
                    ++badReads;
                }
            }
            for (const auto& message : messages) {
                // Type and SID were written together: they name the same writer.
                if (!message.messageSid || message.type != "Type" + message.messageSid->substr(0, 1)) {
                    ++badReads;
                }
            }
            (void)record.GetLastPoll();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // Set only after every writer has joined, so the reader checks for the whole time of writing.
    done = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
    const auto messages = record.GetMessages();
    ASSERT_EQ(messages.size(), kCapacity);
    // Three writers by 400 messages give 1200 records, so the last sequence and the poll count are
    // both 1200.
    EXPECT_EQ(messages.back().sequence, static_cast<std::uint64_t>(kWriters * kPerWriter));
    EXPECT_EQ(record.GetLastPoll().count, static_cast<std::uint64_t>(kWriters * kPerWriter));
    EXPECT_TRUE(std::all_of(messages.begin(), messages.end(),
                            [](const auto& message) { return message.report != Report::kPending; }));
}
