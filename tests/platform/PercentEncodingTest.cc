#include <gtest/gtest.h>

#include <string>

#include "platform/PercentEncoding.h"

namespace {

bool KeepNothing(unsigned char) { return false; }
bool KeepLetters(unsigned char byte) { return platform::IsAsciiAlphanumeric(byte); }

struct EncodingCase {
    const char* name;
    std::string text;
    bool (*keepPlain)(unsigned char);
    platform::HexDigits digits;
    std::string encoded;
    friend void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }
};

class PercentEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(PercentEncodingTest, EncodesWhatIsNotPlain) {
    const EncodingCase& c = GetParam();
    EXPECT_EQ(platform::PercentEncode(c.text, c.keepPlain, c.digits), c.encoded);
}

using platform::HexDigits;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncodingTest,
    testing::Values(
        EncodingCase{"empty", "", KeepNothing, HexDigits::kUpperCase, ""},
        EncodingCase{"every_byte_upper", "a \xE9", KeepNothing, HexDigits::kUpperCase, "%61%20%E9"},
        EncodingCase{"every_byte_lower", "a \xE9", KeepNothing, HexDigits::kLowerCase, "%61%20%e9"},
        EncodingCase{"plain_bytes_stay", "Ab9-%", KeepLetters, HexDigits::kUpperCase, "Ab9%2D%25"},
        EncodingCase{"zero_byte_encoded", std::string("a\0b", 3), KeepLetters, HexDigits::kLowerCase, "a%00b"},
        EncodingCase{"locale_letters_not_plain", "\xC3\xA9", KeepLetters, HexDigits::kUpperCase, "%C3%A9"}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
