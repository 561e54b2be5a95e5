/*
 * Checks a settings file against a rule for every key that the agent reads, and returns findings,
 * each with a severity, a line number and a message. KvSettingsCheck::Run builds a Checker. The
 * Checker first reads the raw bytes and lets ProfileText sort the content and its lines. It then
 * walks those lines to report misplaced, repeated and unknown entries, and it records each known
 * key with its line. Next it re-reads each known key through a KvSettings over the same path, so
 * every value is judged as the agent itself would read it. Last it reports required keys that are
 * missing. Static asserts tie the rule table to KV_SETTING_KEYS at build time, and Run sorts the
 * findings by line, with whole-file findings placed last.
 */
#include "device/KvSettingsCheck.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include "device/KvDeviceKeyPhrase.h"
#include "device/KvSettings.h"
#include "platform/File.h"
#include "platform/KeyLibrary.h"
#include "platform/ProfileText.h"
#include "platform/SecureZero.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using platform::ProfileText;
using Severity = KvSettingsFinding::Severity;

// What a key's value must be, as the code that reads it takes it.
enum class Form {
    // Accepted as it stands; only a required text key is checked, and only for being empty or "0".
    kText,        // anything
    // Checked by CheckNumber against the rule's min and max.
    kNumber,      // a decimal number from min to max
    kFlag,        // a decimal number, on when greater than 0
    // CheckValue accepts exactly "0" or "1" and reports anything else.
    kOne,         // exactly "1" turns it on
    // Each counted piece is checked against the rule's min and max, and a list of more than eight
    // counted pieces draws a warning.
    kPortList,    // ";"-separated ports (or "0" or nothing: none)
    // A relative value is resolved from the settings file's folder; an empty value or "0" is an
    // error.
    kFolder,      // a readable folder
    // An empty value or "0" is accepted without a check.
    kFile,        // a readable file, when set
    kFilter,      // "all", "session" or a number
    // Each name is checked against the folder that AppPath names.
    kModules,     // file names, each followed by ";"
    // The value is tried with DecryptString and kDeviceKeyPassPhrase, and the plain text is wiped
    // afterwards.
    kEnciphered,  // a device key as kvkeyenc makes it
};

// One row per key; min and max are used only by kNumber and kPortList, and note is appended to the
// range text of CheckNumber's messages.
struct Rule {
    const char* key;
    Form form;
    long min = 0;
    long max = 0;
    // Run reports a required key that is absent, and CheckValue reports one that is empty or "0".
    bool required = false;  // the agent cannot work without it
    const char* note = "";  // what the range means to the agent, told with it
};

// The largest 16-bit port number.
constexpr long kPortMax = 65535;

// Must hold a row for each key of KV_SETTING_KEYS, which the static_assert below enforces;
// NearestKey keeps the first of equally near rows, so the order of the rows decides ties.
constexpr Rule kRules[] = {
    {key::AllowCrossSite, Form::kOne},
    {key::AllowFiles, Form::kText},
    {key::AllowHostNames, Form::kText},
    {key::AllowHosts, Form::kText},
    {key::AllowUpgrade, Form::kText},
    {key::AlternativeBrokerPorts, Form::kPortList, 1, kPortMax},
    {key::AppIP, Form::kText},
    {key::AppPath, Form::kFolder, 0, 0, true},
    {key::AppPort, Form::kNumber, 0, kPortMax, false, "0 lets the system choose"},
    {key::AutoLogin, Form::kFlag},
    {key::BadResponseNumber, Form::kNumber, 0, INT_MAX},
    {key::BadResponseThreshold, Form::kNumber, 0, INT_MAX},
    {key::BrokerCAFile, Form::kFile},
    {key::BrokerIP, Form::kText, 0, 0, true},
    {key::BrokerPort, Form::kNumber, 1, kPortMax, true},
    {key::BrokerSecurePort, Form::kNumber, 1, kPortMax, true},
    {key::BrokerSID, Form::kText},
    {key::ContentVersions, Form::kText},
    {key::DefaultPage, Form::kText},
    {key::DeleteCompleteXfers, Form::kFlag},
    {key::DeviceKey, Form::kEnciphered},
    {key::DeviceSID, Form::kText},
    {key::DeviceUID, Form::kText},
    {key::DomainSID, Form::kText},
    {key::Firewall, Form::kText},
    {key::HeartbeatSleep, Form::kNumber, KvSettingsCheck::kHeartbeatMin, KvSettingsCheck::kHeartbeatMax, false,
     "milliseconds; outside it the agent polls every 60000"},
    {key::HungryXPeer, Form::kFlag},
    {key::IEAgent, Form::kOne},
    {key::IPVerifyOff, Form::kFlag},
    {key::LineSpeed, Form::kText},
    {key::LogLevel, Form::kNumber, 0, 4, false, "0 off, 1 errors to 4 detail"},
    {key::LogLimit, Form::kNumber, 0, 4095, false, "megabytes; 0 means 5"},
    {key::LogReset, Form::kFlag},
    {key::Modules, Form::kModules},
    {key::PeerDownloadDir, Form::kText},
    {key::SearchIP, Form::kText},
    {key::TransactionFilter, Form::kFilter},
    {key::TrayLimited, Form::kText},
    {key::UserSID, Form::kText},
    {key::UserUID, Form::kText},
    {key::VendorSID, Form::kText},
    {key::VerifyBrokerCertificate, Form::kOne},
    {key::XferRetryInterval, Form::kNumber, 0, INT_MAX},
    {key::jyport, Form::kNumber, 0, kPortMax},
    {key::proxyRecorded, Form::kOne},
};

// Exact, case-sensitive comparison that is usable at compile time; it stops at the end of a or at
// the first difference, so "AppIP" against "AppIPx" stops at '\0' against 'x' and gives false.
constexpr bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// A linear search, done at compile time by the static_assert below.
constexpr bool HasRule(const char* key) {
    for (const Rule& rule : kRules) {
        if (SameText(rule.key, key)) {
            return true;
        }
    }
    return false;
}

// Every key of the table is checked: a new key needs its rule here.
#define KV_REQUIRE_RULE(Key) static_assert(HasRule(#Key), "no settings check rule for " #Key);
// Expands to one static_assert per key, so a new key without a row fails the build, and the
// message names that key.
KV_SETTING_KEYS(KV_REQUIRE_RULE)
#undef KV_REQUIRE_RULE

const Rule* FindRule(std::string_view key) {
    // Runtime lookup using EqualNoCase; it returns the table's own row, so callers use the table's
    // spelling, and it returns null for an unknown key.
    for (const Rule& rule : kRules) {
        if (ProfileText::EqualNoCase(rule.key, key)) {
            return &rule;
        }
    }
    return nullptr;
}

// The largest value the agent reads (DeviceKey's enciphered text).
constexpr int kReadSize = static_cast<int>(platform::kDecryptBufferSize);

// Reads the whole file: its bytes, or why not.
struct FileBytes {
    // The file's bytes; callers look at failure first and ignore content when failure is set.
    std::string content;
    std::optional<std::string> failure;
};

// The folder test comes before Open so that a folder gets its own message; the error_code
// overloads return false instead of throwing.
FileBytes ReadBytes(const std::string& path) {
    FileBytes bytes;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        bytes.failure = "it is a folder";
        return bytes;
    }
    const platform::File file = platform::File::Open(path, platform::File::Access::ReadOnly);
    if (!file.Valid()) {
        // When Open fails, exists tells a missing file apart from an unreadable one; if exists
        // itself fails, the file is reported as not there.
        bytes.failure = !std::filesystem::exists(path, error) ? std::string("it is not there")
                                                              : "it cannot be read: " + platform::File::LastErrorText();
        return bytes;
    }
    uint8_t chunk[8192];
    // Reads 8 KiB at a time at rising offsets until ReadAt returns zero bytes, which marks the end
    // of the file.
    for (int64_t offset = 0;;) {
        std::size_t got = 0;
        if (!file.ReadAt(offset, chunk, got)) {
            bytes.failure = "it cannot be read: " + platform::File::LastErrorText();
            return bytes;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.content.append(reinterpret_cast<const char*>(chunk), got);
        offset += static_cast<int64_t>(got);
    }
}

// Why bytes hold no settings, or nothing (also for an empty file: the agent
// fills it).
std::optional<std::string> ContentProblem(std::string_view content, const ProfileText& text) {
    // Only kNotText and kNoEntries are problems; a non-text byte of 0xff at offset 12 gives "(0xff
    // at byte 12)", and the 8-byte buffer fits "0x", two hex digits and the terminator.
    switch (text.GetKind()) {
        case ProfileText::Kind::kNotText: {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(content[text.FirstNonText()]));
            return std::string("it holds bytes that are no text (") + byte + " at byte " +
                   std::to_string(text.FirstNonText()) + ")";
        }
        case ProfileText::Kind::kNoEntries:
            return std::string("it is text without one \"[section]\" or \"key=value\" line");
        case ProfileText::Kind::kSettings:
        case ProfileText::Kind::kEmpty:
            break;
    }
    return std::nullopt;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A whole decimal number (blanks around it allowed, as the agent's reading
// skips them), or nothing.
std::optional<long> WholeNumber(std::string_view text) {
    // Trims the text, allows one leading sign, and then requires only digits; for example, " -12 "
    // gives -12, while "+", "" and "1e3" give nothing.
    text = ProfileText::Trim(text);
    std::size_t digitsFrom = 0;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        digitsFrom = 1;
    }
    // A size equal to digitsFrom covers both an empty text and a lone sign; texts longer than 18
    // characters are refused before strtol runs.
    if (text.size() == digitsFrom || text.size() > 18) {
        return std::nullopt;
    }
    for (std::size_t i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// What the agent's decimal reading makes of a text: its leading number, 0
// when there is none.
long AgentNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// Does one check of one file; findings go into the caller's vector, and m_known is filled during
// the line walk before any value is checked.
class Checker {
public:
    Checker(std::string path, std::vector<KvSettingsFinding>& findings)
        : m_path(std::move(path)), m_findings(findings), m_settings(m_path.c_str()) {}

    void Run();

private:
    void Add(Severity severity, int line, std::string text) { m_findings.push_back({severity, line, std::move(text)}); }
    void CheckEntryLine(const ProfileText::Line& line);
    void CheckValue(const Rule& rule, int line);
    void CheckNumber(const Rule& rule, int line, const std::string& value);
    void CheckPortList(const Rule& rule, int line, const std::string& value);
    void CheckModules(int line, const std::string& value);
    // A path as the agent takes it: relative to its working folder, the one
    // that holds its kav.ini.
    [[nodiscard]] fs::path FromWorkingFolder(const std::string& value) const;

    std::string m_path;
    std::vector<KvSettingsFinding>& m_findings;
    // Built from m_path.c_str() in the initialiser list, so m_path must stay declared above this
    // member.
    KvSettings m_settings;
    // Known keys met in [Kavlane], by their table spelling, with their line.
    std::vector<std::pair<const Rule*, int>> m_known;
    std::set<std::string> m_contentNames;  // keys that ContentVersions names
};

// The order matters: ContentVersions is parsed before the line walk because CheckEntryLine
// consults m_contentNames, and values are checked only after the walk has filled m_known.
void Checker::Run() {
    const FileBytes bytes = ReadBytes(m_path);
    if (bytes.failure) {
        Add(Severity::kError, 0, "no settings file: " + *bytes.failure);
        return;
    }
    const ProfileText text(bytes.content);
    if (const std::optional<std::string> problem = ContentProblem(bytes.content, text)) {
        Add(Severity::kError, 0, "not a settings file: " + *problem + "; the agent reads every setting as its default");
        return;
    }
    // rfind with position 0 tests only for a prefix: the UTF-8 byte-order mark.
    const bool bom = bytes.content.rfind("\xef\xbb\xbf", 0) == 0;
    if (bom) {
        Add(Severity::kWarning, 1, "the file starts with a byte-order mark, which the agent reads as part of line 1");
    }

    // ContentVersions names further keys that the login reads.
    const std::string contentVersions = m_settings.GetSettingText(key::ContentVersions, kReadSize);
    // The condition start <= size visits the text once more after a trailing comma, where the
    // empty piece is skipped; "Alpha, beta" yields "alpha" and "beta".
    for (std::size_t start = 0; start <= contentVersions.size();) {
        // Taking the min with size turns npos into the end of the text for the last piece.
        const std::size_t end = std::min(contentVersions.find(',', start), contentVersions.size());
        const std::string_view name = ProfileText::Trim(std::string_view(contentVersions).substr(start, end - start));
        if (!name.empty()) {
            std::string lower(name);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            m_contentNames.insert(lower);
        }
        start = end + 1;
    }

    // Turns true at the first [Kavlane] header and stays true.
    bool kavlane = false;
    bool laterKavlane = false;                      // in a [Kavlane] section after the first: never read
    std::vector<std::pair<std::string, int>> seen;  // keys of [Kavlane], lower case, first line
    for (const ProfileText::Line& line : text.Lines()) {
        switch (line.kind) {
            case ProfileText::LineKind::kSection: {
                const bool named = ProfileText::EqualNoCase(line.name, KvSettings::kSection);
                // True only for a [Kavlane] header after the first one; any other header resets
                // it, so [Kavlane], [Other], [Kavlane] marks the third section as a later one.
                laterKavlane = named && kavlane;
                kavlane = kavlane || named;
                break;
            }
            case ProfileText::LineKind::kOther:
                if (bom && line.number == 1) {
                    break;  // told above
                }
                Add(Severity::kWarning, line.number,
                    "ignored: neither \"key=value\", \"[section]\" nor a comment: " + Quoted(line.text));
                break;
            case ProfileText::LineKind::kEntry: {
                // An entry before any section has an empty section name and is reported here as
                // well.
                if (!ProfileText::EqualNoCase(line.section, KvSettings::kSection)) {
                    Add(Severity::kWarning, line.number,
                        std::string(line.name) + " lies " +
                            (line.section.empty() ? std::string("before any section")
                                                  : "in [" + std::string(line.section) + "]") +
                            ", not in [" + KvSettings::kSection + "]: the agent does not read it");
                    break;
                }
                if (laterKavlane) {
                    Add(Severity::kWarning, line.number,
                        std::string(line.name) + " lies in a second [" + KvSettings::kSection +
                            "] section: the agent reads the first one only");
                    break;
                }
                // Repeats are found by lower-case name, so "AppPort" after "appport" is reported,
                // and only the first line reaches CheckEntryLine.
                std::string lower(line.name);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                const auto first =
                    std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == lower; });
                if (first != seen.end()) {
                    Add(Severity::kWarning, line.number,
                        std::string(line.name) + " is set again: the agent reads the value of line " +
                            std::to_string(first->second));
                    break;
                }
                seen.emplace_back(lower, line.number);
                CheckEntryLine(line);
                break;
            }
            case ProfileText::LineKind::kBlank:
            case ProfileText::LineKind::kComment:
                break;
        }
    }
    // Without the section, known values are not checked and required keys are not reported; this
    // single error stands for all of them.
    if (!kavlane) {
        Add(Severity::kError, 0,
            std::string("no [") + KvSettings::kSection + "] section: the agent reads every setting as its default");
        return;
    }
    // Each value is read through m_settings instead of from the line's text, so the checks see
    // what the agent reads.
    for (const auto& [rule, line] : m_known) {
        CheckValue(*rule, line);
    }
    for (const Rule& rule : kRules) {
        // Compares row pointers, which works because m_known stores pointers into kRules taken
        // from FindRule.
        const bool present =
            std::any_of(m_known.begin(), m_known.end(), [&](const auto& k) { return k.first == &rule; });
        // The required rows are AppPath, the only kFolder row, and the broker address and ports,
        // which explains the two messages.
        if (rule.required && !present) {
            Add(Severity::kError, 0,
                std::string(rule.key) + " is not set: " +
                    (rule.form == Form::kFolder ? "the agent has no web root to serve"
                                                : "the agent cannot reach the broker"));
        }
    }
}

// Tries in order: a missing name, a known key, a key named by ContentVersions, then a near
// misspelling (an error) before a plain unknown key (a warning).
void Checker::CheckEntryLine(const ProfileText::Line& line) {
    if (line.name.empty()) {
        Add(Severity::kWarning, line.number, "a value without a key: " + Quoted(line.text));
        return;
    }
    if (const Rule* rule = FindRule(line.name)) {
        m_known.emplace_back(rule, line.number);
        return;
    }
    std::string lower(line.name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (m_contentNames.count(lower) != 0) {
        return;  // a content version, read at login
    }
    // A near match counts as an error because the agent then reads the intended key at its
    // default.
    if (const std::optional<std::string> nearest = KvSettingsCheck::NearestKey(line.name)) {
        Add(Severity::kError, line.number,
            "unknown key " + std::string(line.name) + "; did you mean " + *nearest + "?");
    } else {
        Add(Severity::kWarning, line.number,
            "unknown key " + std::string(line.name) +
                ": the agent does not read it (a module or a broker message may)");
    }
}

// For example, m_path "/opt/kv/kav.ini" and the value "web" give "/opt/kv/web"; an absolute value
// is returned unchanged.
fs::path Checker::FromWorkingFolder(const std::string& value) const {
    const fs::path path(value);
    if (path.is_absolute()) {
        return path;
    }
    return fs::path(m_path).parent_path() / path;
}

void Checker::CheckValue(const Rule& rule, int line) {
    // The value the agent reads: the first of the key in [Kavlane].
    const std::string value = m_settings.GetSettingText(rule.key, kReadSize);
    const std::string name = rule.key;
    // Used by kFolder, kFile and kEnciphered: an empty value or "0" counts as not set.
    const bool unset = value.empty() || value == "0";
    std::error_code error;
    switch (rule.form) {
        case Form::kText:
            // BrokerIP is the only required kText row; blanks alone count as empty.
            if (rule.required && ProfileText::Trim(value).empty()) {
                Add(Severity::kError, line, name + " is empty: the agent cannot reach the broker");
            } else if (rule.required && value == "0") {
                Add(Severity::kError, line, name + " is 0: the agent cannot reach the broker");
            }
            return;
        case Form::kNumber:
            CheckNumber(rule, line, value);
            return;
        case Form::kFlag:
            // The message shows what the agent reads: "yes" reads as 0, off, and "2x" reads as 2,
            // on.
            if (!WholeNumber(value)) {
                Add(Severity::kError, line,
                    name + "=" + value + " is not a number (the agent reads " + std::to_string(AgentNumber(value)) +
                        ": " + (AgentNumber(value) > 0 ? "on" : "off") + ")");
            }
            return;
        case Form::kOne:
            if (value != "0" && value != "1") {
                Add(Severity::kError, line, name + "=" + value + " is neither 0 nor 1 (only 1 turns it on)");
            }
            return;
        case Form::kPortList:
            CheckPortList(rule, line, value);
            return;
        case Form::kFolder: {
            if (unset) {
                Add(Severity::kError, line, name + " is not set: the agent has no web root to serve");
                return;
            }
            const fs::path folder = FromWorkingFolder(value);
            // The error_code overloads do not throw; exists then adds whether the path is missing
            // at all.
            if (!fs::is_directory(folder, error)) {
                Add(Severity::kError, line,
                    name + " " + value + " is not a folder" + (fs::exists(folder, error) ? "" : " (it is not there)") +
                        ": pages cannot be served");
            } else if (!platform::File::Readable(folder.string())) {
                Add(Severity::kError, line, name + " " + value + " is a folder the agent cannot read");
            }
            return;
        }
        case Form::kFile: {
            if (unset) {
                return;
            }
            const fs::path file = FromWorkingFolder(value);
            if (!fs::is_regular_file(file, error) || !platform::File::Readable(file.string())) {
                Add(Severity::kError, line, name + " " + value + " is not a readable file");
            }
            return;
        }
        case Form::kFilter:
            // The words are compared exactly, so "All" is reported, and the message shows that the
            // agent reads it as 0.
            if (value.empty() || value == "all" || value == "session" || WholeNumber(value)) {
                return;
            }
            Add(Severity::kError, line,
                name + "=" + value + " is neither all, session nor a number (the words are case-sensitive; the agent " +
                    "reads " + std::to_string(AgentNumber(value)) + ")");
            return;
        case Form::kModules:
            CheckModules(line, value);
            return;
        case Form::kEnciphered: {
            if (unset) {
                return;
            }
            // The buffer starts empty; a std::exception from the key library counts as a failure,
            // and a non-null result from DecryptString counts as success.
            auto plain = std::make_unique<char[]>(platform::kDecryptBufferSize);
            plain[0] = '\0';
            bool deciphers = false;
            try {
                deciphers = platform::DecryptString(value.c_str(), plain.get(), kDeviceKeyPassPhrase) != nullptr;
            } catch (const std::exception&) {
                deciphers = false;
            }
            // Runs whether or not the value deciphered, before any finding is added.
            platform::SecureZero(plain.get(), platform::kDecryptBufferSize);
            if (!deciphers) {
                Add(Severity::kError, line,
                    name + " does not decipher: the device key would be empty (make it with kvkeyenc)");
            }
            return;
        }
    }
}

// For example, LogLevel=7 gives "out of range (0 to 4; 0 off, 1 errors to 4 detail)"; a max of
// INT_MAX is shown as "any".
void Checker::CheckNumber(const Rule& rule, int line, const std::string& value) {
    const std::string name = rule.key;
    const std::optional<long> number = WholeNumber(value);
    const std::string range = std::to_string(rule.min) + " to " +
                              (rule.max == INT_MAX ? std::string("any") : std::to_string(rule.max)) +
                              (*rule.note != '\0' ? std::string("; ") + rule.note : std::string());
    if (!number) {
        Add(Severity::kError, line,
            name + "=" + value + " is not a number (the agent reads " + std::to_string(AgentNumber(value)) + "; " +
                range + ")");
    } else if (*number < rule.min || *number > rule.max) {
        Add(Severity::kError, line, name + "=" + value + " is out of range (" + range + ")");
    }
}

// An empty value or "0" means no ports; for example, "443;;8443;x" counts 3 pieces, skips the
// blank one and reports "x".
void Checker::CheckPortList(const Rule& rule, int line, const std::string& value) {
    if (value.empty() || value == "0") {
        return;
    }
    constexpr int kSlots = 8;  // the broker address keeps this many
    int count = 0;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view piece = rest.substr(0, end);
        // With no ';' left, this piece is the last one and rest becomes empty.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (ProfileText::Trim(piece).empty()) {
            continue;
        }
        ++count;
        const std::optional<long> port = WholeNumber(piece);
        if (!port || *port < rule.min || *port > rule.max) {
            Add(Severity::kError, line,
                std::string(rule.key) + ": " + Quoted(piece) + " is not a port (1 to 65535; ports separated by \";\")");
        }
    }
    if (count > kSlots) {
        Add(Severity::kWarning, line,
            std::string(rule.key) + " names " + std::to_string(count) + " ports; the agent uses the first " +
                std::to_string(kSlots));
    }
}

// Module files are looked up only when AppPath is not "0" and resolves to a folder; otherwise only
// the separators and the .dll endings are checked.
void Checker::CheckModules(int line, const std::string& value) {
    if (value.empty() || value == "0") {
        return;
    }
    const std::string webRoot = m_settings.GetSettingText(key::AppPath, kReadSize);
    std::error_code error;
    const bool haveRoot = webRoot != "0" && fs::is_directory(FromWorkingFolder(webRoot), error);
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Empty names, as between ";;", are skipped.
        if (name.empty()) {
            continue;
        }
        // Only the last name can lack a ';': for "A.dll;B.dll", B.dll is warned about.
        if (end == std::string_view::npos) {
            Add(Severity::kWarning, line,
                "Modules: no \";\" after " + std::string(name) +
                    ", so it takes the place of the last built-in module, KvTransferModule.dll");
        }
        // ends_with is case-sensitive, so "X.DLL" draws this warning.
        if (!std::string_view(name).ends_with(".dll")) {
            Add(Severity::kWarning, line,
                "Modules: " + std::string(name) + " does not end in .dll, so no request reaches it");
        } else if (haveRoot && !fs::exists(FromWorkingFolder(webRoot) / std::string(name), error)) {
            Add(Severity::kWarning, line, "Modules: " + std::string(name) + " is not in the web root " + webRoot);
        }
    }
}

}  // namespace

std::vector<KvSettingsFinding> KvSettingsCheck::Run() const {
    std::vector<KvSettingsFinding> findings;
    Checker(m_path, findings).Run();
    // Lines in the file's order, then the file as a whole.
    std::stable_sort(findings.begin(), findings.end(), [](const KvSettingsFinding& a, const KvSettingsFinding& b) {
        const int left = a.line == 0 ? INT_MAX : a.line;
        const int right = b.line == 0 ? INT_MAX : b.line;
        return left < right;
    });
    return findings;
}

// Gives "path:12: error: text", or "path: warning: text" when the line is 0.
std::string KvSettingsCheck::Format(const KvSettingsFinding& finding) const {
    return m_path + (finding.line > 0 ? ":" + std::to_string(finding.line) : std::string()) + ": " +
           (finding.severity == Severity::kError ? "error" : "warning") + ": " + finding.text;
}

// Runs the same two checks that open Checker::Run, without reading any setting.
std::optional<std::string> KvSettingsCheck::NotASettingsFile(const std::string& path) {
    const FileBytes bytes = ReadBytes(path);
    if (bytes.failure) {
        return bytes.failure;
    }
    return ContentProblem(bytes.content, ProfileText(bytes.content));
}

// Compares the key with every row by EditDistance, which ignores case for ASCII letters; the first
// row at the smallest distance wins.
std::optional<std::string> KvSettingsCheck::NearestKey(std::string_view key) {
    std::optional<std::string> best;
    std::size_t bestDistance = SIZE_MAX;
    for (const Rule& rule : kRules) {
        const std::size_t distance = EditDistance(key, rule.key);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = rule.key;
        }
    }
    // Short keys get fewer edits: "Foo" is no misspelling of "jyport".
    const std::size_t allowed = std::min(kMaxSuggestionDistance, std::max<std::size_t>(1, key.size() / 3));
    if (!best || bestDistance > allowed) {
        return std::nullopt;
    }
    return best;
}

// Levenshtein distance kept in two rows, using O(|b|) memory; with an empty a the starting row
// stays in place and |b| is returned.
std::size_t KvSettingsCheck::EditDistance(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // A substitution costs nothing when the two characters match after ASCII lower-casing,
            // so "jyprt" against "JYPORT" gives 1.
            const std::size_t replace = previous[j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
        }
        // After the swap, previous holds the row just computed, which is the row that the final
        // return reads.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

}  // namespace kv
