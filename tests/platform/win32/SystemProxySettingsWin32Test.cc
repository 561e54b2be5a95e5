// The system proxy read from the current user's Internet Settings. The
// values are set for each case and put back afterwards.

#include "platform/SystemProxySettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <windows.h>

#include "RegistryValues.h"

namespace {

using platform::SystemProxySettings;

// Key path under the current user's root.
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One row: the three values to write (nullopt removes the value), the host given to Bypasses, and
// the outcome, enabled flag, server and bypass result Read must produce.
struct RegistryCase {
    const char* name;
    std::optional<DWORD> enable;  // nullopt: no ProxyEnable value
    std::optional<std::string> server;
    std::optional<std::string> bypass;
    const char* brokerHost;
    // What is read.
    SystemProxySettings::Outcome outcome;
    bool enabled;
    std::string expectedServer;
    bool bypassed;
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

// The three values are saved when the fixture is constructed, before the test body writes them,
// and are restored when it is destroyed.
class SystemProxyRegistry : public testing::TestWithParam<RegistryCase> {
protected:
    kvtest::SavedRegistryValues m_values{
        HKEY_CURRENT_USER, kInternetSettings, {"ProxyEnable", "ProxyServer", "ProxyOverride"}};
};

TEST_P(SystemProxyRegistry, ReadsTheValuesAsTheSystemKeepsThem) {
    const RegistryCase& c = GetParam();
    // ProxyEnable is written as a DWORD. Removing it is how a row reaches kEnableUnreadable.
    if (c.enable) {
        ASSERT_TRUE(m_values.SetNumber("ProxyEnable", *c.enable));
    } else {
        m_values.Remove("ProxyEnable");
    }
    // Both text values are handled alike: each pair holds the value name and a copy of the row's
    // optional text.
    for (const auto& [name, value] : {std::pair{"ProxyServer", c.server}, std::pair{"ProxyOverride", c.bypass}}) {
        if (value) {
            ASSERT_TRUE(m_values.SetText(name, *value));
        } else {
            m_values.Remove(name);
        }
    }

    // Read runs only after all three values are in place, so it sees exactly the row's values.
    const SystemProxySettings settings = SystemProxySettings::Read();
    EXPECT_EQ(settings.outcome, c.outcome);
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.server, c.expectedServer);
    EXPECT_EQ(settings.Bypasses(c.brokerHost), c.bypassed);
    // The registry holds no credentials, so every row expects them empty.
    EXPECT_TRUE(settings.credentials.empty());
    // Only the unreadable outcome is required to carry error text. Other rows leave errorText
    // unchecked.
    if (c.outcome == SystemProxySettings::Outcome::kEnableUnreadable) {
        EXPECT_FALSE(settings.errorText.empty());
    }
}

// A per-scheme list that must come back exactly as written.
const std::string kPerScheme = "http=p1:80;https=p2:443;socks=p3:1080";
// 256 characters: one byte more than the buffer holds with the terminator.
const std::string kLongServer = std::string(251, 'p') + ":8080";

// Whenever the outcome is not enabled, the server reads as "", even with ProxyServer set. The
// 256-character server reads as "", while the 255-character one comes back whole. Bypass entries
// match the host regardless of letter case (broker.EXAMPLE.com) and with blanks around them (";
// 10.* "). <local> matches only a name without a dot.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyRegistry,
    testing::Values(RegistryCase{"OneProxyForAll", 1, "p0:8080", std::nullopt, "broker.example.com",
                                 SystemProxySettings::Outcome::kRead, true, "p0:8080", false},
                    RegistryCase{"PerSchemeListHandedOnUnparsed", 1, kPerScheme, std::nullopt, "broker.example.com",
                                 SystemProxySettings::Outcome::kRead, true, kPerScheme, false},
                    RegistryCase{"EnableZeroIsNoProxy", 0, "p0:8080", std::nullopt, "broker.example.com",
                                 SystemProxySettings::Outcome::kRead, false, "", false},
                    RegistryCase{"EnableMissingIsUnreadable", std::nullopt, "p0:8080", std::nullopt,
                                 "broker.example.com", SystemProxySettings::Outcome::kEnableUnreadable, false, "",
                                 false},
                    RegistryCase{"EnabledWithoutServer", 1, std::nullopt, std::nullopt, "broker.example.com",
                                 SystemProxySettings::Outcome::kRead, true, "", false},
                    RegistryCase{"ServerTooLongForItsBufferReadsAsNone", 1, kLongServer, std::nullopt,
                                 "broker.example.com", SystemProxySettings::Outcome::kRead, true, "", false},
                    RegistryCase{"ServerFillingItsBuffer", 1, kLongServer.substr(1), std::nullopt, "broker.example.com",
                                 SystemProxySettings::Outcome::kRead, true, kLongServer.substr(1), false},
                    RegistryCase{"OverrideMatchesTheBroker", 1, "p0:8080", "*.example.com;10.*", "broker.EXAMPLE.com",
                                 SystemProxySettings::Outcome::kRead, true, "p0:8080", true},
                    RegistryCase{"OverrideMatchesAnAddress", 1, "p0:8080", "*.example.com; 10.* ", "10.1.2.3",
                                 SystemProxySettings::Outcome::kRead, true, "p0:8080", true},
                    RegistryCase{"OverrideNamesOtherHosts", 1, "p0:8080", "*.example.com;10.*", "broker.example.net",
                                 SystemProxySettings::Outcome::kRead, true, "p0:8080", false},
                    RegistryCase{"LocalMatchesANameWithoutDot", 1, "p0:8080", "<local>", "intranet",
                                 SystemProxySettings::Outcome::kRead, true, "p0:8080", true},
                    RegistryCase{"LocalLeavesDottedNames", 1, "p0:8080", "<local>", "broker.example.com",
                                 SystemProxySettings::Outcome::kRead, true, "p0:8080", false}),
    [](const testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.name); });

}  // namespace
