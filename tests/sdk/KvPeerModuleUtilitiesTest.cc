/*
 * Tests KvPeerModule's text helpers: URL decoding with optional kept separators, in-place
 * unescaping, reading a two-digit escape, bounded replacement, letter rotation into upper case and
 * date and time formatting. Results are compared up to their first NUL, as a caller would read
 * them. Where a size is passed in, the tests also check that nothing is written past it.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TestModule.h"
#include "sdk/KvPeerModule.h"
#include "support/Environment.h"
#include "support/SdkTestFixture.h"

namespace {

using kvtest::TestModule;

// Frees texts returned by URLDecode with delete[], so they are released even when an assertion
// fails.
struct OwnedText {
    void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char[], OwnedText>;

class UtilitiesTest : public kvtest::SdkTestFixture {};

TEST_F(UtilitiesTest, UrlDecode) {
    struct Case {
        const char* input;
        bool keepSeparators;
        std::string expected;  // up to the first NUL, as a caller reads it
        std::size_t firstNul;  // where the result's first NUL byte lies
    };
    // '+' becomes a space and %XX is decoded in either case of hex digit, while keepSeparators
    // leaves %26 and %3D as written. A trailing '%' is dropped, and a bad or %00 escape can put a
    // NUL early, which firstNul records. For example, "x%zzy" reads as "x".
    const Case cases[] = {
        {"a+b%41%2a", false, "a bA*", 5},
        {"a%26b%3Dc", true, "a%26b%3Dc", 9},
        {"a%26b%3Dc", false, "a&b=c", 5},
        {"a%3db", true, "a=b", 3},
        {"a%3Db", false, "a=b", 3},
        {"%20%7e%7E", true, " ~~", 3},
        {"", false, "", 0},
        {"", true, "", 0},
        {"abc%", false, "abc", 3},
        {"abc%4", false, "abc\x04", 4},
        {"x%4gy", false, "x\x04y", 3},
        {"x%zzy", false, "x", 1},
        {"x%00y", false, "x", 1},
        {"100%", true, "100", 3},
        {"plain-text_1.2", false, "plain-text_1.2", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Text decoded(KvPeerModule::URLDecode(c.input, c.keepSeparators));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(decoded.get()), c.expected);
        EXPECT_EQ(std::strlen(decoded.get()), c.firstNul);
    }
    // Null input gives null, not an empty text.
    EXPECT_EQ(KvPeerModule::URLDecode(nullptr, false), nullptr);
}

TEST_F(UtilitiesTest, UrlDecodeTracesEachEscapeAtLevelFour) {
    // Level 4 turns on the per-escape trace lines counted below.
    UseLogLevel(4);
    const Text decoded(KvPeerModule::URLDecode("x%41%26", true));
    EXPECT_STREQ(decoded.get(), "xA%26");
    // Each escape logs the digits still to decode and its two hex digits; the decoded %41 logs its
    // value in decimal, 65.
    EXPECT_EQ(CountLogLines("URLDecode decoding first 2 chars: 41%26"), 1);
    EXPECT_EQ(CountLogLines("URLDecode hexstr=: : 0x41"), 1);
    EXPECT_EQ(CountLogLines("URLDecode hexstr=: : 0x26"), 1);
    EXPECT_EQ(CountLogLines("URLDecode char from hexstr= 65"), 1);
    EXPECT_EQ(CountLogLines("URLDecode char from hexstr= "), 1);  // the kept escape is not decoded
}

TEST_F(UtilitiesTest, UnEscDecodesInPlace) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // UnEsc rewrites the string in place, turning '+' into a space and decoding %XX. Unlike
    // URLDecode, an incomplete escape at the end stays as written, so "abc%" is unchanged.
    const Case cases[] = {
        {"100%25+sure", "100% sure"},
        {"abc%", "abc%"},
        {"abc%4", "abc%4"},
        {"", ""},
        {"%41%62", "Ab"},
        {"a+b+", "a b "},
        {"%3d%3D%26", "==&"},
        {"no escapes", "no escapes"},
    };
    TestModule module;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The input is copied into a writable std::string, since UnEsc writes into the buffer it
        // is given.
        std::string text = c.input;
        module.UnEsc(text.data());
        EXPECT_STREQ(text.c_str(), c.expected);
    }
}

TEST_F(UtilitiesTest, Esc2CharReadsTwoDigits) {
    struct Case {
        const char* digits;
        unsigned char expected;
    };
    // Both digits are read as hexadecimal in either case; "4f" and "4F" both give 0x4F.
    const Case cases[] = {
        {"4f", 'O'},  {"4F", 'O'},  {"20", ' '}, {"00", 0},
        {"ff", 0xFF}, {"Aa", 0xAA}, {"7e", '~'}, {"zz", 0x53},  // not hexadecimal: 16 * 35 + 35, truncated to a byte
    };
    TestModule module;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(static_cast<unsigned char>(module.Esc2Char(c.digits)), c.expected);
    }
}

TEST_F(UtilitiesTest, ReplaceEveryOccurrence) {
    struct Case {
        const char* source;
        const char* find;
        const char* replacement;
        int size;
        const char* expected;
        bool complete;
    };
    // size counts the terminator, and the result is true only when the whole output fits. Matches
    // are replaced left to right without overlap, so "aa" in "aaa" gives "ba". An empty or null
    // find copies the source unchanged. For "aXbXc" the full result "a--b--c" needs 8 bytes, so
    // with size 5 only "a--b" and a NUL are written.
    const Case cases[] = {
        {"aXbXc", "X", "--", 64, "a--b--c", true},
        {"aXbXc", "Z", "--", 64, "aXbXc", true},
        {"XX", "X", "", 64, "", true},
        {"aaa", "aa", "b", 64, "ba", true},
        {"one two one", "one", "1", 64, "1 two 1", true},
        {"aXbXc", "", "--", 64, "aXbXc", true},  // empty find replaces nothing
        {"aXbXc", nullptr, "--", 64, "aXbXc", true},
        {"aXbXc", "X", "--", 5, "a--b", false},  // cut to the buffer, terminated
        {"abcdef", "z", "", 4, "abc", false},
        {"abc", "b", "", 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " / " + (c.find ? c.find : "(null)"));
        char output[80];
        // Filling with '#' lets the loop below find any byte written at or past size.
        std::memset(output, '#', sizeof output);
        EXPECT_EQ(KvPeerModule::Replace(c.source, c.find, c.replacement, output, c.size), c.complete);
        EXPECT_STREQ(output, c.expected);
        for (std::size_t i = static_cast<std::size_t>(c.size); i < sizeof output; ++i) {
            ASSERT_EQ(output[i], '#') << "written past the buffer at " << i;
        }
    }
}

TEST_F(UtilitiesTest, RotStringRotatesLettersInUpperCase) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Each letter moves 13 places and is upper-cased, while other bytes, those above 127 included,
    // stay as they are; "abcxyz" gives N, O, P, K, L, M.
    const Case cases[] = {
        {"Hello, World!", "URYYB, JBEYQ!"},
        {"abcxyz", "NOPKLM"},
        {"NnAa", "AANN"},
        {"[@`{ 09", "[@`{ 09"},
        {"\xC1\xE1", "\xC1\xE1"},
        {"", ""},
        {std::string(200, 'a'), std::string(127, 'N')},  // cut to the 128-byte buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(std::string(KvPeerModule::RotString(c.input.c_str())), c.expected);
    }
    // The first result is copied into a std::string before the second call, so the check holds
    // whether or not both calls return the same buffer.
    const std::string once = KvPeerModule::RotString("HELLO");
    EXPECT_STREQ(KvPeerModule::RotString(once.c_str()), "HELLO");
    // Null input gives an empty string.
    EXPECT_STREQ(KvPeerModule::RotString(nullptr), "");
}

TEST_F(UtilitiesTest, FormatDateAndTime) {
    // Local time is predictable in UTC.
    kvtest::EnvironmentGuard environment({"TZ"});
    environment.Set("TZ", "UTC");
    struct Case {
        std::int32_t time;
        const char* date;
        const char* time_text;
    };
    // FormatDate writes month.day.two-digit-year, and FormatTime writes year-month-day and a
    // 24-hour time. Time 0 gives an empty date but a full time text, while a negative time gives
    // an empty date and its time text is not checked.
    const Case cases[] = {
        {1070634600, "12.05.03", "2003-12-05 14:30:00"},
        {1, "01.01.70", "1970-01-01 00:00:01"},
        {0, "", "1970-01-01 00:00:00"},
        {-5, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        char date[KvPeerModule::kTimeTextSize];
        // Filling with '#' first makes an empty expected date prove that a terminator was written
        // at the start.
        std::memset(date, '#', sizeof date);
        KvPeerModule::FormatDate(c.time, date);
        EXPECT_STREQ(date, c.date);
        if (c.time_text != nullptr) {
            char text[KvPeerModule::kTimeTextSize];
            KvPeerModule::FormatTime(c.time, text);
            EXPECT_STREQ(text, c.time_text);
        }
    }
}

}  // namespace
