/*
 * Tests KvPeerModule through the kvtest::TestModule subclass. They cover splitting a query into
 * indexed key/value pairs and looking them up by key, keeping credentials out of the log, and
 * parsing response text into a KvLookupTable. They also cover building redirect and error answers,
 * keeping the content-version list in the settings, digesting a file and sending on a socket. Each
 * case builds a fresh module, and the settings file and log level are prepared through
 * SdkTestFixture helpers before the call under test. Texts returned by GetRedirectURL and
 * GetCgiErrorReturn belong to the caller and are freed with delete[] through Text.
 */
#include "sdk/KvPeerModule.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestModule.h"
#include "device/KvSettings.h"
#include "support/SdkTestFixture.h"
#include "support/SocketPair.h"

// The module cannot be copied, and KvPeerModule is an abstract base with a virtual destructor, so
// the tests work on TestModule and may reach it through a base reference.
static_assert(!std::is_copy_constructible_v<kvtest::TestModule>);
static_assert(!std::is_copy_assignable_v<kvtest::TestModule>);
static_assert(std::has_virtual_destructor_v<KvPeerModule>);
static_assert(std::is_abstract_v<KvPeerModule>);

namespace {

using kvtest::TestModule;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Frees a char array handed back by the module with delete[], so a returned text is released even
// when an ASSERT ends the test early.
struct OwnedText {
    void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char[], OwnedText>;

// Builds count pairs joined by '&', each value three times its index, with no leading separator;
// ManyPairs(3) gives "k0=0&k1=3&k2=6".
std::string ManyPairs(int count) {
    std::string query;
    for (int i = 0; i < count; ++i) {
        query += (i == 0 ? "" : "&") + ("k" + std::to_string(i)) + "=" + std::to_string(i * 3);
    }
    return query;
}

// Gives the same pairs as ManyPairs(count) in the same order; the cases call it with 100 to show
// that only the first 100 pairs are kept.
Pairs ManyPairsExpected(int count) {
    Pairs pairs;
    for (int i = 0; i < count; ++i) {
        pairs.emplace_back("k" + std::to_string(i), std::to_string(i * 3));
    }
    return pairs;
}

class KvPeerModuleTest : public kvtest::SdkTestFixture {};

TEST_F(KvPeerModuleTest, ParseStringSplitsQueries) {
    struct Case {
        const char* name;
        std::string query;
        Pairs expected;
    };
    // These cases show the parsing rules. '&' separates pairs and the last '=' splits key from
    // value. A pair without '=' is all key, and each empty segment becomes an empty pair. Escapes
    // are not decoded, and at most 100 pairs are kept.
    const Case cases[] = {
        {"two pairs", "page=status&id=7", {{"page", "status"}, {"id", "7"}}},
        {"trailing separator gives an empty pair", "a=1&", {{"a", "1"}, {"", ""}}},
        {"pair without equals is all key", "a&b=2", {{"a", ""}, {"b", "2"}}},
        {"last equals splits", "x=y=z", {{"x=y", "z"}}},
        {"two separators give three empty pairs", "&&", {{"", ""}, {"", ""}, {"", ""}}},
        {"single word", "abc", {{"abc", ""}}},
        {"empty value", "a=", {{"a", ""}}},
        {"escapes are kept", "t=%2Fa+b", {{"t", "%2Fa+b"}}},
        {"150 pairs give 100", ManyPairs(150), ManyPairsExpected(100)},
        {"exactly 100 pairs", ManyPairs(100), ManyPairsExpected(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestModule module;
        // A first query of three pairs is parsed before the case's query, so the count check shows
        // that a new query replaces the old pairs instead of adding to them.
        module.ParseString("old=1&older=2&oldest=3");
        module.ParseString(c.query.c_str());
        ASSERT_EQ(module.GetNumQueryParams(), static_cast<int>(c.expected.size()));
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const int index = static_cast<int>(i);
            ASSERT_NE(module.GetCgiKey(index), nullptr);
            EXPECT_EQ(module.GetCgiKey(index), c.expected[i].first);
            EXPECT_EQ(module.GetCgiValue(index), c.expected[i].second);
        }
        // The index equal to the count and the index -1 both lie outside the pairs, so key and
        // value must come back null.
        EXPECT_EQ(module.GetCgiKey(module.GetNumQueryParams()), nullptr);
        EXPECT_EQ(module.GetCgiValue(module.GetNumQueryParams()), nullptr);
        EXPECT_EQ(module.GetCgiKey(-1), nullptr);
        EXPECT_EQ(module.GetCgiValue(-1), nullptr);
    }
}

TEST_F(KvPeerModuleTest, CgiValueByKeyIgnoresCase) {
    TestModule module;
    module.ParseString("page=status&id=7&Id=8");
    KvPeerModule& base = module;
    // The lookup ignores case and takes the first match in parse order, so "ID" finds "id"=7 and
    // not "Id"=8.
    ASSERT_NE(base.GetCgiValue("ID"), nullptr);
    EXPECT_STREQ(base.GetCgiValue("ID"), "7");
    EXPECT_STREQ(base.GetCgiValue("PaGe"), "status");
    EXPECT_EQ(base.GetCgiValue("missing"), nullptr);
    // The cast picks the by-key overload; a null key gives null rather than a match.
    EXPECT_EQ(base.GetCgiValue(static_cast<const char*>(nullptr)), nullptr);
}

TEST_F(KvPeerModuleTest, EmptyOrNullQueryKeepsThePreviousParameters) {
    for (const char* query : {"", static_cast<const char*>(nullptr)}) {
        TestModule module;
        module.ParseString("a=1");
        // Both the empty string and null leave the earlier single pair in place, key and value
        // unchanged.
        module.ParseString(query);
        ASSERT_EQ(module.GetNumQueryParams(), 1);
        EXPECT_STREQ(module.GetCgiKey(0), "a");
        EXPECT_STREQ(module.GetCgiValue(0), "1");
    }
}

TEST_F(KvPeerModuleTest, DeallocStringsFreesTextsButKeepsTheCount) {
    TestModule module;
    module.ParseString("a=1&b=2");
    // The count stays at two while each text is released, so indexed and keyed lookups all give
    // null afterwards.
    module.DeallocStrings();
    EXPECT_EQ(module.GetNumQueryParams(), 2);
    EXPECT_EQ(module.GetCgiKey(0), nullptr);
    EXPECT_EQ(module.GetCgiValue(1), nullptr);
    EXPECT_EQ(module.GetCgiValue("a"), nullptr);
}

TEST_F(KvPeerModuleTest, ParseStringKeepsCredentialsOutOfTheLog) {
    struct Case {
        const char* name;
        const char* query;
        const char* logged;     // what the log line holds after "ParseString: "
        const char* forbidden;  // must not reach the log
    };
    const Case cases[] = {
        {"user and password", "op=login&creds=bob:s3cret&x=1", "op=login&creds=****", "bob"},
        {"password", "op=login&creds=bob:s3cret&x=1", "op=login&creds=****", "s3cret"},
        {"no colon after creds", "op=login&creds=bobs3cret", "op=login&creds=****", "bobs3cret"},
        {"colon before creds only", "t=a:b&creds=hidden", "t=a:b&creds=****", "hidden"},
        {"no creds", "op=status&t=a:b", "op=status&t=a:b", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Log level 3 makes ParseString write its log lines, which the checks below read back.
        UseLogLevel(3);
        TestModule module;
        module.ParseString(c.query);
        const std::string log = kvtest::SdkTestFixture::ReadLog();
        // The redacted line shows that everything after "creds=" up to the end of the query
        // becomes "****", later pairs such as x=1 included. Text before creds stays as written,
        // even when it holds a colon.
        const std::string expectedLine = std::string("ParseString: : ") + c.logged + "\n";
        EXPECT_NE(log.find(expectedLine), std::string::npos) << log;
        // The forbidden text is searched in the whole log, not only on the redacted line, so no
        // other log line may repeat it.
        if (c.forbidden != nullptr) {
            EXPECT_EQ(log.find(c.forbidden), std::string::npos) << log;
        }
        EXPECT_NE(log.find("Done ParseString"), std::string::npos);
    }
}

TEST_F(KvPeerModuleTest, ParseResponseInsertsCompletePairs) {
    struct Case {
        const char* name;
        std::string text;
        Pairs expected;
    };
    // Builds 150 pairs, each ended by a line feed, so the response parser's 100-pair limit can be
    // checked.
    std::string many;
    for (int i = 0; i < 150; ++i) {
        many += "k" + std::to_string(i) + "=" + std::to_string(i * 3) + "\n";
    }
    // Either '\n' or '&' ends a pair, and text after the last separator is dropped. '\r' is not a
    // separator and stays in the value. A repeated key keeps one entry holding its last value.
    const Case cases[] = {
        {"lines ended by line feeds",
         "StatusCode=0\nmessageType=Test\n",
         {{"StatusCode", "0"}, {"messageType", "Test"}}},
        {"no final separator drops the last pair", "a=1&b=2", {{"a", "1"}}},
        {"final separator keeps the last pair", "a=1&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"carriage return stays in the value", "k=v\r\n", {{"k", "v\r"}}},
        {"repeated key overwrites", "a=1&a=2\n", {{"a", "2"}}},
        {"last equals splits", "x=y=z\n", {{"x=y", "z"}}},
        {"pair without equals", "flag\n", {{"flag", ""}}},
        {"no separator at all", "a=1", {}},
        {"150 pairs give 100", many, ManyPairsExpected(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvLookupTable table;
        KvPeerModule::ParseResponse(c.text.c_str(), &table);
        ASSERT_EQ(table.GetCount(), static_cast<int>(c.expected.size()));
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // hasTag gives the insert position, so comparing it with i checks that the pairs are
            // stored in text order.
            EXPECT_EQ(table.hasTag(c.expected[i].first.c_str()), static_cast<int>(i));
            EXPECT_EQ(table.GetValue(c.expected[i].first.c_str()), c.expected[i].second);
        }
    }
    // Null text, empty text and a null table must each return without inserting anything; the
    // third call must not write anywhere.
    KvLookupTable untouched;
    KvPeerModule::ParseResponse(nullptr, &untouched);
    KvPeerModule::ParseResponse("", &untouched);
    KvPeerModule::ParseResponse("a=1\n", nullptr);
    EXPECT_EQ(untouched.GetCount(), 0);
}

TEST_F(KvPeerModuleTest, ParseResponseLogsTheAnswer) {
    KvLookupTable table;
    KvPeerModule::ParseResponse("StatusCode=0\n", &table);
    EXPECT_NE(ReadLog().find("KvJyModule::ParseResponse: : StatusCode=0"), std::string::npos);
}

TEST_F(KvPeerModuleTest, RedirectUrlFromTargetOrDefault) {
    const std::string longest(225, 'p');  // "HTTP/1.0 302 Found\nLocation: " + 225 + "?" = 255
    const std::string tooLong(226, 'p');
    struct Case {
        const char* name;
        std::string query;
        const char* defaultTarget;
        std::string expected;
    };
    const std::string head = "HTTP/1.0 302 Found\nLocation: ";
    // The answer is head + target + "?". The target comes from the "target" parameter, found
    // without regard to case and URL-decoded, and otherwise from the default. An empty or too long
    // target counts as absent, and with no usable target the answer is the empty string.
    const Case cases[] = {
        {"decoded target", "target=%2Fvclient%2Fstatus.html", nullptr, head + "/vclient/status.html?"},
        {"target wins over default", "TARGET=%2Fa.html", "/d.html", head + "/a.html?"},
        {"no target, null default", "x=1", nullptr, ""},
        {"no target, default", "x=1", "/d.html", head + "/d.html?"},
        {"empty target uses default", "target=", "/d.html", head + "/d.html?"},
        {"longest target that fits", "target=" + longest, nullptr, head + longest + "?"},
        {"too long target counts as absent", "target=" + tooLong, "/d.html", head + "/d.html?"},
        {"too long target, null default", "target=" + tooLong, nullptr, ""},
        {"too long default", "x=1", tooLong.c_str(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestModule module;
        module.ParseString(c.query.c_str());
        // GetRedirectURL always returns a text in these cases, even when there is nothing to
        // redirect to.
        const Text answer(module.GetRedirectURL(c.defaultTarget));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer.get(), c.expected);
        // Each answer, its terminator included, must fit within kRedirectSize.
        EXPECT_LT(std::strlen(answer.get()), static_cast<std::size_t>(KvPeerModule::kRedirectSize));
    }
}

TEST_F(KvPeerModuleTest, CgiErrorReturnFormatsAnHttpAnswer) {
    TestModule module;
    const Text answer(module.GetCgiErrorReturn("Not found", 404));
    // The answer keeps status 200 and carries the code in the kErrorHeaderName header, with the
    // message wrapped in an html body.
    EXPECT_EQ(std::string(answer.get()),
              std::string("HTTP/1.0 200 OK\n") + KvPeerModule::kErrorHeaderName + ": 404\n\n<html>Not found</html>\n");
    EXPECT_NE(ReadLog().find("RegturnCgiError: : Not found"), std::string::npos);

    // A 5000-character message overflows the answer, so the text is cut to kErrorReturnSize - 1
    // characters with the terminator in the last byte, and it still starts with the full header
    // and the start of the message.
    const std::string huge(5000, 'm');
    const Text cut(module.GetCgiErrorReturn(huge.c_str(), -1));
    const std::string text(cut.get());
    EXPECT_EQ(text.size(), static_cast<std::size_t>(KvPeerModule::kErrorReturnSize - 1));
    EXPECT_EQ(text.rfind(std::string("HTTP/1.0 200 OK\n") + KvPeerModule::kErrorHeaderName + ": -1\n\n<html>mmm", 0),
              0u);
}

TEST_F(KvPeerModuleTest, MakeContentEntryKeepsTheContentList) {
    const std::string list250(250, 'c');
    const std::string list300(300, 'd');
    struct Case {
        const char* name;
        const char* storedLine;  // line of kav.ini, or null for no ContentVersions
        const char* entry;
        std::string expectedList;
    };
    // The list is comma separated, and "0" counts as an empty list. The presence test is a
    // substring match, so "ab" found inside "xabc" is not appended.
    const Case cases[] = {
        {"no list yet", nullptr, "movie", "movie"},
        {"list of 0", "ContentVersions=0\n", "movie", "movie"},
        {"name present", "ContentVersions=a,b\n", "b", "a,b"},
        {"name appended", "ContentVersions=a,b\n", "c", "a,b,c"},
        {"substring counts as present", "ContentVersions=xabc\n", "ab", "xabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the settings file at level 3; a null storedLine gives a file with no
        // ContentVersions line.
        WriteSettings(3, c.storedLine != nullptr ? c.storedLine : "");
        TestModule module;
        module.MakeContentEntry(c.entry, "v1.2");
        char list[512] = {};
        KvSettings::Instance()->GetSetting("ContentVersions", list, sizeof list);
        EXPECT_EQ(std::string(list), c.expectedList);
        char value[64] = {};
        // The entry's value is stored under its own name, both in the settings and as a line in
        // kav.ini, whether or not the list changed.
        KvSettings::Instance()->GetSetting(c.entry, value, sizeof value);
        EXPECT_STREQ(value, "v1.2");
        EXPECT_NE(kvtest::ReadFile("kav.ini").find(std::string(c.entry) + "=v1.2\n"), std::string::npos);
    }
}

TEST_F(KvPeerModuleTest, MakeContentEntryNeverPassesTheListLimit) {
    struct Case {
        const char* name;
        std::string stored;
        std::string entry;
        std::string expectedList;
    };
    const std::string fits(249, 'c');  // + "," + 5 characters = 255
    const Case cases[] = {
        {"append reaching 255 characters", fits, "abcde", fits + ",abcde"},
        {"append passing 255 characters", fits, "abcdef", fits},
        {"stored list already too long is not cut", std::string(300, 'd'), "abc", std::string(300, 'd')},
        {"first name too long", "0", std::string(256, 'n'), "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(3, "ContentVersions=" + c.stored + "\n");
        TestModule module;
        module.MakeContentEntry(c.entry.c_str(), "1");
        char list[1024] = {};
        KvSettings::Instance()->GetSetting("ContentVersions", list, sizeof list);
        EXPECT_EQ(std::string(list), c.expectedList);
        char value[16] = {};
        KvSettings::Instance()->GetSetting(c.entry.c_str(), value, sizeof value);
        EXPECT_STREQ(value, "1");
    }
}

TEST_F(KvPeerModuleTest, DigestIsTheFilesSha256InLowerCaseHex) {
    kvtest::WriteFile("data.bin", "some file contents");
    char output[80];
    // The buffer is filled with 'X' first, so the string check passes only if the digest is
    // written with its own terminator.
    std::memset(output, 'X', sizeof output);
    TestModule module;
    module.PerformDigestOnFile("data.bin", output, sizeof output);
    // Expected is the SHA-256 of the file contents as 64 lower-case hexadecimal digits.
    EXPECT_STREQ(output, "cf57fcf9d6d7fb8fd7d8c30527c8f51026aa1d99ad77cc769dd0c757d4fe8667");
}

class SendBufferTest : public kvtest::SdkTestFixture {};

TEST_F(SendBufferTest, ZeroLengthReturnsOneWithoutTouchingTheSocket) {
    // A length of 0 returns 1 before the socket is used, so the invalid socket leads to no
    // SOCKET_ERROR log line.
    const SOCKET invalid = INVALID_SOCKET;
    EXPECT_EQ(KvPeerModule::SendBuffer("x", 0, invalid), 1);
    EXPECT_EQ(CountLogLines("SOCKET_ERROR"), 0);
}

TEST_F(SendBufferTest, MemberFormSendsOnTheRequestSocket) {
    kvtest::SocketPair sockets;
    TestModule module;
    // With no request set, the member form has no socket and returns 0.
    EXPECT_EQ(module.SendBuffer("lost", 4), 0);  // no request yet

    tagREQUEST request{};
    request.socket = sockets.First();
    // The module uses the socket of the request set here; request is a local that outlives every
    // send below.
    module.SetRequest(&request);
    const std::string answer = "HTTP/1.0 200 OK\n\nbody";
    EXPECT_EQ(module.SendBuffer(answer.data(), static_cast<std::uint32_t>(answer.size())), 1);
    // Closing the first end ends the stream, so ReceiveAllOnSecond returns once every sent byte
    // has been read.
    sockets.CloseFirst();
    EXPECT_EQ(sockets.ReceiveAllOnSecond(), answer);
}

}  // namespace
