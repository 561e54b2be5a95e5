// Record file writes that a crash cuts off, made by child processes that
// stop half way or die between two steps.
#include <csignal>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "RecordFileBytes.h"
#include "support/ChildProcess.h"

using namespace kvtest;

// ---- writes that a crash cuts off -------------------------------------------

// A child process whose file size limit stops the write of a new record half
// way, as a crash would: the header must not count the half-written slot, so
// the file opens sound afterwards and the slot is taken again.
TEST_F(KvDataFileTest, NewRecordCutOffHalfWayLeavesTheHeaderSound) {
    WriteFile(kPath, HeaderBytes(kSmall, 2, -1) + Slot(0, false, -1, 'a') + Slot(1, false, -1, 'b'));
    kvtest::ChildProcess child([] {
        KvDataLock lock;
        KvDataFile file(lock);
        if (file.Open(kPath, kSmall) != 0) {
            return 10;
        }
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{24 + 2 * kSmall + kSmall / 2, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 11;
        }
        auto record = NewRecord(kSmall, 'h');
        return file.Allocate(record) == -1 ? 0 : 12;
    });
    ASSERT_EQ(child.Wait(), 0);
    const std::string cut = ReadFile(kPath);
    ASSERT_EQ(cut.size(), 24u + 2u * kSmall + kSmall / 2) << "the slot is written half";
    EXPECT_EQ(Le32At(cut, 12), 2) << "nMaxRows";

    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    auto record = NewRecord(kSmall, 'c');
    EXPECT_EQ(m_file.Allocate(record), 2);
    ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
    EXPECT_EQ(m_file.GetHeader().nMaxRows, 3);
}

// A child process writes a new record in that order, header first, and dies
// between the two steps, or half way through the record: the agent opens the
// file afterwards and its next new record takes the slot.
TEST_F(KvDataFileTest, AWriterThatDiesAfterCountingItsNewRecordLeavesAUsableFile) {
    for (const int recordBytesWritten : {0, kSmall / 2}) {
        SCOPED_TRACE(recordBytesWritten);
        WriteFile(kPath, HeaderBytes(kSmall, 2, -1) + Slot(0, false, -1, 'a') + Slot(1, false, -1, 'b'));
        kvtest::ChildProcess child([recordBytesWritten] {
            const int fd = ::open(kPath, O_RDWR);
            if (fd < 0) {
                return 10;
            }
            const std::string header = HeaderBytes(kSmall, 3, -1);
            const std::string record = Slot(2, false, -1, 'w');
            if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
                ::pwrite(fd, record.data(), static_cast<std::size_t>(recordBytesWritten), 24 + 2 * kSmall) !=
                    recordBytesWritten) {
                return 11;
            }
            std::raise(SIGKILL);
            return 12;
        });
        ASSERT_EQ(child.Wait(), kvtest::ChildProcess::kNotExited) << "killed";
        ASSERT_EQ(ReadFile(kPath).size(), 24u + 2u * kSmall + static_cast<std::size_t>(recordBytesWritten));

        ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
        EXPECT_EQ(m_file.ReadRowsHeld(), 2);
        auto record = NewRecord(kSmall, 'c');
        EXPECT_EQ(m_file.Allocate(record), 2);
        ASSERT_EQ(m_file.Open(kPath, kSmall), 0);
        EXPECT_EQ(m_file.ReadRowsHeld(), 3);
        EXPECT_EQ(m_file.GetHeader().nMaxRows, 3);
        m_file.Close();
    }
}
