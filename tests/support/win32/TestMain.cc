// Test entry point of the Windows build. Named objects need no folder of
// their own there: the tests name theirs apart, and each test run has a Wine
// prefix (a session) of its own.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/win32/NoCrashDialogs.h"

int main(int argc, char** argv) {
    kvtest::NoCrashDialogs();
    // The run-time library buffers a pipe fully: a test ended at its
    // time-out would take what it printed with it.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
