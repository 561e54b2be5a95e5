// A crash of a process on Windows (an exception nothing handles) is told in
// one line, on standard error and appended to a log file, naming the
// exception and the module the crashing thread was calling; the process then
// ends with the exception's code. The crashes happen in platform_test_helper.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "TestHelper.h"

namespace {

struct CrashCase {
    const char* kind;  // the helper's crash KIND
    const char* module;
    uint32_t code;
    const char* exceptionText;
    const char* namedModule;  // the module the line names; null: none
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.kind; }

const CrashCase kCrashes[] = {
    {"access", "KvUnitModule.dll", 0xC0000005u, "exception 0xC0000005 (access violation)", "KvUnitModule.dll"},
    {"divide", "KvDivideModule.dll", 0xC0000094u, "exception 0xC0000094 (integer division by zero)",
     "KvDivideModule.dll"},
    {"illegal", nullptr, 0xC000001Du, "exception 0xC000001D (illegal instruction)", nullptr},
    // The crashing thread's module, not that of the thread waiting for it.
    {"thread", "KvMainModule.dll", 0xC0000005u, "exception 0xC0000005 (access violation)", "KvMainModule.dll.2"},
};

class CrashReporterWin32Test : public testing::TestWithParam<CrashCase> {};

}  // namespace

TEST_P(CrashReporterWin32Test, OneLineNamesTheExceptionAndTheModuleAndTheProcessEndsWithItsCode) {
    const CrashCase& c = GetParam();
    kvtest::ScopedWorkDir work;
    kvtest::WriteFile("KvCrash.log", "an earlier line\n");
    std::vector<std::string> arguments{"crash", c.kind};
    if (c.module != nullptr) {
        arguments.emplace_back(c.module);
    }
    kvtest::ProgramProcess helper = kvtest::StartHelper(arguments);
    const uint32_t pid = helper.Pid();
    EXPECT_EQ(static_cast<uint32_t>(helper.Wait()), c.code);

    const std::string log = kvtest::ReadFile("KvCrash.log");
    ASSERT_EQ(log.rfind("an earlier line\n", 0), 0u) << log;
    const std::string line = log.substr(16);
    const std::string where = c.namedModule != nullptr ? std::string(" in module ") + c.namedModule
                                                       : " outside any module call";
    const std::regex expected("KvTest: crashed on " +
                              std::regex_replace(c.exceptionText, std::regex(R"([()])"), R"(\$&)") +
                              std::regex_replace(where, std::regex(R"([.])"), R"(\.)") + " \\(process " +
                              std::to_string(pid) + R"(, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n)");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
    EXPECT_EQ(kvtest::ReadFile("stderr.txt"), line);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReporterWin32Test, testing::ValuesIn(kCrashes));
