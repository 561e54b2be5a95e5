// The proxy decision from a device whose proxy comes from the environment's
// variables, as on Linux (Windows reads the registry's Internet settings).
#include <gtest/gtest.h>

#include "device/KvDevice.h"
#include "net/KvProxyDiscovery.h"
#include "net/KvRoute.h"
#include "support/TransportFixture.h"

namespace {

using kv::KvInitDeviceProxy;
using Route = kv::KvRoute;

class RouteTest : public kvtest::TransportFixture {};

}  // namespace

TEST_F(RouteTest, DecidesTheTarget) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        bool secure;
        Route expected;
    };
    const Case cases[] = {
        {"no proxy", nullptr, nullptr, false, Route{false, false, "broker.example", 8080, "", ""}},
        {"http proxy with credentials", "http_proxy", "http://alice:secret@proxy.example:3128", false,
         Route{true, false, "proxy.example", 3128, "http://broker.example:8080", "YWxpY2U6c2VjcmV0"}},
        {"secure requests take the https proxy", "all_proxy", "http://proxy.example:3128", true,
         Route{true, false, "proxy.example", 3128, "http://broker.example:8080", ""}},
        {"socks proxy keeps its credentials out", "all_proxy", "socks5://bob:pw@socks.example:1080", false,
         Route{true, true, "socks.example", 1080, "http://broker.example:8080", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_environment.UnsetAll();
        if (c.variable != nullptr) {
            m_environment.Set(c.variable, c.value);
        }
        KvDevice device;
        kv::KvInitDeviceProxy(device);
        const Route route = kv::KvRoute::Decide(&device, "broker.example", 8080, c.secure);
        EXPECT_EQ(route.viaProxy, c.expected.viaProxy);
        EXPECT_EQ(route.socks, c.expected.socks);
        EXPECT_EQ(route.host, c.expected.host);
        EXPECT_EQ(route.port, c.expected.port);
        EXPECT_EQ(route.prefix, c.expected.prefix);
        EXPECT_EQ(route.credentials, c.expected.credentials);
    }
}
