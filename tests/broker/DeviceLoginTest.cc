/*
 * Tests the login text helpers and the device login and logout against a live reference broker.
 * The plain tests check how module lists and content lists are formatted and what part of an old
 * device id is kept. The fixture tests write settings, load a device with its module table and set
 * the broker's behaviour through admin requests. They then compare the exact request text, its
 * transport, the device state and log lines. In these cases 0 means success, an answer other than
 * success returns a status such as 404 or 205, and transport or length failures return -1. A
 * missing SID makes the login return -2.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker/KvDeviceLogin.h"
#include "device/KvDevice.h"
#include "modules/KvModule.h"
#include "modules/KvModuleTable.h"
#include "net/KvTransportConfig.h"
#include "support/LiveBroker.h"
#include "support/LiveBrokerFixture.h"
#include "support/TransportFixture.h"

using namespace kv;

namespace {

using kvtest::AgentRequest;
using kvtest::LiveBroker;
using kvtest::TransportFixture;

// Each module becomes "name-version", joined by "|". A missing version reads "none" while an empty
// one stays empty, and no modules give an empty list.
TEST(LoginText, ModuleList) {
    struct Case {
        std::vector<KvModuleVersion> modules;
        std::string list;
    };
    const Case cases[] = {
        {{{"m1", "1.0"}, {"m2", std::nullopt}}, "m1-1.0|m2-none"},
        {{{"KvServer", "1.160"}}, "KvServer-1.160"},
        {{}, ""},
        {{{"a", ""}, {"b", "2"}}, "a-|b-2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KvFormatModuleList(c.modules), c.list);
    }
}

// The cases pin down the cut. A single part after the MAC is dropped unless it is "loc". With more
// dashes, the text up to the second one is kept: for example, "001122334455-x-loc-y" gives
// "001122334455-x".
TEST(LoginText, OldMacPart) {
    struct Case {
        const char* oldMac;
        const char* part;
    };
    const Case cases[] = {
        {"001122334455-x1", "001122334455"},        {"001122334455-loc-x1", "001122334455-loc"},
        {"001122334455-loc", "001122334455-loc"},   {"001122334455", "001122334455"},
        {"001122334455-x-loc-y", "001122334455-x"}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KvOldMacPart(c.oldMac), c.part) << c.oldMac;
    }
}

class ContentListTest : public TransportFixture {};

// Each name in ContentVersions adds "|name-value" from the setting of that name. A missing key or
// "0" reads "none" and an empty value stays empty; for example, "a=3" gives "|a-3".
TEST_F(ContentListTest, ListsEachItemWithItsSetting) {
    struct Case {
        const char* settings;
        std::string list;
    };
    const Case cases[] = {
        {"", ""},
        {"ContentVersions=a,b\na=3\n", "|a-3|b-none"},
        {"ContentVersions=a\na=0\n", "|a-none"},
        {"ContentVersions=a,b\na=\n", "|a-|b-none"},  // present but empty: sent empty
        {"ContentVersions=a,b\na=\nb=0\n", "|a-|b-none"},
        {"ContentVersions=movies\nmovies=2.1\n", "|movies-2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettings(c.settings);
        EXPECT_EQ(KvFormatContentList(), c.list);
    }
}

TEST_F(ContentListTest, ItemsThatWouldPass255CharactersAreLeftOutWhole) {
    // Each entry costs its name plus six characters, "|" and "-none". A skipped item does not end
    // the list, so the short third one still goes in.
    const std::string first(150, 'a');
    const std::string second(100, 'b');
    const std::string third(2, 'c');
    WriteSettings("ContentVersions=" + first + "," + second + "," + third + "\n");
    // The first entry takes 156 characters: the second (106) no longer fits, the third (8) does.
    EXPECT_EQ(KvFormatContentList(), "|" + first + "-none|" + third + "-none");
    EXPECT_TRUE(LogHas("KvDeviceLogin(): content list full, left out"));
}

// Login and logout against the reference broker over TLS.
class DeviceLoginTest : public kvtest::LiveBrokerFixture {
protected:
    // Points the agent at this fixture's broker on both ports and fixes the ids and ports from
    // which the expected login request is built; extra goes last.
    std::string Settings(const std::string& extra) const {
        return "BrokerIP=127.0.0.1\nBrokerPort=" + std::to_string(m_broker->PlainPort()) +
               "\nBrokerSecurePort=" + std::to_string(m_broker->SecurePort()) + "\nDeviceUID=" + kUid +
               "\nDeviceSID=S1\nAppPort=8123\njyport=9000\n" + extra;
    }

    // The device as start-up has it: configuration and module table loaded.
    void LoadDevice(KvDevice& device) {
        // ASSERT here returns only from this helper, not from the calling test.
        ASSERT_EQ(device.LoadConfiguration(), 0);
        // The revision text gives KvServer the version 1.160 that kModuleList expects.
        m_modules.Load("$Revision: 1.160 $");
    }

    // The module table of these settings (no Modules key: an entry "0", and
    // the table ends before the transfer module), each with its version;
    // the libraries are not in the search path here, so only KvServer has one.
    static constexpr const char* kModuleList =
        "KvServer-1.160|KvLoginModule.dll-none|KvMetaObjectModule.dll-none|KvProxyModule.dll-none"
        "|KvShareModule.dll-none|KvStatusModule.dll-none|KvTransferModule.dll-none";

    // content is appended right after the module list, so with no content the query ends at the
    // modules.
    std::string LoginRequest(const KvDevice& device, const std::string& allowUpgrade, const std::string& content) {
        return AgentRequest("/rodo/DeviceLogin.jsp?deviceUID=" + std::string(kUid) + "&allowUpgrade=" + allowUpgrade +
                                "&port=8123&ip=" + device.GetIPAddress() + "&jyport=9000&modules=" + kModuleList +
                                content,
                            true);
    }

    // Logged as the old MAC "001122334455-x1" and cut to "001122334455" for the MAC check, which
    // the test expects not to match the device's own MAC.
    static constexpr const char* kUid = "10.0.0.1-001122334455-x1";
};

TEST_F(DeviceLoginTest, LogsInWithTheExactRequest) {
    struct Case {
        const char* settings;
        const char* allowUpgrade;
        const char* fw;
        bool behindFirewall;
    };
    // An empty AllowUpgrade sends 0, as a missing one does. The broker's fw value decides
    // behind-firewall, so fw=1 gives true.
    const Case cases[] = {
        {"AllowUpgrade=\n", "0", "1", true},
        {"", "0", "0", false},
        {"AllowUpgrade=1\n", "1", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Reset for each case so that RequestCount and RequestText(1) cover only this case's
        // login.
        m_broker->Admin("/admin/reset");
        m_broker->Admin(std::string("/admin/config?fw=") + c.fw);
        WriteSettings(Settings(std::string(c.settings) + "ContentVersions=a,b\na=3\n"));
        KvDevice device(&m_modules);
        LoadDevice(device);
        ASSERT_GT(m_modules.GetModuleCount(), 1);
        ASSERT_EQ(m_modules.GetModule(0)->GetName(), "KvServer");

        EXPECT_EQ(KvDeviceLogin(device, Transport()), 0);
        ASSERT_EQ(m_broker->RequestCount(), 1);
        EXPECT_EQ(m_broker->RequestTransport(1), "tls");
        const std::string request = m_broker->RequestText(1);
        // The content list follows the module list directly, its leading "|" acting as the
        // separator.
        EXPECT_EQ(request, LoginRequest(device, c.allowUpgrade, "|a-3|b-none"));
        EXPECT_NE(request.find("&modules=KvServer-1.160|"), std::string::npos);

        EXPECT_EQ(device.GetBrokerKey(), "K1");
        EXPECT_TRUE(device.GetOnlineState());
        EXPECT_EQ(device.GetBrokerSeenAddress(), "127.0.0.1");
        EXPECT_EQ(device.GetBrokerSeenRemoteAddress(), "127.0.0.1");
        EXPECT_EQ(device.GetBehindFirewall(), c.behindFirewall);
        EXPECT_TRUE(LogHas("login OK."));
        EXPECT_TRUE(LogHas("end KvDeviceLogin() returning 0\n"));
    }
}

TEST_F(DeviceLoginTest, ChecksTheMacOfTheDeviceUid) {
    WriteSettings(Settings(""));
    KvDevice device(&m_modules);
    LoadDevice(device);
    ASSERT_EQ(KvDeviceLogin(device, Transport()), 0);
    // The mismatch is only logged; the login still returns 0.
    EXPECT_TRUE(LogHas("szOldMAC 001122334455-x1"));
    EXPECT_TRUE(LogHas("szMAC " + device.GetMacUID()));
    EXPECT_TRUE(LogHas("chMacBuff001122334455"));
    EXPECT_TRUE(LogHas("!!!MAC addresses don't match!!! ."));
}

TEST_F(DeviceLoginTest, AlreadyLoggedInLogsOutAndLogsInAgain) {
    // Two broker setups, each of which must lead to the logout and the second login checked below.
    const char* setups[] = {"/admin/device?deviceUID=10.0.0.1-001122334455-x1&loggedIn=1",
                            "/admin/misbehave?mode=login401once"};
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        m_broker->Admin("/admin/reset");
        m_broker->Admin(setup);
        WriteSettings(Settings(""));
        KvDevice device(&m_modules);
        LoadDevice(device);
        EXPECT_EQ(KvDeviceLogin(device, Transport()), 0);
        // Login, logout, login again. The retry sends the same request as the first one, with no
        // content list because no ContentVersions is set.
        ASSERT_EQ(m_broker->RequestCount(), 3);
        EXPECT_EQ(m_broker->RequestText(1), LoginRequest(device, "0", ""));
        EXPECT_EQ(m_broker->RequestText(2),
                  AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=10.0.0.1-001122334455-x1", true));
        EXPECT_EQ(m_broker->RequestText(3), LoginRequest(device, "0", ""));
        EXPECT_EQ(m_broker->RequestTransport(2), "tls");
        EXPECT_EQ(device.GetBrokerKey(), "K1");
        EXPECT_TRUE(device.GetOnlineState());
        EXPECT_TRUE(LogHas("Device already logged-in. Trying to log it out."));
        EXPECT_TRUE(LogHas("DeviceLogout successful. Trying to login again."));
        EXPECT_TRUE(LogHas("no login error on 2nd try. broker key K1\n"));
    }
}

TEST_F(DeviceLoginTest, OtherAnswersLeaveTheDeviceOffline) {
    struct Case {
        const char* mode;
        int result;
    };
    // A status that reads as 0 must not pass for success, which callers take 0 for.
    const Case cases[] = {
        {"login500", 500}, {"status404", 404}, {"notbroker", 205}, {"proxy403", -1}, {"status000", 205}};
    // notbroker and status000 both give 205, never 0, and proxy403 gives -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_broker->Admin("/admin/reset");
        m_broker->Admin(std::string("/admin/misbehave?page=DeviceLogin.jsp&mode=") + c.mode);
        WriteSettings(Settings(""));
        KvDevice device(&m_modules);
        LoadDevice(device);
        EXPECT_EQ(KvDeviceLogin(device, Transport()), c.result);
        // Whatever the code, a failed login leaves the device offline with no broker key.
        EXPECT_FALSE(device.GetOnlineState());
        EXPECT_EQ(device.GetBrokerKey(), "");
        EXPECT_EQ(m_broker->RequestCount(), 1);
    }
}

TEST_F(DeviceLoginTest, AnUnreachableBrokerIsAFailedLogin) {
    // A broker started and stopped at once leaves a secure port with nothing listening on it, so
    // the connect fails.
    uint16_t closedPort = 0;
    {
        LiveBroker gone;
        closedPort = gone.SecurePort();
    }
    WriteSettings("BrokerIP=127.0.0.1\nBrokerSecurePort=" + std::to_string(closedPort) + "\nDeviceUID=" + kUid +
                  "\nDeviceSID=S1\n");
    KvDevice device(&m_modules);
    LoadDevice(device);
    EXPECT_EQ(KvDeviceLogin(device, Transport()), -1);
    EXPECT_FALSE(device.GetOnlineState());
    EXPECT_TRUE(LogHas("RunJsp returned an error. Returning."));
}

TEST_F(DeviceLoginTest, WithoutASidNothingIsSent) {
    // Swaps the 12 characters of "DeviceSID=S1" for "DeviceSID=None", which the agent treats as no
    // SID. Login then returns -2, logout returns -1, and nothing is sent.
    WriteSettings(Settings("").replace(Settings("").find("DeviceSID=S1"), 12, "DeviceSID=None"));
    KvDevice device(&m_modules);
    LoadDevice(device);
    EXPECT_EQ(KvDeviceLogin(device, Transport()), -2);
    EXPECT_EQ(KvDeviceLogout(Transport()), -1);
    EXPECT_EQ(m_broker->RequestCount(), 0);
    EXPECT_TRUE(LogHas("DeviceSID not set. Skipping DeviceLogin."));
    EXPECT_TRUE(LogHas("DeviceSID not set. Skipping DeviceLogout."));
}

TEST_F(DeviceLoginTest, ALoginRequestOver1023CharactersIsRefused) {
    // Three 250-character values push the login request past 1023 characters, so it is refused
    // before sending. The 200-character content item still fits its own 255 limit.
    const std::string longText(250, '9');
    WriteSettings("BrokerIP=127.0.0.1\nBrokerSecurePort=" + std::to_string(m_broker->SecurePort()) +
                  "\nDeviceUID=" + longText + "\nDeviceSID=S1\nAppPort=" + longText + "\njyport=" + longText +
                  "\nContentVersions=" + std::string(200, 'c') + "\n");
    KvDevice device(&m_modules);
    LoadDevice(device);
    EXPECT_EQ(KvDeviceLogin(device, Transport()), -1);
    EXPECT_EQ(m_broker->RequestCount(), 0);
    EXPECT_TRUE(LogHas("KvDeviceLogin(): login request too long, not sent: "));
    EXPECT_FALSE(device.GetOnlineState());
}

TEST_F(DeviceLoginTest, LogoutSendsTheDeviceUid) {
    WriteSettings(Settings(""));
    // Logout takes no device: the deviceUID in the request comes from the settings alone.
    EXPECT_EQ(KvDeviceLogout(Transport()), 0);
    ASSERT_EQ(m_broker->RequestCount(), 1);
    EXPECT_EQ(m_broker->RequestText(1),
              AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=10.0.0.1-001122334455-x1", true));
    EXPECT_EQ(m_broker->RequestTransport(1), "tls");
    // Any broker answer counts; a transport failure does not.
    m_broker->Admin("/admin/misbehave?mode=status500");
    EXPECT_EQ(KvDeviceLogout(Transport()), 0);
    m_broker->Admin("/admin/misbehave?mode=notbroker");
    EXPECT_EQ(KvDeviceLogout(Transport()), 205);
    // Short timeouts, so that waiting on the silent broker ends quickly. That transport failure is
    // the only case here that returns -1.
    SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(1));
    m_broker->Admin("/admin/misbehave?mode=silent");
    EXPECT_EQ(KvDeviceLogout(Transport()), -1);
}

TEST_F(DeviceLoginTest, LoginThenLogoutLeavesTheBrokerWithTheDeviceLoggedOut) {
    WriteSettings(Settings(""));
    KvDevice device(&m_modules);
    LoadDevice(device);
    ASSERT_EQ(KvDeviceLogin(device, Transport()), 0);
    ASSERT_EQ(KvDeviceLogout(Transport()), 0);
    // The broker's own state confirms the logout took effect: the device is listed, logged out,
    // with one logout counted.
    const std::string state = m_broker->Admin("/admin/state");
    EXPECT_NE(state.find("deviceUID=10.0.0.1-001122334455-x1"), std::string::npos) << state;
    EXPECT_NE(state.find("loggedIn=0"), std::string::npos) << state;
    EXPECT_NE(state.find("logouts=1"), std::string::npos) << state;
}

}  // namespace
