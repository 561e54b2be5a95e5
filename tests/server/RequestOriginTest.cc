/*
 * Tests how the local server judges where a request comes from. KvHostName::Parse classifies one
 * Host value, KvRequestHeaders::Scan pulls the Host and Sec-Fetch-Site headers out of the raw
 * received bytes, and KvRequestOriginPolicy combines a scan with the module flag, the settings and
 * the computer's names into a verdict. Each table runs under SCOPED_TRACE so a failure names its
 * case. The policy tests write settings into a scoped work directory before each decision. Their
 * names come from BoxNames, never from the machine.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log/KvLog.h"
#include "server/KvHostName.h"
#include "server/KvRequestHeaders.h"
#include "server/KvRequestOriginPolicy.h"
#include "support/LogText.h"
#include "support/TempDir.h"

using namespace kv;

namespace {

using Hosts = KvRequestHeaders::Hosts;
using Site = KvRequestHeaders::FetchSite;
using Kind = KvHostName::Kind;

// The names of a made-up computer, so that the tables do not depend on the
// machine's own.
KvSystemNames BoxNames(int* canonicalCalls = nullptr, const std::string* hostName = nullptr) {
    // Both callbacks capture the caller's pointers, so the counter and the string must outlive the
    // returned names.
    KvSystemNames names;
    // With no string given, the host name is always Agent-Box; with one, it is read anew on every
    // call, so the caller can change it later.
    names.hostName = [hostName] { return hostName != nullptr ? *hostName : std::string("Agent-Box"); };
    names.canonicalName = [canonicalCalls](const std::string& host) {
        if (canonicalCalls != nullptr) {
            ++*canonicalCalls;
        }
        // Only Agent-Box resolves to the corporate name with its trailing dot. Any other host gets
        // ".other.example" appended, so renamed.site.example becomes
        // renamed.site.example.other.example.
        return host == "Agent-Box" ? std::string("agent-box.corp.example.") : host + ".other.example";
    };
    return names;
}

// The trailing CRLF is the empty line that ends the headers, so each given header must end in its
// own CRLF. With an empty string the result is only the request line and that empty line.
std::string Request(const std::string& headers) { return "GET /index.html HTTP/1.1\r\n" + headers + "\r\n"; }

}  // namespace

TEST(KvHostNameTest, HostValuesAreAddressesNamesOrMalformed) {
    struct Case {
        std::string value;
        Kind kind;
        const char* host;  // kName, kAddress: what GetHost gives
    };
    const std::vector<Case> cases = {
        {"localhost", Kind::kName, "localhost"},
        {"LocalHost:4080", Kind::kName, "localhost"},
        {"localhost.", Kind::kName, "localhost"},
        {"localhost.:81", Kind::kName, "localhost"},
        {"localhost:", Kind::kName, "localhost"},  // an empty port is allowed
        {"EVIL.Example.:8080", Kind::kName, "evil.example"},
        {"under_score-1.example", Kind::kName, "under_score-1.example"},
        {std::string(253, 'x'), Kind::kName, nullptr},
        {std::string(253, 'x') + ".:1", Kind::kName, nullptr},
        // Not the dotted form inet_pton reads: a name, which nobody lists.
        {"127.1", Kind::kName, "127.1"},
        {"256.1.1.1", Kind::kName, "256.1.1.1"},
        {"127.0.0.1", Kind::kAddress, "127.0.0.1"},
        {"127.0.0.1:4080", Kind::kAddress, "127.0.0.1"},
        {"127.0.0.1.", Kind::kAddress, "127.0.0.1"},
        {"192.168.20.7:80", Kind::kAddress, "192.168.20.7"},
        {"[::1]", Kind::kAddress, "::1"},
        {"[::1]:4080", Kind::kAddress, "::1"},
        {"[2001:db8::7]:65535", Kind::kAddress, "2001:db8::7"},
        {"[::ffff:127.0.0.1]", Kind::kAddress, "::ffff:127.0.0.1"},
        {"", Kind::kMalformed, nullptr},
        {":4080", Kind::kMalformed, nullptr},
        {".", Kind::kMalformed, nullptr},
        {"localhost..", Kind::kMalformed, nullptr},
        {".localhost", Kind::kMalformed, nullptr},
        {"a..b", Kind::kMalformed, nullptr},
        {"localhost:80a", Kind::kMalformed, nullptr},
        {"localhost:65536", Kind::kMalformed, nullptr},
        {"localhost:123456", Kind::kMalformed, nullptr},
        {"localhost:-1", Kind::kMalformed, nullptr},
        {"::1", Kind::kMalformed, nullptr},  // an IPv6 address needs its brackets
        {"[::1", Kind::kMalformed, nullptr},
        {"[::1]x", Kind::kMalformed, nullptr},
        {"[::1]:99999", Kind::kMalformed, nullptr},
        {"[]", Kind::kMalformed, nullptr},
        {"[localhost]", Kind::kMalformed, nullptr},
        {"[127.0.0.1]", Kind::kMalformed, nullptr},
        {"[fe80::1%25eth0]:80", Kind::kMalformed, nullptr},
        {"[" + std::string(60, '1') + "]", Kind::kMalformed, nullptr},
        {"ev il.example", Kind::kMalformed, nullptr},
        {"evil.example/x", Kind::kMalformed, nullptr},
        {"user@evil.example", Kind::kMalformed, nullptr},
        {std::string("local\0host", 10), Kind::kMalformed, nullptr},
        {"caf\xc3\xa9.example", Kind::kMalformed, nullptr},
        {std::string(254, 'x'), Kind::kMalformed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const KvHostName parsed = KvHostName::Parse(c.value);
        EXPECT_EQ(parsed.GetKind(), c.kind);
        // A null host means only the kind is checked for that value.
        if (c.host != nullptr) {
            EXPECT_EQ(parsed.GetHost(), c.host);
        }
        // Every malformed value must also come back with an empty host, which the table cannot say
        // on its own.
        if (c.kind == Kind::kMalformed) {
            EXPECT_EQ(parsed.GetHost(), "");
        }
    }
}

// Scan reads header lines after the request line up to the first empty line. It accepts CRLF or a
// bare LF, matches names without regard to case, and trims blanks and tabs around values. A
// repeated Host that matches ignoring case counts as one and keeps the first spelling. A differing
// one makes the hosts conflicting, with both values kept.
TEST(KvRequestHeadersTest, ScanFindsHostAndFetchSite) {
    struct Case {
        const char* name;
        std::string received;
        Hosts hosts;
        std::string host;
        Site site;
        // Stays empty unless the hosts conflict; it then holds the first value that differed from
        // the first Host.
        std::string otherHost = {};
    };
    // Exactly as long as the longest value kept whole, so this case must not be marked overlong.
    const std::string longName(KvRequestHeaders::kMaxHostValue, 'a');
    // A line starting with a blank or tab folds into the header above it. A folded Host makes the
    // hosts malformed unless they already conflict, a folded fetch site becomes kOther, and
    // folding of any other header is ignored. A fetch site that is unknown, empty or contradicted
    // by a later one is kOther.
    const std::vector<Case> cases = {
        {"as Chromium sends it",
         Request("Host: localhost:4080\r\nConnection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n"
                 "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nReferer: http://localhost:4080/\r\n"),
         Hosts::kOne, "localhost:4080", Site::kSameOrigin},
        {"no headers", "GET / HTTP/1.0\r\n\r\n", Hosts::kNone, "", Site::kAbsent},
        {"no line end at all", "GET /index.html", Hosts::kNone, "", Site::kAbsent},
        {"nothing received", "", Hosts::kNone, "", Site::kAbsent},
        {"line feeds and lower-case names", "GET / HTTP/1.1\nhost: a.example\nsec-fetch-site: cross-site\n\n",
         Hosts::kOne, "a.example", Site::kCrossSite},
        {"names in capitals", Request("HOST: b.example\r\nSEC-FETCH-SITE: NONE\r\n"), Hosts::kOne, "b.example",
         Site::kNone},
        {"blanks around the value", Request("Host: \t c.example \t\r\nSec-Fetch-Site:same-site \r\n"), Hosts::kOne,
         "c.example", Site::kSameSite},
        {"blank before the colon still counts", Request("Host : evil.example\r\n"), Hosts::kOne, "evil.example",
         Site::kAbsent},
        {"the same host twice", Request("Host: LOCALHOST:81\r\nHost: localhost:81\r\n"), Hosts::kOne, "LOCALHOST:81",
         Site::kAbsent},
        {"two hosts that disagree", Request("Host: localhost\r\nHost: evil.example\r\n"), Hosts::kConflicting,
         "localhost", Site::kAbsent, "evil.example"},
        {"the same name with two ports", Request("Host: localhost:1\r\nHost: localhost:2\r\n"), Hosts::kConflicting,
         "localhost:1", Site::kAbsent, "localhost:2"},
        {"a third host changes nothing", Request("Host: a\r\nHost: b\r\nHost: a\r\n"), Hosts::kConflicting, "a",
         Site::kAbsent, "b"},
        {"a folded host", Request("Host: localhost\r\n evil.example\r\n"), Hosts::kMalformed, "localhost",
         Site::kAbsent},
        {"hosts that disagree, then folded", Request("Host: a\r\nHost: b\r\n c\r\n"), Hosts::kConflicting, "a",
         Site::kAbsent, "b"},
        {"a folded other header", Request("X-Long: a\r\n b\r\nHost: localhost\r\n"), Hosts::kOne, "localhost",
         Site::kAbsent},
        {"a folded fetch site", Request("Sec-Fetch-Site: same-origin\r\n\tcross-site\r\n"), Hosts::kNone, "",
         Site::kOther},
        {"headers after the empty line are the body", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nHost: evil\r\n",
         Hosts::kOne, "localhost", Site::kAbsent},
        {"only the request line before the empty line", "GET / HTTP/1.1\r\n\r\nHost: evil\r\n", Hosts::kNone, "",
         Site::kAbsent},
        {"the request line is no header", "Host: evil.example\r\n\r\n", Hosts::kNone, "", Site::kAbsent},
        {"names that only begin alike", Request("X-Host: evil\r\nHostname: evil\r\nSec-Fetch-Sites: cross-site\r\n"),
         Hosts::kNone, "", Site::kAbsent},
        {"a line without a colon", Request("Garbage\r\nHost: d.example\r\n"), Hosts::kOne, "d.example", Site::kAbsent},
        {"an empty host", Request("Host:\r\n"), Hosts::kOne, "", Site::kAbsent},
        {"cut off by the receive", "GET / HTTP/1.1\r\nHost: localhost", Hosts::kOne, "localhost", Site::kAbsent},
        {"a zero byte stays in the value", Request(std::string("Host: local\0host\r\n", 18)), Hosts::kOne,
         std::string("local\0host", 10), Site::kAbsent},
        {"a fetch site no browser sends", Request("Sec-Fetch-Site: elsewhere\r\n"), Hosts::kNone, "", Site::kOther},
        {"an empty fetch site", Request("Sec-Fetch-Site:\r\n"), Hosts::kNone, "", Site::kOther},
        {"the same fetch site twice", Request("Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n"), Hosts::kNone, "",
         Site::kNone},
        {"two fetch sites that disagree", Request("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"),
         Hosts::kNone, "", Site::kOther},
        {"a host of the longest length kept", Request("Host: " + longName + "\r\n"), Hosts::kOne, longName,
         Site::kAbsent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scan works on the bytes as received, including an embedded zero byte and text cut off
        // before any line end.
        const KvRequestHeaders headers = KvRequestHeaders::Scan(c.received);
        EXPECT_EQ(headers.GetHosts(), c.hosts);
        EXPECT_EQ(headers.GetHost(), c.host);
        EXPECT_EQ(headers.GetOtherHost(), c.otherHost);
        EXPECT_EQ(headers.GetFetchSite(), c.site);
        // No value in this table exceeds kMaxHostValue, so none may be marked overlong.
        EXPECT_FALSE(headers.HostOverlong());
    }
}

// A host longer than kMaxHostValue is kept as its first kMaxHostValue bytes and flagged as
// overlong.
TEST(KvRequestHeadersTest, AnOverlongHostIsKeptCutAndMarked) {
    // 5000 letters plus ".example" make 5008 bytes, far past the limit.
    const std::string value = std::string(5000, 'a') + ".example";
    const KvRequestHeaders headers = KvRequestHeaders::Scan(Request("Host: " + value + "\r\nHost: " + value + "\r\n"));
    EXPECT_TRUE(headers.HostOverlong());
    EXPECT_EQ(headers.GetHost(), value.substr(0, KvRequestHeaders::kMaxHostValue));
    // Two values too long to compare whole never count as one.
    EXPECT_EQ(headers.GetHosts(), Hosts::kConflicting);
}

class KvRequestOriginPolicyTest : public testing::Test {
protected:
    // Gives each test its own directory, where WriteSettings writes the settings the policy reads
    // and RestartLog starts the log afresh.
    kvtest::ScopedWorkDir m_work;
};

// An absent or empty Host passes the host check, and so does any address form. Otherwise, folded
// or conflicting Hosts give kConflictingHosts, and a malformed or overlong host gives
// kMalformedHost. A name is allowed only if it is localhost, the computer's short or fully
// qualified name, or listed. Each comparison is whole, ignoring case and a trailing dot. The fetch
// site is judged only for module calls, and a foreign host is refused even when cross-site calls
// are allowed.
TEST_F(KvRequestOriginPolicyTest, DecidesByHostSettingsAndFetchSite) {
    struct Case {
        const char* name;
        std::string settings;  // kav.ini lines
        std::string headers;
        bool module;
        KvOriginVerdict verdict;
    };
    using V = KvOriginVerdict;
    // Entries are split on semicolons, trimmed, lower-cased and stripped of a trailing dot, and
    // empty entries are skipped. This list therefore allows exactly media.lan and other.example,
    // and never a part of either or a name that contains one.
    const std::string listed = "AllowHostNames=media.lan; Other.Example. ;;\n";
    // AllowCrossSite turns on only with a positive number; 0 or a word leaves cross-site module
    // calls refused. Without any AllowHostNames entry, even a host of 0 is refused.
    const std::vector<Case> cases = {
        {"a program without headers", "", "", true, V::kAdmitted},
        {"an empty host", "", "Host:\r\n", true, V::kAdmitted},
        {"loopback address", "", "Host: 127.0.0.1:4080\r\n", true, V::kAdmitted},
        {"another IPv4 address", "", "Host: 192.168.20.7\r\n", false, V::kAdmitted},
        {"IPv6 loopback", "", "Host: [::1]:4080\r\n", true, V::kAdmitted},
        {"localhost", "", "Host: localhost:4080\r\n", true, V::kAdmitted},
        {"localhost in capitals with a trailing dot", "", "Host: LOCALHOST.\r\n", false, V::kAdmitted},
        {"the short host name", "", "Host: agent-box:4080\r\n", true, V::kAdmitted},
        {"the host name in its own letters", "", "Host: Agent-Box\r\n", false, V::kAdmitted},
        {"the fully qualified name", "", "Host: agent-box.corp.example:4080\r\n", true, V::kAdmitted},
        {"the fully qualified name with its dot", "", "Host: AGENT-BOX.corp.example.\r\n", false, V::kAdmitted},
        {"a foreign name", "", "Host: evil.example:4080\r\n", false, V::kHostNotAllowed},
        {"a foreign name for a module", "", "Host: evil.example\r\n", true, V::kHostNotAllowed},
        {"a name below the host name", "", "Host: agent-box.evil.example\r\n", false, V::kHostNotAllowed},
        {"a name below localhost", "", "Host: app.localhost\r\n", false, V::kHostNotAllowed},
        {"localhost inside a foreign name", "", "Host: localhost.evil.example\r\n", false, V::kHostNotAllowed},
        {"a short name of another computer", "", "Host: other-box\r\n", false, V::kHostNotAllowed},
        {"a number that is no dotted address", "", "Host: 2130706433\r\n", false, V::kHostNotAllowed},
        {"listed", listed, "Host: media.lan:4080\r\n", false, V::kAdmitted},
        {"listed with blanks, dot and capitals", listed, "Host: other.example\r\n", true, V::kAdmitted},
        {"listed, asked with a dot", listed, "Host: OTHER.EXAMPLE.:81\r\n", false, V::kAdmitted},
        {"a part of a listed name", listed, "Host: lan\r\n", false, V::kHostNotAllowed},
        {"a listed name inside another", listed, "Host: media.lan.evil.example\r\n", false, V::kHostNotAllowed},
        {"no list: the settings' 0 is no name", "", "Host: 0\r\n", false, V::kHostNotAllowed},
        {"an empty list", "AllowHostNames=\n", "Host: evil.example\r\n", false, V::kHostNotAllowed},
        {"a malformed host", "", "Host: ev il\r\n", false, V::kMalformedHost},
        {"a malformed host for a module", "", "Host: [::1\r\n", true, V::kMalformedHost},
        {"an overlong host", "", "Host: " + std::string(400, 'a') + "\r\n", false, V::kMalformedHost},
        {"two hosts that disagree", "", "Host: localhost\r\nHost: evil.example\r\n", false, V::kConflictingHosts},
        {"an allowed and a listed host", listed, "Host: localhost\r\nHost: media.lan\r\n", false, V::kConflictingHosts},
        {"a folded host", "", "Host: localhost\r\n evil\r\n", false, V::kConflictingHosts},
        {"cross-site module call", "", "Host: localhost:4080\r\nSec-Fetch-Site: cross-site\r\n", true, V::kCrossSite},
        {"cross-site module call without a host", "", "Sec-Fetch-Site: cross-site\r\n", true, V::kCrossSite},
        {"cross-site file", "", "Host: localhost:4080\r\nSec-Fetch-Site: cross-site\r\n", false, V::kAdmitted},
        {"same-origin module call", "", "Host: localhost\r\nSec-Fetch-Site: same-origin\r\n", true, V::kAdmitted},
        {"same-site module call", "", "Host: localhost\r\nSec-Fetch-Site: same-site\r\n", true, V::kAdmitted},
        {"a module call the user typed", "", "Host: localhost\r\nSec-Fetch-Site: none\r\n", true, V::kAdmitted},
        {"a fetch site no browser sends", "", "Sec-Fetch-Site: elsewhere\r\n", true, V::kCrossSite},
        {"cross-site allowed", "AllowCrossSite=1\n", "Sec-Fetch-Site: cross-site\r\n", true, V::kAdmitted},
        {"cross-site allowed by any positive number", "AllowCrossSite=2\n", "Sec-Fetch-Site: cross-site\r\n", true,
         V::kAdmitted},
        {"cross-site off", "AllowCrossSite=0\n", "Sec-Fetch-Site: cross-site\r\n", true, V::kCrossSite},
        {"cross-site with a word", "AllowCrossSite=yes\n", "Sec-Fetch-Site: cross-site\r\n", true, V::kCrossSite},
        {"cross-site allowed, the host still checked", "AllowCrossSite=1\n",
         "Host: evil.example\r\nSec-Fetch-Site: cross-site\r\n", true, V::kHostNotAllowed},
    };
    // One policy serves every case, since the settings are written anew before each decision.
    const KvRequestOriginPolicy policy(BoxNames());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string leaves every option at its default.
        m_work.WriteSettings(c.settings);
        // Each header set is wrapped by Request so it is scanned as a full request.
        EXPECT_EQ(policy.Decide(KvRequestHeaders::Scan(Request(c.headers)), c.module), c.verdict);
    }
}

// Settings are read for each decision that needs them: a change counts from
// the next request on, as for every setting.
TEST_F(KvRequestOriginPolicyTest, SettingsTakeEffectAtTheNextRequest) {
    const KvRequestOriginPolicy policy(BoxNames());
    const KvRequestHeaders named = KvRequestHeaders::Scan(Request("Host: media.lan\r\n"));
    const KvRequestHeaders crossSite = KvRequestHeaders::Scan(Request("Sec-Fetch-Site: cross-site\r\n"));
    // With no settings, media.lan is foreign and a cross-site module call is refused. The same
    // scanned headers are reused below, so only the settings differ between the checks.
    m_work.WriteSettings("");
    EXPECT_EQ(policy.Decide(named, false), KvOriginVerdict::kHostNotAllowed);
    EXPECT_EQ(policy.Decide(crossSite, true), KvOriginVerdict::kCrossSite);
    m_work.WriteSettings("AllowHostNames=media.lan\nAllowCrossSite=1\n");
    EXPECT_EQ(policy.Decide(named, false), KvOriginVerdict::kAdmitted);
    EXPECT_EQ(policy.Decide(crossSite, true), KvOriginVerdict::kAdmitted);
    // A list without media.lan and a switch set to 0 withdraw both admissions again.
    m_work.WriteSettings("AllowHostNames=other.lan\nAllowCrossSite=0\n");
    EXPECT_EQ(policy.Decide(named, false), KvOriginVerdict::kHostNotAllowed);
    EXPECT_EQ(policy.Decide(crossSite, true), KvOriginVerdict::kCrossSite);
}

// The fully qualified name may cost a resolver's query: it is asked once,
// and again only when the computer's host name changes.
TEST_F(KvRequestOriginPolicyTest, TheComputersNamesAreFollowed) {
    // Counts how often the canonical-name callback runs, to show when the fully qualified name is
    // resolved.
    int canonicalCalls = 0;
    std::string hostName = "Agent-Box";
    // The policy reads hostName through the captured pointer, so assigning to it below renames the
    // computer.
    const KvRequestOriginPolicy policy(BoxNames(&canonicalCalls, &hostName));
    const auto decide = [&policy](const std::string& host) {
        return policy.Decide(KvRequestHeaders::Scan(Request("Host: " + host + "\r\n")), false);
    };
    // Addresses and localhost need no names at all.
    EXPECT_EQ(decide("127.0.0.1"), KvOriginVerdict::kAdmitted);
    EXPECT_EQ(decide("localhost"), KvOriginVerdict::kAdmitted);
    EXPECT_EQ(canonicalCalls, 0);
    // Three rounds of a match and a miss still resolve only once. Localhost and addresses never
    // resolve, and the fully qualified name is reused while the host name is unchanged.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(decide("agent-box.corp.example"), KvOriginVerdict::kAdmitted);
        EXPECT_EQ(decide("evil.example"), KvOriginVerdict::kHostNotAllowed);
    }
    EXPECT_EQ(canonicalCalls, 1);

    // After the rename the short name is the part before the first dot, renamed, and agent-box no
    // longer matches. The new fully qualified name costs exactly one more canonical call, counted
    // at 575.
    hostName = "renamed.site.example";
    EXPECT_EQ(decide("agent-box"), KvOriginVerdict::kHostNotAllowed);
    EXPECT_EQ(decide("renamed"), KvOriginVerdict::kAdmitted);
    EXPECT_EQ(decide("renamed.site.example"), KvOriginVerdict::kAdmitted);
    EXPECT_EQ(decide("renamed.site.example.other.example"), KvOriginVerdict::kAdmitted);
    EXPECT_EQ(canonicalCalls, 2);

    // No host name: no name of its own, and nothing to resolve.
    hostName.clear();
    EXPECT_EQ(decide("renamed"), KvOriginVerdict::kHostNotAllowed);
    EXPECT_EQ(canonicalCalls, 2);
}

// Admit returns whether the request is admitted and, on a refusal, logs one line giving the reason
// and the host as received, with its case and port. Control bytes are shown as "?", an overlong
// host is cut to kMaxHostValue and followed by "...", and conflicting hosts are shown as a pair. A
// cross-site refusal names the module.
TEST_F(KvRequestOriginPolicyTest, RefusalsAreLoggedAtLevelOneNamingTheHost) {
    // The settings are written first and the log restarted after them, so logging runs at level 1.
    m_work.WriteSettings("LogLevel=1\n");
    m_work.RestartLog();
    const KvRequestOriginPolicy policy(BoxNames());
    struct Case {
        std::string headers;
        bool module;
        bool admitted;
        std::string entry;  // the whole log line after its time stamp
    };
    const std::vector<Case> cases = {
        {"Host: localhost:4080\r\nSec-Fetch-Site: same-origin\r\n", true, true, ""},
        {"Host: Evil.Example:4080\r\n", false, false, "Request refused, host not allowed: Evil.Example:4080"},
        {"Host: evil\x1b[2J.example\r\n", false, false, "Request refused, malformed host: evil?[2J.example"},
        {"Host: " + std::string(400, 'a') + "\r\n", false, false,
         "Request refused, malformed host: " + std::string(KvRequestHeaders::kMaxHostValue, 'a') + "..."},
        {"Host: localhost\r\nHost: evil.example\r\n", false, false,
         "Request refused, Host headers disagree: localhost / evil.example"},
        {"Host: localhost\r\n evil.example\r\n", false, false,
         "Request refused, Host header folded over lines: localhost"},
        {"Host: 127.0.0.1:4080\r\nSec-Fetch-Site: cross-site\r\n", true, false,
         "Request refused, cross-site module call: KvStatusModule.dll host: 127.0.0.1:4080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        // Restarting for each case leaves only that case's lines in the log, so an admitted
        // request must leave it empty.
        m_work.RestartLog();
        EXPECT_EQ(policy.Admit(KvRequestHeaders::Scan(Request(c.headers)), c.module, "KvStatusModule.dll"), c.admitted);
        const std::string log = kvtest::ReadFile(kDebugLogFile);
        if (c.admitted) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(kvtest::CountLinesWith(log, "Request refused"), 1) << log;
            // ends_with skips the varying time stamp and checks the entry together with its single
            // final line feed.
            EXPECT_TRUE(log.ends_with(": " + c.entry + "\n")) << log;
        }
    }
}
