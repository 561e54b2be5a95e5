#include "platform/SystemError.h"

#include <gtest/gtest.h>

#include <string>

// Codes 2 and 5: "file not found" and "access denied" on Windows, ENOENT and
// EIO on Linux; 0x7FFFFFF0 means nothing anywhere.
TEST(SystemErrorTest, TextsAreOneLineWithoutTheirEnding) {
    for (const uint32_t code : {2u, 5u}) {
        const std::string text = platform::SystemErrorText(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_NE(text.back(), ' ') << text;
        EXPECT_NE(text.rfind("error ", 0), 0u) << text;  // the system's own text
    }
    EXPECT_NE(platform::SystemErrorText(2), platform::SystemErrorText(5));
}

TEST(SystemErrorTest, ACodeWithoutTextIsNamedByNumber) {
    EXPECT_EQ(platform::SystemErrorText(0x7FFFFFF0u), "error 2147483632");
}
