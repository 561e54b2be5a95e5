/*
 * Runs the agent against a live reference broker and checks the whole exchange between them. It
 * covers the requests the broker records for login, heartbeat and logout, messages carried out and
 * reported back, failed or refused logins, and which certificates and TLS versions let the login
 * through. Each agent's settings point at the broker's plain and secure ports. Admin paths on the
 * broker queue messages, wait for requests or reports, and make it misbehave. Results are read
 * from the broker's records and the agent's log.
 */
#include <gtest/gtest.h>

#include "device/KvIdentity.h"
#include "support/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/TestAuthority.h"

using namespace kv;

using kvtest::AgentProcess;
using kvtest::LiveBroker;

namespace {

// The agent logs in at start-up with the reference broker beside it.
class BrokerProcessTest : public testing::Test {
protected:
    // Modules and AllowUpgrade are empty, and ContentVersions lists a and b with only a=3 set, so
    // the login query is known in full and ends in "|a-3|b-none".
    std::unique_ptr<AgentProcess> StartAgent(const LiveBroker& broker) {
        auto agent = std::make_unique<AgentProcess>(
            "BrokerPort=" + std::to_string(broker.PlainPort()) +
            "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
            "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nModules=\nAllowUpgrade=\nContentVersions=a,b\na=3\n");
        agent->Start();
        EXPECT_GT(agent->WaitForPort(), 0);
        return agent;
    }

    // The address is read through the same GetIP the agent uses, so the expected login query
    // matches whatever interface the machine has.
    static std::string Ip() {
        char ip[kIdentityTextSize] = {};
        GetIP(ip);
        return ip;
    }
};

// This is the expected modules value, built from KV_PROJECT_VERSION at compile time; the content
// entries are appended in the test.
constexpr const char* kModuleList =
    "KvServer-" KV_PROJECT_VERSION
    "|KvLoginModule.dll-none|KvMetaObjectModule.dll-none|KvProxyModule.dll-none|KvShareModule.dll-none"
    "|KvStatusModule.dll-none|KvTransferModule.dll-none";

}  // namespace

// Request 1 is the login over TLS, and request 2 is the first heartbeat, sent plain. Request 3,
// sent during Stop, is the logout. A count of exactly 3 shows nothing else was sent.
TEST_F(BrokerProcessTest, StartUpLogsInAndShutdownLogsOut) {
    LiveBroker broker;
    auto agent = StartAgent(broker);
    ASSERT_TRUE(agent->WaitForLog("login OK."));
    EXPECT_NE(agent->Log().find("Afer DeviceLogin BrokerKey is : K1"), std::string::npos);

    const std::string login = "/rodo/DeviceLogin.jsp?deviceUID=uid-e2e&allowUpgrade=0&port=0&ip=" + Ip() +
                              "&jyport=0&modules=" + kModuleList + "|a-3|b-none";
    // The flag of AgentRequest follows the transport: true for the login and logout over TLS,
    // false for the plain heartbeat.
    EXPECT_EQ(broker.RequestText(1), kvtest::AgentRequest(login, true));
    EXPECT_EQ(broker.RequestTransport(1), "tls");
    // Then the heartbeat's first poll, plain.
    ASSERT_EQ(broker.Admin("/admin/wait?count=1&page=Heartbeat.jsp&timeout=20000"), "1\n");
    EXPECT_EQ(broker.RequestText(2), kvtest::AgentRequest("/rodo/Heartbeat.jsp?deviceSID=sid-e2e", false));

    EXPECT_EQ(agent->Stop(), 0);
    ASSERT_EQ(broker.RequestCount(), 3);
    EXPECT_EQ(broker.RequestText(3), kvtest::AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=uid-e2e", true));
}

// Both messages are queued before the agent starts, so its first poll receives them. Only c1 comes
// back as a report, and the LogLevel=4 found in kav.ini shows the setting was applied.
TEST_F(BrokerProcessTest, HeartbeatCarriesOutMessagesAndReportsThem) {
    LiveBroker broker;
    broker.Admin("/admin/queue?messageType=Test");
    broker.Admin("/admin/queue?messageType=ConfigSetting&messageSID=c1&key=LogLevel&value=4");
    auto agent =
        std::make_unique<AgentProcess>("BrokerPort=" + std::to_string(broker.PlainPort()) +
                                       "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                                       "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nLogLevel=3\nHeartbeatSleep=10000\n");
    agent->Start();
    ASSERT_GT(agent->WaitForPort(), 0);
    ASSERT_EQ(broker.Admin("/admin/wait?reports=1&timeout=20000"), "1\n");
    EXPECT_EQ(broker.Admin("/admin/reports"), "type=1&status=3&messageSID=c1\n");
    EXPECT_NE(kvtest::ReadFile(agent->WorkDir() / "kav.ini").find("LogLevel=4"), std::string::npos);
    // The level holds at once: the next broker request logs its level-4 entry.
    ASSERT_TRUE(agent->WaitForLog("GetUrlData returned "));

    // The next poll, one interval later, takes the next message.
    broker.Admin("/admin/queue?messageType=SetHeartbeatLen&messageSID=h1&HeartbeatLength=20000");
    // The 30 s limit covers the 10 s HeartbeatSleep with room to spare. Reports accumulate, so the
    // list now holds c1 and then h1 with its own status.
    ASSERT_EQ(broker.Admin("/admin/wait?reports=2&timeout=30000"), "2\n");
    EXPECT_EQ(broker.Admin("/admin/reports"), "type=1&status=3&messageSID=c1\ntype=1&status=4&messageSID=h1\n");
    EXPECT_EQ(agent->Stop(), 0);
}

// The login failing must not stop the agent from binding its port and serving pages.
TEST_F(BrokerProcessTest, FailedLoginLeavesTheServerServingAndTheDeviceOffline) {
    // No broker listens on port 1: the login fails in transport.
    AgentProcess agent("BrokerPort=1\nBrokerSecurePort=1\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\n");
    agent.Start();
    ASSERT_GT(agent.WaitForPort(), 0);
    ASSERT_TRUE(agent.WaitForLog("Error on device login. Awaiting correction"));
    EXPECT_NE(agent.Log().find("SetOnlineState to offline"), std::string::npos);
    EXPECT_EQ(agent.Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    EXPECT_EQ(agent.Stop(), 0);
    const std::string log = agent.Log();
    // Offline at shutdown: no logout is tried.
    EXPECT_EQ(log.find("KvDeviceLogout()", log.find("ShutdownServer()")), std::string::npos);
}

// The broker answers the login with status 500. The agent must log no success and no BrokerKey,
// yet still serve pages.
TEST_F(BrokerProcessTest, LoginAnswered500IsNoSuccess) {
    LiveBroker broker;
    broker.Admin("/admin/misbehave?mode=login500");
    auto agent = StartAgent(broker);
    ASSERT_TRUE(agent->WaitForLog("Successfully bound server to port"));
    EXPECT_EQ(agent->Log().find("login OK."), std::string::npos);
    EXPECT_EQ(agent->Log().find("Afer DeviceLogin BrokerKey"), std::string::npos);
    EXPECT_EQ(agent->Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
}

TEST_F(BrokerProcessTest, TheCertificateCheckChosenAtStartDecidesTheLogin) {
    kvtest::TempDir files("kvcerts");
    const kvtest::TestAuthority authority(files.Path(), "trusted");
    const kvtest::TestAuthority stranger(files.Path(), "stranger");
    const kvtest::IssuedCertificate certificate = authority.Issue("broker", {"IP:127.0.0.1"});
    LiveBroker broker({"--cert", certificate.certFile.string(), "--key", certificate.keyFile.string()});
    struct Case {
        const char* name;
        std::string settings;
        std::string logged;
    };
    // With the stranger's CA file the chain cannot be built, so the logged reason for the refusal
    // is the TLS library's own, and the text differs by platform.
    const Case cases[] = {
        {"trusted authority", "VerifyBrokerCertificate=1\nBrokerCAFile=" + authority.CertFile().string() + "\n",
         "login OK."},
        // The reason is the TLS library's: OpenSSL's, or SChannel's chain check.
        {"another authority", "VerifyBrokerCertificate=1\nBrokerCAFile=" + stranger.CertFile().string() + "\n",
         kvtest::AgentIsWindows()
             ? "ConnectRequest() broker certificate refused: the certificate does not chain to an "
               "authority of " +
                   stranger.CertFile().string()
             : "ConnectRequest() broker certificate refused: unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker.Admin("/admin/reset");
        AgentProcess agent("BrokerPort=" + std::to_string(broker.PlainPort()) +
                           "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                           "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nLogLevel=3\n" + c.settings);
        agent.Start();
        ASSERT_GT(agent.WaitForPort(), 0);
        EXPECT_TRUE(agent.WaitForLog(c.logged)) << agent.Log();
        EXPECT_EQ(agent.Stop(), 0);
    }
}

// A broker that speaks TLS 1.0 alone (as old ones do) is reached while the
// certificate is not checked; a checked connection keeps the library's
// security level, which refuses it. A TLS 1.3-only broker is reached either way.
TEST_F(BrokerProcessTest, BrokersOfOneTlsVersionAreReachedUnlessTheCheckRefusesTheOldOne) {
    // Each case pairs a broker restricted to one TLS version with an agent that either leaves the
    // certificate unchecked or checks it against the authority that issued it.
    kvtest::TempDir files("kvcerts");
    const kvtest::TestAuthority authority(files.Path(), "trusted");
    const kvtest::IssuedCertificate certificate = authority.Issue("broker", {"IP:127.0.0.1"});
    const std::string checked = "VerifyBrokerCertificate=1\nBrokerCAFile=" + authority.CertFile().string() + "\n";
    struct Case {
        const char* version;
        std::string settings;
        const char* logged;
    };
    // This is the log text expected when the TLS handshake is refused.
    constexpr const char* kRefused = "ConnectRequest() SSL_connect establisment fail";
    // On Windows the system's SChannel decides: TLS 1.0 to 1.2, checked or
    // not (it has no security level of its own), and no TLS 1.3 under Wine.
    const bool windows = kvtest::AgentIsWindows();
    // Rows are chosen per platform. Off Windows, only a checked TLS 1.0 connection is refused. On
    // Windows, both TLS 1.3 cases are refused, and TLS 1.0 logs in whether checked or not.
    const Case cases[] = {
        {"1.0", "", "login OK."},
        {"1.3", "", windows ? kRefused : "login OK."},
        {"1.3", checked, windows ? kRefused : "login OK."},
        {"1.0", checked, windows ? "login OK." : kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.settings.empty() ? " unchecked" : " checked"));
        // A new broker is started for each case, limited to that case's TLS version and reusing
        // the same certificate.
        LiveBroker broker(
            {"--tls-only", c.version, "--cert", certificate.certFile.string(), "--key", certificate.keyFile.string()});
        AgentProcess agent("BrokerPort=" + std::to_string(broker.PlainPort()) +
                           "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                           "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nLogLevel=3\n" + c.settings);
        agent.Start();
        ASSERT_GT(agent.WaitForPort(), 0);
        EXPECT_TRUE(agent.WaitForLog(c.logged)) << agent.Log();
        EXPECT_EQ(agent.Stop(), 0);
    }
}
