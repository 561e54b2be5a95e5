// The system proxy as Linux gives it: the proxy variables of the environment
// (Windows reads the Internet settings of the registry instead).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/KvDevice.h"
#include "net/KvProxyDiscovery.h"
#include "support/Environment.h"
#include "support/TempDir.h"

using namespace kv;

namespace {

// The fixture's broker host check in each case also shows that the settings written into m_dir are
// what the device reads.
class KvDeviceTest : public testing::Test {
protected:
    // Each test starts without proxy variables and gets the caller's back at the end.
    KvDeviceTest() { m_environment.UnsetAll(); }

    void WriteSettings(const std::string& lines) { m_dir.WriteSettings(lines); }

    // Declared before m_dir, so the guard is built first and destroyed last; the constructor's
    // UnsetAll runs only after both members exist.
    kvtest::EnvironmentGuard m_environment{kvtest::kProxyVariables};
    kvtest::ScopedWorkDir m_dir;
};

}  // namespace

TEST_F(KvDeviceTest, SystemProxyComesFromTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        bool enabled;
        const char* setting;
        const char* credentials;
        bool socks;
        const char* httpHost;
        int httpPort;
        const char* httpsHost;
        int httpsPort;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"nothing set", {}, false, "", "", false, "", 0, "", 0},
        {"one proxy for both",
         {{"http_proxy", "http://p0:8080"}, {"HTTPS_PROXY", "http://p0:8080/"}},
         true, "p0:8080", "", false, "p0", 8080, "p0", 8080},
        {"all_proxy over HTTP", {{"ALL_PROXY", "http://p0:3128"}}, true, "p0:3128", "", false, "p0", 3128, "p0", 3128},
        {"per scheme with SOCKS",
         {{"http_proxy", "p1:80"}, {"https_proxy", "http://p2:443"}, {"all_proxy", "socks5://p3:1080"}},
         true, "http=p1:80;https=p2:443;socks=p3:1080", "", true, "p3", 1080, "p3", 1080},
        {"SOCKS alone without port", {{"all_proxy", "socks://p3"}}, true, "socks=p3:1080", "", true, "p3", 1080, "p3",
         1080},
        {"HTTP only", {{"http_proxy", "http://p1:8000"}}, true, "http=p1:8000", "", false, "p1", 8000, "", 0},
        {"credentials decoded",
         {{"http_proxy", "http://us%65r:p%40ss@p0:8080"}, {"https_proxy", "http://us%65r:p%40ss@p0:8080"}},
         true, "p0:8080", "user:p@ss", false, "p0", 8080, "p0", 8080},
        {"lower case wins", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:2"}}, true, "http=low:1", "",
         false, "low", 1, "", 0},
        {"no_proxy names the broker", {{"http_proxy", "http://p0:8080"}, {"no_proxy", "localhost,127.0.0.1"}}, false,
         "", "", false, "", 0, "", 0},
        {"no_proxy domain", {{"http_proxy", "http://p0:8080"}, {"NO_PROXY", ".0.1"}}, false, "", "", false, "", 0, "",
         0},
        {"unknown scheme ignored", {{"http_proxy", "ftp://p0:21"}}, false, "", "", false, "", 0, "", 0},
    };
    // clang-format on
    WriteSettings("BrokerIP=127.0.0.1\n");
    // The variables are cleared at the start of each case, so a variable set by one row never
    // reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_environment.UnsetAll();
        for (const auto& [name, value] : c.environment) {
            m_environment.Set(name, value);
        }
        // A new device is created for each case, so no field filled by an earlier row can carry
        // over.
        KvDevice device;
        KvInitDeviceProxy(device);
        EXPECT_EQ(device.GetBrokerHost(), "127.0.0.1");
        EXPECT_EQ(device.GetProxyEnabled(), c.enabled);
        EXPECT_EQ(device.GetProxySetting(), c.setting);
        EXPECT_EQ(device.GetProxyCredentials(), c.credentials);
        EXPECT_EQ(device.GetProxyIsSocks(), c.socks);
        EXPECT_EQ(device.GetHttpProxyHost(), c.httpHost);
        EXPECT_EQ(device.GetHttpProxyPort(), c.httpPort);
        EXPECT_EQ(device.GetHttpsProxyHost(), c.httpsHost);
        EXPECT_EQ(device.GetHttpsProxyPort(), c.httpsPort);

        // The buffer is prefilled so that a disabled proxy can be seen to leave it alone; when the
        // proxy is enabled, GetIEProxySetting must copy the same setting the device holds.
        char text[256] = "untouched";
        EXPECT_EQ(GetIEProxySetting(text), c.enabled);
        EXPECT_STREQ(text, c.enabled ? c.setting : "untouched");
    }
}
