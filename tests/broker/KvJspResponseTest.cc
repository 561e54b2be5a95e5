/*
 * Checks how KvJspResponse turns a broker answer into a status, a name, a description and
 * key/value details, and what its accessors return afterwards. A table of ParseCase rows drives
 * one parameterised test. Each answer goes through BuildResponse, and the fields, the detail count
 * and the listed key lookups are compared only when the expected result is 0. Further tests cover
 * the exact-200 status check, index bounds, the message pointers GetMsgPtr returns into the
 * details, rebuilding one object, an answer joined from several KvAnswerReader chunks, and the log
 * lines that DumpResponse and the destructor leave behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/KvJspResponse.h"
#include "net/KvAnswerReader.h"
#include "support/TransportFixture.h"

using namespace kv;

namespace {

using Lookups = std::map<std::string, std::optional<std::string>>;

// One row of the parse table. It holds the answer text, the BuildResponse result it must give, and
// the expected status, name and description, where nullopt means the accessor must return null. It
// also holds the detail count and key lookups, where a nullopt value means the key must not be
// found. name_ is the expected StatusName field; name is only the row's label.
struct ParseCase {
    const char* name;
    std::string answer;
    int result;
    std::optional<std::string> status;
    std::optional<std::string> name_;
    std::optional<std::string> description;
    int details;
    Lookups lookups;
    // Lets gtest print a failing row by its label instead of its bytes.
    friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
};

// The bytes of a literal that holds NUL bytes, without its terminator.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // N - 1 drops the literal's terminating NUL, and the length-taking constructor keeps embedded
    // NULs that a C-string constructor would stop at. For Bytes("a\0b"), N is 4 and the result is
    // the three bytes a, NUL, b.
    return std::string(text, N - 1);
}

// Fixes the name to OK and the description to done, so rows vary only the status and the details.
// Answer("200", "a=1") gives four CR LF lines ending in Details=a=1.
std::string Answer(const std::string& status, const std::string& details) {
    return "StatusCode=" + status + "\r\nStatusName=OK\r\nStatusDescription=done\r\nDetails=" + details + "\r\n";
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
    const ParseCase& c = GetParam();
    KvJspResponse response;
    // Rows whose expected result is not 0 stop here, so their expected fields are left empty.
    ASSERT_EQ(response.BuildResponse(c.answer), c.result);
    if (c.result != 0) {
        return;
    }
    // Turns the accessors' char pointers into optionals, so a null pointer compares equal to
    // nullopt and text compares by content rather than by address.
    const auto text = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    EXPECT_EQ(text(response.GetStatus()), c.status);
    EXPECT_EQ(text(response.GetName()), c.name_);
    EXPECT_EQ(text(response.GetDescription()), c.description);
    EXPECT_EQ(response.GetDetailCount(), c.details);
    for (const auto& [key, value] : c.lookups) {
        // The key is streamed into the failure message so a mismatch names the lookup that failed.
        EXPECT_EQ(text(response.GetDetails(key.c_str())), value) << key;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseTest,
    testing::Values(
        ParseCase{"example", Answer("200", "brokerKey=K1&ip=10.0.0.5"), 0, "200", "OK", "done", 2,
                  {{"brokerKey", "K1"}, {"ip", "10.0.0.5"}, {"fw", std::nullopt}, {"brokerkey", std::nullopt}}},
        ParseCase{"duplicate_keys_give_the_first", Answer("200", "a=1&a=2"), 0, "200", "OK", "done", 2,
                  {{"a", "1"}}},
        ParseCase{"empty_details", Answer("200", ""), 0, "200", "OK", "done", 0, {{"a", std::nullopt}}},
        ParseCase{"rows_separated_by_line_feeds", Answer("200", "a=1&b=2\nc=3"), 0, "200", "OK", "done", 3,
                  {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        ParseCase{"no_final_cr", "StatusCode=404\r\nN=x\r\nD=y\r\nE=k=v", 0, "404", "x", "y", 1, {{"k", "v"}}},
        ParseCase{"fewer_than_four_fields", "StatusCode=500\r\nN=Oops\r\n", 0, "500", "Oops", std::nullopt, 0,
                  {{"N", std::nullopt}}},
        // After each "=" the scan goes on three characters further on.
        ParseCase{"scan_resumes_three_further_in_status", "StatusCode=a=b\r\nN=x\r\nD=y\r\nE=k=v\r\n", 0, "a=b",
                  "x", "y", 1, {{"k", "v"}}},
        ParseCase{"scan_resumes_three_further_in_name", "StatusCode=200\r\nN==x\r\nD=y\r\nE=k=v\r\n", 0, "200",
                  "=x", "y", 1, {{"k", "v"}}},
        ParseCase{"equals_first_in_details_not_counted", Answer("200", "=a=1"), 0, "200", "OK", "done", 1,
                  {{"=a", "1"}, {"a", std::nullopt}}},
        ParseCase{"key_without_value_row_joins_next", Answer("200", "x\ny=1"), 0, "200", "OK", "done", 1,
                  {{"x", "1"}}},
        ParseCase{"pair_beyond_the_count_dropped", Answer("200", "a&b=1"), 0, "200", "OK", "done", 1,
                  {{"a", std::nullopt}, {"b", std::nullopt}}},
        ParseCase{"status_with_a_blank", "StatusCode=200 \r\nN=x\r\nD=y\r\nE=\r\n", 0, "200 ", "x", "y", 0, {}},
        ParseCase{"not_a_broker_answer", "<html><body>Proxy error</body></html>", -1, {}, {}, {}, 0, {}},
        ParseCase{"status_key_is_case_sensitive", "statusCode=200\r\n", -1, {}, {}, {}, 0, {}},
        ParseCase{"empty", "", -1, {}, {}, {}, 0, {}},
        ParseCase{"text_ends_at_its_first_nul", std::string("\0StatusCode=200\r\n", 17), -1, {}, {}, {}, 0, {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(JspResponse, StatusOkOnlyForExactly200) {
    struct Case {
        const char* status;
        bool ok;
    };
    // The whole status text is compared, so a trailing blank, an extra digit, another code and an
    // empty status all give false.
    for (const Case& c :
         {Case{"200", true}, Case{"200 ", false}, Case{"2000", false}, Case{"401", false}, Case{"", false}}) {
        KvJspResponse response;
        ASSERT_EQ(response.BuildResponse(Answer(c.status, "")), 0);
        EXPECT_EQ(response.IsStatusOK(), c.ok) << c.status;
    }
    KvJspResponse fieldless;
    // A bare StatusCode with no = and no fields still builds with result 0, but it leaves no
    // status that could equal 200.
    ASSERT_EQ(fieldless.BuildResponse("StatusCode"), 0);
    EXPECT_FALSE(fieldless.IsStatusOK());
}

TEST(JspResponse, IndexesOutsideTheDetailsGiveNull) {
    KvJspResponse response;
    ASSERT_EQ(response.BuildResponse(Answer("200", "a=1&b=2")), 0);
    // Indexes count pairs from 0 in order of appearance: with a=1&b=2, key 0 is a and value 1 is
    // 2. Index 2 is one past the count and -1 is below it, and both give null.
    EXPECT_STREQ(response.GetDetailKey(0), "a");
    EXPECT_STREQ(response.GetDetailValue(1), "2");
    EXPECT_EQ(response.GetDetailKey(2), nullptr);
    EXPECT_EQ(response.GetDetailValue(-1), nullptr);
}

TEST(JspResponse, FindsEachDeviceMessage) {
    KvJspResponse response;
    ASSERT_EQ(response.BuildResponse(Answer("200",
                                            "messageType=Test&messageSID=1\nmessageType=ConfigSetting&"
                                            "messageSID=2&key=LogLevel&value=4")),
              0);
    ASSERT_EQ(response.GetDetailCount(), 6);
    int length = -1;
    // The first row has two pairs and the second row four, which makes the six details. The
    // returned pointer is at the key of a messageType pair, with keys and values NUL-terminated in
    // place.
    char* first = response.GetMsgPtr(0, &length);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "messageType");
    // messageType is 11 characters and its NUL makes 12, so first + 12 is where that pair's value
    // starts.
    EXPECT_STREQ(first + 12, "Test");
    // The line feeds inside the details are cut out: the message reaches the
    // answer's final line feed.
    const std::string rest(first, static_cast<size_t>(length));
    // \000 is written before a digit because an octal escape takes up to three digits: \0001 is
    // NUL followed by 1, while \01 would be one byte of value 1.
    EXPECT_EQ(rest, Bytes("messageType\0Test\0messageSID\0001\0messageType\0ConfigSetting\0messageSID\0002\0key\0"
                          "LogLevel\0value\0004\0"));
    char* second = response.GetMsgPtr(1, &length);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second + 12, "ConfigSetting");
    // The second message starts at the second messageType pair and ends where the first one does,
    // so it is a suffix of the first.
    EXPECT_EQ(std::string(second, static_cast<size_t>(length)),
              Bytes("messageType\0ConfigSetting\0messageSID\0002\0key\0LogLevel\0value\0004\0"));
    // There is no third messageType pair, so index 2 gives null.
    EXPECT_EQ(response.GetMsgPtr(2, &length), nullptr);
}

TEST(JspResponse, MessageWithoutAnyLineFeedStopsAtTheEndOfTheCopy) {
    KvJspResponse response;
    ASSERT_EQ(response.BuildResponse("StatusCode=200\r\nN=x\r\nD=y\r\nE=messageType=Test"), 0);
    int length = -1;
    char* message = response.GetMsgPtr(0, &length);
    ASSERT_NE(message, nullptr);
    // The 16 bytes are 11 for messageType, 1 for its NUL and 4 for Test.
    EXPECT_EQ(length, 16);
}

// A second BuildResponse must replace every field and detail rather than add to them: after the
// 404 answer only c is found, and a is gone.
TEST(JspResponse, BuildingAgainStartsAfresh) {
    KvJspResponse response;
    ASSERT_EQ(response.BuildResponse(Answer("200", "a=1&b=2")), 0);
    ASSERT_EQ(response.BuildResponse(Answer("404", "c=3")), 0);
    EXPECT_STREQ(response.GetStatus(), "404");
    EXPECT_EQ(response.GetDetailCount(), 1);
    EXPECT_STREQ(response.GetDetails("c"), "3");
    EXPECT_EQ(response.GetDetails("a"), nullptr);
}

// The three chunks are appended to stream, and the result must parse as one answer. The detail
// value split as K and 7 reads as K7, and the 403 text inside a later chunk stays part of the
// description.
TEST(JspResponse, AnAnswerOfSeveralChunksParsesAsOne) {
    std::string stream;
    KvAnswerReader reader(stream);
    reader.AddChunk("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nStatusCode=200\r\nStatusName=OK\r\n");
    reader.AddChunk("StatusDescription=done (HTTP/1.0 403 Forbidden later)\r\nDetails=brokerKey=K");
    reader.AddChunk("7&ip=10.0.0.5\r\n");
    KvJspResponse response;
    ASSERT_EQ(response.BuildResponse(stream), 0);
    EXPECT_TRUE(response.IsStatusOK());
    EXPECT_STREQ(response.GetDescription(), "done (HTTP/1.0 403 Forbidden later)");
    EXPECT_STREQ(response.GetDetails("brokerKey"), "K7");
    EXPECT_STREQ(response.GetDetails("ip"), "10.0.0.5");
}

// The fixture provides the LogHas check used below.
class JspResponseLogTest : public kvtest::TransportFixture {};

TEST_F(JspResponseLogTest, DumpsTheParsedAnswer) {
    {
        // The response lives in its own scope so that its destructor has run, and logged, before
        // the log is searched.
        KvJspResponse response;
        ASSERT_EQ(response.BuildResponse(Answer("200", "brokerKey=K1&ip=10.0.0.5")), 0);
        response.DumpResponse();
        int length = -1;
        // This answer has no messageType pair, so GetMsgPtr(0) gives null; the call is still
        // needed for its Message #0 log line.
        EXPECT_EQ(response.GetMsgPtr(0, &length), nullptr);
    }
    // Each entry is searched for as a piece of the log, in any order.
    for (const char* line : {"m_szStatus: 200", "m_szName: OK", "m_szDescription: done", ": m_nDetails: 2\n",
                             ": GetMsgPtr: Message #0\n", "m_szDetailsKeys[i]: brokerKey", "m_szDetailsValues[i]: K1",
                             "m_szDetailsKeys[i]: ip", "m_szDetailsValues[i]: 10.0.0.5",
                             "KvJspResponse::~KvJspResponse", "KvJspResponse::BuildResponse", "done ParseDetails"}) {
        EXPECT_TRUE(LogHas(line)) << line;
    }
}

}  // namespace
