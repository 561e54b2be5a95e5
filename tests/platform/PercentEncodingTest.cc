/*
 * Tests the percent encoding helpers. PercentEncode writes every byte the keepPlain predicate
 * rejects as "%" plus two hex digits in the chosen case. PercentDecode takes the text and an
 * options group: one of three ways of reading escapes, whether '+' means a space, a list of
 * escapes to leave encoded, and an optional callback that is told about each escape in order. Both
 * are checked through case tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PercentEncoding.h"

namespace {

// KeepNothing forces every byte, letters included, to be encoded.
bool KeepNothing(unsigned char) { return false; }
// The cases show that only ASCII letters and digits are kept: '-', '%' and the bytes of a UTF-8
// letter are all encoded.
bool KeepLetters(unsigned char byte) { return platform::IsAsciiAlphanumeric(byte); }

struct EncodingCase {
    const char* name;
    std::string text;
    // Decides for each byte, as an unsigned char, whether it stays as it is.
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

using platform::EscapeReading;
using platform::PlusSign;

// Escapes that PercentDecode leaves encoded when asked. The "kept_matches_case" case shows that
// "%3d" does not match "%3D".
const std::string_view kSeparators[] = {"%26", "%3D"};

struct DecodingCase {
    const char* name;
    std::string text;
    EscapeReading reading;
    PlusSign plus;
    bool keepSeparators;
    std::string decoded;
    friend void PrintTo(const DecodingCase& c, std::ostream* out) { *out << c.name; }
};

class PercentDecodingTest : public testing::TestWithParam<DecodingCase> {};

TEST_P(PercentDecodingTest, DecodesTheFormsAsked) {
    const DecodingCase& c = GetParam();
    // An empty span means no escape is kept encoded.
    const std::span<const std::string_view> kept = c.keepSeparators ? std::span<const std::string_view>(kSeparators)
                                                                    : std::span<const std::string_view>();
    EXPECT_EQ(platform::PercentDecode(c.text, {c.reading, c.plus, kept}), c.decoded);
}

// Strict: proxy URL credentials. Loose: in-place unescaping of module text.
// Leading digits: the module URL decoder, which turns every "%" into a byte.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecodingTest,
    testing::Values(
        DecodingCase{"strict_empty", "", EscapeReading::kStrict, PlusSign::kStays, false, ""},
        DecodingCase{"strict_both_cases", "%41%6a%6A", EscapeReading::kStrict, PlusSign::kStays, false, "Ajj"},
        DecodingCase{"strict_plus_stays", "a+b%2B", EscapeReading::kStrict, PlusSign::kStays, false, "a+b+"},
        DecodingCase{"strict_bad_digit_kept", "x%4gy%g4", EscapeReading::kStrict, PlusSign::kStays, false, "x%4gy%g4"},
        DecodingCase{"strict_cut_short_kept", "a%4", EscapeReading::kStrict, PlusSign::kStays, false, "a%4"},
        DecodingCase{"strict_lone_percent", "100%", EscapeReading::kStrict, PlusSign::kStays, false, "100%"},
        DecodingCase{"strict_percent_rereads", "%%41", EscapeReading::kStrict, PlusSign::kStays, false, "%A"},
        DecodingCase{"strict_high_and_zero", "%ff%00", EscapeReading::kStrict, PlusSign::kStays, false, std::string("\xFF\0", 2)},
        DecodingCase{"loose_plus_space", "a+b+", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "a b "},
        DecodingCase{"loose_hex", "100%25%3d%3D", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "100%=="},
        DecodingCase{"loose_bad_digits_read", "%zz%4g", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "\x53\x50"},
        DecodingCase{"loose_high_byte_digit", "%\xFF" "0", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "\xF0"},
        DecodingCase{"loose_escape_takes_plus", "%+1", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "\xB1"},
        DecodingCase{"loose_cut_short_kept", "abc%4", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "abc%4"},
        DecodingCase{"loose_lone_percent", "abc%", EscapeReading::kLoose, PlusSign::kMeansSpace, false, "abc%"},
        DecodingCase{"leading_plus_space", "a+b%41%2a", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, false, "a bA*"},
        DecodingCase{"leading_one_digit", "x%4gy", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, false, "x\x04y"},
        DecodingCase{"leading_no_digit", "x%zzy", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, false, std::string("x\0y", 3)},
        DecodingCase{"leading_cut_short", "abc%4", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, false, "abc\x04"},
        DecodingCase{"leading_lone_percent", "abc%", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, false, std::string("abc\0", 4)},
        DecodingCase{"separators_kept", "a%26b%3Dc", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, true, "a%26b%3Dc"},
        DecodingCase{"separators_decoded", "a%26b%3Dc", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, false, "a&b=c"},
        DecodingCase{"kept_matches_case", "a%3db", EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, true, "a=b"}),
    [](const testing::TestParamInfo<DecodingCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(PercentDecodingEscapes, EachEscapeIsToldInOrder) {
    // What one call of the callback reported: where the escape starts, its digit text, and the
    // decoded byte.
    struct Seen {
        std::size_t at;
        std::string digits;
        int byte;  // -1 when kept encoded
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    const auto record = [&](const platform::PercentEscape& escape) {
        seen.push_back({escape.at, std::string(escape.digits), escape.byte ? *escape.byte : -1});
    };
    const std::string decoded = platform::PercentDecode(
        "+%41%26x%7", {EscapeReading::kLeadingDigits, PlusSign::kMeansSpace, kSeparators, record});
    EXPECT_EQ(decoded, " A%26x\x07");
    const std::vector<Seen> expected = {{1, "41", 0x41}, {4, "26", -1}, {8, "7", 7}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
