/*
 * Exercises the transfer record manager against real files in a scratch work folder, with time
 * fixed through an injected clock. Each test first writes records with a throwaway manager through
 * Store, then opens a fresh manager on the same folder so that what it sees comes from disk. Every
 * check goes through the manager's own read, purge, reset and update calls, the debug log, or the
 * raw file bytes. Parameterised suites cover the purge filters, the start-up reset rules and the
 * Update log entries, and the last tests drive the shared host from one thread and from two.
 */
#include "datafile/KvDataManager.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datafile/KvDataManagerHost.h"
#include "datafile/KvRecordFiles.h"
#include "datafile/KvTransfer.h"
#include "device/KvDataLock.h"
#include "log/KvLog.h"
#include "support/TempDir.h"

using kv::KvDataManager;
using kv::KvTransfer;
using kvtest::ReadFile;

namespace {

constexpr int64_t kNow = 1'700'000'000;
// Every age below is built from this value, so the day boundaries the tests probe are multiples of
// 84600 s.
constexpr int64_t kDay = 84600;

// A transfer as the transfer module would leave it.
struct Transfer {
    const char* uid;
    int64_t age = 0;  // seconds before kNow
    bool completed = false;
    int32_t state = 1;
    const char* direction = "Receive";
    bool resumable = true;
};

// Builds a transfer whose path is "/peer/" plus the uid and whose time stamp is kNow minus the
// age. For example, age 8 * kDay gives a stamp of 1'700'000'000 - 676'800.
KvTransfer Record(const Transfer& t) {
    KvTransfer record;
    record.SetXferUID(t.uid);
    record.SetFilePath(std::string("/peer/") + t.uid);
    record.SetTimeStamp(static_cast<int32_t>(kNow - t.age));
    record.SetCompleted(t.completed);
    record.SetState(t.state);
    record.SetDirection(t.direction);
    record.SetResumable(t.resumable);
    return record;
}

// Sorted so comparisons ignore slot order. Deleted slots stay in the file and are dropped unless
// includeDeleted is set.
std::vector<std::string> Uids(const std::vector<KvTransfer>& records, bool includeDeleted = false) {
    std::vector<std::string> uids;
    for (const KvTransfer& record : records) {
        if (includeDeleted || !record.IsDeleted()) {
            uids.push_back(record.GetXferUID());
        }
    }
    std::sort(uids.begin(), uids.end());
    return uids;
}

class KvDataManagerTest : public testing::Test {
protected:
    // Writes the log level before restarting the log, so the restarted debug log picks up level 3
    // and the Update entries that tests search for.
    KvDataManagerTest() {
        m_work.WriteSettings("LogLevel=3\n");
        m_work.RestartLog();
    }

    // Stores the transfers in the work folder's transfer file, in order.
    void Store(const std::vector<Transfer>& transfers) {
        // The manager is scoped to this call, so the test's own manager later reads the records
        // back from disk rather than from this one's state.
        KvDataManager writer(m_lock, ".", [] { return kNow; });
        for (const Transfer& t : transfers) {
            KvTransfer record = Record(t);
            ASSERT_EQ(writer.Update(record), 0) << t.uid;
        }
    }

    // Reads the whole debug log file again on each call, so it sees every entry written so far.
    static std::string Log() { return ReadFile(kDebugLogFile); }

    kvtest::ScopedWorkDir m_work;
    KvDataLock m_lock;
};

}  // namespace

// A fresh folder gets both files created with their fixed record sizes. Every call on the empty
// transfer file then reports nothing, and returns 0.
TEST_F(KvDataManagerTest, OpensBothFilesInTheFolderAndReadsNothingFromAnEmptyOne) {
    KvDataManager manager(m_lock, m_work.Path(), [] { return kNow; });
    EXPECT_TRUE(std::filesystem::exists(m_work.Path() / "kvxfer.dat"));
    EXPECT_EQ(manager.GetMetaObjectFile().GetHeader().nRecordSize, 2076);
    EXPECT_EQ(manager.GetTransferFile().GetHeader().nRecordSize, 2364);
    EXPECT_TRUE(manager.ReadTransfers().empty());
    EXPECT_EQ(manager.GetTransferCount(), 0);
    EXPECT_EQ(manager.ResetInterruptedTransfers(), 0);
    EXPECT_EQ(manager.PurgeTransfers(KvDataManager::kFilterSession), 0);
}

// Compares a default record byte for byte. Only the two -1 headers and the three bytes set to 1
// differ from zero.
TEST_F(KvDataManagerTest, NewTransferRecordHasItsInitialFields) {
    const KvTransfer record;
    std::vector<uint8_t> expected(KvTransfer::kSize, 0);
    std::fill_n(expected.begin(), 4, 0xff);      // record number -1
    std::fill_n(expected.begin() + 8, 4, 0xff);  // next deleted -1
    expected[2344] = 1;
    expected[2348] = 1;
    expected[2349] = 1;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.Bytes().begin()));
}

// ---- PurgeTransfers ---------------------------------------------------------

struct FilterCase {
    const char* name;
    int filter;
    std::vector<Transfer> transfers;
    std::vector<std::string> remaining;  // sorted
    // Lets gtest print a case by its name instead of dumping its vector members.
    friend void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }
};

class KvDataManagerFilterTest : public KvDataManagerTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(KvDataManagerFilterTest, DeletesTheCompletedTransfersTheFilterSelects) {
    const FilterCase& c = GetParam();
    Store(c.transfers);
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    // Whatever is not listed as remaining must have been purged. For example, the kFilterAll case
    // stores 6 and keeps 3, so the purge must return 3.
    const int expectedCount = static_cast<int>(c.transfers.size() - c.remaining.size());
    EXPECT_EQ(manager.PurgeTransfers(c.filter), expectedCount);
    EXPECT_EQ(Uids(manager.ReadTransfers()), c.remaining);
}

// With kFilterAll, "old", "exactly7" and "shortDays" go, so exactly 7 days already counts as old.
// With 3, only "over3" goes. With kFilterSession or a negative count, every completed transfer
// goes whatever its age. Unfinished ones stay in every case.
INSTANTIATE_TEST_SUITE_P(
    TransactionFilter, KvDataManagerFilterTest,
    testing::Values(
        FilterCase{"AllDeletesCompletedOlderThanSevenDays",
                   KvDataManager::kFilterAll,
                   {{"old", 8 * kDay, true},
                    {"recent", 6 * kDay, true},
                    {"unfinished", 40 * kDay, false},
                    {"exactly7", 7 * kDay, true},
                    {"justUnder7", 7 * kDay - 1, true},
                    // Past 7 days of 84600 s, within 7 days of 86400 s.
                    {"shortDays", 7 * kDay + 100, true}},
                   {"justUnder7", "recent", "unfinished"}},
        FilterCase{"SessionDeletesEveryCompleted",
                   KvDataManager::kFilterSession,
                   {{"now", 0, true}, {"future", -10 * kDay, true}, {"old", 90 * kDay, true}, {"open", 0, false}},
                   {"open"}},
        FilterCase{"ThreeDeletesCompletedOlderThanThreeDays",
                   3,
                   {{"over3", 3 * kDay + 1, true}, {"under3", 3 * kDay - 1, true}, {"open", 10 * kDay, false}},
                   {"open", "under3"}},
        FilterCase{"NegativeCountDeletesEveryCompleted", -5, {{"now", 0, true}, {"open", 50, false}}, {"open"}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(KvDataManagerTest, PurgeTransfersRefusesATransferFileOfAnotherRecordSize) {
    {
        // A separate lock and file object, closed at the end of this scope, so the manager below
        // opens a file that holds a 2076-byte header rather than sharing an open handle.
        KvDataLock lock;
        kv::KvDataFile other(lock);
        ASSERT_EQ(other.Open(KvDataManager::kTransferFileName, 2076), 0);
    }
    const std::string before = ReadFile(KvDataManager::kTransferFileName);
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    // A record size other than the transfer size makes the purge fail with -1, and the file bytes
    // must stay untouched.
    EXPECT_EQ(manager.PurgeTransfers(KvDataManager::kFilterSession), -1);
    EXPECT_TRUE(manager.ReadTransfers().empty());
    EXPECT_EQ(ReadFile(KvDataManager::kTransferFileName), before);
}

// A deleted slot still carries its completed flag: purging it again would put
// it on the free list twice, and two new records would share it.
TEST_F(KvDataManagerTest, ADeletedRecordIsNotDeletedAgain) {
    Store({{"a", 40 * kDay, true}, {"b", 40 * kDay, true}, {"c", 40 * kDay, true}});
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    std::vector<KvTransfer> records = manager.ReadTransfers();
    ASSERT_EQ(manager.DeleteTransfer(records[1]), 0);

    // Only "a" and "c" are purged. "b" already sits on the free list and must not be counted or
    // freed again.
    EXPECT_EQ(manager.PurgeTransfers(KvDataManager::kFilterSession), 2);
    std::vector<int32_t> slots;
    for (const char* uid : {"n1", "n2", "n3", "n4"}) {
        KvTransfer record = Record({uid});
        ASSERT_EQ(manager.Update(record), 0);
        slots.push_back(record.GetRecordNumber());
    }
    // Freed slots are handed out most recently freed first: 2, then 0, then 1 from the earlier
    // delete. Only then does the file grow to slot 3.
    EXPECT_EQ(slots, (std::vector<int32_t>{2, 0, 1, 3}));
}

TEST_F(KvDataManagerTest, PurgeOldTransfersDeletesWhatIsOlderThanThirtyDaysWhateverItsState) {
    // The fourth field is the state. Being unfinished or in any state does not save a record past
    // 30 days, and exactly 30 days is already too old.
    Store({{"old", 31 * kDay, false, 2},
           {"exactly30", 30 * kDay, false, 4},
           {"young", 29 * kDay, false, 0},
           {"youngDone", 29 * kDay, true, 3}});
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    manager.PurgeOldTransfers();
    EXPECT_EQ(Uids(manager.ReadTransfers()), (std::vector<std::string>{"young", "youngDone"}));
}

// ---- ResetInterruptedTransfers ----------------------------------------------

struct ResetCase {
    const char* name;
    Transfer transfer;
    int32_t state;
    bool completed;
    friend void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }
};

class KvDataManagerResetTest : public KvDataManagerTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(KvDataManagerResetTest, SettlesInterruptedTransfers) {
    const ResetCase& c = GetParam();
    Store({c.transfer});
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    std::vector<KvTransfer> before = manager.ReadTransfers();
    ASSERT_EQ(before.size(), 1u);
    // The reset returns 0 here even though it changes the record.
    EXPECT_EQ(manager.ResetInterruptedTransfers(), 0);

    const std::vector<KvTransfer> after = manager.ReadTransfers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].GetState(), c.state);
    EXPECT_EQ(after[0].IsCompleted(), c.completed);
    // Nothing else changes.
    before[0].SetState(c.state);
    before[0].SetCompleted(c.completed);
    EXPECT_TRUE(std::equal(before[0].Bytes().begin(), before[0].Bytes().end(), after[0].Bytes().begin()));
}

// Only states 0 and 4 are settled. A "Receive" transfer that can resume goes to state 2, still
// unfinished. "Send", or a transfer that cannot resume, goes to state 3 and is marked completed.
// The direction must equal "Send" exactly, and state 1 is left unchanged.
INSTANTIATE_TEST_SUITE_P(
    States, KvDataManagerResetTest,
    testing::Values(ResetCase{"ResumableDownloadInState4Resumes", {"d", 0, false, 4, "Receive", true}, 2, false},
                    ResetCase{"ResumableDownloadInState0Resumes", {"d", 0, false, 0, "Receive", true}, 2, false},
                    ResetCase{"UploadInState0IsAbandoned", {"u", 0, false, 0, "Send", true}, 3, true},
                    ResetCase{"UploadInState4IsAbandoned", {"u", 0, false, 4, "Send", true}, 3, true},
                    ResetCase{"DownloadThatCannotResumeIsAbandoned", {"d", 0, false, 4, "Receive", false}, 3, true},
                    ResetCase{"OnlyExactlySendIsAnUpload", {"s", 0, false, 0, "Sender", true}, 2, false},
                    ResetCase{"OtherStatesAreLeftAlone", {"o", 0, false, 1, "Send", false}, 1, false}),
    [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// A module that counts its new record in the header before writing it, and
// crashes in between, leaves the transfer file one record short: start-up
// still settles and purges what the file holds.
TEST_F(KvDataManagerTest, ATransferFileShortOfItsLastRecordIsStillTidied) {
    // The download settles to state 2 and the upload settles to state 3, completed. That is why a
    // session purge afterwards removes exactly the upload.
    Store({{"download", 0, false, 4, "Receive", true}, {"upload", 0, false, 0, "Send", true}});
    {
        std::fstream file("kvxfer.dat", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(12);  // nMaxRows: one more than the file holds
        const char three[4] = {3, 0, 0, 0};
        file.write(three, sizeof three);
    }
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    // The count reports the two records present, not the 3 in the header.
    EXPECT_EQ(manager.GetTransferCount(), 2);
    EXPECT_EQ(manager.ResetInterruptedTransfers(), 0);
    EXPECT_EQ(manager.PurgeTransfers(KvDataManager::kFilterSession), 1);  // the settled upload
    const std::vector<KvTransfer> after = manager.ReadTransfers();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].GetState(), 2);
    // The upload's slot stays in the file, marked deleted.
    EXPECT_TRUE(after[1].IsDeleted());
    EXPECT_EQ(Log().find("KvDataFile damaged"), std::string::npos);
}

TEST_F(KvDataManagerTest, ResetLeavesDeletedSlotsAlone) {
    Store({{"gone", 0, false, 4}});
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    std::vector<KvTransfer> records = manager.ReadTransfers();
    ASSERT_EQ(manager.DeleteTransfer(records[0]), 0);
    // The deleted slot still holds state 4. The reset must skip it, which the unchanged file bytes
    // prove.
    const std::string before = ReadFile(KvDataManager::kTransferFileName);
    EXPECT_EQ(manager.ResetInterruptedTransfers(), 0);
    EXPECT_EQ(ReadFile(KvDataManager::kTransferFileName), before);
}

// ---- Update -----------------------------------------------------------------

struct UpdateCase {
    const char* name;
    const char* path;
    const char* pathEntry;
    friend void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }
};

class KvDataManagerUpdateTest : public KvDataManagerTest, public testing::WithParamInterface<UpdateCase> {};

TEST_P(KvDataManagerUpdateTest, WritesTheRecordAndLogsIt) {
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    KvTransfer record = Record({"uid-7"});
    record.SetFilePath(GetParam().path);
    ASSERT_EQ(manager.Update(record), 0);
    // The first record written into an empty file gets slot 0, and Update writes that number back
    // into the caller's record.
    EXPECT_EQ(record.GetRecordNumber(), 0);
    EXPECT_EQ(Uids(manager.ReadTransfers()), std::vector<std::string>{"uid-7"});
    const std::string log = Log();
    EXPECT_NE(log.find(GetParam().pathEntry), std::string::npos) << log;
    EXPECT_NE(log.find("Updating uid-7"), std::string::npos);
    EXPECT_NE(log.find("RecNo = 0"), std::string::npos);
}

// A path starting with ':' is still written and read back. Only the log entry differs from the
// plain path case.
INSTANTIATE_TEST_SUITE_P(Paths, KvDataManagerUpdateTest,
                         testing::Values(UpdateCase{"PlainPath", "/peer/a.bin",
                                                    "KvDataManager::Update filepath OK: /peer/a.bin"},
                                         UpdateCase{"PathStartingWithColon", ":a.bin",
                                                    "Above Record Looks Corrupted!!!!!  First char of filepath is :"}),
                         [](const testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

// ---- the process's manager --------------------------------------------------

TEST_F(KvDataManagerTest, ResumableTransfersAreThoseInUseResumableAndInState2) {
    Store({{"resume", 0, false, 2, "Receive", true},
           {"notResumable", 0, false, 2, "Receive", false},
           {"state3", 0, false, 3, "Receive", true},
           {"deleted", 0, false, 2, "Receive", true}});
    KvDataManager manager(m_lock, ".", [] { return kNow; });
    std::vector<KvTransfer> records = manager.ReadTransfers();
    // "deleted" is otherwise identical to "resume", so its absence proves that deleted slots are
    // skipped. The other two fail on the resumable flag or on state 3.
    ASSERT_EQ(manager.DeleteTransfer(records[3]), 0);
    EXPECT_EQ(Uids(manager.ReadResumableTransfers()), std::vector<std::string>{"resume"});
}

TEST_F(KvDataManagerTest, HostKeepsOneManagerUntilDestroy) {
    std::shared_ptr<KvDataManager> first;
    {
        kv::KvDataManagerHost host(m_lock, ".");
        first = host.Get();
        ASSERT_NE(first, nullptr);
        // Repeated Get calls share one manager until Destroy. Destroy only drops the host's
        // reference, so the shared_ptr held here stays open.
        EXPECT_EQ(host.Get(), first);
        host.Destroy();
        // A holder keeps its manager; the next Get makes another.
        EXPECT_TRUE(first->GetTransferFile().IsOpen());
        EXPECT_NE(host.Get(), first);
    }
    // The host's end lets its manager go; the holder's copy stays usable.
    EXPECT_TRUE(first->GetTransferFile().IsOpen());
}

// Start-up's tidy-up as the application runs it, then the resume's reading.
TEST_F(KvDataManagerTest, TidyRecordFilesSettlesThenPurgesAndTheResumeFindsWhatIsLeft) {
    // Stamps come from std::time rather than kNow, because neither the writer nor the host here is
    // given the fixed clock.
    const int64_t now = std::time(nullptr);
    auto stamped = [now](const char* uid, int64_t age, int32_t state, const char* direction) {
        KvTransfer record = Record({uid, 0, false, state, direction, true});
        record.SetTimeStamp(static_cast<int32_t>(now - age));
        return record;
    };
    {
        KvDataManager writer(m_lock, ".");
        for (KvTransfer record : {stamped("upload", 0, 0, "Send"), stamped("download", 0, 4, "Receive"),
                                  stamped("ancient", 31 * kDay, 2, "Receive")}) {
            ASSERT_EQ(writer.Update(record), 0);
        }
    }
    kv::KvDataManagerHost host(m_lock, m_work.Path());
    // The upload settles to completed and is purged by the session filter. "ancient" is 31 days
    // old and goes as well, whatever its state. "download" moves from state 4 to 2, so it is the
    // only record left and the only one resumable.
    kv::TidyRecordFiles(host, KvDataManager::kFilterSession);
    const std::vector<KvTransfer> resumable = kv::ReadResumableTransfers(host);
    EXPECT_EQ(Uids(resumable), std::vector<std::string>{"download"});
    EXPECT_EQ(Uids(host.Get()->ReadTransfers()), std::vector<std::string>{"download"});
}

// The heartbeat reads transfers while the main window lets the manager go.
TEST_F(KvDataManagerTest, ManagerUsedAndDestroyedFromTwoThreads) {
    Store({{"resume", 0, false, 2}});
    kv::KvDataManagerHost host(m_lock, ".");
    std::atomic<bool> done{false};
    // Destroy is called in a tight loop so that it lands between Get and the read on the main
    // thread.
    std::thread destroyer([&] {
        while (!done.load()) {
            host.Destroy();
        }
    });
    int found = 0;
    for (int i = 0; i < 100; ++i) {
        // Each Get returns a shared_ptr that keeps its manager alive for the whole read, even if
        // Destroy runs meanwhile.
        found += static_cast<int>(host.Get()->ReadResumableTransfers().size());
    }
    done = true;
    destroyer.join();
    // The 100 reads must each find the single resumable record, 100 in all; no read may come up
    // empty.
    EXPECT_EQ(found, 100);
}
