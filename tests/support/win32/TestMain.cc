// Test entry point of the Windows build. Named objects need no folder of
// their own there: the tests name theirs apart, and each test run has a Wine
// prefix (a session) of its own.
#include <gtest/gtest.h>

#include "support/win32/NoCrashDialogs.h"

int main(int argc, char** argv) {
    kvtest::NoCrashDialogs();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
