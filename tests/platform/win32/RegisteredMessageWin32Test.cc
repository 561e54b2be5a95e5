/*
 * Checks that registering message names gives the same nonzero numbers here as in two helper
 * processes that register the same names spelled all-lowercase and all-uppercase. Each helper is
 * expected to write its numbers to a file, one per line in argument order, and the test builds its
 * expected text the same way.
 */
#include "platform/RegisteredMessage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestHelper.h"
#include "support/TempDir.h"

using platform::RegisteredMessage;

// The system's numbers: the same in every process of the session, whatever
// the letter case of the name.
TEST(RegisteredMessageTest, ProcessesAgreeOnEveryNumber) {
    const std::vector<std::string> names = {"Kavlane", "RegTest.a", "RegTest.b", "RegTest.c"};
    kvtest::TempDir dir;
    const std::string lower = (dir.Path() / "lower").string();
    const std::string upper = (dir.Path() / "upper").string();
    // The helpers register the names before this process does, so this process's Register calls
    // must find numbers first given out elsewhere.
    auto first = kvtest::StartHelper({"register", lower, "kavlane", "regtest.a", "regtest.b", "regtest.c"});
    auto second = kvtest::StartHelper({"register", upper, "KAVLANE", "REGTEST.A", "REGTEST.B", "REGTEST.C"});
    // Both helpers must have exited with 0 before their files are read.
    ASSERT_EQ(first.Wait(), 0);
    ASSERT_EQ(second.Wait(), 0);
    std::string expected;
    for (const std::string& name : names) {
        const uint32_t number = RegisteredMessage::Register(name);
        EXPECT_NE(number, 0u) << name;
        // Each number ends with a newline, the last one included, in the order of the names
        // vector, which is the helpers' argument order.
        expected += std::to_string(number) + "\n";
    }
    EXPECT_EQ(kvtest::ReadFile(lower), expected);
    EXPECT_EQ(kvtest::ReadFile(upper), expected);
}
