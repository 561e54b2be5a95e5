/*
 * Tests KvRoute's request formatting and proxy decision, and the agent text KvTransport chooses.
 * It also checks that a route decided while another thread keeps reconfiguring the device's proxy
 * is never a mix of two configurations. The parameterised cases build routes by hand, so they
 * check RequestText alone; the decision tests go through KvDevice's proxy setup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/KvDevice.h"
#include "device/KvSystemProxy.h"
#include "net/KvProxyDiscovery.h"
#include "net/KvRoute.h"
#include "net/KvTransport.h"
#include "sdk/KvNetUtil.h"
#include "support/TransportFixture.h"

using namespace kv;

namespace {

using kvtest::TransportFixture;
using Route = kv::KvRoute;

struct RequestCase {
    const char* name;
    Route route;
    bool secure;
    std::string expected;
    // Lets gtest print a case by its name in failure messages.
    friend void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }
};

class RequestTextTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestTextTest, FormatsTheRequest) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(c.route.RequestText("/rodo/Heartbeat.jsp?deviceSID=S1", c.secure, KvTransport::kPlainAgent), c.expected);
}

// A direct route: no prefix and no credentials, only host and port.
Route Direct() { return Route{false, false, "10.0.0.1", 8080, "", ""}; }
Route HttpProxy(std::string credentials) {
    return Route{true, false, "proxy", 3128, "http://10.0.0.1:8080", std::move(credentials)};
}
Route Socks() { return Route{true, true, "socks", 1080, "http://10.0.0.1:8080", ""}; }

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTextTest,
    testing::Values(
        RequestCase{"direct_plain", Direct(), false,
                    "GET /rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\nUser-Agent: ZezerEzoz/3.5.0\n \n\n"},
        RequestCase{"direct_secure", Direct(), true,
                    "GET /rodo/Heartbeat.jsp?deviceSID=S1 SSL/3.1\nUser-Agent: ZezerEzoz/3.5.0\n \n\n"},
        RequestCase{"http_proxy_with_credentials", HttpProxy("YWxcN1T6w3LerkR7"), false,
                    "GET http://10.0.0.1:8080/rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\n"
                    "User-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\nProxy-Authorization: Basic YWxcN1T6w3LerkR7\n\n"},
        RequestCase{"http_proxy_without_credentials", HttpProxy(""), false,
                    "GET http://10.0.0.1:8080/rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\n"
                    "User-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\n \n\n"},
        RequestCase{"socks_proxy", Socks(), true,
                    "GET http://10.0.0.1:8080/rodo/Heartbeat.jsp?deviceSID=S1 SSL/3.1\n"
                    "User-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\n \n\n"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(RequestText, TooLongForTheBufferIsRefused) {
    const std::string path(kv::KvRoute::kMaxRequestSize, 'a');
    EXPECT_EQ(Direct().RequestText(path.c_str(), false, KvTransport::kPlainAgent), "");
    const std::string fits(kv::KvRoute::kMaxRequestSize - 100, 'a');
    EXPECT_FALSE(Direct().RequestText(fits.c_str(), false, KvTransport::kPlainAgent).empty());
}

TEST(RequestText, MasksProxyCredentials) {
    EXPECT_EQ(kv::KvRoute::MaskCredentials(
                  "GET x HTTP/1.0\nPragma: no-cache\nProxy-Authorization: Basic QWxhZGRpbjpvcGVu\n\n"),
              "GET x HTTP/1.0\nPragma: no-cache\nProxy-Authorization: Basic ********\n\n");
    const std::string direct = "GET x HTTP/1.0\nUser-Agent: ZezerEzoz/3.5.0\n \n\n";
    // Text with no Proxy-Authorization line comes back unchanged.
    EXPECT_EQ(kv::KvRoute::MaskCredentials(direct), direct);
}

// The proxy decision.
class RouteTest : public TransportFixture {};

TEST_F(RouteTest, NoDeviceMeansDirect) {
    // With no device there is no proxy setup to consult, so the route goes straight to the given
    // host and port.
    const Route route = kv::KvRoute::Decide(nullptr, "10.1.2.3", 443, true);
    EXPECT_FALSE(route.viaProxy);
    EXPECT_EQ(route.host, "10.1.2.3");
    EXPECT_EQ(route.port, 443);
}

class UserAgentTest : public TransportFixture {};

TEST_F(UserAgentTest, IEAgentOneSelectsTheBrowserText) {
    struct Case {
        const char* setting;
        const char* agent;
    };
    // Only the exact value 1 selects the browser text; a missing setting, 0 and 11 all keep the
    // plain one.
    const Case cases[] = {
        {"", KvTransport::kPlainAgent},
        {"IEAgent=1\n", KvTransport::kBrowserAgent},
        {"IEAgent=0\n", KvTransport::kPlainAgent},
        {"IEAgent=11\n", KvTransport::kPlainAgent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        WriteSettings(c.setting);
        Transport().InitUserAgent();
        EXPECT_STREQ(Transport().GetAgentText(), c.agent);
    }
}

TEST_F(UserAgentTest, IsOnlineIsAlwaysTrueAndLogged) {
    KvNetUtil net;
    // The log line shows that the call ran.
    EXPECT_TRUE(net.IsOnline());
    EXPECT_TRUE(LogHas("KvNetUtil::IsOnline()"));
}

// One thread sets the device's proxy up again and again, alternating an HTTP
// proxy with credentials and a SOCKS proxy; every route decided meanwhile
// must be wholly one of the two (never the host of one with the port or
// credentials of the other).
TEST(RouteDecision, ARouteDecidedWhileTheProxyChangesIsOneProxys) {
    // Both setups use the same address but differ in host, port and credentials; the SOCKS one
    // gives its route no credentials even though they are configured.
    const KvSystemProxy proxies[] = {{"10.0.0.1", true, "http=web:3128;https=tls:3129", "alice:secret"},
                                     {"10.0.0.1", true, "socks=sox:1080", "bob:other"}};
    // Reference routes, one per proxy and per secure flag, decided on devices that no other thread
    // touches.
    Route expected[2][2];  // [proxy][secure]
    for (int i = 0; i < 2; ++i) {
        KvDevice alone;
        alone.InitProxyVars(proxies[i]);
        for (int secure = 0; secure < 2; ++secure) {
            expected[i][secure] = kv::KvRoute::Decide(&alone, "10.0.0.1", 8080, secure != 0);
        }
    }
    // These asserts make the two proxies' routes clearly different, so a torn read would show: the
    // HTTP setup's secure route has its own host, its plain route carries credentials, and the
    // SOCKS route has none.
    ASSERT_EQ(expected[0][1].host, "tls");
    ASSERT_FALSE(expected[0][0].credentials.empty());
    ASSERT_TRUE(expected[1][0].socks && expected[1][0].credentials.empty());
    const auto same = [](const Route& a, const Route& b) {
        return a.viaProxy == b.viaProxy && a.socks == b.socks && a.host == b.host && a.port == b.port &&
               a.prefix == b.prefix && a.credentials == b.credentials;
    };

    KvDevice device;
    device.InitProxyVars(proxies[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> readerStarted{0};
    std::atomic<int> mixed{0};
    std::atomic<int> decided{0};
    std::thread writer([&] {
        // The writer starts switching only once the reader is running, so the switches overlap the
        // decisions.
        while (readerStarted.load() == 0) {
            std::this_thread::yield();
        }
        // Runs for at least 300 switches and until 200 decisions have been counted, capped at a
        // million switches so a stalled reader cannot keep it going forever.
        for (int i = 0; (i < 300 || decided.load() < 200) && i < 1000000; ++i) {
            device.InitProxyVars(proxies[i % 2]);
        }
        stop = true;
    });
    std::thread reader([&] {
        ++readerStarted;
        for (int i = 0; !stop; ++i) {
            const bool secure = i % 2 != 0;
            const Route route = kv::KvRoute::Decide(&device, "10.0.0.1", 8080, secure);
            // A route counts as mixed when it matches neither reference for its secure flag.
            if (!same(route, expected[0][secure]) && !same(route, expected[1][secure])) {
                ++mixed;
            }
            ++decided;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // Makes sure enough decisions overlapped the switching for a mixed count of zero to mean
    // something.
    EXPECT_GE(decided.load(), 200);
}

}  // namespace
