/*
 * Sends real requests from the device's transport to the reference broker through a live HTTP
 * proxy process and a live SOCKS 5 process started by ProxyProcess. Each case points one proxy
 * environment variable at the process, lets KvInitDeviceProxy load it into the device, and sends
 * CheckConnection or a login. It then compares the broker's recorded request text and transport,
 * the proxy's log, the agent log, the device's proxy flags and the proxy reports listed by the
 * broker's admin state. The settings written through ProxyReportFixture decide whether the device
 * has a SID, which decides whether a working proxy is reported.
 */
#include <gtest/gtest.h>

#include <string>

#include "ProxyReportFixture.h"
#include "broker/KvDeviceLogin.h"
#include "broker/KvJspResponse.h"
#include "device/KvDevice.h"
#include "net/KvProxyDiscovery.h"
#include "net/KvTransport.h"
#include "sdk/KvNetUtil.h"
#include "support/ProxyProcess.h"

using namespace kv;

namespace {

using kvtest::ProxyProcess;

constexpr const char* kCheck = "/rodo/CheckConnection.jsp?";
constexpr const char* kCredentials = "alice:secret";
// The credential text expected after Basic in the Proxy-Authorization line; the agent log must
// never contain it.
constexpr const char* kEncodedCredentials = "YWxcN1T6w3LerkR7";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Requests to the reference broker through real proxies: tinyproxy as the
// HTTP proxy, microsocks as the SOCKS 5 server.
class LiveProxyTest : public kvtest::ProxyReportFixture {
protected:
    // The device takes its proxy from the environment, as the agent does.
    void UseProxy(const std::string& variable, const std::string& url) {
        // Clears every proxy variable first, so one left from an earlier case or test cannot be
        // picked instead of variable.
        m_environment.UnsetAll();
        m_environment.Set(variable, url);
        KvInitDeviceProxy(Device());
        ASSERT_TRUE(Device().GetProxyEnabled());
    }

    int Check(bool secure, KvJspResponse& response) {
        KvNetUtil net;
        return net.GetUrlData("127.0.0.1", BrokerPort(secure), kCheck, &response, secure);
    }

    [[nodiscard]] uint16_t BrokerPort(bool secure) const {
        return secure ? m_broker->SecurePort() : m_broker->PlainPort();
    }

    // The request as it reaches the broker through the tunnel or the SOCKS
    // connection: the absolute URL and "Pragma: no-cache", and the
    // authorization line when there are credentials for an HTTP proxy.
    [[nodiscard]] std::string ThroughProxy(const std::string& path, bool secure, const std::string& credentials) const {
        return "GET http://127.0.0.1:" + std::to_string(BrokerPort(secure)) + path +
               (secure ? " SSL/3.1" : " HTTP/1.0") + "\nUser-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\n" +
               (credentials.empty() ? " \n\n" : "Proxy-Authorization: Basic " + credentials + "\n\n");
    }
};

TEST_F(LiveProxyTest, APlainRequestGoesToTheHttpProxyWithTheAbsoluteUrl) {
    ProxyProcess proxy(ProxyProcess::Kind::kHttp);
    UseProxy("http_proxy", proxy.Url());
    struct Case {
        const char* name;
        const char* brokerConfig;
        bool learned;  // the proxy's Via line, when the broker names no server of its own
    };
    // Only when the broker sends no server header does the device take the proxy's Via line as its
    // identity and report it; when the broker names its own server, nothing is learned or
    // reported.
    const Case cases[] = {{"broker answers as Resin", nullptr, false},
                          {"broker names no server", "/admin/config?serverHeader=", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_broker->Admin("/admin/reset");
        if (c.brokerConfig != nullptr) {
            m_broker->Admin(c.brokerConfig);
        }
        // Clears the identity left by the previous case, so the learned branch shows what this
        // request alone set.
        Device().SetProxyIdentity("");
        KvJspResponse response;
        ASSERT_EQ(Check(false, response), 0);
        EXPECT_TRUE(response.IsStatusOK());
        // The proxy got the absolute URL and passed the request on.
        EXPECT_TRUE(
            Has(proxy.Log(), "GET http://127.0.0.1:" + std::to_string(BrokerPort(false)) + kCheck + " HTTP/1.0"))
            << proxy.Log();
        // Request 1 is the first since the reset, and it carries the Via line the proxy added.
        EXPECT_TRUE(Has(m_broker->RequestText(1), std::string("Via: 1.0 ") + ProxyProcess::kViaName));

        const std::string identity = Device().GetProxyIdentity();
        const std::vector<std::string> reports = ProxyReports();
        if (c.learned) {
            EXPECT_EQ(identity.rfind(std::string("Via: 1.0 ") + ProxyProcess::kViaName, 0), 0u) << identity;
            // The identity is the header line up to its newline, so the carriage return stays, as
            // with GetHeaderLine.
            EXPECT_EQ(identity.back(), '\r');
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(Has(reports[0], "&proxyID=Via%3A%201.0%20kvtest%2Dproxy%20")) << reports[0];
            // retcode carries the URL-encoded status line and following header text of the proxy's
            // answer.
            EXPECT_TRUE(Has(reports[0], "&proxy_is_socks=No&deviceSID=S1&retcode=HTTP%2F1.0%20200%20OK%0D%0AVia"))
                << reports[0];
            EXPECT_TRUE(reports[0].ends_with("&credType=util%20conreq")) << reports[0];
        } else {
            EXPECT_EQ(identity, "");
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST_F(LiveProxyTest, ALoginOverTlsGoesThroughTheTunnelWithCredentials) {
    ProxyProcess proxy(ProxyProcess::Kind::kHttp, "alice", "secret");
    UseSettings("DeviceSID=S1\nAppPort=8123\njyport=9000\n");
    UseProxy("https_proxy", proxy.Url(kCredentials));
    ASSERT_EQ(Device().LoadConfiguration(), 0);

    // The login goes through a CONNECT tunnel to the secure port; K1 is the key the reference
    // broker hands out.
    EXPECT_EQ(KvDeviceLogin(Device(), Transport()), 0);
    EXPECT_EQ(Device().GetBrokerKey(), "K1");
    EXPECT_TRUE(Device().GetProxyConfirmed());
    EXPECT_FALSE(Device().GetProxyCredentialsNeeded());
    ASSERT_EQ(m_broker->RequestCount(), 1);
    EXPECT_EQ(m_broker->RequestTransport(1), "tls");
    const std::string request = m_broker->RequestText(1);
    const std::string start = "GET http://127.0.0.1:" + std::to_string(BrokerPort(true)) +
                              "/rodo/DeviceLogin.jsp?deviceUID=10.0.0.7-001122334455-0&";
    // rfind with position 0 checks a prefix: the request line names the broker's absolute URL, and
    // the login query starts with the device UID from the settings.
    EXPECT_EQ(request.rfind(start, 0), 0u) << request;
    EXPECT_TRUE(
        request.ends_with(" SSL/3.1\nUser-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\nProxy-Authorization: Basic " +
                          std::string(kEncodedCredentials) + "\n\n"))
        << request;
    EXPECT_TRUE(Has(proxy.Log(), "CONNECT 127.0.0.1:" + std::to_string(BrokerPort(true)))) << proxy.Log();
    EXPECT_TRUE(LogHas("EstablishProxyConnect succeeded"));
    // The credentials are logged masked, and the encoded form appears nowhere in the log.
    EXPECT_TRUE(LogHas("Proxy-Authorization: Basic ********"));
    EXPECT_FALSE(LogHas(kEncodedCredentials));
    // A device with a SID does not report a working tunnel.
    EXPECT_TRUE(ProxyReports().empty());
}

TEST_F(LiveProxyTest, WithoutCredentialsTheHttpProxyAnswers407) {
    ProxyProcess proxy(ProxyProcess::Kind::kHttp, "alice", "secret");
    struct Case {
        const char* name;
        bool secure;
        const char* logged;
    };
    const Case cases[] = {{"plain", false, "======!!!Credentials required for proxy!!!======"},
                          {"secure, CONNECT", true, "!!!>>>EstablishProxyConnect(): Creds needed<<<!!!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseSettings("DeviceSID=S1\n");
        UseProxy(c.secure ? "https_proxy" : "http_proxy", proxy.Url());
        KvJspResponse response;
        // Without credentials the proxy answers 407: the check fails with -1, the device marks
        // credentials as needed, and it keeps the proxy's Server line as its identity.
        EXPECT_EQ(Check(c.secure, response), -1);
        EXPECT_TRUE(LogHas(c.logged));
        EXPECT_TRUE(Device().GetProxyCredentialsNeeded());
        EXPECT_EQ(Device().GetProxyIdentity().rfind("Server: tinyproxy", 0), 0u) << Device().GetProxyIdentity();
        // Nothing reached the broker, not even the report of the refusal.
        EXPECT_EQ(m_broker->RequestCount(), 0);
        // The refusal is not recorded as reported, so the flag stays 0.
        EXPECT_EQ(Setting("proxyRecorded"), "0");
    }
}

TEST_F(LiveProxyTest, RequestsGoThroughTheSocksServerWithValidCredentialsOnly) {
    ProxyProcess proxy(ProxyProcess::Kind::kSocks, "alice", "secret");
    struct Case {
        const char* name;
        bool secure;
        const char* credentials;
        int result;
        const char* logged;
    };
    const Case cases[] = {
        {"plain", false, kCredentials, 0, "EstablishSocksConnect: authed username/password"},
        {"secure", true, kCredentials, 0, "EstablishSocksConnect: authed username/password"},
        {"plain without credentials", false, "", -1, "EstablishSocksConnect got nak from proxy on connect: 5"},
        {"secure without credentials", true, "", -1, "EstablishSocksConnect got nak from proxy on connect: 5"},
        {"plain, wrong password", false, "alice:wrong", -1, "EstablishSocksConnect failed"},
        {"secure, wrong password", true, "alice:wrong", -1, "EstablishSocksConnect failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseSettings("DeviceSID=S1\n");
        UseProxy("all_proxy", proxy.Url(c.credentials));
        // An all_proxy URL makes the device use SOCKS.
        ASSERT_TRUE(Device().GetProxyIsSocks());
        // Requests are counted from the broker's start: its record numbers them so.
        const int before = m_broker->RequestCount();
        KvJspResponse response;
        EXPECT_EQ(Check(c.secure, response), c.result);
        EXPECT_TRUE(LogHas(c.logged));
        // The password text never reaches the log, whatever the outcome.
        EXPECT_FALSE(LogHas("secret"));
        if (c.result == 0) {
            EXPECT_TRUE(response.IsStatusOK());
            EXPECT_TRUE(Device().GetProxyConfirmed());
            ASSERT_EQ(m_broker->RequestCount(), before + 1);
            EXPECT_EQ(m_broker->RequestTransport(before + 1), c.secure ? "tls" : "plain");
            // The expected text has no Proxy-Authorization line even with credentials, because
            // these are spent in the SOCKS negotiation.
            EXPECT_EQ(m_broker->RequestText(before + 1), ThroughProxy(kCheck, c.secure, ""));
        } else {
            EXPECT_EQ(m_broker->RequestCount(), before);
        }
        EXPECT_TRUE(ProxyReports().empty());
    }
}

TEST_F(LiveProxyTest, AWorkingSocksServerIsReportedOnceByADeviceWithoutSid) {
    ProxyProcess proxy(ProxyProcess::Kind::kSocks, "alice", "secret");
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        m_broker->Admin("/admin/reset");
        // DeviceSID=None is a device without a SID, the kind that reports a working proxy.
        UseSettings("DeviceSID=None\n");
        UseProxy("all_proxy", proxy.Url(kCredentials));
        for (int request = 0; request < 2; ++request) {
            KvJspResponse response;
            EXPECT_EQ(Check(secure, response), 0);
        }
        // The report went through the same SOCKS server, from inside the first negotiation.
        const std::vector<std::string> reports = ProxyReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].ends_with("&proxyID=socks&proxy_is_socks=No&retcode=OK&credType=util%20estbSocks%202"))
            << reports[0];
        EXPECT_EQ(Setting("proxyRecorded"), "1");
        // Three requests per run: the two checks and the single report, sent through the SOCKS
        // server during the first negotiation; the second check adds no report, and proxyRecorded
        // is left at 1.
        EXPECT_EQ(m_broker->RequestCount(), 3);
    }
}

}  // namespace
