// The crash reporter's line, formatted by hand for a crash handler: the
// cause as the system names it, the module, the process and the time.
#include <gtest/gtest.h>

#include <cstring>

#include <ostream>
#include <string>

#include "platform/CrashReporter.h"

#if !defined(_WIN32)
#include <csignal>
#endif

using platform::CrashReporter;

namespace {

// A cause of each kind and the words the line gives it: signals on Linux,
// exception codes on Windows.
struct Cause {
    CrashReporter::Cause number;
    const char* text;
};

#if defined(_WIN32)
const Cause kFault{0xC0000005, "exception 0xC0000005 (access violation)"};
const Cause kBreak{0x80000003, "exception 0x80000003 (breakpoint)"};
const Cause kDivide{0xC0000094, "exception 0xC0000094 (integer division by zero)"};
const Cause kIllegal{0xC000001D, "exception 0xC000001D (illegal instruction)"};
const Cause kUnknown{0x0000BEEF, "exception 0x0000BEEF (unexpected exception)"};
#else
const Cause kFault{SIGSEGV, "signal 11 (SIGSEGV, segmentation fault)"};
const Cause kBreak{SIGABRT, "signal 6 (SIGABRT, abort)"};
const Cause kDivide{SIGFPE, "signal 8 (SIGFPE, arithmetic error)"};
const Cause kIllegal{SIGBUS, "signal 7 (SIGBUS, bus error)"};
const Cause kUnknown{SIGUSR1, "signal 10 (unexpected signal)"};
#endif

struct LineCase {
    const char* what;
    Cause cause;
    const char* module;
    std::int64_t when;  // seconds since 1970
    std::size_t size;
    const char* rest;  // after "KvServer: crashed on " and the cause
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.what; }

class CrashLineTest : public testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(CrashLineTest, TheLineIsFormattedByHand) {
    const LineCase& c = GetParam();
    char buffer[CrashReporter::kLineSize + 16];
    std::memset(buffer, 'x', sizeof buffer);
    const std::size_t length =
        CrashReporter::FormatLine(buffer, c.size, "KvServer", c.cause.number, c.module, 4242, c.when);
    const std::string expected = std::string("KvServer: crashed on ") + c.cause.text + c.rest;
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(buffer[c.size], 'x') << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CrashLineTest,
    testing::Values(LineCase{"epoch", kFault, "KvA.dll", 0, CrashReporter::kLineSize,
                             " in module KvA.dll (process 4242, 1970-01-01 00:00:00 UTC)\n"},
                    LineCase{"leap day", kBreak, nullptr, 951782400 + 3661, CrashReporter::kLineSize,
                             " outside any module call (process 4242, 2000-02-29 01:01:01 UTC)\n"},
                    LineCase{"end of a century", kDivide, "", 4102444799, CrashReporter::kLineSize,
                             " outside any module call (process 4242, 2099-12-31 23:59:59 UTC)\n"},
                    LineCase{"a name that would break the line", kIllegal, "Kv\nBad\tName.dll", 86400,
                             CrashReporter::kLineSize,
                             " in module Kv?Bad?Name.dll (process 4242, 1970-01-02 00:00:00 UTC)\n"},
                    LineCase{"an unexpected cause", kUnknown, nullptr, 0, CrashReporter::kLineSize,
                             " outside any module call (process 4242, 1970-01-01 00:00:00 UTC)\n"}));

TEST(CrashLineLimits, ASmallBufferKeepsTheLineFeed) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    const std::size_t length = CrashReporter::FormatLine(buffer, 24, "KvServer", kFault.number, "KvA.dll", 4242, 0);
    // 22 characters of the line, its line feed, the terminating zero.
    EXPECT_EQ(std::string(buffer), (std::string("KvServer: crashed on ") + kFault.text).substr(0, 22) + "\n");
    EXPECT_EQ(length, 23u);
    EXPECT_EQ(buffer[24], 'x') << "written past the buffer";
}

TEST(CrashLineLimits, ALongModuleNameIsCut) {
    const std::string longName(300, 'm');
    char buffer[CrashReporter::kLineSize];
    CrashReporter::FormatLine(buffer, sizeof buffer, "KvServer", kFault.number, longName.c_str(), 1, 0);
    const std::string line = buffer;
    EXPECT_NE(line.find(" in module " + std::string(CrashReporter::kNameLimit, 'm') + " (process 1, "),
              std::string::npos)
        << line;
    EXPECT_EQ(line.back(), '\n');
}

TEST(CrashLineLimits, AWindowsSizedProcessIdIsWrittenWhole) {
    char buffer[CrashReporter::kLineSize];
    CrashReporter::FormatLine(buffer, sizeof buffer, "KvServer", kFault.number, nullptr, 4294967292, 0);
    EXPECT_NE(std::string(buffer).find(" (process 4294967292, "), std::string::npos) << buffer;
}
