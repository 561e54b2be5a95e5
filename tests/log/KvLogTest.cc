#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "log/KvLog.h"
#include "log/KvLogBatch.h"
#include "platform/LocalTime.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::WriteFile;

namespace {

constexpr size_t kStampLength = 30;  // "hh:mm:ss MM/DD/YYYY (tttttt): "

// Read as text, as the log writes it: each line ends with the system's line
// break (CR LF on Windows).
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The entries' texts, without their time stamps.
std::vector<std::string> Entries(const std::string& path = kDebugLogFile) {
    std::vector<std::string> entries;
    for (const auto& line : Lines(path)) {
        entries.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : "<short line: " + line + ">");
    }
    return entries;
}

// The names in the current folder that are name but for the case of their
// letters (where names differ by case alone).
std::vector<std::string> NamesLike(const std::string& name) {
    const auto folded = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
        if (folded(entry.path().filename().string()) == folded(name)) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

class KvLogTest : public testing::Test {
protected:
    // Writes kav.ini with the given lines and starts a fresh log that reads it.
    KvLog* Start(const std::string& settings) {
        m_dir.WriteSettings(settings);
        m_dir.RestartLog();
        return KvLog::GetInstance();
    }

    kvtest::ScopedWorkDir m_dir;
};

}  // namespace

TEST_F(KvLogTest, WithoutSettingsNothingIsWrittenAndNoFileMade) {
    fs::remove("kav.ini");
    KvLog::ReleaseInstance();
    KvLog* log = KvLog::GetInstance();
    EXPECT_EQ(log->GetLogLevel(), 0);
    EXPECT_EQ(log->GetSizeLimit(), 5u * 1048576u);
    EXPECT_TRUE(log->Log("an error", 1));
    EXPECT_FALSE(log->LogString("an error", "text", 1));
    EXPECT_FALSE(fs::exists(kDebugLogFile));
}

struct LevelCase {
    int configured;
    const char* kind;
    int level;
    bool written;
    friend void PrintTo(const LevelCase& c, std::ostream* out) {
        *out << c.kind << " at " << c.level << ", configured " << c.configured;
    }
};

class KvLogLevelTest : public KvLogTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(KvLogLevelTest, WritesOnlyWhatTheLevelRuleAllows) {
    const LevelCase& c = GetParam();
    KvLog* log = Start("LogLevel=" + std::to_string(c.configured) + "\n");
    const std::string kind = c.kind;
    bool result = false;
    if (kind == "Log") {
        result = log->Log("entry", c.level);
    } else if (kind == "LogString") {
        result = log->LogString("entry", "text", c.level);
    } else if (kind == "LogNumber") {
        result = log->LogNumber("entry ", 7, c.level);
    } else {
        result = log->LogNumbers("entry ", 7, 8, c.level);
    }
    EXPECT_EQ(Entries().size(), c.written ? 1u : 0u);
    // Plain entries report true even when filtered; composite ones report their own filter.
    EXPECT_EQ(result, kind == "Log" || c.configured >= c.level);
}

INSTANTIATE_TEST_SUITE_P(Levels, KvLogLevelTest,
                         testing::Values(LevelCase{0, "Log", 1, false}, LevelCase{1, "Log", 1, true},
                                         LevelCase{1, "Log", 2, false}, LevelCase{3, "Log", 3, true},
                                         LevelCase{3, "Log", 4, false}, LevelCase{4, "Log", 4, true},
                                         LevelCase{-1, "Log", 0, false},
                                         // Composite entries are written at level 3 once their own test passes.
                                         LevelCase{1, "LogString", 1, false}, LevelCase{2, "LogNumber", 2, false},
                                         LevelCase{3, "LogString", 1, true}, LevelCase{3, "LogNumbers", 3, true},
                                         LevelCase{3, "LogNumber", 4, false}, LevelCase{4, "LogString", 4, true}));

TEST_F(KvLogTest, LineCarriesLocalTimeAndKernelThreadId) {
    KvLog* log = Start("LogLevel=3\n");
    const std::time_t before = std::time(nullptr);
    log->Log("hello world", 3);
    const auto lines = Lines(kDebugLogFile);
    ASSERT_EQ(lines.size(), 1u);

    const std::regex format(R"(^(\d\d):(\d\d):(\d\d) (\d\d)/(\d\d)/(\d{4}) \(( *)(\d+)\): hello world$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, format)) << lines[0];
    EXPECT_EQ(std::stol(match[8]), static_cast<long>(platform::CurrentThreadId()));
    EXPECT_EQ(match[7].length() + match[8].length(), 6u);  // right-aligned in six places

    const std::optional<std::tm> local = platform::LocalTime(before);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(std::stoi(match[4]), local->tm_mon + 1);
    EXPECT_EQ(std::stoi(match[6]), local->tm_year + 1900);
}

TEST_F(KvLogTest, CompositeEntriesAreFormattedAsDocumented) {
    KvLog* log = Start("LogLevel=3\n");
    log->LogString("Invalid host ", nullptr, 1);
    log->LogString("GetSetting", "value", 3);
    log->LogNumber("recv SOCKET_ERROR: ", 10054, 1);
    log->LogNumber("negative:", -5, 1);
    log->LogNumbers("ClientThread clientCount/socket:", 2, 180, 3);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Invalid host : ", "GetSetting: value", "recv SOCKET_ERROR: 10054",
                                                   "negative:-5", "ClientThread clientCount/socket:2/180"}));
}

TEST_F(KvLogTest, SetLogLevelTakesEffectAtOnce) {
    KvLog* log = Start("LogLevel=1\n");
    EXPECT_EQ(log->SetLogLevel(3), 1);
    log->Log("now written", 3);
    EXPECT_EQ(log->SetLogLevel(0), 3);
    log->Log("not written", 1);
    EXPECT_EQ(Entries(), std::vector<std::string>{"now written"});
}

TEST_F(KvLogTest, ReleaseInstanceLogsAndTheNextInstanceRereadsSettings) {
    KvLog* log = Start("LogLevel=3\n");
    log->Log("first", 3);
    m_dir.WriteSettings("LogLevel=4\n");
    KvLog::ReleaseInstance();
    EXPECT_EQ(KvLog::GetInstance()->GetLogLevel(), 4);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"first", "KvLog::ReleaseInstance"}));
}

TEST_F(KvLogTest, LogResetEmptiesBothFilesAndCreatesMissingOnes) {
    WriteFile(kDebugLogFile, "old debug entry\n");
    KvLog::ReleaseInstance();
    m_dir.WriteSettings("LogReset=1\n");
    KvLog::GetInstance();
    EXPECT_TRUE(fs::exists(kDebugLogFile));
    EXPECT_TRUE(fs::exists(kErrorLogFile));
    EXPECT_EQ(fs::file_size(kDebugLogFile), 0u);
    EXPECT_EQ(fs::file_size(kErrorLogFile), 0u);
}

TEST_F(KvLogTest, SizeLimitFollowsLogLimit) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"0", 5u * 1048576u},       {"3", 3u * 1048576u},
        {"4095", 4095u * 1048576u}, {"4096", UINT32_MAX},  // 4096 MB does not fit 32 bits: the largest limit, not 0
        {"-1", 5u * 1048576u},
    };
    for (const auto& [setting, limit] : cases) {
        EXPECT_EQ(Start("LogLimit=" + setting + "\n")->GetSizeLimit(), limit) << setting;
    }
}

TEST_F(KvLogTest, RotatesOnlyPastTheLimitAndKeepsOneBackup) {
    KvLog* log = Start("LogLevel=3\nLogLimit=1\n");
    ASSERT_EQ(log->GetSizeLimit(), 1048576u);

    WriteFile(kDebugLogFile, std::string(1048576, 'a'));  // exactly the limit: not rotated
    log->Log("at the limit", 3);
    EXPECT_FALSE(fs::exists(kDebugLogBackupFile));
    const auto grown = fs::file_size(kDebugLogFile);
    EXPECT_GT(grown, 1048576u);

    log->Log("past the limit", 3);  // now over it: rotated first
    EXPECT_EQ(fs::file_size(kDebugLogBackupFile), grown);
    EXPECT_EQ(Entries(), std::vector<std::string>{"past the limit"});

    WriteFile(kDebugLogFile, std::string(1048577, 'b'));
    log->Log("second rotation", 3);
    EXPECT_EQ(fs::file_size(kDebugLogBackupFile), 1048577u);  // only the newest backup is kept
    EXPECT_EQ(Entries(), std::vector<std::string>{"second rotation"});
}

TEST_F(KvLogTest, RotationAndShutdownShareOneBackup) {
    KvLog* log = Start("LogLevel=3\nLogLimit=1\n");
    WriteFile(kDebugLogFile, std::string(1048577, 'a'));
    log->Log("after rotation", 3);
    ASSERT_EQ(fs::file_size("KvDebugLog.bak"), 1048577u);

    KvLog::ReleaseInstance();
    KvLog::MoveDebugLog();  // replaces the rotation's backup: one backup, one name
    EXPECT_EQ(Entries("KvDebugLog.bak"), (std::vector<std::string>{"after rotation", "KvLog::ReleaseInstance"}));
    EXPECT_EQ(NamesLike("KvDebugLog.bak"), std::vector<std::string>{"KvDebugLog.bak"});
    EXPECT_FALSE(fs::exists(kDebugLogFile));
}

TEST_F(KvLogTest, FailedRotationReportsOnceAndStillWritesTheEntry) {
    KvLog* log = Start("LogLevel=3\nLogLimit=1\n");
    WriteFile(kDebugLogFile, std::string(1048577, 'a') + "\n");
    // A non-empty folder in the backup's place can be neither deleted nor replaced.
    fs::create_directory(kDebugLogBackupFile);
    WriteFile(fs::path(kDebugLogBackupFile) / "keep", "x");

    // The system's error for that move (EISDIR on Linux, EEXIST on Windows).
    errno = 0;
    ASSERT_NE(std::rename(kDebugLogFile, kDebugLogBackupFile), 0);
    const int error = errno;
    ASSERT_NE(error, 0);
    const std::string code = "Error code = " + std::to_string(error);
    const std::string text = "Error string = " + std::generic_category().message(error);

    EXPECT_TRUE(log->Log("entry over the limit", 3));

    const std::vector<std::string> expectedErrors = {
        "Could not move file!(ErrCode: KvDebug.log)",
        code + "(ErrCode: Unknown)",
        text + "(ErrCode: Unknown)",
    };
    EXPECT_EQ(Lines(kErrorLogFile), expectedErrors);
    auto entries = Entries();
    entries.erase(entries.begin());  // the oversized filler line
    EXPECT_EQ(entries, (std::vector<std::string>{"Could not move file!: KvDebug.log", code + ": Unknown",
                                                 text + ": Unknown", "entry over the limit"}));

    // The next entry tries again, once.
    log->Log("next entry", 3);
    EXPECT_EQ(Lines(kErrorLogFile).size(), 6u);
    EXPECT_EQ(Entries().back(), "next entry");
}

TEST_F(KvLogTest, MoveDebugLogPutsTheLogAsideWithItsOwnReport) {
    KvLog* log = Start("LogLevel=3\n");
    log->Log("last entry", 3);
    KvLog::ReleaseInstance();
    KvLog::MoveDebugLog();  // no older backup: nothing to delete, nothing to say

    EXPECT_FALSE(fs::exists(kDebugLogFile));
    EXPECT_EQ(Entries(kDebugLogBackupFile), (std::vector<std::string>{"last entry", "KvLog::ReleaseInstance"}));

    KvLog::MoveDebugLog();  // nothing to move now: the failed move is logged in a new debug log
    EXPECT_EQ(Entries(),
              std::vector<std::string>{"KvNetUtil::MoveDebugLog() could not move debug log...: KvDebug.log"});

    // A backup that is there but cannot be deleted (a folder by its name) is logged.
    fs::remove(kDebugLogFile);
    fs::remove(kDebugLogBackupFile);
    fs::create_directories(fs::path(kDebugLogBackupFile) / "inside");
    log = Start("LogLevel=3\n");
    log->Log("second run", 3);
    KvLog::ReleaseInstance();
    KvLog::MoveDebugLog();
    EXPECT_EQ(Entries(), (std::vector<std::string>{
                             "second run", "KvLog::ReleaseInstance",
                             "KvNetUtil::MoveDebugLog() could not delete debug log backup...: KvDebugLog.bak",
                             "KvNetUtil::MoveDebugLog() could not move debug log...: KvDebug.log"}));
    fs::remove_all(kDebugLogBackupFile);
}

// A batch writes the lines its entries would have written one by one, in the
// order they were added, with the same level rules.
TEST_F(KvLogTest, BatchWritesTheEntriesItsLevelsAllowInOrder) {
    KvLog* log = Start("LogLevel=3\n");
    log->Log("before", 3);
    {
        kv::KvLogBatch batch;
        batch.Log("first", 3);
        batch.Log("detail", 4);
        batch.LogNumber("count = ", 30, 3);
        batch.LogString("composite", "text", 1);
        batch.LogString("composite detail", "text", 4);
        batch.Log("an error", 1);
        EXPECT_EQ(Entries(), std::vector<std::string>{"before"}) << "nothing is written before Write";
        EXPECT_TRUE(batch.Write());
        EXPECT_TRUE(batch.Write()) << "an empty batch writes nothing";
        batch.Log("left for the destructor", 3);
    }
    log->Log("after", 3);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"before", "first", "count = 30", "composite: text", "an error",
                                                   "left for the destructor", "after"}));
    const std::regex format(R"(^\d\d:\d\d:\d\d \d\d/\d\d/\d{4} \( *(\d+)\): .*$)");
    for (const std::string& line : Lines(kDebugLogFile)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, format)) << line;
        EXPECT_EQ(std::stol(match[1]), static_cast<long>(platform::CurrentThreadId()));
    }

    // At level 1 only plain entries of level 1 pass; composites need 3.
    KvLog* quiet = Start("LogLevel=1\n");
    (void)quiet;
    {
        kv::KvLogBatch batch;
        batch.Log("an error", 1);
        batch.LogString("composite", "text", 1);
        batch.Log("trace", 3);
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"an error"});
}
