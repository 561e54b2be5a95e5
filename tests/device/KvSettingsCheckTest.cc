// The settings check: a kav.ini read as the agent reads it, and each thing
// the agent would make wrong or ignore told with its line.
#include "device/KvSettingsCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/KvDeviceKeyPhrase.h"
#include "heartbeat/KvHeartbeatState.h"
#include "platform/KeyLibrary.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kv::KvSettingsCheck;
using kv::KvSettingsFinding;

// The check's bounds are the heartbeat's own.
static_assert(KvSettingsCheck::kHeartbeatMin == kv::KvHeartbeatState::kMinInterval);
// Both bounds must equal the heartbeat's, so a change on either side fails to compile instead of
// letting the check and the heartbeat disagree on the range.
static_assert(KvSettingsCheck::kHeartbeatMax == kv::KvHeartbeatState::kMaxInterval);

namespace {

// In the file, "@ROOT@" stands for the web root the case's folder holds.
constexpr const char* kBroker = "BrokerIP=127.0.0.1\nBrokerPort=8080\nBrokerSecurePort=8443\n";

// One table row: a description, the file's bytes or none, and each finding rendered as Findings
// renders it, in the order the check reports them.
struct CheckCase {
    const char* what;
    std::optional<std::string> file;    // nullopt: no file
    std::vector<std::string> expected;  // "<line>: <error|warning>: <text>", line 0 for the file
};

// Lets gtest name a failing parameterized case by its description.
std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.what; }

// Runs the check once and renders each finding as "line: severity: text"; any severity other than
// kError prints as warning, so whole findings compare as strings.
std::vector<std::string> Findings(const std::string& path) {
    std::vector<std::string> shown;
    for (const KvSettingsFinding& finding : KvSettingsCheck(path).Run()) {
        shown.push_back(std::to_string(finding.line) + ": " +
                        (finding.severity == KvSettingsFinding::Severity::kError ? "error" : "warning") + ": " +
                        finding.text);
    }
    return shown;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // searched text is not replaced again; every "@ROOT@" in a line is rewritten.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class SettingsCheckTable : public testing::TestWithParam<CheckCase> {};

}  // namespace

TEST_P(SettingsCheckTable, FindsWhatTheAgentWouldMakeOfTheFile) {
    const CheckCase& c = GetParam();
    // Each case gets its own folder with a www web root holding one module, so AppPath=@ROOT@
    // names a real folder and the module-name case finds KvDiagnosticModule.dll there.
    kvtest::TempDir dir;
    const fs::path root = dir.Path() / "www";
    fs::create_directories(root);
    kvtest::WriteFile(root / "KvDiagnosticModule.dll", "a module");
    const fs::path file = dir.Path() / "kav.ini";
    if (c.file) {
        // The placeholder is replaced in the file and in the expected findings alike, since some
        // findings quote the web root.
        kvtest::WriteFile(file, Replace(*c.file, "@ROOT@", root.string()));
    }
    std::vector<std::string> expected;
    for (const std::string& line : c.expected) {
        expected.push_back(Replace(line, "@ROOT@", root.string()));
    }
    EXPECT_EQ(Findings(file.string()), expected);
    // It read, and wrote nothing: the folder holds what it held.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), c.file ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsCheckTable,
    testing::Values(
        CheckCase{"a clean file",
                  std::string("; the demo\n[Kavlane]\nAppPath=@ROOT@\n") + kBroker +
                      "AppPort=0\nLogLevel=3\nHeartbeatSleep=60000\nModules=KvDiagnosticModule.dll;\n"
                      "TransactionFilter=session\nAlternativeBrokerPorts=8081;8082\nContentVersions=Maps\nMaps=3\n"
                      "IEAgent=1\nDemoSetting=set-by-broker\n",
                  {"16: warning: unknown key DemoSetting: the agent does not read it (a module or a broker message "
                   "may)"}},
        CheckCase{"keys spelt wrong",
                  std::string("[Kavlane]\nAppPath=@ROOT@\n") + kBroker + "BrokerPrt=8081\nloglvl=2\nApp_Port=81\n",
                  {"6: error: unknown key BrokerPrt; did you mean BrokerPort?",
                   "7: error: unknown key loglvl; did you mean LogLevel?",
                   "8: error: unknown key App_Port; did you mean AppPort?"}},
        CheckCase{"values that are no numbers or out of range",
                  std::string("[Kavlane]\nAppPath=@ROOT@\nBrokerIP=127.0.0.1\nBrokerSecurePort=8443\n") +
                      "AppPort=eighty\nBrokerPort=70000\nLogLevel=7\nHeartbeatSleep=500\nLogReset=yes\n"
                      "AlternativeBrokerPorts=8081;x;0\nTransactionFilter=Session\nIEAgent=2\nXferRetryInterval=-5\n",
                  {"5: error: AppPort=eighty is not a number (the agent reads 0; 0 to 65535; 0 lets the system "
                   "choose)",
                   "6: error: BrokerPort=70000 is out of range (1 to 65535)",
                   "7: error: LogLevel=7 is out of range (0 to 4; 0 off, 1 errors to 4 detail)",
                   "8: error: HeartbeatSleep=500 is out of range (10000 to 3600000; milliseconds; outside it the agent "
                   "polls every 60000)",
                   "9: error: LogReset=yes is not a number (the agent reads 0: off)",
                   "10: error: AlternativeBrokerPorts: \"x\" is not a port (1 to 65535; ports separated by \";\")",
                   "10: error: AlternativeBrokerPorts: \"0\" is not a port (1 to 65535; ports separated by \";\")",
                   "11: error: TransactionFilter=Session is neither all, session nor a number (the words are "
                   "case-sensitive; the agent reads 0)",
                   "12: error: IEAgent=2 is neither 0 nor 1 (only 1 turns it on)",
                   "13: error: XferRetryInterval=-5 is out of range (0 to any)"}},
        CheckCase{"no web root and no broker",
                  "[Kavlane]\nLogLevel=1\n",
                  {"0: error: AppPath is not set: the agent has no web root to serve",
                   "0: error: BrokerIP is not set: the agent cannot reach the broker",
                   "0: error: BrokerPort is not set: the agent cannot reach the broker",
                   "0: error: BrokerSecurePort is not set: the agent cannot reach the broker"}},
        CheckCase{"a web root that is not there, an empty broker host",
                  "[Kavlane]\nAppPath=/nonexistent/www\nBrokerIP=\nBrokerPort=8080\nBrokerSecurePort=8443\n",
                  {"2: error: AppPath /nonexistent/www is not a folder (it is not there): pages cannot be served",
                   "3: error: BrokerIP is empty: the agent cannot reach the broker"}},
        CheckCase{"a web root beside the file", std::string("[Kavlane]\nAppPath=www\n") + kBroker, {}},
        CheckCase{"keys outside [Kavlane]",
                  "AppPort=0\n[Other]\nLogLevel=3\n",
                  {"1: warning: AppPort lies before any section, not in [Kavlane]: the agent does not read it",
                   "3: warning: LogLevel lies in [Other], not in [Kavlane]: the agent does not read it",
                   "0: error: no [Kavlane] section: the agent reads every setting as its default"}},
        CheckCase{"lines the agent ignores",
                  std::string("\xef\xbb\xbf; settings\n[Kavlane]\nAppPath=@ROOT@\n") + kBroker +
                      "just words\nAppPort=81\nappport=82\n=lonely\n",
                  {"1: warning: the file starts with a byte-order mark, which the agent reads as part of line 1",
                   "7: warning: ignored: neither \"key=value\", \"[section]\" nor a comment: \"just words\"",
                   "9: warning: appport is set again: the agent reads the value of line 8",
                   "10: warning: a value without a key: \"=lonely\""}},
        CheckCase{"a second [Kavlane] section",
                  std::string("[Kavlane]\nAppPath=@ROOT@\n") + kBroker + "[Other]\n[kavlane]\nLogLevel=3\n",
                  {"8: warning: LogLevel lies in a second [Kavlane] section: the agent reads the first one only"}},
        CheckCase{"module names",
                  std::string("[Kavlane]\nAppPath=@ROOT@\n") + kBroker +
                      "Modules=KvGone.dll;KvNotes.txt;KvDiagnosticModule.dll\n",
                  {"6: warning: Modules: KvGone.dll is not in the web root @ROOT@",
                   "6: warning: Modules: KvNotes.txt does not end in .dll, so no request reaches it",
                   "6: warning: Modules: no \";\" after KvDiagnosticModule.dll, so it takes the place of the last "
                   "built-in module, KvTransferModule.dll"}},
        CheckCase{"a device key that does not decipher",
                  std::string("[Kavlane]\nAppPath=@ROOT@\n") + kBroker + "DeviceKey=plain-text-key\n",
                  {"6: error: DeviceKey does not decipher: the device key would be empty (make it with kvkeyenc)"}},
        CheckCase{"garbage bytes",
                  std::string("\x01\x02\x03\x00garbage=1\n", 14),
                  {"0: error: not a settings file: it holds bytes that are no text (0x01 at byte 0); the agent reads "
                   "every setting as its default"}},
        CheckCase{"prose",
                  "This is a letter,\nnot settings.\n",
                  {"0: error: not a settings file: it is text without one \"[section]\" or \"key=value\" line; the "
                   "agent reads every setting as its default"}},
        CheckCase{
            "an empty file", "", {"0: error: no [Kavlane] section: the agent reads every setting as its default"}},
        CheckCase{"no file", std::nullopt, {"0: error: no settings file: it is not there"}}));

// A folder yields one file-level error, and NotASettingsFile returns the same reason text that
// follows "no settings file: " in the finding.
TEST(SettingsCheckFile, AFolderIsNoSettingsFile) {
    kvtest::TempDir dir;
    EXPECT_EQ(Findings(dir.Path().string()), std::vector<std::string>{"0: error: no settings file: it is a folder"});
    EXPECT_EQ(KvSettingsCheck::NotASettingsFile(dir.Path().string()), "it is a folder");
}

// A DeviceKey enciphered with the device pass phrase deciphers, so an otherwise complete file
// gives no findings, unlike the plain-text key in the table.
TEST(SettingsCheckFile, AnEncipheredDeviceKeyPasses) {
    kvtest::TempDir dir;
    fs::create_directories(dir.Path() / "www");
    kvtest::WriteFile(dir.Path() / "kav.ini", std::string("[Kavlane]\nAppPath=www\n") + kBroker + "DeviceKey=" +
                                                  platform::EncryptString("the key", kv::kDeviceKeyPassPhrase) + "\n");
    EXPECT_EQ(Findings((dir.Path() / "kav.ini").string()), std::vector<std::string>{});
}

// A reason comes back for a missing file or for bytes that are no text, naming the first such byte
// and its offset: in "ab" followed by NUL, the NUL is at byte 2. A file with a section and an
// empty file both give nullopt; the empty file's missing section is reported by Run instead.
TEST(SettingsCheckFile, NotASettingsFileSaysWhyOrNothing) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    EXPECT_EQ(KvSettingsCheck::NotASettingsFile(file.string()), "it is not there");
    kvtest::WriteFile(file, std::string("ab\0", 3));
    EXPECT_EQ(KvSettingsCheck::NotASettingsFile(file.string()), "it holds bytes that are no text (0x00 at byte 2)");
    kvtest::WriteFile(file, "[Kavlane]\n");
    EXPECT_EQ(KvSettingsCheck::NotASettingsFile(file.string()), std::nullopt);
    kvtest::WriteFile(file, "");
    EXPECT_EQ(KvSettingsCheck::NotASettingsFile(file.string()), std::nullopt);
}

TEST(SettingsCheckFormat, PathLineSeverityText) {
    const KvSettingsCheck check("run/www/kav.ini");
    EXPECT_EQ(check.Format({KvSettingsFinding::Severity::kError, 7, "unknown key X"}),
              "run/www/kav.ini:7: error: unknown key X");
    EXPECT_EQ(check.Format({KvSettingsFinding::Severity::kWarning, 0, "something"}),
              "run/www/kav.ini: warning: something");
}

namespace {

// nearest is nullopt when no known key is close enough to suggest.
struct NearCase {
    const char* key;
    std::optional<std::string> nearest;
};

std::ostream& operator<<(std::ostream& out, const NearCase& c) { return out << c.key; }

class SettingsCheckNearest : public testing::TestWithParam<NearCase> {};

}  // namespace

// Case differences alone still get a suggestion (brokerip, HeartBeatSleep), while short or
// unrelated names such as Port, Foo and DemoSetting get none.
TEST_P(SettingsCheckNearest, SuggestsOnlyACloseKey) {
    EXPECT_EQ(KvSettingsCheck::NearestKey(GetParam().key), GetParam().nearest);
}

INSTANTIATE_TEST_SUITE_P(Keys, SettingsCheckNearest,
                         testing::Values(NearCase{"BrokerPrt", "BrokerPort"}, NearCase{"brokerip", "BrokerIP"},
                                         NearCase{"HeartBeatSleep", "HeartbeatSleep"},
                                         NearCase{"HeartbeatSleap", "HeartbeatSleep"}, NearCase{"AppPth", "AppPath"},
                                         NearCase{"Foo", std::nullopt}, NearCase{"DemoSetting", std::nullopt},
                                         NearCase{"Port", std::nullopt}));

// Distance counts single-character edits after folding case: LogLevel to loglevel is 0, kitten to
// sitting is 3 (two substitutions, one insertion), and AppPort to AppPath is 3 substitutions (o to
// a, r to t, t to h).
TEST(SettingsCheckDistance, CountsEditsIgnoringCase) {
    EXPECT_EQ(KvSettingsCheck::EditDistance("", ""), 0u);
    EXPECT_EQ(KvSettingsCheck::EditDistance("abc", ""), 3u);
    EXPECT_EQ(KvSettingsCheck::EditDistance("LogLevel", "loglevel"), 0u);
    EXPECT_EQ(KvSettingsCheck::EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(KvSettingsCheck::EditDistance("AppPort", "AppPath"), 3u);
}
