#pragma once

// Record files built and read byte by byte, independently of the code under
// test, and the record file tests' fixture: a work folder with the debug log
// at level 4 and a record file on the data lock.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datafile/KvDataFile.h"
#include "device/KvDataLock.h"
#include "log/KvLog.h"
#include "support/TempDir.h"

namespace kvtest {

using kv::KvDataFile;

inline constexpr int32_t kSmall = 32;  // record size of the hand-made files
inline constexpr const char* kPath = "records.dat";
inline constexpr const char* kDamaged = "KvDataFile damaged record file left as it is";

// The file's bytes are built and read here independently of the code under
// test: little-endian by hand.
inline std::string Le32(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    return {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
            static_cast<char>((bits >> 16) & 0xff), static_cast<char>((bits >> 24) & 0xff)};
}

inline int32_t Le32At(const std::string& bytes, std::size_t offset) {
    uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        bits |= static_cast<uint32_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
    }
    return static_cast<int32_t>(bits);
}

inline std::string HeaderBytes(int32_t recordSize, int32_t maxRows, int32_t lastDel, int32_t tag = 2002) {
    return Le32(tag) + Le32(1) + Le32(recordSize) + Le32(maxRows) + Le32(-1) + Le32(lastDel);
}

// A slot of kSmall bytes: record header, then fill.
inline std::string Slot(int32_t number, bool deleted, int32_t nextDeleted, char fill = 'x') {
    return Le32(number) + std::string(1, deleted ? '\1' : '\0') + std::string(3, '\0') + Le32(nextDeleted) +
           std::string(kSmall - 12, fill);
}

// A new record in memory: number -1, in use, no next deleted, body of fill.
inline std::vector<uint8_t> NewRecord(int32_t size, uint8_t fill) {
    std::vector<uint8_t> record(static_cast<std::size_t>(size), fill);
    KvDataFile::WriteRecordHeader(record, KvDataFile::RecordHeader{});
    return record;
}

inline std::string SlotOnDisk(const std::string& file, int32_t slot, int32_t size) {
    return file.substr(24 + static_cast<std::size_t>(slot) * size, static_cast<std::size_t>(size));
}

class KvDataFileTest : public testing::Test {
protected:
    KvDataFileTest() {
        m_work.WriteSettings("LogLevel=4\n");
        m_work.RestartLog();
    }

    static std::string Log() { return ReadFile(kDebugLogFile); }

    kvtest::ScopedWorkDir m_work;
    KvDataLock m_lock;
    KvDataFile m_file{m_lock};
};

}  // namespace kvtest
