#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <process.h>

#include "support/win32/ProgramProcess.h"

namespace kvtest {

// platform_test_helper, built beside the test programs, run with arguments
// (see PlatformTestHelper.cc for what it does).
inline ProgramProcess StartHelper(const std::vector<std::string>& arguments,
                                  ProgramProcess::Console console = ProgramProcess::Console::kShared) {
    std::vector<std::string> all{ProgramBeside("platform_test_helper.exe")};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ProgramProcess(all, console);
}

// A name for a kernel object or window that no other test run uses at the
// same time: the test's own text, this process's id and a count.
inline std::string UniqueName(const std::string& base) {
    static std::atomic<int> count{0};
    return base + "." + std::to_string(_getpid()) + "." + std::to_string(++count);
}

}  // namespace kvtest
