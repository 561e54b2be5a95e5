/*
 * Tests KvSettings, the shared reader and writer of kav.ini, each case inside a scoped work folder
 * that holds its own kav.ini. A table checks each reader's default when the file, section or value
 * is missing, and how buffer readers and copying reads cut, terminate and treat empty or blank
 * values. Further tests pin the stored key spellings and in-place rewriting of section [Kavlane].
 * Others cover writes seen across threads, no key lost under concurrent writers, and deciphering
 * DeviceKey. The rest cover read tracing at log level four and the refusal to write into a file
 * that is no settings file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "device/KvDeviceKeyPhrase.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "platform/KeyLibrary.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace kv;

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

class KvSettingsTest : public testing::Test {
protected:
    // KvSettings is reached through Instance, so every test uses one shared object and relies on
    // m_dir for a fresh kav.ini.
    static KvSettings& Settings() { return *KvSettings::Instance(); }

    kvtest::ScopedWorkDir m_dir;
};

// Takes ownership of a string from a copying read through KvSettingText and maps a null result to
// "<null>", so null and empty are distinct expectations.
std::string Text(char* owned) {
    const KvSettingText holder(owned);
    return holder ? std::string(holder.get()) : std::string("<null>");
}

template <int Size>
std::string Buffer(int (KvSettings::*reader)(char*, int)) {
    // Filling with 'x' first means the check below passes only when the reader wrote its own
    // terminator and returned the length it copied.
    char buffer[Size];
    std::memset(buffer, 'x', sizeof buffer);
    const int copied = (KvSettings::Instance()->*reader)(buffer, Size);
    EXPECT_EQ(copied, static_cast<int>(std::strlen(buffer)));
    return buffer;
}

// A nullopt file removes kav.ini before the read; read runs one accessor and renders its result as
// text.
struct ReadCase {
    const char* name;
    std::optional<std::string> file;  // none: no kav.ini at all
    std::function<std::string()> read;
    std::string expected;
};

}  // namespace

TEST_F(KvSettingsTest, ReadsFollowTheirDocumentedDefaultsAndForms) {
    // Worked rows: a 9-byte buffer holds 8 characters plus the terminator, so KvStatusModule.dll
    // reads as KvStatus. A missing key reads "0". TransactionFilter maps all and empty to -2,
    // session to -1, a number to itself and Session to 0. GetSettingInt takes leading digits, so
    // 7MB gives 7; abc gives 0, and a missing key gives the default -3.
    const std::vector<ReadCase> cases = {
        {"missing file, buffer reader", std::nullopt, [] { return Buffer<256>(&KvSettings::GetBrokerIP); }, "0"},
        {"missing file, copying read", std::nullopt, [] { return Text(Settings().GetSetting("BrokerIP")); }, "0"},
        {"missing file, copying reader", std::nullopt, [] { return Text(Settings().GetDomainSID()); }, "0"},
        {"missing file, transaction filter", std::nullopt,
         [] { return std::to_string(Settings().GetTransactionFilter()); }, "-2"},
        {"missing file, heartbeat default", std::nullopt,
         [] { return std::to_string(Settings().GetHeartbeatSleep(60000)); }, "60000"},
        {"missing file, retry interval", std::nullopt, [] { return std::to_string(Settings().GetXferRetryInterval()); },
         "0"},
        {"missing section", "[Other]\nBrokerIP=10.0.0.1\n", [] { return Buffer<64>(&KvSettings::GetBrokerIP); }, "0"},
        {"buffer reader", "[Kavlane]\nBrokerIP=10.0.0.1\n", [] { return Buffer<64>(&KvSettings::GetBrokerIP); },
         "10.0.0.1"},
        {"key names ignore case", "[kavlane]\nbrokerip=10.0.0.2\n", [] { return Buffer<64>(&KvSettings::GetBrokerIP); },
         "10.0.0.2"},
        {"value cut to the buffer", "[Kavlane]\nModules=KvStatusModule.dll\n",
         [] { return Buffer<9>(&KvSettings::GetModules); }, "KvStatus"},
        {"empty value, buffer reader", "[Kavlane]\nFirewall=\n", [] { return Buffer<16>(&KvSettings::GetFirewall); },
         ""},
        {"empty value, copying read", "[Kavlane]\nBrokerSID=\n", [] { return Text(Settings().GetBrokerSID()); },
         "<null>"},
        {"one blank, buffer reader", "[Kavlane]\nFirewall=\" \"\n", [] { return Buffer<16>(&KvSettings::GetFirewall); },
         " "},
        {"one blank, copying read", "[Kavlane]\nVendorSID=\" \"\n", [] { return Text(Settings().GetVendorSID()); },
         "<null>"},
        {"two blanks, copying read", "[Kavlane]\nVendorSID=\"  \"\n", [] { return Text(Settings().GetVendorSID()); },
         "  "},
        {"copying read is cut to 255", ("[Kavlane]\nDomainSID=" + std::string(300, 'd') + "\n").c_str(),
         [] { return Text(Settings().GetDomainSID()); }, std::string(255, 'd')},
        {"empty retry interval", "[Kavlane]\nXferRetryInterval=\n",
         [] { return std::to_string(Settings().GetXferRetryInterval()); }, "0"},
        {"retry interval", "[Kavlane]\nXferRetryInterval=45\n",
         [] { return std::to_string(Settings().GetXferRetryInterval()); }, "45"},
        {"heartbeat value", "[Kavlane]\nHeartbeatSleep=1500\n",
         [] { return std::to_string(Settings().GetHeartbeatSleep(60000)); }, "1500"},
        {"filter session", "[Kavlane]\nTransactionFilter=session\n",
         [] { return std::to_string(Settings().GetTransactionFilter()); }, "-1"},
        {"filter all", "[Kavlane]\nTransactionFilter=all\n",
         [] { return std::to_string(Settings().GetTransactionFilter()); }, "-2"},
        {"filter empty", "[Kavlane]\nTransactionFilter=\n",
         [] { return std::to_string(Settings().GetTransactionFilter()); }, "-2"},
        {"filter number", "[Kavlane]\nTransactionFilter=12\n",
         [] { return std::to_string(Settings().GetTransactionFilter()); }, "12"},
        {"filter words are case-sensitive", "[Kavlane]\nTransactionFilter=Session\n",
         [] { return std::to_string(Settings().GetTransactionFilter()); }, "0"},
        {"integer of text", "[Kavlane]\nLogLimit=abc\n",
         [] { return std::to_string(Settings().GetSettingInt("LogLimit", 0, false)); }, "0"},
        {"integer with trailing text", "[Kavlane]\nLogLimit=7MB\n",
         [] { return std::to_string(Settings().GetSettingInt("LogLimit", 0, false)); }, "7"},
        {"integer default", "[Kavlane]\n",
         [] { return std::to_string(Settings().GetSettingInt("LogLimit", -3, false)); }, "-3"},
    };
    // Rows run in order on one instance, each rewriting or removing kav.ini first, so every read
    // must reflect the file as it stands at that moment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            WriteFile("kav.ini", *c.file);
        } else {
            fs::remove("kav.ini");
        }
        // Quotes around a value are stripped: a quoted single blank reads as " " into a buffer. A
        // copying read turns an empty or one-blank value into null but keeps two blanks, and stops
        // at 255 characters.
        EXPECT_EQ(c.read(), c.expected);
    }
}

// The key texts are what installed kav.ini files hold: a name changed in the
// key table must not silently change the text read or written.
TEST(KvSettingKeysTest, KeepTheirStoredSpelling) {
    // KV_SETTING_KEYS expands KV_LIST_KEY once per key, collecting the key table's texts in its
    // order for comparison with the literal list.
    std::vector<std::string> table;
#define KV_LIST_KEY(Key) table.emplace_back(kv::key::Key);
    KV_SETTING_KEYS(KV_LIST_KEY)
#undef KV_LIST_KEY
    const std::vector<std::string> stored = {"AllowCrossSite",
                                             "AllowFiles",
                                             "AllowHostNames",
                                             "AllowHosts",
                                             "AllowUpgrade",
                                             "AlternativeBrokerPorts",
                                             "AppIP",
                                             "AppPath",
                                             "AppPort",
                                             "AutoLogin",
                                             "BadResponseNumber",
                                             "BadResponseThreshold",
                                             "BrokerCAFile",
                                             "BrokerIP",
                                             "BrokerPort",
                                             "BrokerSecurePort",
                                             "BrokerSID",
                                             "ContentVersions",
                                             "DefaultPage",
                                             "DeleteCompleteXfers",
                                             "DeviceKey",
                                             "DeviceSID",
                                             "DeviceUID",
                                             "DomainSID",
                                             "Firewall",
                                             "HeartbeatSleep",
                                             "HungryXPeer",
                                             "IEAgent",
                                             "IPVerifyOff",
                                             "LineSpeed",
                                             "LogLevel",
                                             "LogLimit",
                                             "LogReset",
                                             "Modules",
                                             "PeerDownloadDir",
                                             "SearchIP",
                                             "TransactionFilter",
                                             "TrayLimited",
                                             "UserSID",
                                             "UserUID",
                                             "VendorSID",
                                             "VerifyBrokerCertificate",
                                             "XferRetryInterval",
                                             "jyport",
                                             "proxyRecorded"};
    EXPECT_EQ(table, stored);

    // A typed accessor reads and writes under the same text.
    const kvtest::ScopedWorkDir dir;
    KvSettings& settings = *KvSettings::Instance();
    // jyport is written through the generic SetSetting and read through its typed getter, AppPort
    // the other way round, so both directions are shown to use the stored text.
    settings.SetSetting("jyport", "7071");
    char port[16];
    settings.Getjyport(port, sizeof port);
    EXPECT_STREQ(port, "7071");
    settings.SetAppPort("8181");
    EXPECT_EQ(settings.GetSettingText("AppPort", 16), "8181");
}

TEST_F(KvSettingsTest, WritersStoreInSectionKavlaneAndReadersSeeThemAtOnce) {
    // The leading comment and key order must survive: AppPort is changed in place, and
    // DefaultPage, absent before, is appended after the existing keys.
    WriteFile("kav.ini", "; agent settings\n[Kavlane]\nAppPort=80\nBrokerIP=host\n");
    Settings().SetAppPort("8123");
    Settings().SetDefaultPage("http://localhost:8123/vclient/index.html");
    EXPECT_EQ(Buffer<32>(&KvSettings::GetAppPort), "8123");
    EXPECT_EQ(Buffer<256>(&KvSettings::GetDefaultPage), "http://localhost:8123/vclient/index.html");
    EXPECT_EQ(ReadFile("kav.ini"),
              "; agent settings\n[Kavlane]\nAppPort=8123\nBrokerIP=host\n"
              "DefaultPage=http://localhost:8123/vclient/index.html\n");
}

// The writer stores a series of values while the reader reads all along:
// each value is written only once the reader has seen the one before, so
// every write meets a running reader. The reader sees only whole values
// from the series, never an older one after a newer one.
TEST_F(KvSettingsTest, ValueWrittenByOneThreadIsReadByAnother) {
    // The writer sets value i, then waits up to ten seconds for the reader to reach index i or
    // later before writing the next, and gives up if the reader stalls.
    constexpr int kValues = 40;
    const auto value = [](int i) { return "uid-from-writer-" + std::to_string(i); };
    std::atomic<int> seen{-1};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> backwards{0};

    std::thread reader([&] {
        // The reader stops once it has seen the last value or once the writer has finished and set
        // stop.
        while (!stop && seen.load() < kValues - 1) {
            const std::string read = Buffer<256>(&KvSettings::GetDeviceUID);
            int index = -1;
            // Matches the read text against every value in the series; index stays -1 for any
            // other text.
            for (int i = 0; i < kValues && index < 0; ++i) {
                index = read == value(i) ? i : -1;
            }
            // The only accepted text outside the series is the default "0", and only before any
            // value was seen; anything else counts as wrong.
            if (index < 0 && !(read == "0" && seen.load() < 0)) {
                ++wrong;
            } else if (index >= 0 && index < seen.load()) {
                ++backwards;
            } else if (index > seen.load()) {
                seen = index;
            }
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kValues; ++i) {
            KvSettings::Instance()->SetDeviceUID(value(i).c_str());
            if (!kvtest::WaitUntil([&] { return seen.load() >= i; }, std::chrono::seconds(10))) {
                break;
            }
        }
    });
    writer.join();
    stop = true;
    reader.join();
    EXPECT_EQ(seen.load(), kValues - 1);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
}

// Six threads write fifteen distinct keys each at the same time; all 90 must then read back as
// t*100+k, e.g. Key2_7 as 207, so no concurrent rewrite of the file dropped another thread's key.
TEST_F(KvSettingsTest, ConcurrentWritersLoseNoKey) {
    constexpr int kThreads = 6;
    constexpr int kKeys = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = "Key" + std::to_string(t) + "_" + std::to_string(k);
                KvSettings::Instance()->SetSetting(key.c_str(), std::to_string(t * 100 + k).c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = "Key" + std::to_string(t) + "_" + std::to_string(k);
            EXPECT_EQ(Settings().GetSettingInt(key.c_str(), -1, false), t * 100 + k) << key;
        }
    }
}

TEST_F(KvSettingsTest, DecryptSettingDeciphersTheDeviceKey) {
    // The file holds only the key line; GetDeviceKey is expected to return 1 and the deciphered
    // text.
    const std::string enciphered = platform::EncryptString("secret-device-key", kDeviceKeyPassPhrase);
    m_dir.WriteSettings("DeviceKey=" + enciphered + "\n");
    char key[2048] = "untouched";
    EXPECT_EQ(Settings().GetDeviceKey(key, sizeof key), 1);
    EXPECT_STREQ(key, "secret-device-key");

    // A 7-byte buffer keeps six characters and the terminator, so secret-device-key is cut to
    // secret.
    char small[7];
    Settings().DecryptSetting("DeviceKey", small, sizeof small);
    EXPECT_STREQ(small, "secret");
}

TEST_F(KvSettingsTest, KeyThatDoesNotDecipherBecomesEmpty) {
    const std::string otherPhrase = platform::EncryptString("secret", "another pass phrase");
    // Plain text, text enciphered with another pass phrase and an empty value must each leave an
    // empty key, overwriting the buffer's earlier content.
    for (const std::string& stored : {std::string("not enciphered"), otherPhrase, std::string()}) {
        SCOPED_TRACE(stored);
        m_dir.WriteSettings("DeviceKey=" + stored + "\n");
        char key[64] = "untouched";
        Settings().GetDeviceKey(key, sizeof key);
        EXPECT_STREQ(key, "");
    }
    fs::remove("kav.ini");  // missing key: "0" does not decipher either
    char key[64] = "untouched";
    Settings().GetDeviceKey(key, sizeof key);
    EXPECT_STREQ(key, "");
}

TEST_F(KvSettingsTest, KeyedReadsAreTracedAtLevelFour) {
    m_dir.WriteSettings("LogLevel=4\nLineSpeed=512\n");
    m_dir.RestartLog();
    char value[16];
    // Of these three reads of LineSpeed, the log must hold one Key line and its Value line; the
    // last check searches past the first Key match to show there is no second.
    Settings().ReadSetting("LineSpeed", "0", value, sizeof value, true);
    KvSettingText copy(Settings().GetSetting("LineSpeed"));
    Settings().ReadSetting("LineSpeed", "0", value, sizeof value, false);
    const std::string log = ReadFile(kDebugLogFile);
    EXPECT_NE(log.find("): GetSetting, Key   = LineSpeed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): GetSetting, Value = 512\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Key   = LineSpeed", log.find("Key   = LineSpeed") + 1), std::string::npos);
}

// A kav.ini that is no settings file is never written to: no "[Kavlane]"
// section appended to garbage. The refusal is an error entry of the log.
TEST_F(KvSettingsTest, NoSettingIsWrittenIntoAFileThatIsNoSettingsFile) {
    m_dir.WriteSettings("LogLevel=1\n");
    m_dir.RestartLog();
    // The explicit length of 20 keeps the embedded NUL bytes in the string, so the whole byte run,
    // not text, is written as kav.ini.
    const std::string garbage(
        "\x7f"
        "ELF\x02\x01\x01\0\0\0garbage=1\n",
        20);
    WriteFile("kav.ini", garbage);
    // Both refused writes return 0, and the file must then match the written bytes exactly.
    EXPECT_EQ(Settings().SetAppPort("81"), 0);
    EXPECT_EQ(Settings().SetSetting("DemoSetting", "x"), 0);
    EXPECT_EQ(ReadFile("kav.ini"), garbage);
    const std::string log = ReadFile(kDebugLogFile);
    EXPECT_NE(log.find("KvSettings::SetSetting() refused: ./kav.ini is not a settings file; not written: AppPort\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("not a settings file; not written: DemoSetting\n"), std::string::npos) << log;
    // Nothing is read from it either.
    EXPECT_EQ(Settings().GetSettingText("garbage", 16), "0");
}
