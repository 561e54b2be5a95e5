/*
 * Lists the read cases shared by every profile read test. Each case gives a file content or none,
 * the section and key asked for, a default, a buffer size, and the text expected back, whose
 * length is the expected return value. Most cases read one sample file whose single section holds
 * plain, empty, blank, quoted, oddly spaced, commented and key-less lines, and whose second
 * section repeats one key name. The rest use small inline files for CR LF endings, header forms,
 * repeated sections and duplicate keys.
 */
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Reads of kav.ini and what they give: the same cases check the tree's
// reader (ProfileFileTest.cc, every build) and, under Windows, the system's
// own GetPrivateProfileStringA (win32/ProfileReferenceWin32Test.cc), which
// the tree's reader must agree with.
namespace kvtest::profile {

struct ReadCase {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    const char* section;
    const char* key;
    const char* defaultValue;
    // The expected text has at most size - 1 characters, leaving room for the terminator, so size
    // 1 yields "".
    int size;              // of the buffer
    std::string expected;  // the text; the result is its length
};

// Keeps the listed test names short and stable.
inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Each line feeds one or more cases below. "flag" has no '=' and ";Commented=1" is a comment, so
// both read as the default.
inline const std::string kSample =
    "; settings\n"
    "[Kavlane]\n"
    "BrokerIP=10.0.0.1\n"
    "Empty=\n"
    "Blank= \n"
    "Quoted= \"a b\" \n"
    "Single='x y'\n"
    "Twice=\"\"z\"\"\n"
    "Open=\"abc\n"
    "Mixed=\"abc'\n"
    "Inner=\" x \"\n"
    "Lone=\"\n"
    "Long=\"abcdef\"\n"
    "Equation=a=b\n"
    "  Spaced \t=  value \t\n"
    "Inside=a b  c\n"
    "My Key=spaced name\n"
    ";Commented=1\n"
    "flag\n"
    "[Other]\n"
    "BrokerIP=other\n"
    "Only=here\n";

// A value is unquoted only when it starts and ends with the same quote character, and only one
// pair is removed: Twice gives "z" still in quotes, while Open, Mixed and Lone keep their quotes.
// The default goes through the same handling: " def  " loses its trailing blanks and "\"q\"" gives
// q.
inline std::vector<ReadCase> ReadCases() {
    // Long is stored as "abcdef" in quotes, eight bytes. With size 9 or 8 the six letters come
    // back. With size 7 only abcde comes back, although six letters would fit. With size 4 the
    // text is cut to abc.
    return {
        {"MissingFile", std::nullopt, "Kavlane", "BrokerIP", "def", 64, "def"},
        {"MissingSection", kSample, "Nowhere", "BrokerIP", "def", 64, "def"},
        {"MissingKey", kSample, "Kavlane", "Nothing", "def", 64, "def"},
        {"KeyOfAnotherSection", kSample, "Kavlane", "Only", "def", 64, "def"},
        {"NullDefaultIsEmpty", kSample, "Kavlane", "Nothing", nullptr, 64, ""},
        {"DefaultTrailingBlanksDropped", kSample, "Kavlane", "Nothing", " def  ", 64, " def"},
        {"Plain", kSample, "Kavlane", "BrokerIP", "def", 64, "10.0.0.1"},
        {"SectionsKeepTheirOwnKeys", kSample, "Other", "BrokerIP", "def", 64, "other"},
        {"EmptyValueIsNotDefault", kSample, "Kavlane", "Empty", "def", 64, ""},
        {"SingleBlankIsEmpty", kSample, "Kavlane", "Blank", "def", 64, ""},
        {"BlanksAroundKeyAndValueTrimmed", kSample, "Kavlane", "Spaced", "def", 64, "value"},
        {"BlanksInsideValueKept", kSample, "Kavlane", "Inside", "def", 64, "a b  c"},
        {"BlankInsideKey", kSample, "Kavlane", "My Key", "def", 64, "spaced name"},
        {"BlanksAroundAskedNamesIgnored", kSample, " Kavlane ", " BrokerIP\t", "def", 64, "10.0.0.1"},
        {"DoubleQuotesStripped", kSample, "Kavlane", "Quoted", "def", 64, "a b"},
        {"SingleQuotesStripped", kSample, "Kavlane", "Single", "def", 64, "x y"},
        {"OnePairStripped", kSample, "Kavlane", "Twice", "def", 64, "\"z\""},
        {"UnmatchedQuoteKept", kSample, "Kavlane", "Open", "def", 64, "\"abc"},
        {"MixedQuotesKept", kSample, "Kavlane", "Mixed", "def", 64, "\"abc'"},
        {"BlanksInsideQuotesKept", kSample, "Kavlane", "Inner", "def", 64, " x "},
        {"LoneQuoteKept", kSample, "Kavlane", "Lone", "def", 64, "\""},
        {"QuotedValueCut", kSample, "Kavlane", "Long", "def", 4, "abc"},
        {"QuotedValueFitsWithItsQuotes", kSample, "Kavlane", "Long", "def", 9, "abcdef"},
        {"QuotedValueFitsWithOneQuote", kSample, "Kavlane", "Long", "def", 8, "abcdef"},
        // The closing quote is cut off when the buffer holds the value with
        // it but no room for the terminator, and the last character goes too.
        {"QuotedValueCutAtItsClosingQuote", kSample, "Kavlane", "Long", "def", 7, "abcde"},
        {"ValueHoldsEquals", kSample, "Kavlane", "Equation", "def", 64, "a=b"},
        {"CommentIsNoKey", kSample, "Kavlane", "Commented", "def", 64, "def"},
        {"CommentedKeySkipped", "[S]\n;k=commented\nk=real\n", "S", "k", "def", 64, "real"},
        {"LineWithoutEqualsIsNoValue", kSample, "Kavlane", "flag", "def", 64, "def"},
        {"NamesIgnoreCase", kSample, "KAVLANE", "brokerip", "def", 64, "10.0.0.1"},
        {"ValueCutToBuffer", kSample, "Kavlane", "BrokerIP", "def", 5, "10.0"},
        {"ValueExactFit", kSample, "Kavlane", "BrokerIP", "def", 9, "10.0.0.1"},
        {"DefaultCutToBuffer", kSample, "Kavlane", "Nothing", "default", 4, "def"},
        {"BufferOfOne", kSample, "Kavlane", "BrokerIP", "def", 1, ""},
        {"CrLfFile", "[S]\r\nk=v\r\nBlank= \r\nLast=x", "s", "K", "def", 64, "v"},
        {"CrLfSingleBlank", "[S]\r\nk=v\r\nBlank= \r\nLast=x", "S", "blank", "def", 64, ""},
        {"CrLfQuoted", "[S]\r\nq=\"a \"\r\n", "S", "q", "def", 64, "a "},
        {"LastLineWithoutBreak", "[S]\r\nk=v\r\nBlank= \r\nLast=x", "S", "Last", "def", 64, "x"},
        {"BlanksBeforeHeader", "  [Kavlane]\nk=v\n", "Kavlane", "k", "def", 64, "v"},
        {"TextAfterHeader", "[Kavlane] ; note\nk=v\n", "Kavlane", "k", "def", 64, "v"},
        {"KeyBeforeAnySection", "k=v\n[S]\n", "S", "k", "def", 64, "def"},
        {"FirstDuplicateWins", "[S]\nk=1\nK=2\n", "S", "k", "def", 64, "1"},
        {"RepeatedSectionFirstKeyWins", "[S]\nb=1\n[T]\n[s]\nb=3\n", "S", "b", "def", 64, "1"},
        {"RepeatedSectionOnlyFirstSearched", "[S]\na=1\n[T]\n[s]\nb=3\n", "S", "b", "def", 64, "def"},
        {"BlanksInHeaderIgnored", "[ Kavlane ]\nk=v\n", "Kavlane", "k", "def", 64, "v"},
        {"EmptyKeyName", "[S]\n=v\n", "S", "", "def", 64, "v"},
        {"DefaultQuotesStripped", kSample, "Kavlane", "Nothing", "\"q\"", 64, "q"},
    };
}

}  // namespace kvtest::profile
