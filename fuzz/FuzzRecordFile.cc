// The record files lie on disk, where modules and damage may have left
// anything: opening one, walking its free list and reading, allocating,
// writing and deleting records must never read or write outside the file,
// loop, or turn a sound file into a damaged one.
//
// Input: one byte picks the record size (small sizes, so that a short input
// holds many slots, or the transfer file's through the data manager), one
// byte the number of operations, that many operation bytes; the rest is the
// file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "datafile/KvDataFile.h"
#include "datafile/KvDataManager.h"
#include "datafile/KvTransfer.h"
#include "device/KvDataLock.h"

using namespace kv;

namespace {

constexpr const char* kFileName = "records.dat";
constexpr int kMaxOperations = 16;
constexpr int64_t kNow = 1700000000;

std::uintmax_t FileSize(const char* name) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(name, error);
    return error ? 0 : size;
}

// The operations on a file of small records; the file may only grow by the
// slot that an operation adds (Allocate, or Write of a record numbered -1).
void RunOperations(KvDataLock& lock, int32_t recordSize, std::string_view operations) {
    KvDataFile file(lock);
    if (file.Open(kFileName, recordSize) != 0) {
        return;
    }
    std::vector<uint8_t> record(static_cast<std::size_t>(recordSize));
    const std::uintmax_t sizeBefore = FileSize(kFileName);
    int32_t highest = file.ReadRowsHeld();
    for (const char operation : operations) {
        const auto op = static_cast<uint8_t>(operation);
        const int32_t rows = file.ReadRowsHeld();
        const int32_t slot = rows > 0 ? static_cast<int32_t>(op >> 3) % rows : 0;
        switch (op & 7) {
            case 0:
                std::fill(record.begin(), record.end(), static_cast<uint8_t>(op));
                KvDataFile::WriteRecordHeader(record, KvDataFile::RecordHeader{});
                (void)file.Allocate(record);
                break;
            case 1:
            case 2:
            case 3: {
                // A record as read from its slot, then deleted or written back changed.
                if (rows <= 0) {
                    break;
                }
                std::vector<uint8_t> all(static_cast<std::size_t>(rows) * static_cast<std::size_t>(recordSize));
                if (file.ReadRecords(all) != 0) {
                    break;
                }
                const auto at = static_cast<std::size_t>(slot) * static_cast<std::size_t>(recordSize);
                std::copy(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at) + recordSize, record.begin());
                if ((op & 7) == 1) {
                    (void)file.Delete(record);
                } else {
                    record.back() = static_cast<uint8_t>(op);
                    (void)file.Write(record);
                }
                break;
            }
            case 4: {
                // A record whose header says anything at all.
                std::fill(record.begin(), record.end(), static_cast<uint8_t>(op));
                KvDataFile::WriteRecordHeader(record, KvDataFile::RecordHeader{slot + (op >> 7), (op & 64) != 0, -1});
                (void)(op & 32 ? file.Delete(record) : file.Write(record));
                break;
            }
            case 5:
                (void)file.Open(kFileName, recordSize);
                break;
            case 6:
                (void)file.WriteHeader();
                break;
            default:
                file.DumpHeader();
                break;
        }
        const int32_t now = file.ReadRowsHeld();
        if (now > rows + 1) {
            __builtin_trap();  // more than one slot for one operation
        }
        highest = std::max(highest, now);
    }
    const std::uintmax_t slots = KvDataFile::kHeaderSize + static_cast<std::uintmax_t>(std::max(highest, 0)) *
                                                               static_cast<std::uintmax_t>(recordSize);
    if (FileSize(kFileName) > std::max(sizeBefore, slots)) {
        __builtin_trap();  // written outside the slots the file had or was given
    }
    // A file that opened sound stays sound.
    file.Close();
    if (file.Open(kFileName, recordSize) != 0) {
        __builtin_trap();
    }
}

// The transfer file through the data manager, as start-up tidies it.
void RunManager(KvDataLock& lock, std::string_view operations) {
    KvDataManager manager(lock, ".", [] { return kNow; });
    (void)manager.GetTransferCount();
    for (const char operation : operations) {
        switch (static_cast<uint8_t>(operation) & 3) {
            case 0:
                (void)manager.ResetInterruptedTransfers();
                break;
            case 1:
                (void)manager.PurgeTransfers(static_cast<int8_t>(operation) >> 2);
                break;
            case 2:
                manager.PurgeOldTransfers();
                break;
            default:
                for (KvTransfer& record : manager.ReadResumableTransfers()) {
                    (void)record.GetFilePath();
                    (void)manager.Update(record);
                }
                break;
        }
    }
    for (const KvTransfer& record : manager.ReadTransfers()) {
        (void)record.GetXferUID();
        (void)record.GetDirection();
        (void)record.IsCompleted();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kvfuzz::WorkDir dir("");
    static KvDataLock lock;
    kvfuzz::Input input(data, size);
    const std::uint8_t kind = input.Byte();
    const std::string_view operations = input.Take(input.Byte() % (kMaxOperations + 1));
    const std::string_view bytes = input.Rest();
    if (kind == 0xFF) {
        kvfuzz::WorkDir::WriteFile(KvDataManager::kTransferFileName, bytes);
        RunManager(lock, operations);
        std::filesystem::remove(KvDataManager::kTransferFileName);
        std::filesystem::remove(KvDataManager::kMetaObjectFileName);
    } else {
        kvfuzz::WorkDir::WriteFile(kFileName, bytes);
        RunOperations(lock, KvDataFile::kRecordHeaderSize + kind % 64, operations);
        std::filesystem::remove(kFileName);
    }
    return 0;
}
