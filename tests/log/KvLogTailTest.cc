#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/KvLog.h"
#include "log/KvLogTail.h"
#include "support/TempDir.h"

using kvtest::WriteFile;

namespace {

constexpr std::size_t kStampLength = 30;  // "hh:mm:ss MM/DD/YYYY (tttttt): "

class KvLogTailTest : public testing::Test {
protected:
    kvtest::ScopedWorkDir m_dir;
};

}  // namespace

TEST_F(KvLogTailTest, TheLastLinesAsTheLogWroteThem) {
    m_dir.WriteSettings("LogLevel=3\n");
    m_dir.RestartLog();
    EXPECT_TRUE(KvLogTail::Read(10).empty());  // no log yet
    KvLog* log = KvLog::GetInstance();
    for (int i = 1; i <= 30; ++i) {
        log->LogNumber("entry ", i, 3);
    }
    log->Log("hidden detail", 4);  // filtered: never in the file, never in the tail
    const std::vector<std::string> tail = KvLogTail::Read(3);
    ASSERT_EQ(tail.size(), 3u);
    const char* expected[] = {"entry 28", "entry 29", "entry 30"};
    for (std::size_t i = 0; i < tail.size(); ++i) {
        ASSERT_GT(tail[i].size(), kStampLength);
        EXPECT_EQ(tail[i].substr(kStampLength), expected[i]);
        EXPECT_EQ(tail[i][kStampLength - 2], ':');
    }
    EXPECT_EQ(KvLogTail::Read(100).size(), 30u);
    EXPECT_TRUE(KvLogTail::Read(0).empty());
}

TEST_F(KvLogTailTest, OnlyWholeLinesFromTheBytesRead) {
    struct Case {
        const char* name;
        std::string file;
        std::size_t lines;
        std::size_t bytes;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {"whole file", "one\ntwo\nthree\n", 10, 1000, {"one", "two", "three"}},
        {"a line being written is left out", "one\ntwo\nthr", 10, 1000, {"one", "two"}},
        {"the first line read is cut by the start", "one\ntwo\nthree\n", 10, 9, {"three"}},
        {"the start falls on a line's beginning", "one\ntwo\nthree\n", 10, 10, {"two", "three"}},
        {"the start falls on a line feed", "one\ntwo\nthree\n", 10, 11, {"two", "three"}},
        {"the newest lines of those read", "one\ntwo\nthree\n", 1, 11, {"three"}},
        {"no whole line in the bytes read", "one\nlongest line\n", 10, 5, {}},
        {"empty lines count", "a\n\nb\n", 2, 1000, {"", "b"}},
        {"empty file", "", 10, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kDebugLogFile, c.file);
        EXPECT_EQ(KvLogTail::Read(c.lines, c.bytes), c.tail);
    }
}

TEST_F(KvLogTailTest, ALargeLogIsReadOnlyAtItsEnd) {
    std::string file;
    const std::string line(99, 'x');
    for (int i = 0; i < 30000; ++i) {  // about 3 MB, past the largest read
        file += line + "\n";
    }
    file += "last\n";
    WriteFile(kDebugLogFile, file);
    const std::vector<std::string> all = KvLogTail::Read(1000000, static_cast<std::size_t>(-1));
    EXPECT_LE(all.size(), KvLogTail::kMaxBytes / 100 + 1);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "last");
    EXPECT_EQ(all.front(), line);
}
