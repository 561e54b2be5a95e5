/*
 * Runs module requests through KvRouter::RunDll with a live reference broker behind it, and checks
 * both what the browser receives and the side effects: the device's online state, the logins the
 * broker counted, the proxy credentials the device keeps, and the calls made to the router's
 * hooks. SetUp and Configure write the settings, load the configuration and the module table, and
 * leave the device offline, so the offline rules apply until a test sets it online. The hooks only
 * record what the router asks for. Tests script the broker check's outcome by setting
 * m_brokerAnswers and m_checkConfirmsProxy before a call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ModuleTestSupport.h"
#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "platform/Event.h"
#include "server/KvFileServer.h"
#include "support/LiveBrokerFixture.h"

using namespace kv;

namespace {

using kvtest::Connection;
using kvtest::Request;

// Folder that Routed() calls modules from; every other call names its folder itself.
const std::filesystem::path kRoutedDir = KV_ROUTED_MODULE_DIR;

// How the router carries its decisions out (KvRouteDecisionTest pins the
// decisions themselves): its answers, the logins, the credentials kept, the
// proxy reports, the heartbeat restarts, with the reference broker behind the
// logins and scripted answers from the broker check.
class RouterCarryOutTest : public kvtest::LiveBrokerFixture {
protected:
    void SetUp() override {
        LiveBrokerFixture::SetUp();
        Configure("");
    }

    // extra goes first, so a test can add keys such as proxyRecorded=1. Calling this again in the
    // middle of a test reloads the device and the module table from the new file and puts the
    // device back offline.
    void Configure(const std::string& extra) {
        WriteSettings(extra + "BrokerIP=127.0.0.1\nBrokerPort=" + std::to_string(m_broker->PlainPort()) +
                      "\nBrokerSecurePort=" + std::to_string(m_broker->SecurePort()) +
                      "\nDeviceUID=10.1.2.3-001122334455-0\nDeviceSID=S1\nAppIP=0\nAppPort=8123\n"
                      "Modules=KVLoginModule.dll;KvJyModule.dll;KvProxyModule.dll;KvStatusmodule.dll;"
                      "KvMetaObjectmodule.dll;KvTransferModule.dll;KvRecordingModule.dll;KvDiagnosticModule.dll;\n");
        // The settings file must exist before this call and before the table's Load, because both
        // read it. A failing ASSERT here returns only from Configure, and the test goes on.
        ASSERT_EQ(Device().LoadConfiguration(), 0);
        m_modules.Load("$Revision: 1.160 $");
        // Every test starts offline; tests that need the online path set it themselves.
        Device().SetOnlineState(false);
    }

    // One request for module (found under folder) as a browser sends it;
    // what the browser receives.
    std::string Call(const std::filesystem::path& folder, const std::string& module, const char* query) {
        Connection connection;
        Request request(connection, folder / module, module, query);
        m_router.RunDll(request.Get(), SendBuffer);
        // The agent's end must close before ReadAll, which reads until the connection ends;
        // otherwise it would keep waiting for more of the answer.
        connection.CloseAgent();
        return connection.ReadAll();
    }
    std::string Routed(const std::string& module, const char* query) { return Call(kRoutedDir, module, query); }

    // The device as a proxy that wants credentials leaves it.
    void ProxyWantsCredentials() {
        // This state makes the router ask for credentials. The identity is the text that appears
        // as the second field of each proxy report.
        Device().SetProxyCredentialsNeeded(true);
        Device().SetProxyConfirmed(false);
        Device().SetProxyIdentity("squid/5.7");
    }

    // The echo a routed or recording module gives when it actually runs. An answer equal to it
    // means the router let the call through to the module.
    static std::string Called(const char* query) { return std::string("recorded:") + query; }

    // For example, Engine(457, "Proxy credentials needed") gives a 302 to
    // vclient/engine.html?kvstatus=457&details=Proxy credentials needed&login=false, followed by a
    // blank line.
    static std::string Engine(int code, const std::string& details) {
        return "HTTP/1.0 302 Found\nLocation: http://localhost:8123/vclient/engine.html?kvstatus=" +
               std::to_string(code) + "&details=" + details + "&login=false\n\n";
    }
    // The router's redirect for a refused offline call. Only the page differs between cases, such
    // as foot_myassets.html for an ordinary module.
    static std::string Offline(const std::string& page) {
        return "HTTP/1.0 302 Found\nLocation: http://localhost:8123/vclient/" + page +
               "?kvstatus=-1&details=Device offline&Success=0\n\n";
    }

    // The broker's admin page returns how many DeviceLogin.jsp requests it has served, as text. A
    // result that is not a number makes stoi throw.
    [[nodiscard]] int Logins() const { return std::stoi(m_broker->Admin("/admin/count?page=DeviceLogin.jsp")); }

    KvDataLock m_dataLock;
    bool m_brokerAnswers = true;        // what the broker check finds
    bool m_checkConfirmsProxy = false;  // whether the check's attempt passes the proxy
    // Counts broker checks; it stays 0 when the router decides without one.
    int m_checks = 0;
    int m_restarts = 0;
    // One "tag|identity|result|socks" string per report, in the order the router made them.
    std::vector<std::string> m_proxyReports;
    const KvRouter m_router{
        m_device,
        m_modules,
        m_transport,
        platform::Event::Create(true, true),
        &m_dataLock,
        KvRouter::Hooks{{},
                        [this] {
                            // If the check passes the proxy, the device is marked confirmed before
                            // the result is returned, so the router can tell a refused proxy from
                            // a broker that could not be reached.
                            ++m_checks;
                            if (m_checkConfirmsProxy) {
                                m_device.SetProxyConfirmed(true);
                            }
                            return m_brokerAnswers;
                        },
                        [this] { ++m_restarts; },
                        [this](const char* tag, const char* identity, const char* result, bool socks) {
                            m_proxyReports.push_back(std::string(tag) + "|" + identity + "|" + result + "|" +
                                                     (socks ? "1" : "0"));
                        }}};
};

// One request for each answer the offline rules lead to.
TEST_F(RouterCarryOutTest, OfflineAnswers) {
    struct Case {
        const char* name;
        std::filesystem::path folder;
        const char* module;
        const char* query;
        std::string answer;
    };
    const std::filesystem::path sample = kvtest::kSampleModuleDir;
    const std::filesystem::path test = kvtest::kTestModuleDir;
    const Case cases[] = {
        {"diagnostics run in every state", sample, "KvDiagnosticModule.dll", "", "HTTP/1.0 200 OK"},
        {"register query", test, "KvRecordingModule.dll", "operation=register", Called("operation=register")},
        {"proxy module", kRoutedDir, "KvProxyModule.dll", "operation=set", Offline("kvstatus.html")},
        {"companion init without a user", kRoutedDir, "KvJyModule.dll", "operation=init", "kvstatus=404\n\n"},
        {"companion network settings", kRoutedDir, "KvJyModule.dll", "operation=getnetworksettings",
         "kvstatus=404&ip=&requestip=&fw=0"},
        {"transfer module", test, "KvTransferModule.dll", "type=RequestAsset", Offline("foot_asset_detail.html")},
        {"anything else", test, "KvRecordingModule.dll", "a=1", Offline("foot_myassets.html")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = Call(c.folder, c.module, c.query);
        // Only the start is compared for every case, because the diagnostic module's body varies.
        // The router's own 302 and kvstatus answers are then also compared whole, which shows that
        // the module added nothing after them.
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
        if (c.answer.rfind("HTTP/1.0 302", 0) == 0 || c.answer.rfind("kvstatus=", 0) == 0) {
            EXPECT_EQ(answer, c.answer);  // the router's answer alone
        }
        // None of these offline answers brings the device online.
        EXPECT_FALSE(Device().GetOnlineState());
    }
    // None of these answers made a login attempt.
    EXPECT_EQ(Logins(), 0);
    EXPECT_TRUE(LogHas("Offline state"));
}

TEST_F(RouterCarryOutTest, CompanionBodiesCarryTheUserAndTheBrokersView) {
    Device().SetHasUser(true);
    Device().SetBrokerSeenAddress("10.0.0.5");
    Device().SetBrokerSeenRemoteAddress("203.0.113.9");
    Device().SetBehindFirewall(true);
    // Once a user is set, the companion module answers 200 and passes on the addresses the broker
    // saw and the firewall flag.
    EXPECT_EQ(Routed("KvJyModule.dll", "operation=init"), "kvstatus=200\n\n");
    EXPECT_EQ(Routed("KvJyModule.dll", "operation=getnetworksettings"),
              "kvstatus=200&ip=10.0.0.5&requestip=203.0.113.9&fw=1");
}

TEST_F(RouterCarryOutTest, OnlineEveryModuleRuns) {
    Device().SetOnlineState(true);
    EXPECT_EQ(Routed("KvProxyModule.dll", "operation=set"), Called("operation=set"));
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login"), Called("operation=login"));
    // When the device is already online, a login call goes straight to the module, with no device
    // login and no heartbeat restart.
    EXPECT_EQ(Logins(), 0);
    EXPECT_EQ(m_restarts, 0);
}

TEST_F(RouterCarryOutTest, OfflineLoginBringsTheDeviceOnlineAndRestartsTheHeartbeat) {
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login"), Called("operation=login"));
    EXPECT_TRUE(Device().GetOnlineState());
    // An offline login first logs the device in at the broker, once, and restarts the heartbeat
    // once, before the module runs.
    EXPECT_EQ(Logins(), 1);
    EXPECT_EQ(m_restarts, 1);
    EXPECT_TRUE(LogHas("KvServer was offline; doing DeviceLogin prior to KvLoginModule call"));
}

TEST_F(RouterCarryOutTest, AFailedOfflineLoginAnswersRegisterFailed) {
    // The broker fails its logins from here on, so the device login before the module fails.
    m_broker->Admin("/admin/misbehave?mode=login500");
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login"),
              "HTTP/1.0 302 Found\nLocation: http://localhost:8123/vclient/engine.html?kvstatus=-1&details=Device "
              "register failed&login=false\n\n");
    EXPECT_FALSE(Device().GetOnlineState());
    EXPECT_EQ(m_restarts, 0);
    EXPECT_TRUE(LogHas("Error on device login - setting to offline state."));
}

TEST_F(RouterCarryOutTest, ProxyCredentialsAreAskedForAndReportedOnce) {
    ProxyWantsCredentials();
    const std::string credentials =
        "HTTP/1.0 302 Found\nLocation: http://localhost:8123/vclient/engine.html?kvstatus=456&details=Proxy "
        "credentials needed&login=false\n\n";
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login"), credentials);
    EXPECT_EQ(m_proxyReports, (std::vector<std::string>{"Jynet 1|squid/5.7|creds needed|0"}));
    // Reloading with proxyRecorded=1 puts the device back offline and clears the proxy state, so
    // it is set again. This time the same answer produces no second report.
    Configure("proxyRecorded=1\n");
    ProxyWantsCredentials();
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login"), credentials);
    EXPECT_EQ(m_proxyReports.size(), 1u);
    // No credentials were given, so the broker check never ran and no login was tried.
    EXPECT_EQ(m_checks, 0);
    EXPECT_EQ(Logins(), 0);
}

TEST_F(RouterCarryOutTest, CredentialsTheBrokerCheckRefuses) {
    struct Case {
        const char* name;
        bool checkConfirmsProxy;
        std::string answer;
    };
    const Case cases[] = {
        {"the proxy refused them", false, Engine(457, "Proxy credentials needed")},
        {"the proxy passed, the broker did not answer", true,
         Engine(450, "Proxy connection established, but unable to reach broker")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyWantsCredentials();
        // Whatever the check finds, the credentials are kept on the device and are still marked as
        // needed.
        m_brokerAnswers = false;
        m_checkConfirmsProxy = c.checkConfirmsProxy;
        EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login&creds=bob:s3cret"), c.answer);
        EXPECT_TRUE(Device().GetProxyCredentialsNeeded());
        EXPECT_EQ(Device().GetProxyCredentials(), "bob:s3cret");
    }
    EXPECT_EQ(m_checks, 2);
    EXPECT_EQ(Logins(), 0);
    // The credentials text must never reach the log, not even in the bad-credentials warning.
    EXPECT_FALSE(LogHas("s3cret"));
    EXPECT_TRUE(LogHas("======!!!Bad Credentials likely!!! ======"));
}

TEST_F(RouterCarryOutTest, CredentialsThatPassLogTheDeviceIn) {
    ProxyWantsCredentials();
    // Everything after "creds=" is the credentials text, further pairs included.
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login&creds=bob:s3cret&x=1"),
              Called("operation=login&creds=bob:s3cret&x=1"));
    EXPECT_EQ(Device().GetProxyCredentials(), "bob:s3cret&x=1");
    EXPECT_FALSE(Device().GetProxyCredentialsNeeded());
    EXPECT_TRUE(Device().GetOnlineState());
    EXPECT_EQ(m_restarts, 1);
    // At least two logins: the one that tests the credentials, then the offline login's own.
    EXPECT_GE(Logins(), 2);  // the credentials' login, then the offline login's own
    EXPECT_FALSE(LogHas("s3cret"));
}

TEST_F(RouterCarryOutTest, CredentialsThatPassButTheLoginFails) {
    ProxyWantsCredentials();
    m_broker->Admin("/admin/misbehave?mode=login500");
    EXPECT_EQ(Routed("KVLoginModule.dll", "operation=login&creds=bob:pw"), Engine(500, "Unregistered"));
    EXPECT_FALSE(Device().GetOnlineState());
}

TEST_F(RouterCarryOutTest, OverlongCredentialsAreRefusedUnchecked) {
    ProxyWantsCredentials();
    // One character past what the device keeps: the router refuses it before any check and stores
    // nothing.
    const std::string query = "operation=login&creds=" + std::string(KvDevice::kMaxProxyCredentials + 1, 'c');
    EXPECT_EQ(Routed("KVLoginModule.dll", query.c_str()), Engine(457, "Proxy credentials needed"));
    EXPECT_EQ(m_checks, 0);
    EXPECT_EQ(Device().GetProxyCredentials(), "");
    EXPECT_TRUE(LogHas("Proxy credentials refused, longer than the device keeps: "));
}

TEST_F(RouterCarryOutTest, CompanionCredentialRules) {
    struct Case {
        const char* name;
        const char* query;
        bool brokerAnswers;
        bool checkConfirmsProxy;
        const char* loginMode;  // kvbroker misbehaviour for the login, or null
        std::string answer;
    };
    const Case cases[] = {
        {"no credentials", "operation=init", true, false, nullptr, "kvstatus=456\n\n"},
        {"no credentials, online state asked", "operation=getonlinestate", true, false, nullptr,
         Called("operation=getonlinestate")},
        {"refused by the proxy", "operation=init&creds=a:b", false, false, nullptr, "kvstatus=457\n\n"},
        {"broker unreachable past the proxy", "operation=init&creds=a:b", false, true, nullptr, "kvstatus=450\n\n"},
        {"login fails", "operation=init&creds=a:b", true, false, "login500", "kvstatus=500\n\n"},
        {"login succeeds", "operation=init&creds=a:b", true, false, nullptr, Called("operation=init&creds=a:b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A passing case brings the device online, so each case resets the online state and the
        // proxy state first.
        Device().SetOnlineState(false);
        ProxyWantsCredentials();
        m_brokerAnswers = c.brokerAnswers;
        m_checkConfirmsProxy = c.checkConfirmsProxy;
        if (c.loginMode != nullptr) {
            m_broker->Admin(std::string("/admin/misbehave?mode=") + c.loginMode);
        }
        EXPECT_EQ(Routed("KvJyModule.dll", c.query), c.answer);
    }
    // Two reports in all over the six cases, each with the companion's tag. No companion case
    // restarts the heartbeat, the passing login included.
    EXPECT_EQ(m_proxyReports,
              (std::vector<std::string>{"Jynet 2|squid/5.7|creds needed|0", "Jynet 2|squid/5.7|creds needed|0"}));
    EXPECT_EQ(m_restarts, 0);
}

}  // namespace
