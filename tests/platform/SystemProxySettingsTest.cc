// The bypass list of the system proxy settings against a host, the same on
// every platform.

#include "platform/SystemProxySettings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// One table row: the bypass list as text, the host tested against it, and whether the host should
// bypass the proxy.
struct BypassCase {
    const char* name;
    const char* bypass;
    const char* host;
    bool bypassed;
};

// PrintTo makes gtest show the row's name instead of dumping the struct's bytes when a case fails.
void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class ProxyBypass : public testing::TestWithParam<BypassCase> {};

TEST_P(ProxyBypass, AppliesTheListToTheHost) {
    const BypassCase& c = GetParam();
    platform::SystemProxySettings settings;
    // Only the bypass list is set; Bypasses is checked with every other setting left at its
    // default.
    settings.bypass = c.bypass;
    EXPECT_EQ(settings.Bypasses(c.host), c.bypassed);
}

// The rows show the matching rules. Entries are separated by semicolons, spaces around them are
// ignored and empty ones are skipped. A star matches any run of characters, including dots,
// anywhere in an entry. Without a star an entry must equal the whole host, ignoring case, and is
// not a suffix match. <local>, in any case, matches only hosts without a dot. An empty host is
// never bypassed, even by a lone star.
INSTANTIATE_TEST_SUITE_P(Table, ProxyBypass,
                         testing::Values(BypassCase{"EmptyList", "", "broker.example.com", false},
                                         BypassCase{"ExactName", "broker.example.com", "broker.example.com", true},
                                         BypassCase{"NameIgnoresCase", "Broker.Example.COM", "broker.example.com",
                                                    true},
                                         BypassCase{"OtherName", "broker.example.com", "broker2.example.com", false},
                                         BypassCase{"NameIsNoSuffix", "example.com", "broker.example.com", false},
                                         BypassCase{"LeadingStar", "*.example.com", "a.b.example.com", true},
                                         BypassCase{"LeadingStarNeedsTheDot", "*.example.com", "example.com", false},
                                         BypassCase{"TrailingStar", "10.0.*", "10.0.3.4", true},
                                         BypassCase{"TrailingStarOtherNet", "10.0.*", "10.1.3.4", false},
                                         BypassCase{"InnerStar", "broker*.example.com", "broker7.example.com", true},
                                         BypassCase{"StarsBothSides", "*example*", "www.example.org", true},
                                         BypassCase{"StarAlone", "*", "anything", true},
                                         BypassCase{"LaterEntryMatches", "a.com;b.com; broker.example.com ;c.com",
                                                    "broker.example.com", true},
                                         BypassCase{"EmptyEntriesSkipped", ";;", "broker.example.com", false},
                                         BypassCase{"LocalWithoutDot", "<local>", "intranet", true},
                                         BypassCase{"LocalIgnoresCase", "<LOCAL>", "intranet", true},
                                         BypassCase{"LocalWithDot", "<local>", "broker.example.com", false},
                                         BypassCase{"LocalWithDottedAddress", "<local>", "127.0.0.1", false},
                                         BypassCase{"NoHostNoBypass", "*", "", false}),
                         [](const testing::TestParamInfo<BypassCase>& info) { return std::string(info.param.name); });

}  // namespace
