/*
 * Tests KvDevice and the code around it: identity helpers, adapter lookup and KvBrokerAddress.
 * Each test works from settings written into a temporary working directory. The tests cover how
 * LoadConfiguration reads host, allowed hosts and files, SID, key and flags, and how proxy
 * settings are parsed, replaced whole and seen whole by readers on other threads. They also cover
 * how credentials, broker key, user and online state are kept, and how the MAC UID, device IP and
 * alternative broker ports are worked out. Tests that check log text set LogLevel=3 and restart
 * the log first, so the debug log file holds their lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "device/KvDeviceIdentity.h"
#include "device/KvIdentity.h"
#include "device/KvProxyConfig.h"
#include "device/KvProxyFindings.h"
#include "device/KvDeviceKeyPhrase.h"
#include "device/KvSettings.h"
#include "device/KvSystemProxy.h"
#include "log/KvLog.h"
#include "net/KvProxyDiscovery.h"
#include "platform/KeyLibrary.h"
#include "platform/Process.h"
#include "sdk/KvUser.h"
#include "support/Environment.h"
#include "support/TempDir.h"

using namespace kv;

namespace fs = std::filesystem;
using kvtest::ReadFile;

namespace {

// Fixture that gives each test its own working directory and clears the proxy environment
// variables around it.
class KvDeviceTest : public testing::Test {
protected:
    // Each test starts without proxy variables and gets the caller's back at the end.
    KvDeviceTest() { m_environment.UnsetAll(); }

    // Writes the settings text into the test's working directory, where LoadConfiguration reads it
    // on its next call.
    void WriteSettings(const std::string& lines) { m_dir.WriteSettings(lines); }

    // Members are built before the constructor body runs, so the guard has taken the proxy
    // variables before UnsetAll clears them.
    kvtest::EnvironmentGuard m_environment{kvtest::kProxyVariables};
    kvtest::ScopedWorkDir m_dir;
};

std::string ManyHosts(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i ? ";" : "") + std::string("10.0.0.") + std::to_string(i);
    }
    return list;
}

}  // namespace

TEST_F(KvDeviceTest, LoadConfigurationReadsTheSettings) {
    struct Case {
        const char* name;
        std::string settings;
        std::function<void(KvDevice&)> check;
    };
    // The key is stored encrypted with the device pass phrase, so the cases can check that
    // GetDeviceKey hands back "plain-key" decrypted.
    const std::string key = platform::EncryptString("plain-key", kDeviceKeyPassPhrase);
    const std::vector<Case> cases = {
        {"AppIP 0 means localhost", "AppIP=0\nAppPort=8123\njyport=9000\n",
         [](KvDevice& d) {
             EXPECT_EQ(d.GetAppHost(), "localhost");
             EXPECT_EQ(d.GetAppPort(), "8123");
             EXPECT_EQ(d.GetJyPort(), "9000");
         }},
        {"AppIP missing", "", [](KvDevice& d) { EXPECT_EQ(d.GetAppHost(), "localhost"); }},
        {"AppIP named", "AppIP=kvhost\n", [](KvDevice& d) { EXPECT_EQ(d.GetAppHost(), "kvhost"); }},
        {"two allowed hosts", "AllowHosts=127.0.0.1;localhost\n",
         [](KvDevice& d) {
             EXPECT_EQ(d.GetAllowedHosts(), (std::vector<std::string>{"127.0.0.1", "localhost"}));
         }},
        {"empty allowed hosts", "AllowHosts=\n",
         [](KvDevice& d) {
             EXPECT_TRUE(d.GetAllowedHosts().empty());
             // With an empty list, no host is allowed, not even an empty name.
             EXPECT_FALSE(d.IsAllowedHost("127.0.0.1"));
             EXPECT_FALSE(d.IsAllowedHost(""));
         }},
        {"empty pieces allow nothing", "AllowHosts=127.0.0.1;;\nAllowFiles=.html;\n",
         [](KvDevice& d) {
             EXPECT_EQ(d.GetAllowedHosts(), std::vector<std::string>{"127.0.0.1"});
             EXPECT_FALSE(d.IsAllowedHost(""));
             // The empty piece after ".html;" must not act as a pattern that matches every file.
             EXPECT_FALSE(d.IsAllowedFile("/web/kav.ini"));
         }},
        {"63 entries kept", "AllowHosts=" + ManyHosts(63) + "\n",
         [](KvDevice& d) { EXPECT_EQ(d.GetAllowedHosts().size(), 63u); }},
        {"more than 63 entries cut", "AllowHosts=" + ManyHosts(70) + "\n",
         [](KvDevice& d) {
             EXPECT_EQ(d.GetAllowedHosts().size(), 63u);
             EXPECT_TRUE(d.IsAllowedHost("10.0.0.62"));
             EXPECT_FALSE(d.IsAllowedHost("10.0.0.63"));
         }},
        {"DeviceSID None: no key", "DeviceSID=None\nDeviceKey=" + key + "\n",
         [](KvDevice& d) {
             // "None" means no SID, and the key is then not loaded even though the settings hold
             // one.
             EXPECT_FALSE(d.HasDeviceSID());
             EXPECT_EQ(d.GetDeviceKey(), "");
         }},
        {"DeviceSID missing counts as a SID", "DeviceKey=" + key + "\n",
         [](KvDevice& d) {
             // A missing DeviceSID reads as "0", which counts as a SID, so the key is decrypted.
             EXPECT_EQ(d.GetDeviceSID(), "0");
             EXPECT_TRUE(d.HasDeviceSID());
             EXPECT_EQ(d.GetDeviceKey(), "plain-key");
         }},
        {"identifiers", "DeviceSID=sid-7\nDeviceUID=uid-7\nUserSID=42\nLineSpeed=512\nFirewall=none\n",
         [](KvDevice& d) {
             EXPECT_EQ(d.GetDeviceSID(), "sid-7");
             EXPECT_EQ(d.GetLoadedDeviceSID(), "sid-7");
             EXPECT_EQ(d.GetDeviceUID(), "uid-7");
             EXPECT_EQ(d.GetLoadedDeviceUID(), "uid-7");
             // UserSID=42 gives a user; in the flags case, where UserSID is missing, there is
             // none.
             EXPECT_TRUE(d.GetHasUser());
             EXPECT_EQ(d.GetLineSpeed(), "512");
             EXPECT_EQ(d.GetFirewall(), "none");
         }},
        {"flags", "DeleteCompleteXfers=1\nHungryXPeer=0\nAutoLogin=2\nIPVerifyOff=-1\nBadResponseThreshold=7\n",
         [](KvDevice& d) {
             EXPECT_TRUE(d.GetDeleteCompleteXfers());
             EXPECT_FALSE(d.GetHungryXPeer());
             // AutoLogin=2 reads as true, while IPVerifyOff=-1 reads as false.
             EXPECT_TRUE(d.GetAutoLogin());
             EXPECT_FALSE(d.GetIPVerifyOff());
             EXPECT_EQ(d.GetBadResponseThreshold(), 7);
             EXPECT_FALSE(d.GetHasUser());  // UserSID missing reads 0
         }},
        {"broker address made", "BrokerIP=broker.example\nBrokerPort=8080\nBrokerSecurePort=8443\n",
         [](KvDevice& d) {
             auto address = d.GetBrokerAddress();
             ASSERT_NE(address, nullptr);
             EXPECT_EQ(address->GetBrokerHost(), "broker.example");
             EXPECT_EQ(address->GetBrokerPort(), 8080);
             EXPECT_EQ(address->GetSecurePort(), 8443);
         }},
    };
    // Each case writes fresh settings and builds a new device, so nothing carries over between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.settings);
        KvDevice device;
        ASSERT_EQ(device.LoadConfiguration(), 0);
        EXPECT_TRUE(device.GetConfigurationLoaded());
        // A freshly loaded device has not confirmed its proxy yet.
        EXPECT_FALSE(device.GetProxyConfirmed());
        // The MAC UID is twelve lowercase hex digits, with "-loc" added in the case MacUIDFromUuid
        // marks below.
        EXPECT_TRUE(std::regex_match(device.GetMacUID(), std::regex("[0-9a-f]{12}(-loc)?"))) << device.GetMacUID();
        c.check(device);
    }
}

TEST_F(KvDeviceTest, LoadFailsWithoutAWorkingDirectory) {
    // The -1 result is only checked when InstallationFolder finds nothing, as the skip message
    // ties a non-empty result to running below a KvServer folder.
    if (!platform::Process::InstallationFolder().empty()) {
        GTEST_SKIP() << "the tests run from below a folder named KvServer";
    }
    KvDevice device;  // no kav.ini here
    EXPECT_EQ(device.LoadConfiguration(), -1);
    EXPECT_FALSE(device.GetConfigurationLoaded());
}

TEST_F(KvDeviceTest, AllowedHostsCompareExactly) {
    WriteSettings("AllowHosts=127.0.0.1;localhost\n");
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    // Hosts must match an entry exactly: a different case, a longer address, a prefix or a null
    // pointer is refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"127.0.0.1", true},   {"localhost", true}, {"LOCALHOST", false},
        {"127.0.0.10", false}, {"127.0.0", false},  {nullptr, false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(device.IsAllowedHost(host), allowed) << (host ? host : "null");
    }
}

TEST_F(KvDeviceTest, AllowedFilesFollowPatternsAndPieces) {
    // Four entries: "*.html" matches by extension and "vclient/" as a piece of the path; "Images"
    // and "*.JS" hold capitals, so they never match.
    WriteSettings("LogLevel=3\nAllowFiles=*.html;vclient/;Images;*.JS\n");
    m_dir.RestartLog();
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    const std::vector<std::pair<const char*, bool>> cases = {
        {"/web/index.html", true},           // extension pattern
        {"/web/INDEX.HTML", true},           // the path is compared in lower case
        {"/web/page.htm", false},            // other extension
        {"/web/html", false},                // no dot in the path
        {"/web/vclient/app.css", true},      // a piece anywhere in the path
        {"/web/images/logo.png", false},     // an entry with capitals never matches
        {"/web/app.js", false},              // neither does a capital pattern
        {"/web/vclient/../kav.ini", false},  // parent folders are refused
        {"/web/x..html", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& [path, allowed] : cases) {
        EXPECT_EQ(device.IsAllowedFile(path), allowed) << (path ? path : "null");
    }
    // The parent-folder refusal is logged with the path it refused.
    EXPECT_NE(
        ReadFile(kDebugLogFile).find("Warning: filename trying to access parent directory : /web/vclient/../kav.ini\n"),
        std::string::npos);
}

TEST_F(KvDeviceTest, ParseProxySettingFindsTheSchemeEntry) {
    struct Case {
        const char* setting;
        const char* scheme;
        int result;
        const char* host;
        int port;
    };
    // A bare "host:port" serves any scheme and returns 0. In a list, the first entry containing
    // the scheme wins and returns 1, so "https" is taken for "http". A missing scheme gives -2 and
    // leaves both outputs alone. A missing port gives -1 with port 0.
    const std::vector<Case> cases = {
        {"p0:8080", "http", 0, "p0", 8080},
        {"p0:8080", "socks", 0, "p0", 8080},
        {"http=p1:80;https=p2:443;socks=p3:1080", "socks", 1, "p3", 1080},
        {"http=p1:80;https=p2:443;socks=p3:1080", "http", 1, "p1", 80},
        {"https=p2:443;http=p1:80", "http", 1, "p2", 443},  // first entry that contains the scheme
        {"http=p1:80", "socks", -2, "untouched", -7},
        {"p0", "http", -1, "p0", 0},  // no port: not usable
        {"http=p1", "http", -1, "p1", 0},
        {"", "http", -1, "untouched", 0},
    };
    KvDevice device;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.scheme);
        device.SetProxySetting(c.setting);
        // "untouched" and -7 show which outputs each case writes.
        char host[1024] = "untouched";
        int port = -7;
        EXPECT_EQ(device.ParseProxySetting(c.scheme, host, &port), c.result);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// A device set up again without a proxy keeps nothing of the earlier one.
TEST_F(KvDeviceTest, ProxySetUpAgainClearsTheEarlierProxy) {
    KvDevice device;
    // Fields, as used here: broker host, enabled, the proxy setting and the credentials.
    device.InitProxyVars(KvSystemProxy{"broker.one", true, "socks=p3:1080", "bob:pw"});
    ASSERT_TRUE(device.GetProxyEnabled());
    ASSERT_TRUE(device.GetProxyIsSocks());
    ASSERT_EQ(device.GetHttpProxyPort(), 1080);

    // A disabled proxy with an empty setting clears the SOCKS flag, the host, both ports and the
    // credentials.
    device.InitProxyVars(KvSystemProxy{"broker.two", false, "", ""});
    EXPECT_EQ(device.GetBrokerHost(), "broker.two");
    EXPECT_FALSE(device.GetProxyEnabled());
    EXPECT_FALSE(device.GetProxyIsSocks());
    EXPECT_EQ(device.GetHttpProxyHost(), "");
    EXPECT_EQ(device.GetHttpProxyPort(), 0);
    EXPECT_EQ(device.GetHttpsProxyPort(), 0);
    EXPECT_EQ(device.GetProxyCredentials(), "");
}

// The single getters are views of the whole values.
TEST_F(KvDeviceTest, ProxyValuesAreReadAndReplacedWhole) {
    KvDevice device;
    device.SetProxyConfirmed(true);
    device.SetProxyCredentialsNeeded(true);
    device.SetProxyIdentity("Via: 1.1 gate");
    device.InitProxyVars(KvSystemProxy{"broker.one", true, "http=p1:80;https=p2:443", "bob:pw"});

    const KvProxyConfig config = device.GetProxyConfig();
    KvProxyConfig expected;
    expected.enabled = true;
    expected.brokerHost = "broker.one";
    expected.setting = "http=p1:80;https=p2:443";
    expected.httpHost = "p1";
    expected.httpPort = 80;
    expected.httpsHost = "p2";
    expected.httpsPort = 443;
    expected.credentials = "bob:pw";
    // "Ym9iOnB3" is the Base64 form of "bob:pw".
    expected.encodedCredentials = "Ym9iOnB3";
    EXPECT_EQ(config, expected);
    EXPECT_EQ(device.GetHttpsProxyHost(), config.httpsHost);
    EXPECT_EQ(device.GetEncodedProxyCredentials(), config.encodedCredentials);
    // A new proxy forgets what was learned of the old one, but whether it was
    // confirmed waits for the next load.
    EXPECT_EQ(device.GetProxyFindings(), (KvProxyFindings{false, true, ""}));

    KvProxyConfig socks;
    socks.enabled = true;
    socks.socks = true;
    socks.httpHost = socks.httpsHost = "p3";
    socks.httpPort = socks.httpsPort = 1080;
    // SetProxyConfig replaces every field, so the earlier credentials are gone, not merged.
    device.SetProxyConfig(socks);
    EXPECT_EQ(device.GetProxyConfig(), socks);
    EXPECT_TRUE(device.GetProxyIsSocks());
    EXPECT_EQ(device.GetProxyCredentials(), "") << "replaced whole, not merged";

    // A change of the findings is one step and hands back their new state.
    const auto learnOnce = [](KvProxyFindings& findings) {
        if (findings.identity.empty()) {
            findings.identity = "Server: squid";
        }
    };
    // InitProxyVars above cleared the identity, so the update fills it in and returns the new
    // findings.
    EXPECT_EQ(device.UpdateProxyFindings(learnOnce).identity, "Server: squid");
    device.SetProxyIdentity("Via: other");
    EXPECT_EQ(device.UpdateProxyFindings(learnOnce).identity, "Via: other");
    EXPECT_EQ(device.GetProxyIdentity(), "Via: other");
}

TEST_F(KvDeviceTest, IdentityIsReadWhole) {
    WriteSettings("DeviceSID=None\nDeviceUID=10.0.0.7-001122334455-0\n");
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    // This changes the current UID only; loadedUid keeps the value read from the settings.
    device.SetDeviceUID("made-here");
    const KvDeviceIdentity identity = device.GetIdentity();
    EXPECT_EQ(identity.uid, "made-here");
    EXPECT_EQ(identity.loadedUid, "10.0.0.7-001122334455-0");
    EXPECT_EQ(identity.sid, "None");
    EXPECT_FALSE(identity.HasSid());
    EXPECT_FALSE(device.HasDeviceSID());
    EXPECT_EQ(identity.macUid, device.GetMacUID());
    EXPECT_FALSE(identity.macUid.empty());
    EXPECT_EQ(identity.ipAddress, device.GetIPAddress());
}

// One thread sets the proxy up again and again, alternating two system
// proxies; readers must only ever see one of the two configurations whole.
TEST_F(KvDeviceTest, ProxySetUpAgainIsNeverSeenHalfDone) {
    const KvSystemProxy proxies[] = {{"broker.one", true, "socks=p3:1080", "alice:one"},
                                     {"broker.two", true, "http=p1:8080;https=p2:8443", ""}};
    KvProxyConfig expected[2];
    // Each expected configuration comes from its own device, so the shared device's snapshots can
    // be compared whole.
    for (int i = 0; i < 2; ++i) {
        KvDevice alone;
        alone.InitProxyVars(proxies[i]);
        expected[i] = alone.GetProxyConfig();
    }
    // The two configurations differ in SOCKS mode, credentials and ports, so a mix of the two
    // matches neither.
    ASSERT_NE(expected[0], expected[1]);
    ASSERT_TRUE(expected[0].socks && !expected[0].credentials.empty());
    ASSERT_TRUE(!expected[1].socks && expected[1].httpsPort == 8443);

    KvDevice device;
    device.InitProxyVars(proxies[0]);
    constexpr int kReaders = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<int> readersStarted{0};
    std::atomic<int> readsWhileWriting{0};
    std::atomic<bool> writing{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The writer waits until both readers are running, so the writes overlap the reads.
        while (readersStarted.load() < kReaders) {
            std::this_thread::yield();
        }
        writing = true;
        // At least 300 rounds, then on until the readers have made 200 reads during writing, with
        // a cap of a million rounds should a reader stall.
        for (int i = 0; (i < 300 || readsWhileWriting.load() < 200) && i < 1000000; ++i) {
            device.InitProxyVars(proxies[i % 2]);
        }
        stop = true;
    });
    for (int reader = 0; reader < kReaders; ++reader) {
        threads.emplace_back([&] {
            ++readersStarted;
            while (!stop) {
                const KvProxyConfig seen = device.GetProxyConfig();
                if (seen != expected[0] && seen != expected[1]) {
                    ++mixed;
                }
                // Only reads made after writing started and before the stop count toward the
                // overlap check.
                if (writing && !stop) {
                    ++readsWhileWriting;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GE(readsWhileWriting.load(), 200) << "the readers hardly read while the writer wrote";
}

TEST_F(KvDeviceTest, BrokerKeyOfTheBufferSizeIsRefused) {
    WriteSettings("LogLevel=3\n");
    m_dir.RestartLog();
    KvDevice device;
    // A 511-character key fits, while 512 characters or a null pointer are refused; refused calls
    // leave the earlier key in place, and the long one is logged with its length.
    const std::string accepted(511, 'k');
    EXPECT_EQ(device.SetBrokerKey(accepted.c_str()), 0);
    EXPECT_EQ(device.SetBrokerKey(std::string(512, 'x').c_str()), -1);
    EXPECT_EQ(device.SetBrokerKey(nullptr), -1);
    EXPECT_EQ(device.GetBrokerKey(), accepted);
    EXPECT_NE(ReadFile(kDebugLogFile)
                  .find("ERROR: KvDevice::SetBrokerKey - strlen(szBrokerKey) > BROKER_KEY_BUFFER_SIZE: 512\n"),
              std::string::npos);
}

TEST_F(KvDeviceTest, MakeDeviceUIDJoinsAddressMacAndSuffix) {
    WriteSettings("");
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    device.MakeDeviceUID("0");
    const std::string expected = device.GetIPAddress() + "-" + device.GetMacUID() + "-0";
    EXPECT_EQ(device.GetDeviceUID(), expected);
    char stored[256];
    KvSettings::Instance()->GetDeviceUID(stored, sizeof stored);
    EXPECT_EQ(stored, expected);
    EXPECT_LE(expected.size(), 59u);
}

TEST_F(KvDeviceTest, ProxyCredentialsAreKeptWithTheirEncoding) {
    KvDevice device;
    device.SetProxyCredentials("user:pass");
    EXPECT_EQ(device.GetProxyCredentials(), "user:pass");
    EXPECT_EQ(device.GetEncodedProxyCredentials(), "dXNlcjpwYXNz");
    // An empty string is ignored; the earlier credentials stay.
    device.SetProxyCredentials("");
    EXPECT_EQ(device.GetProxyCredentials(), "user:pass");

    const std::string longest(96, 'c');  // encodes to exactly 128 characters
    device.SetProxyCredentials(longest.c_str());
    EXPECT_EQ(device.GetEncodedProxyCredentials().size(), 128u);
    // 97 bytes would encode to 132 characters; the credentials are still kept, but the encoding is
    // left empty.
    device.SetProxyCredentials(std::string(97, 'c').c_str());
    EXPECT_EQ(device.GetProxyCredentials(), std::string(97, 'c'));
    EXPECT_EQ(device.GetEncodedProxyCredentials(), "") << "no stale or partial encoding";
}

TEST_F(KvDeviceTest, SetUserKeepsADeepCopy) {
    KvDevice device;
    EXPECT_FALSE(device.HasUserObject());
    {
        KvUser user;
        user.SetUserUID("user-1");
        user.SetUserSID("sid-1");
        // The device gets a shared pointer to a copy, so the local user going out of scope below
        // does not affect it.
        device.SetUser(std::make_shared<const KvUser>(user));
    }
    const std::shared_ptr<const KvUser> kept = device.GetUser();
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->GetUserUID(), "user-1");
    EXPECT_STREQ(kept->GetUserSID(), "sid-1");
    // Dropping the device's user leaves the reader's shared pointer valid.
    device.SetUser(nullptr);
    EXPECT_STREQ(kept->GetUserUID(), "user-1") << "a reader's copy outlives the replacement";
    EXPECT_FALSE(device.HasUserObject());
}

TEST_F(KvDeviceTest, BadResponseNumberIsSavedAtShutdown) {
    KvDevice device;
    device.AddBadResponse();
    device.AddBadResponse();
    device.SaveBadResponseNumber();
    // The default of -1 would show the value was never written; two calls to AddBadResponse give
    // 2.
    EXPECT_EQ(KvSettings::Instance()->GetSettingInt("BadResponseNumber", -1, false), 2);
}

TEST_F(KvDeviceTest, OnlineStateChangesAreLogged) {
    WriteSettings("LogLevel=3\n");
    m_dir.RestartLog();
    KvDevice device;
    // A device starts offline, and this read is logged as "returns offline".
    EXPECT_FALSE(device.GetOnlineState());
    EXPECT_TRUE(device.SetOnlineState(true));
    EXPECT_TRUE(device.GetOnlineState());
    device.SetOnlineState(false);
    const std::string log = ReadFile(kDebugLogFile);
    EXPECT_NE(log.find(": GetOnlineState returns offline\n"), std::string::npos);
    EXPECT_NE(log.find(": SetOnlineState to offline\n"), std::string::npos);
}

TEST_F(KvDeviceTest, ConcurrentReadersSeeWholeTexts) {
    WriteSettings("AllowHosts=127.0.0.1;localhost\n");
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    // The keys differ in length and letter, so a read that caught half of one write would match
    // neither.
    const std::string keys[] = {std::string(300, 'a'), std::string(20, 'b')};
    const std::string credentials[] = {"alpha:one", "beta:two-two"};
    constexpr int kReaders = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> readersStarted{0};
    std::atomic<bool> writing{false};
    std::atomic<int> readsWhileWriting{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The writer starts once every reader reads, so that they overlap.
        while (readersStarted.load() < kReaders) {
            std::this_thread::yield();
        }
        writing = true;
        // At least 300 rounds, and on until the readers have read a while
        // (bounded, should a reader hang).
        for (int i = 0; (i < 300 || readsWhileWriting.load() < 100) && i < 1000000; ++i) {
            device.SetBrokerKey(keys[i % 2].c_str());
            device.SetProxyCredentials(credentials[i % 2].c_str());
            device.SetOnlineState(i % 2 == 0);
            device.SetBrokerSeenAddress(i % 2 ? "10.0.0.1" : "192.168.100.100");
        }
        stop = true;
    });
    // A second writer reloads the settings 20 times, so the allowed-host list is rebuilt while the
    // readers check it.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            device.LoadConfiguration();
        }
    });
    for (int reader = 0; reader < kReaders; ++reader) {
        threads.emplace_back([&] {
            bool first = true;
            while (!stop) {
                const std::string key = device.GetBrokerKey();
                if (!key.empty() && key != keys[0] && key != keys[1]) {
                    ++torn;
                }
                const std::string user = device.GetProxyCredentials();
                if (!user.empty() && user != credentials[0] && user != credentials[1]) {
                    ++torn;
                }
                if (!device.IsAllowedHost("127.0.0.1") && !device.GetAllowedHosts().empty()) {
                    ++torn;
                }
                (void)device.GetBrokerAddress();
                (void)device.GetBrokerSeenAddress();
                // A reader counts as started only after its first full round, so the writer begins
                // once both are inside the loop.
                if (first) {
                    first = false;
                    ++readersStarted;
                } else if (writing && !stop) {
                    ++readsWhileWriting;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(readsWhileWriting.load(), 100) << "the readers hardly read while the writer wrote";
}

TEST(KvIdentityTest, MacUIDIsTheNodeOfTheUuid) {
    // Bytes 10 to 15 of the UUID become the twelve hex digits; the second UUID, whose node starts
    // with 0x9f, gets "-loc" added.
    const uint8_t adapter[16] = {0, 1, 2, 3, 4, 5, 0x11, 0xd2, 0x80, 0x01, 0x02, 0xfc, 0x00, 0x00, 0xab, 0x01};
    EXPECT_EQ(MacUIDFromUuid(std::span<const uint8_t, 16>(adapter)), "02fc0000ab01");
    const uint8_t local[16] = {0, 1, 2, 3, 4, 5, 0x11, 0xd2, 0x80, 0x01, 0x9f, 0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(MacUIDFromUuid(std::span<const uint8_t, 16>(local)), "9f1020304050-loc");
}

TEST(KvIdentityTest, IdentityTextsHaveTheirForms) {
    kvtest::ScopedWorkDir dir;
    char ip[kIdentityTextSize] = {};
    ASSERT_EQ(GetIP(ip), 0);
    std::smatch match;
    const std::string text = ip;
    // GetIP must give a dotted IPv4 address whose four numbers are each at most 255.
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"((\d+)\.(\d+)\.(\d+)\.(\d+))"))) << text;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_LE(std::stoi(match[i]), 255);
    }
    char mac[kIdentityTextSize] = {};
    EXPECT_EQ(GetMacUID(mac), 0);
    EXPECT_TRUE(std::regex_match(std::string(mac), std::regex("[0-9a-f]{12}(-loc)?"))) << mac;
}

TEST(KvIdentityTest, DeviceIPIsTheFirstUpNonLoopbackIPv4Address) {
    //                           name     up     loopback ipv4
    const KvInterfaceAddress lo{"lo", true, true, true, "127.0.0.1"};
    const KvInterfaceAddress lo6{"lo", true, true, false, "::1"};
    const KvInterfaceAddress eth0{"eth0", true, false, true, "192.0.2.2"};
    const KvInterfaceAddress eth0v6{"eth0", true, false, false, "2001:db8::2"};
    const KvInterfaceAddress eth1Down{"eth1", false, false, true, "198.51.100.7"};
    const KvInterfaceAddress wlan0{"wlan0", true, false, true, "203.0.113.9"};
    const struct {
        const char* name;
        std::vector<KvInterfaceAddress> entries;
        std::string chosen;
    } cases[] = {
        {"loopback first, then eth0", {lo, eth0}, "192.0.2.2"},
        {"first of two in list order", {lo, wlan0, eth0}, "203.0.113.9"},
        {"down interface skipped", {lo, eth1Down, wlan0}, "203.0.113.9"},
        {"only loopback", {lo6, lo}, "127.0.0.1"},
        {"only down and loopback", {eth1Down, lo}, "127.0.0.1"},
        {"IPv6-only entries skipped", {lo6, eth0v6, lo}, "127.0.0.1"},
        {"IPv6 before IPv4 on one interface", {eth0v6, eth0}, "192.0.2.2"},
        {"none", {}, ""},
        {"only IPv6", {lo6, eth0v6}, ""},
    };
    // The first up, non-loopback IPv4 entry in list order wins. Without one, a loopback IPv4 entry
    // is used, and with no IPv4 entry at all the result is empty.
    for (const auto& test : cases) {
        EXPECT_EQ(ChooseDeviceIP(test.entries), test.chosen) << test.name;
    }
}

// GetIP gives the choice over the system's own list; on a host whose name
// resolves to a loopback address this is where a resolver-based GetIP differs.
TEST(KvIdentityTest, GetIPChoosesFromTheInterfaceList) {
    // Needs at least one IPv4 address on this machine; GetIP must then agree with the choice made
    // over the real list.
    const std::string expected = ChooseDeviceIP(ListInterfaceAddresses());
    ASSERT_FALSE(expected.empty());
    char ip[kIdentityTextSize] = {};
    ASSERT_EQ(GetIP(ip), 0);
    EXPECT_EQ(std::string(ip), expected);
}

TEST(KvIdentityTest, AdapterPresenceMatchesRealAddressesOnly) {
    kvtest::ScopedWorkDir dir;
    dir.WriteSettings("LogLevel=3\n");
    KvLog::ReleaseInstance();
    std::optional<std::string> real;
    for (const KvAdapter& adapter : ListAdapters()) {
        // An address with any digit other than '0' counts as a real hardware address.
        if (adapter.address.find_first_not_of('0') != std::string::npos) {
            real = adapter.address;
            break;
        }
    }
    EXPECT_FALSE(bIsAdapterPresent("not-a-mac"));
    EXPECT_FALSE(bIsAdapterPresent("000000000000")) << "an all-zero loopback address identifies nothing";
    // Drops the log instance, so the listing below goes through a new one and its lines can be
    // found in the debug log.
    KvLog::ReleaseInstance();
    const std::vector<KvAdapter> adapters = ListAdapters();
    ASSERT_FALSE(adapters.empty());
    const std::string log = ReadFile(kDebugLogFile);
    EXPECT_NE(log.find("address  " + adapters.front().address + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("name     " + adapters.front().name + "\n"), std::string::npos) << log;
    const std::string type = std::to_string(adapters.front().type);
    for (const std::string& line : {std::string(": adaptor #: 1\n"), ": type     : " + type + "\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    if (!real) {
        GTEST_SKIP() << "this machine has no adapter with a hardware address";
    }
    // The device UID form "<ip>-<mac>-<suffix>" is accepted, and its middle part is matched
    // against the adapters.
    EXPECT_TRUE(bIsAdapterPresent(("10.0.0.1-" + *real + "-0").c_str()));
}

TEST(KvBrokerAddressTest, InitReadsHostPortsAndAlternatives) {
    kvtest::ScopedWorkDir dir;
    dir.WriteSettings(
        "BrokerIP=b.example\nSearchIP=s.example\nBrokerPort=80\nBrokerSecurePort=443\n"
        "AlternativeBrokerPorts=1;2;3;4;5;6;7;8;9\n");
    KvBrokerAddress address;
    // Before Init, no alternative ports are loaded, so every slot reads -1.
    EXPECT_EQ(address.GetAlternativePort(0), -1);
    ASSERT_EQ(address.Init(), 0);
    EXPECT_EQ(address.GetBrokerHost(), "b.example");
    EXPECT_EQ(address.GetSearchHost(), "s.example");
    EXPECT_EQ(address.GetBrokerPort(), 80);
    EXPECT_EQ(address.GetSecurePort(), 443);
    // Of the nine ports given, eight slots are kept; slot 8 and slot -1 read -1.
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(address.GetAlternativePort(slot), slot + 1);
    }
    EXPECT_EQ(address.GetAlternativePort(8), -1);
    EXPECT_EQ(address.GetAlternativePort(-1), -1);

    // With false, only the port in use changes; the configured port and the stored setting stay 80
    // until a call passes true.
    address.SetBrokerPort(8080, false);
    EXPECT_EQ(address.GetBrokerPort(), 8080);
    EXPECT_EQ(address.GetConfiguredPort(), 80);
    EXPECT_EQ(KvSettings::Instance()->GetSettingInt("BrokerPort", 0, false), 80);
    address.SetBrokerPort(8081, true);
    EXPECT_EQ(KvSettings::Instance()->GetSettingInt("BrokerPort", 0, false), 8081);
}

TEST(KvBrokerAddressTest, UpdateAlternativePortsMovesTheOldPortIn) {
    struct Case {
        const char* stored;
        int oldPort;
        int newPort;
        const char* expected;
    };
    // The old port takes the new port's slot ("8080;8090" becomes "8080;80"). If the old port is
    // already listed, the new one is only removed. "0" is replaced, and an old port of -1 only
    // removes the new one.
    const std::vector<Case> cases = {
        {"8080;8090", 80, 8090, "8080;80"},
        {"80;8090", 80, 8090, "80"},
        {"0", 80, 8090, "80"},
        {"8090", -1, 8090, ""},
    };
    kvtest::ScopedWorkDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        dir.WriteSettings(std::string("AlternativeBrokerPorts=") + c.stored + "\n");
        KvBrokerAddress address;
        address.Init();
        address.UpdateAlternativePorts(c.oldPort, c.newPort);
        char stored[64];
        KvSettings::Instance()->GetAlternativeBrokerPorts(stored, sizeof stored);
        EXPECT_STREQ(stored, c.expected);
    }
}
