/*
 * Checks RegisteredMessage::Register on its three outcomes. One name in any letter case gives one
 * number inside platform's registered-message range. Distinct valid names, up to kMaxNameLength
 * characters, give distinct nonzero numbers. An empty name, one with a newline or an embedded NUL,
 * or one a character too long gives zero.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/RegisteredMessage.h"
#include "platform/WindowMessages.h"

using platform::RegisteredMessage;

TEST(RegisteredMessageTest, SameNameAnyCaseGivesOneNumberInRange) {
    const uint32_t number = RegisteredMessage::Register("Kavlane");
    EXPECT_GE(number, platform::kFirstRegisteredMessage);
    EXPECT_LE(number, platform::kLastRegisteredMessage);
    // The first spelling is registered again as well, so the number must come back unchanged on
    // repeat and regardless of letter case.
    for (const char* name : {"Kavlane", "KAVLANE", "kavlane", "kAvLaNe"}) {
        EXPECT_EQ(RegisteredMessage::Register(name), number) << name;
    }
}

TEST(RegisteredMessageTest, DifferentNamesGetDifferentNumbers) {
    const std::vector<std::string> names = {"RegTest.one",
                                            "RegTest.two",
                                            "RegTest.One2",
                                            "x",
                                            "y",
                                            "with blank",
                                            std::string(RegisteredMessage::kMaxNameLength, 'n')};
    std::set<uint32_t> numbers;
    for (const auto& name : names) {
        const uint32_t number = RegisteredMessage::Register(name);
        EXPECT_NE(number, 0u) << name;
        numbers.insert(number);
    }
    // The set drops duplicates, so its size equals the seven names only if no two of them shared a
    // number.
    EXPECT_EQ(numbers.size(), names.size());
}

TEST(RegisteredMessageTest, InvalidNamesGetZero) {
    // The length 10 is passed so the string keeps its embedded NUL instead of stopping at "nul".
    const std::vector<std::string> names = {"", "two\nlines", std::string("nul\0inside", 10),
                                            std::string(RegisteredMessage::kMaxNameLength + 1, 'n')};
    for (const auto& name : names) {
        EXPECT_EQ(RegisteredMessage::Register(name), 0u) << name.size();
    }
}
