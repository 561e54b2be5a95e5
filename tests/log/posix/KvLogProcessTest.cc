// The log across processes: forked writers and a process that dies holding
// the log's mutex.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/KvLog.h"
#include "platform/NamedMutex.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using kvtest::ReadFile;

namespace {

constexpr size_t kStampLength = 30;  // "hh:mm:ss MM/DD/YYYY (tttttt): "

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    for (const auto& line : Lines(kDebugLogFile)) {
        entries.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : "<short line: " + line + ">");
    }
    return entries;
}

class KvLogTest : public testing::Test {
protected:
    KvLog* Start(const std::string& settings) {
        m_dir.WriteSettings(settings);
        m_dir.RestartLog();
        return KvLog::GetInstance();
    }

    kvtest::ScopedWorkDir m_dir;
};

}  // namespace

TEST_F(KvLogTest, MutexLeftByADeadProcessDropsOneEntry) {
    KvLog* log = Start("LogLevel=3\n");
    kvtest::ChildProcess child([] {
        auto mutex = platform::NamedMutex::Open("LOG_MUTEX");
        if (mutex && mutex->Wait(1000) == platform::WaitResult::Signaled) {
            _exit(0);  // dies holding it, as a crash would
        }
        return 1;
    });
    ASSERT_EQ(child.Wait(), 0);

    EXPECT_FALSE(log->Log("dropped", 3));
    EXPECT_TRUE(log->Log("written", 3));
    EXPECT_EQ(Entries(), std::vector<std::string>{"written"});
}

TEST_F(KvLogTest, ConcurrentWritersInThreadsAndProcessesLeaveWholeLines) {
    constexpr int kThreads = 4;
    constexpr int kProcesses = 2;
    constexpr int kEntries = 300;
    KvLog* log = Start("LogLevel=3\n");
    const std::string padding(200, '.');
    const auto writeEntries = [&](const std::string& writer) {
        for (int i = 0; i < kEntries; ++i) {
            KvLog::GetInstance()->LogString(writer.c_str(), (std::to_string(i) + padding).c_str(), 3);
        }
    };

    std::vector<std::unique_ptr<kvtest::ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<kvtest::ChildProcess>([&, p] {
            writeEntries("process" + std::to_string(p));
            return 0;
        }));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { writeEntries("thread" + std::to_string(t)); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& child : children) {
        EXPECT_EQ(child->Wait(), 0);
    }
    (void)log;

    const std::regex whole(R"(^\d\d:\d\d:\d\d \d\d/\d\d/\d{4} \( *\d+\): (thread|process)\d: \d+\.{200}$)");
    const auto lines = Lines(kDebugLogFile);
    EXPECT_EQ(lines.size(), static_cast<size_t>((kThreads + kProcesses) * kEntries));
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}
