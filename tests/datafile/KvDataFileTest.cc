/*
 * Exercises KvDataFile through its public calls and checks the bytes it leaves on disk: a 24-byte
 * file header followed by fixed-size slots, each opening with a 12-byte record header. The
 * fixture's m_file is opened on kPath, records built by NewRecord or Slot are written, deleted or
 * allocated, and ReadFile with Le32At and SlotOnDisk inspects the result. Parameterized suites
 * feed damaged headers and free lists, both before Open and after it, and expect -1, an unchanged
 * file and a damage line in the log. Further suites cover a file one record short of its count and
 * two threads sharing m_lock.
 */
#include "datafile/KvDataFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datafile/KvTransfer.h"
#include "device/KvDataLock.h"
#include "log/KvLog.h"
#include "RecordFileBytes.h"
#include "support/TempDir.h"

using namespace kvtest;

TEST_F(KvDataFileTest, MissingFileIsCreatedWithTheHeaderOfAnEmptyFile) {
    // Opening a path that does not exist creates it, and the whole 24-byte header is compared, so
    // any change to the empty file's header layout or defaults fails here.
    ASSERT_EQ(m_file.Open(kPath, 2364), 0);
    const std::string expected(
        "\xD2\x07\x00\x00"
        "\x01\x00\x00\x00"
        "\x3C\x09\x00\x00"
        "\x00\x00\x00\x00"
        "\xFF\xFF\xFF\xFF"
        "\xFF\xFF\xFF\xFF",
        24);
    EXPECT_EQ(ReadFile(kPath), expected);
    // Log lines are matched as substrings, so text around them may change without breaking the
    // test.
    EXPECT_NE(Log().find("New file: records.dat"), std::string::npos);
    EXPECT_NE(Log().find("-- KvDataFile -----"), std::string::npos);
    EXPECT_NE(Log().find("nMaxRows: 0"), std::string::npos);
}

TEST_F(KvDataFileTest, NewRecordsTakeTheNextNumbersAndGrowTheFile) {
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    std::vector<std::vector<uint8_t>> records;
    for (uint8_t fill : {'a', 'b', 'c'}) {
        records.push_back(NewRecord(kSmall, fill));
        ASSERT_EQ(m_file.Write(records.back()), 0);
    }
    const std::string file = ReadFile(kPath);
    // Each new record grows the file by one slot: three records give 24 + 3 * kSmall bytes.
    ASSERT_EQ(file.size(), 24u + 3u * kSmall);
    // Offset 12 of the file header holds the record count.
    EXPECT_EQ(Le32At(file, 12), 3);
    for (int32_t n = 0; n < 3; ++n) {
        // Write stores the assigned number in the caller's buffer, so record n reads back nRecNo
        // n, in write order.
        EXPECT_EQ(KvDataFile::ReadRecordHeader(records[n]).nRecNo, n);
        EXPECT_EQ(SlotOnDisk(file, n, kSmall), std::string(records[n].begin(), records[n].end())) << "slot " << n;
    }
}

TEST_F(KvDataFileTest, DeletedSlotsAreReusedLastDeletedFirst) {
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    std::vector<std::vector<uint8_t>> records;
    for (uint8_t fill : {'a', 'b', 'c'}) {
        records.push_back(NewRecord(kSmall, fill));
        ASSERT_EQ(m_file.Write(records.back()), 0);
    }
    ASSERT_EQ(m_file.Delete(records[1]), 0);
    // Deleting 1 and then 2 pushes each onto the free list, so 2 becomes the head and links to 1.
    ASSERT_EQ(m_file.Delete(records[2]), 0);

    std::string file = ReadFile(kPath);
    // Offset 20 of the file header holds the free list head.
    EXPECT_EQ(Le32At(file, 20), 2) << "nLastDel";
    const std::string slot2 = SlotOnDisk(file, 2, kSmall);
    // In a slot, byte 4 is the deleted flag and bytes 8 to 11 link to the next deleted slot.
    EXPECT_EQ(slot2[4], '\1') << "deleted flag";
    EXPECT_EQ(Le32At(slot2, 8), 1) << "next deleted";
    // Delete rewrites only the 12-byte record header; the payload stays as it was.
    EXPECT_EQ(slot2.substr(12), std::string(kSmall - 12, 'c')) << "the rest stays in the slot";
    // Slot 1 was deleted first, so it ends the list with -1.
    EXPECT_EQ(Le32At(SlotOnDisk(file, 1, kSmall), 8), -1);

    auto first = NewRecord(kSmall, 'd');
    auto second = NewRecord(kSmall, 'e');
    // Allocate pops the head: 2 first, then 1 through slot 2's link, so reuse is last deleted
    // first.
    EXPECT_EQ(m_file.Allocate(first), 2);
    EXPECT_EQ(m_file.Allocate(second), 1);
    EXPECT_NE(Log().find("reusing deleted record 2"), std::string::npos);

    file = ReadFile(kPath);
    // Reuse adds no slot, so the count stays 3 while the head goes back to -1.
    EXPECT_EQ(Le32At(file, 12), 3) << "nMaxRows";
    EXPECT_EQ(Le32At(file, 20), -1) << "nLastDel";
    EXPECT_EQ(SlotOnDisk(file, 2, kSmall), std::string(first.begin(), first.end()));
    EXPECT_EQ(SlotOnDisk(file, 1, kSmall), std::string(second.begin(), second.end()));
}

TEST_F(KvDataFileTest, DeletingADeletedRecordAgainLeavesTheFreeListAlone) {
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    auto a = NewRecord(kSmall, 'a');
    auto b = NewRecord(kSmall, 'b');
    ASSERT_EQ(m_file.Write(a), 0);
    ASSERT_EQ(m_file.Write(b), 0);
    // The copy is taken before Delete, so its record header still describes slot 0 as in use.
    auto staleCopy = a;
    ASSERT_EQ(m_file.Delete(a), 0);
    ASSERT_EQ(m_file.Delete(b), 0);
    const std::string before = ReadFile(kPath);

    // Deleting slot 0 a second time returns 0 but leaves every byte alone; pushing it again would
    // make the free list loop.
    EXPECT_EQ(m_file.Delete(staleCopy), 0);
    EXPECT_EQ(ReadFile(kPath), before);
    // Nor may a stale copy that is still marked in use be written back over
    // a slot on the free list.
    auto live = NewRecord(kSmall, 'z');
    // Record header {0, not deleted, -1} claims slot 0, which is now on the free list.
    KvDataFile::WriteRecordHeader(live, KvDataFile::RecordHeader{0, false, -1});
    EXPECT_EQ(m_file.Write(live), -1);
    EXPECT_EQ(ReadFile(kPath), before);
}

TEST_F(KvDataFileTest, ExistingFileWithAnotherRecordSizeIsRefused) {
    // The header on disk claims one record of 2076 bytes, unlike the size passed to Open.
    WriteFile(kPath, HeaderBytes(2076, 1, -1) + std::string(2076, 'm'));
    const std::string before = ReadFile(kPath);
    EXPECT_EQ(m_file.Open(kPath, 2364), -1);
    EXPECT_FALSE(m_file.IsOpen());
    // After the refused Open, GetHeader still reports the header read from disk.
    EXPECT_EQ(m_file.GetHeader().nRecordSize, 2076);
    auto record = NewRecord(2364, 't');
    // With the file not open, Write returns -1 and leaves the file byte for byte as it was.
    EXPECT_EQ(m_file.Write(record), -1);
    EXPECT_EQ(ReadFile(kPath), before);
    EXPECT_NE(Log().find(kDamaged), std::string::npos);
}

TEST_F(KvDataFileTest, RecordFiveOfATransferFileStartsAtByte11844) {
    // Checked at compile time: the header plus five slots of kSize put slot 5 at byte 11844.
    static_assert(24 + 5 * kv::KvTransfer::kSize == 11844);
    ASSERT_EQ(m_file.Open(kPath, kv::KvTransfer::kSize), 0);
    for (uint8_t n = 0; n < 6; ++n) {
        auto record = NewRecord(kv::KvTransfer::kSize, static_cast<uint8_t>('0' + n));
        ASSERT_EQ(m_file.Write(record), 0);
    }
    auto five = NewRecord(kv::KvTransfer::kSize, 'F');
    // A record header carrying an existing number makes Write overwrite that slot in place instead
    // of adding a slot.
    KvDataFile::WriteRecordHeader(five, KvDataFile::RecordHeader{5, false, -1});
    ASSERT_EQ(m_file.Write(five), 0);

    const std::string file = ReadFile(kPath);
    // The file still holds six slots after the rewrite.
    ASSERT_EQ(file.size(), 24u + 6u * kv::KvTransfer::kSize);
    EXPECT_EQ(Le32At(file, 11844), 5);
    EXPECT_EQ(file.substr(11844 + 12, kv::KvTransfer::kSize - 12), std::string(kv::KvTransfer::kSize - 12, 'F'));
    // The byte just before slot 5 is the last fill byte of record 4, written as '4'.
    EXPECT_EQ(file[11844 - 1], '4') << "record 4 ends just before";
}

TEST_F(KvDataFileTest, ReadRecordsReadsFromTheFirstSlotAndNoFurtherThanTheFile) {
    WriteFile(kPath, HeaderBytes(kSmall, 2, -1) + Slot(0, false, -1, 'a') + Slot(1, false, -1, 'b'));
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    std::vector<uint8_t> both(2 * kSmall);
    // ReadRecords fills the buffer from slot 0 onward, slot by slot.
    ASSERT_EQ(m_file.ReadRecords(both), 0);
    EXPECT_EQ(std::string(both.begin(), both.end()), Slot(0, false, -1, 'a') + Slot(1, false, -1, 'b'));
    std::vector<uint8_t> tooMany(3 * kSmall);
    // A buffer of three slots against a file of two is refused rather than filled in part.
    EXPECT_EQ(m_file.ReadRecords(tooMany), -1);
}

// ---- damaged files ----------------------------------------------------------

struct DamageCase {
    const char* name;
    std::string content;
    // Printing only the name keeps gtest failure messages from dumping the file bytes.
    friend void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }
};

// Fixture for files that are damaged before Open.
class KvDataFileDamageTest : public KvDataFileTest, public testing::WithParamInterface<DamageCase> {};

// The agent neither reads nor writes past what the file holds, never loops,
// reports the file and leaves it as it is.
TEST_P(KvDataFileDamageTest, IsReportedAndLeftAsItIs) {
    // The damaged bytes are written before Open, so every check below runs against a file never
    // accepted.
    WriteFile(kPath, GetParam().content);
    EXPECT_EQ(m_file.Open(kPath, kSmall), -1);
    EXPECT_FALSE(m_file.IsOpen());
    auto record = NewRecord(kSmall, 'n');
    EXPECT_EQ(m_file.Write(record), -1);
    // Every later call refuses with -1 once Open has failed.
    EXPECT_EQ(m_file.Allocate(record), -1);
    std::vector<uint8_t> buffer(kSmall);
    EXPECT_EQ(m_file.ReadRecords(buffer), -1);
    EXPECT_EQ(ReadFile(kPath), GetParam().content);
    EXPECT_NE(Log().find(kDamaged), std::string::npos);
}

// A few cases traced: CountThatOverflows32Bits claims 0x7fffffff slots, whose byte size exceeds 32
// bits, while one slot is held; FreeListLoopsThroughTwoSlots goes head 2, to 1, back to 2;
// ShortByMoreThanItsLastRecord claims 4 and holds two and a half slots, more than the single short
// record tolerated further down; HeaderCutShort keeps 14 of the 24 header bytes.
INSTANTIATE_TEST_SUITE_P(
    DamagedFiles, KvDataFileDamageTest,
    testing::Values(
        DamageCase{"NegativeRecordCount", HeaderBytes(kSmall, -1, -1)},
        DamageCase{"FreeListHeadBelowMinusOne", HeaderBytes(kSmall, 1, -7) + Slot(0, true, -1)},
        DamageCase{"FreeListHeadPastTheLastSlot", HeaderBytes(kSmall, 2, 2) + Slot(0, false, -1) + Slot(1, false, -1)},
        DamageCase{"RecordSizeDiffers", HeaderBytes(48, 1, -1) + std::string(48, 'r')},
        DamageCase{"ShortByMoreThanItsLastRecord",
                   HeaderBytes(kSmall, 4, -1) + Slot(0, false, -1) + Slot(1, false, -1) + std::string(kSmall / 2, 'c')},
        DamageCase{"FreeListStartsAtTheMissingLastRecord", HeaderBytes(kSmall, 2, 1) + Slot(0, false, -1)},
        DamageCase{"FreeListReachesTheMissingLastRecord",
                   HeaderBytes(kSmall, 3, 1) + Slot(0, false, -1) + Slot(1, true, 2)},
        DamageCase{"CountThatOverflows32Bits", HeaderBytes(kSmall, 0x7fffffff, -1) + Slot(0, false, -1)},
        DamageCase{"HeaderCutShort", HeaderBytes(kSmall, 0, -1).substr(0, 14)},
        DamageCase{"FreeListLeavesTheFile", HeaderBytes(kSmall, 2, 1) + Slot(0, false, -1) + Slot(1, true, 9)},
        DamageCase{"FreeListReachesARecordInUse", HeaderBytes(kSmall, 2, 1) + Slot(0, false, -1) + Slot(1, true, 0)},
        DamageCase{"FreeListLoopsOnOneSlot", HeaderBytes(kSmall, 2, 1) + Slot(0, false, -1) + Slot(1, true, 1)},
        DamageCase{"FreeListLoopsThroughTwoSlots",
                   HeaderBytes(kSmall, 3, 2) + Slot(0, false, -1) + Slot(1, true, 2) + Slot(2, true, 1)}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Damage that another writer makes after the file was opened is found by the
// next operation, which refuses it.
struct LaterDamageCase {
    const char* name;
    std::string damaged;
    // Run after the file has been damaged; its return value is what the test checks.
    std::function<int(KvDataFile&)> operation;
    friend void PrintTo(const LaterDamageCase& c, std::ostream* out) { *out << c.name; }
};

class KvDataFileLaterDamageTest : public KvDataFileTest, public testing::WithParamInterface<LaterDamageCase> {};

TEST_P(KvDataFileLaterDamageTest, IsRefusedByTheNextOperation) {
    // A sound starting file: two slots, slot 1 deleted and at the head of the free list.
    WriteFile(kPath, HeaderBytes(kSmall, 2, 1) + Slot(0, false, -1) + Slot(1, true, -1));
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    // The file is replaced after a successful Open, so each operation must check the file again
    // itself.
    WriteFile(kPath, GetParam().damaged);
    EXPECT_EQ(GetParam().operation(m_file), -1);
    EXPECT_EQ(ReadFile(kPath), GetParam().damaged);
    EXPECT_NE(Log().find(kDamaged), std::string::npos);
}

// Cases: slot 1 now links to itself; the head now names slot 0, which is in use; the header counts
// 3 while one slot is held, two short.
INSTANTIATE_TEST_SUITE_P(
    DamagedLater, KvDataFileLaterDamageTest,
    testing::Values(LaterDamageCase{"FreeListNowLoops",
                                    HeaderBytes(kSmall, 2, 1) + Slot(0, false, -1) + Slot(1, true, 1),
                                    [](KvDataFile& file) {
                                        auto record = NewRecord(kSmall, 'n');
                                        return file.Allocate(record);
                                    }},
                    LaterDamageCase{"FreeListNowReachesARecordInUse",
                                    HeaderBytes(kSmall, 2, 0) + Slot(0, false, -1) + Slot(1, true, -1),
                                    [](KvDataFile& file) {
                                        auto record = NewRecord(kSmall, 'n');
                                        return file.Write(record);
                                    }},
                    LaterDamageCase{"FileCutShortByTwoRecords", HeaderBytes(kSmall, 3, -1) + Slot(0, false, -1),
                                    [](KvDataFile& file) {
                                        std::vector<uint8_t> buffer(kSmall);
                                        return file.ReadRecords(buffer);
                                    }}),
    [](const testing::TestParamInfo<LaterDamageCase>& info) { return std::string(info.param.name); });

// ---- a missing last record -------------------------------------------------

// A writer that counts a new record in the header first and then writes it
// leaves the file a record short until it does; a crash between the two
// leaves it so. The file stays usable: the records it holds are read, the
// missing slot is handed out first, and the header is left as it stands.
struct MissingLastCase {
    const char* name;
    std::string tail;  // what the file holds of its last record
    friend void PrintTo(const MissingLastCase& c, std::ostream* out) { *out << c.name; }
};

class KvDataFileMissingLastTest : public KvDataFileTest, public testing::WithParamInterface<MissingLastCase> {};

TEST_P(KvDataFileMissingLastTest, IsReadAsTheRecordsHeldAndFilledByTheNextNewRecord) {
    // Two slots are held; the header counts three with the free list head at slot 1.
    const std::string held = Slot(0, false, -1, 'a') + Slot(1, true, -1, 'b');
    WriteFile(kPath, HeaderBytes(kSmall, 3, 1) + held + GetParam().tail);
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    // ReadRowsHeld reports the two slots held, while the header keeps its count of 3.
    EXPECT_EQ(m_file.ReadRowsHeld(), 2);
    EXPECT_EQ(m_file.GetHeader().nMaxRows, 3);
    std::vector<uint8_t> both(2 * kSmall);
    ASSERT_EQ(m_file.ReadRecords(both), 0);
    EXPECT_EQ(std::string(both.begin(), both.end()), held);
    std::vector<uint8_t> three(3 * kSmall);
    // Reading three slots would reach the missing one and is refused.
    EXPECT_EQ(m_file.ReadRecords(three), -1);
    auto missing = NewRecord(kSmall, 'm');
    KvDataFile::WriteRecordHeader(missing, KvDataFile::RecordHeader{2, false, -1});
    // Write and Delete naming slot 2 are both refused, since the file does not hold that slot.
    EXPECT_EQ(m_file.Write(missing), -1);
    EXPECT_EQ(m_file.Delete(missing), -1);
    EXPECT_EQ(ReadFile(kPath), HeaderBytes(kSmall, 3, 1) + held + GetParam().tail) << "left as it stands";

    // The missing slot first, then the free list, then a new slot.
    auto record = NewRecord(kSmall, 'n');
    // The missing slot 2 is handed out first, then slot 1 from the free list, then a new slot 3.
    EXPECT_EQ(m_file.Allocate(record), 2);
    EXPECT_EQ(m_file.Allocate(record), 1);
    EXPECT_EQ(m_file.Allocate(record), 3);
    const std::string file = ReadFile(kPath);
    // The file ends at four whole slots whatever the tail held, so the partial tail was written
    // over in full.
    ASSERT_EQ(file.size(), 24u + 4u * kSmall);
    EXPECT_EQ(Le32At(file, 12), 4) << "nMaxRows";
    // Slot 2 now carries its own number and the new record's fill.
    EXPECT_EQ(Le32At(SlotOnDisk(file, 2, kSmall), 0), 2);
    EXPECT_EQ(SlotOnDisk(file, 2, kSmall).back(), 'n');
    // Reopening succeeds, so the file is sound again.
    EXPECT_EQ(m_file.Open(kPath, kSmall), 0);

    // Told once, however often the file was read meanwhile.
    const std::string log = Log();
    const std::string told = "KvDataFile last record 2 is missing or cut short; taken for a free slot";
    ASSERT_NE(log.find(told), std::string::npos);
    // A second search starting after the first hit finds nothing: the notice is logged only once.
    EXPECT_EQ(log.find(told, log.find(told) + 1), std::string::npos);
    // A short last record is no damage, so no damage line appears.
    EXPECT_EQ(log.find(kDamaged), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(MissingLastRecord, KvDataFileMissingLastTest,
                         testing::Values(MissingLastCase{"Missing", ""},
                                         MissingLastCase{"CutAfterItsRecordHeader", Le32(2) + "\0\0\0\0"},
                                         MissingLastCase{"CutInsideItsRecordHeader", Le32(2)}),
                         [](const testing::TestParamInfo<MissingLastCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- threads ----------------------------------------------------------------

// Two writers with files of their own on one path, as the agent and a module
// have, sharing the data lock: no slot is handed out twice and every record
// lands whole.
TEST_F(KvDataFileTest, TwoThreadsWritingUnderTheDataLockShareTheFileSoundly) {
    // The fixture's file is opened first and creates the file the threads then open.
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    constexpr int kPerThread = 40;
    std::vector<std::vector<int32_t>> kept(2);
    auto writer = [&](int id) {
        // Each thread has its own KvDataFile on the shared m_lock, as separate writers would.
        KvDataFile file(m_lock);
        if (file.Open(kPath, kSmall) != 0) {
            return;
        }
        for (int i = 0; i < kPerThread; ++i) {
            auto record = NewRecord(kSmall, static_cast<uint8_t>('A' + id));
            // Byte 12 holds the index within the thread and bytes 13 onward the writer's letter,
            // so each record can be traced back.
            record[12] = static_cast<uint8_t>(i);
            if (file.Write(record) != 0) {
                return;
            }
            // Every third record goes again, so slots are reused meanwhile.
            if (i % 3 == 0) {
                (void)file.Delete(record);
            } else {
                // Write stored the assigned slot number in the buffer, so it can be recorded here.
                kept[id].push_back(KvDataFile::ReadRecordHeader(record).nRecNo);
            }
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();

    // Reopening runs the free list checks again over the result of both threads.
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0) << "free list sound";
    const int32_t rows = m_file.GetHeader().nMaxRows;
    std::vector<uint8_t> all(static_cast<std::size_t>(rows) * kSmall);
    ASSERT_EQ(m_file.ReadRecords(all), 0);
    std::map<int32_t, std::pair<uint8_t, uint8_t>> live;  // slot -> writer, index
    for (int32_t slot = 0; slot < rows; ++slot) {
        const std::span<const uint8_t> record(all.data() + slot * kSmall, kSmall);
        const auto header = KvDataFile::ReadRecordHeader(record);
        // Every slot read back carries its own number, in use or deleted.
        EXPECT_EQ(header.nRecNo, slot);
        if (!header.bDeleted) {
            live[slot] = {record[13], record[12]};
            // A record in use must carry its writer's letter all the way from byte 13 to the end;
            // interleaved writes would mix two letters.
            EXPECT_EQ(std::string(record.begin() + 13, record.end()), std::string(kSmall - 13, record[13]));
        }
    }
    std::set<std::pair<uint8_t, uint8_t>> distinct;
    for (int id = 0; id < 2; ++id) {
        // (40 + 2) / 3 is 14, the deletions counted above, so each thread kept 26.
        ASSERT_EQ(kept[id].size(), static_cast<std::size_t>(kPerThread - (kPerThread + 2) / 3));
        for (int32_t slot : kept[id]) {
            ASSERT_TRUE(live.count(slot)) << "slot " << slot;
            EXPECT_EQ(live[slot].first, 'A' + id);
            distinct.insert(live[slot]);
        }
    }
    // Slots in use match the kept numbers exactly, and distinct (writer, index) pairs prove no
    // slot was handed out twice.
    EXPECT_EQ(live.size(), kept[0].size() + kept[1].size());
    EXPECT_EQ(distinct.size(), live.size());
}
