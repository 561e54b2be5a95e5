// The agent killed outright (SIGKILL) while it writes its files: while the
// broker's configuration messages rewrite kav.ini, and while its start-up
// tidies the transfer records. The files are whole afterwards, every setting
// and record holds either its old or its new content, and the agent starts
// again from them and finishes the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "datafile/KvDataFile.h"
#include "datafile/KvDataManager.h"
#include "datafile/KvTransfer.h"
#include "support/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using kv::KvDataFile;
using kv::KvTransfer;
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

// ---- transfer records --------------------------------------------------------

constexpr int kRecords = 2400;

// What the start-up tidy-up does to record i: four kinds in turn.
enum class Kind {
    kToResume,  // started, resumable download: becomes state 2
    kAbandon,   // interrupted upload: becomes state 3, completed
    kOld,       // older than 30 days: deleted
    kKept,      // in another state: left as it is
};

Kind KindOf(int i) { return static_cast<Kind>(i % 4); }

std::string Uid(int i) { return "x" + std::to_string(i); }

// The transfer file as the transfer module leaves it, written in one go.
std::string TransferFileBytes(int64_t now) {
    std::string bytes(KvDataFile::kHeaderSize, '\0');
    const int32_t header[6] = {KvDataFile::kTag, KvDataFile::kVersion, KvTransfer::kSize, kRecords, -1, -1};
    for (int field = 0; field < 6; ++field) {
        for (int b = 0; b < 4; ++b) {
            bytes[static_cast<std::size_t>(field * 4 + b)] =
                static_cast<char>((static_cast<uint32_t>(header[field]) >> (8 * b)) & 0xff);
        }
    }
    for (int i = 0; i < kRecords; ++i) {
        KvTransfer record;
        KvDataFile::WriteRecordHeader(record.Bytes(), {i, false, -1});
        record.SetXferUID(Uid(i));
        record.SetFilePath("/peer/" + Uid(i));
        record.SetResumable(true);
        record.SetTimeStamp(static_cast<int32_t>(KindOf(i) == Kind::kOld ? now - 40 * 86400 : now));
        record.SetDirection(KindOf(i) == Kind::kAbandon ? "Send" : "Receive");
        record.SetState(KindOf(i) == Kind::kToResume  ? KvTransfer::kStateStarted
                        : KindOf(i) == Kind::kAbandon ? KvTransfer::kStateInterrupted
                                                      : 1);
        const auto data = record.Bytes();
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    return bytes;
}

struct RecordCheck {
    int tidied = 0;      // records that already hold their new content
    std::string damage;  // a line for each record that holds neither
    bool opens = false;  // the agent's own reader takes the file
};

// Reads every slot back through the agent's reader and holds it against its
// old and its new content. Only meaningful while no agent runs: the agent's
// lock is its own process's, so a read beside its write can see half a record.
RecordCheck CheckRecords(const std::filesystem::path& file) {
    RecordCheck check;
    KvDataLock lock;
    KvDataFile data(lock);
    check.opens = data.Open(file.string(), KvTransfer::kSize) == 0 && data.GetHeader().nMaxRows == kRecords;
    if (!check.opens) {
        return check;
    }
    std::vector<uint8_t> slots(static_cast<std::size_t>(kRecords) * KvTransfer::kSize);
    if (data.ReadRecords(slots) != 0) {
        check.opens = false;
        return check;
    }
    for (int i = 0; i < kRecords; ++i) {
        KvTransfer record;
        std::copy_n(slots.begin() + static_cast<std::ptrdiff_t>(i) * KvTransfer::kSize, KvTransfer::kSize,
                    record.Bytes().begin());
        const bool intact = record.GetRecordNumber() == i && record.GetXferUID() == Uid(i) &&
                            record.GetFilePath() == "/peer/" + Uid(i);
        bool oldContent = !record.IsDeleted();
        bool newContent = false;
        switch (KindOf(i)) {
            case Kind::kToResume:
                oldContent = oldContent && record.GetState() == KvTransfer::kStateStarted;
                newContent = !record.IsDeleted() && record.GetState() == KvTransfer::kStateToResume;
                break;
            case Kind::kAbandon:
                oldContent = oldContent && record.GetState() == KvTransfer::kStateInterrupted && !record.IsCompleted();
                newContent = !record.IsDeleted() && record.GetState() == KvTransfer::kStateAbandoned &&
                             record.IsCompleted();
                break;
            case Kind::kOld:
                oldContent = oldContent && record.GetState() == 1;
                newContent = record.IsDeleted();
                break;
            case Kind::kKept:
                oldContent = oldContent && record.GetState() == 1;
                newContent = oldContent;
                break;
        }
        if (!intact || !(oldContent || newContent)) {
            check.damage += "record " + std::to_string(i) + " is neither old nor new: state " +
                            std::to_string(record.GetState()) + ", uid " + record.GetXferUID() + ", deleted " +
                            (record.IsDeleted() ? "true" : "false") + "\n";
        } else if (newContent && KindOf(i) != Kind::kKept) {
            ++check.tidied;
        }
    }
    return check;
}

// Slots whose state or deleted flag the tidy-up changed, read straight from
// the bytes while the agent writes them.
int ChangedSlots(const std::filesystem::path& file) {
    // One read of the whole file: the poll must keep up with the agent.
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    std::string bytes(error ? 0 : static_cast<std::size_t>(size), '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    int changed = 0;
    for (int i = 0; i < kRecords; ++i) {
        const std::size_t slot = KvDataFile::kHeaderSize + static_cast<std::size_t>(i) * KvTransfer::kSize;
        if (slot + KvTransfer::kSize > bytes.size()) {
            break;
        }
        const auto state = static_cast<unsigned char>(bytes[slot + KvTransfer::kState.offset]);
        const bool deleted = bytes[slot + 4] != 0;
        changed += (state == KvTransfer::kStateToResume || state == KvTransfer::kStateAbandoned || deleted) ? 1 : 0;
    }
    return changed;
}

constexpr int kToTidy = kRecords / 4 * 3;  // every kind but kKept

}  // namespace

TEST(CrashProcessTest, AKillDuringRecordWritesLeavesEveryRecordOldOrNew) {
    // Killed after the first record, a third of the way, and among the deletions.
    for (const int killAfter : {1, kToTidy / 3, kRecords / 2 + 1}) {
        SCOPED_TRACE(killAfter);
        AgentProcess agent("LogLevel=1\n");
        const std::filesystem::path file = agent.WorkDir() / kv::KvDataManager::kTransferFileName;
        kvtest::WriteFile(file, TransferFileBytes(std::time(nullptr)));
        agent.Start();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return ChangedSlots(file) >= killAfter; }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(1)));
        EXPECT_EQ(agent.Stop(SIGKILL), kvtest::ChildProcess::kNotExited);

        const RecordCheck killed = CheckRecords(file);
        ASSERT_TRUE(killed.opens);
        EXPECT_EQ(killed.damage, "");
        EXPECT_GE(killed.tidied, killAfter);
        EXPECT_LT(killed.tidied, kToTidy) << "the tidy-up was over before the kill";

        // Started again, the agent finishes the job from where it was. While
        // it runs, only the count of tidied records is read.
        agent.Start();
        ASSERT_GT(agent.WaitForPort(), 0);
        EXPECT_TRUE(kvtest::WaitUntil([&] { return CheckRecords(file).tidied == kToTidy; }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(20)));
        EXPECT_EQ(agent.Stop(), 0);
        const RecordCheck finished = CheckRecords(file);
        EXPECT_TRUE(finished.opens);
        EXPECT_EQ(finished.damage, "");
        EXPECT_EQ(finished.tidied, kToTidy);
        EXPECT_EQ(agent.Log().find("damaged"), std::string::npos) << agent.Log();
    }
}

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
