// A crash of the process is told in one line (standard error and a log file)
// naming the signal and the module the crashing thread was calling; then the
// signal ends the process as it would have without the reporter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "platform/CrashReporter.h"
#include "platform/CrashScope.h"
#include "support/ChildProcess.h"
#include "support/LogText.h"
#include "support/TempDir.h"

using platform::CrashReporter;
using platform::CrashScope;

namespace {

// Real faults, not raised signals: the handler must cope with a fault that
// recurs when it returns. The sanitizers would report these first.
__attribute__((no_sanitize("address", "undefined"))) void WriteThroughNull() {
    int* volatile target = nullptr;
    *target = 1;
}

__attribute__((no_sanitize("undefined"))) void DivideByZero() {
    // Both read at run time, so the compiler emits the division itself.
    volatile int seven = 7;
    volatile int zero = 0;
    volatile int result = seven / zero;
    (void)result;
}

void Trap() { __builtin_trap(); }
void Abort() { std::abort(); }
void RaiseBus() { raise(SIGBUS); }

struct CrashCase {
    const char* what;
    void (*crash)();
    int signal;
    const char* signalText;
    const char* module;  // the scope the crash happens in; null: none
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.what; }

const CrashCase kCrashes[] = {
    {"null write", WriteThroughNull, SIGSEGV, "signal 11 (SIGSEGV, segmentation fault)", "KvUnitModule.dll"},
    {"division by zero", DivideByZero, SIGFPE, "signal 8 (SIGFPE, arithmetic error)", "KvDivideModule.dll"},
    {"trap", Trap, SIGILL, "signal 4 (SIGILL, illegal instruction)", "KvTrapModule.dll"},
    {"abort outside a module", Abort, SIGABRT, "signal 6 (SIGABRT, abort)", nullptr},
    {"bus error", RaiseBus, SIGBUS, "signal 7 (SIGBUS, bus error)", "KvBusModule.dll"},
};

// Runs crash in a forked child whose current directory is dir and whose
// standard error goes to dir/stderr.txt; the child's end.
struct Ended {
    int result;
    int signal;
};

Ended CrashInChild(const kvtest::TempDir& dir, const std::function<void()>& crash) {
    kvtest::ChildProcess child([&] {
        if (chdir(dir.Path().c_str()) != 0) {
            return 90;
        }
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, STDERR_FILENO) != STDERR_FILENO) {
            return 91;
        }
        if (!CrashReporter::Install("KvTest", "KvCrash.log")) {
            return 92;
        }
        crash();
        return 93;  // not crashed
    });
    const int result = child.Wait(std::chrono::seconds(30));
    return {result, child.EndSignal()};
}

class CrashReporterTest : public testing::TestWithParam<CrashCase> {};

}  // namespace

TEST_P(CrashReporterTest, OneLineNamesTheSignalAndTheModuleAndTheSignalEndsTheProcess) {
    const CrashCase& c = GetParam();
    kvtest::TempDir dir;
    const Ended ended = CrashInChild(dir, [&] {
        if (c.module != nullptr) {
            const CrashScope scope(c.module);
            c.crash();
        } else {
            c.crash();
        }
    });
    EXPECT_EQ(ended.result, kvtest::ChildProcess::kNotExited);
    EXPECT_EQ(ended.signal, c.signal);

    const std::string line = kvtest::ReadFile(dir.Path() / "KvCrash.log");
    const std::string where = c.module != nullptr ? std::string(" in module ") + c.module : " outside any module call";
    const std::regex expected("KvTest: crashed on " +
                              std::regex_replace(c.signalText, std::regex(R"([()])"), R"(\$&)") + where +
                              R"( \(process \d+, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n)");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "stderr.txt"), line);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReporterTest, testing::ValuesIn(kCrashes));

// Module calls run on many threads: the line names the module of the thread
// that crashed, not that of another thread's call.
TEST(CrashReporterThreads, TheCrashingThreadsModuleIsNamed) {
    kvtest::TempDir dir;
    const Ended ended = CrashInChild(dir, [] {
        const CrashScope mainCall("KvMainThreadModule.dll");
        std::thread other([] {
            const CrashScope call("KvOtherThreadModule.dll");
            WriteThroughNull();
        });
        other.join();
    });
    EXPECT_EQ(ended.signal, SIGSEGV);
    const std::string line = kvtest::ReadFile(dir.Path() / "KvCrash.log");
    EXPECT_NE(line.find(" in module KvOtherThreadModule.dll "), std::string::npos) << line;
    EXPECT_EQ(kvtest::CountLinesWith(line, "crashed on"), 1);
}

// The line is appended, so earlier crashes stay in the file.
TEST(CrashReporterThreads, EachCrashAddsItsLine) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.Path() / "KvCrash.log", "an earlier line\n");
    EXPECT_EQ(CrashInChild(dir, Abort).signal, SIGABRT);
    EXPECT_EQ(CrashInChild(dir, WriteThroughNull).signal, SIGSEGV);
    const std::string log = kvtest::ReadFile(dir.Path() / "KvCrash.log");
    EXPECT_EQ(log.rfind("an earlier line\n", 0), 0u) << log;
    EXPECT_EQ(kvtest::CountLinesWith(log, "crashed on signal 6 "), 1) << log;
    EXPECT_EQ(kvtest::CountLinesWith(log, "crashed on signal 11 "), 1) << log;
}

TEST(CrashScopeTest, ScopesNestAndEndInOrder) {
    EXPECT_EQ(CrashScope::Current(), nullptr);
    {
        const CrashScope outer("outer.dll");
        EXPECT_STREQ(CrashScope::Current(), "outer.dll");
        {
            const CrashScope inner("inner.dll");
            EXPECT_STREQ(CrashScope::Current(), "inner.dll");
            std::thread([] { EXPECT_EQ(CrashScope::Current(), nullptr); }).join();
        }
        EXPECT_STREQ(CrashScope::Current(), "outer.dll");
    }
    EXPECT_EQ(CrashScope::Current(), nullptr);
}
