#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/KvBase64.h"
#include "device/KvDeviceKeyPhrase.h"
#include "platform/KeyLibrary.h"
#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/Environment.h"
#include "support/LiveBroker.h"
#include "support/ProxyProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::LiveBroker;
using kvtest::ProxyProcess;
using kvtest::ReadFile;

namespace {

constexpr const char* kProxyUser = "statususer";
constexpr const char* kProxyPassword = "Pr0xyS3cret";
constexpr const char* kDeviceKey = "dk-Live-4711-secret";
constexpr const char* kNextDeviceKey = "dk-Next-0815-secret";

// The device key enciphered as kav.ini holds it, in a form a broker message
// can carry (kvbroker takes no '=', '&' or '+' in values, and '%' would be
// decoded by nobody): each enciphering draws a fresh salt, so a few tries find one.
std::string EncipheredForAMessage(const char* key) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string text = platform::EncryptString(key, kv::kDeviceKeyPassPhrase);
        if (text.find_first_of("=&+%") == std::string::npos) {
            return text;
        }
    }
    ADD_FAILURE() << "no enciphered form without '=', '&', '+' or '%'";
    return {};
}

std::string Base64(const std::string& text) {
    char encoded[256] = {};
    unsigned int length = 0;
    EXPECT_EQ(kv::KvEncode64(reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<unsigned int>(text.size()), encoded, sizeof encoded, &length),
              0);
    return std::string(encoded, length);
}

const char* Browser() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return nullptr;
}

// The agent behind a proxy that wants credentials, logged in with the
// reference broker, with device messages delivered and reported; the status
// page is loaded in headless Chromium.
class StatusPageProcessTest : public testing::Test {
protected:
    void SetUp() override {
        m_environment.UnsetAll();
        m_nextKeyStored = EncipheredForAMessage(kNextDeviceKey);
        ASSERT_FALSE(m_nextKeyStored.empty());
        // Queued before the agent starts: its first heartbeat takes them all.
        for (const std::string& message : {
                 std::string("messageType=ConfigSetting&messageSID=c1&key=StatusDemo&value=set-by-broker"),
                 std::string("messageType=Test&messageSID=t1"),
                 std::string("messageType=ConfigSetting&messageSID=f1&key=NoValue"),
                 // Secret settings: their values reach the log at level 3.
                 "messageType=ConfigSetting&messageSID=k1&key=DeviceKey&value=" + m_nextKeyStored,
                 std::string("messageType=ConfigSetting&messageSID=p1&key=ProxyNote&value=") + kProxyPassword,
             }) {
            m_broker.Admin("/admin/queue?" + message);
        }
        m_agent = std::make_unique<AgentProcess>(
            "BrokerPort=" + std::to_string(m_broker.PlainPort()) +
            "\nBrokerSecurePort=" + std::to_string(m_broker.SecurePort()) +
            "\nDeviceSID=sid-status\nDeviceUID=uid-status\nLogLevel=3\n"
            "Modules=KvDiagnosticModule.dll;KvNoExportModule.dll;KvRecordingModule.dll;\n"
            "DeviceKey=" +
            platform::EncryptString(kDeviceKey, kv::kDeviceKeyPassPhrase) + "\n");
        const std::string proxyUrl = m_proxy.Url(std::string(kProxyUser) + ":" + kProxyPassword);
        m_agent->SetEnvironment("http_proxy", proxyUrl);
        m_agent->SetEnvironment("https_proxy", proxyUrl);
        fs::copy_file(fs::path(KV_SAMPLE_MODULE_DIR) / "KvDiagnosticModule.dll",
                      m_agent->WorkDir() / "KvDiagnosticModule.dll");
        // Modules that fail: one misses an export, one throws.
        for (const char* module : {"KvNoExportModule.dll", "KvRecordingModule.dll"}) {
            fs::copy_file(fs::path(KV_TEST_MODULE_DIR) / module, m_agent->WorkDir() / module);
        }
        m_agent->Start();
        ASSERT_GT(m_agent->WaitForPort(), 0) << ReadFile(m_agent->Root() / "agent-output.txt");
        ASSERT_TRUE(m_agent->WaitForLog("login OK.")) << m_agent->Log();
        // c1, f1, k1 and p1 are reported; the Test message is not.
        ASSERT_EQ(m_broker.Admin("/admin/wait?reports=4&timeout=30000"), "4\n") << m_agent->Log();
        ASSERT_TRUE(m_agent->WaitForLog("messageSID: p1"));
    }

    void TearDown() override {
        if (m_agent) {
            EXPECT_EQ(m_agent->Stop(), 0);
        }
    }

    [[nodiscard]] std::string PageUrl() const {
        return "http://127.0.0.1:" + std::to_string(m_agent->Port()) + "/vclient/status.html?lines=200";
    }

    // Runs headless Chromium on the page with the arguments given; its output.
    std::string RunBrowser(const std::vector<std::string>& arguments) {
        const char* browser = Browser();
        if (browser == nullptr) {
            ADD_FAILURE() << "no Chromium here; ./test.sh installs it";
            return {};
        }
        std::vector<std::string> command = {
            browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-proxy-server",
            "--user-data-dir=" + m_profile.Path().string(),
            // Time for the first answer and two refreshes.
            "--virtual-time-budget=5000"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back(PageUrl());
        kvtest::SpawnOptions options;
        options.captureOutput = true;
        // Its complaints about the missing system bus go to a file.
        options.errorFile = m_profile.Path() / "chromium-errors.txt";
        kvtest::ChildProcess chromium(command, options);
        std::string output = chromium.ReadAll(std::chrono::seconds(90));
        EXPECT_EQ(chromium.Wait(std::chrono::seconds(30)), 0);
        return output;
    }

    // Every text that must never leave the agent: device keys plain and
    // stored, the broker key, the proxy credentials in every form.
    [[nodiscard]] std::vector<std::string> Secrets() const {
        const std::string credentials = std::string(kProxyUser) + ":" + kProxyPassword;
        return {kDeviceKey, kNextDeviceKey, m_nextKeyStored, "K1", credentials, kProxyPassword, Base64(credentials)};
    }

    void ExpectNoSecret(const std::string& text, const std::string& where) const {
        for (const std::string& secret : Secrets()) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in " << where;
        }
    }

    // The messageSIDs of the broker's reports with their status.
    [[nodiscard]] std::map<std::string, std::string> BrokerReports() const {
        std::map<std::string, std::string> reports;
        std::istringstream in(m_broker.Admin("/admin/reports"));
        const std::regex report(R"(type=1&status=(\d)&messageSID=(\w+))");
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_match(line, match, report)) {
                reports[match[2]] = match[1];
            }
        }
        return reports;
    }

    kvtest::EnvironmentGuard m_environment{kvtest::kProxyVariables};
    LiveBroker m_broker;
    ProxyProcess m_proxy{ProxyProcess::Kind::kHttp, kProxyUser, kProxyPassword};
    kvtest::TempDir m_profile{"kvchromium"};
    std::string m_nextKeyStored;
    std::unique_ptr<AgentProcess> m_agent;
};

bool Shows(const std::string& dom, const std::string& id, const std::string& text) {
    return std::regex_search(dom, std::regex("id=\"" + id + "\"[^>]*>" + text + "<"));
}

}  // namespace

TEST_F(StatusPageProcessTest, ThePageShowsTheAgentsStateAndNoSecret) {
    // The secrets are in the agent's own log, which the page shows the end of.
    const std::string log = m_agent->Log();
    ASSERT_NE(log.find("KvDevice::SetBrokerKey K1"), std::string::npos);
    ASSERT_NE(log.find(std::string("szValue : ") + kProxyPassword), std::string::npos);
    ASSERT_NE(log.find("szValue : " + m_nextKeyStored), std::string::npos);

    const fs::path netLog = m_profile.Path() / "net-log.json";
    const std::string dom =
        RunBrowser({"--dump-dom", "--log-net-log=" + netLog.string(), "--net-log-capture-mode=Everything"});
    ASSERT_NE(dom.find("KvServer live status"), std::string::npos) << dom;
    // The page says who may see it.
    EXPECT_NE(dom.find("given only to this computer itself"), std::string::npos) << dom;

    EXPECT_TRUE(Shows(dom, "online", "yes")) << dom;
    EXPECT_TRUE(Shows(dom, "device-uid", "uid-status")) << dom;
    EXPECT_TRUE(Shows(dom, "broker-host", "127\\.0\\.0\\.1")) << dom;
    EXPECT_TRUE(Shows(dom, "broker-port", std::to_string(m_broker.PlainPort()))) << dom;
    EXPECT_TRUE(Shows(dom, "broker-secure-port", std::to_string(m_broker.SecurePort()))) << dom;
    EXPECT_TRUE(
        Shows(dom, "proxy", "http 127\\.0\\.0\\.1:" + std::to_string(m_proxy.Port()) + " \\(with credentials\\)"))
        << dom;
    EXPECT_TRUE(Shows(dom, "heartbeat", "answered 200 with 5 messages")) << dom;
    EXPECT_TRUE(Shows(dom, "log-level", "3")) << dom;
    for (const char* module : {"KvDiagnosticModule.dll", "KvLoginModule.dll", "KvStatusModule.dll"}) {
        EXPECT_NE(dom.find(std::string("data-module=\"") + module + "\""), std::string::npos) << module;
    }

    // Each queued message with the report kvbroker received for it.
    const std::map<std::string, std::string> reports = BrokerReports();
    EXPECT_EQ(reports, (std::map<std::string, std::string>{{"c1", "3"}, {"f1", "4"}, {"k1", "3"}, {"p1", "3"}}));
    for (const char* sid : {"c1", "t1", "f1", "k1", "p1"}) {
        SCOPED_TRACE(sid);
        const auto report = reports.find(sid);
        const std::string shown = report == reports.end() ? "not-reported" : report->second == "3" ? "done" : "failed";
        EXPECT_NE(dom.find(std::string("data-sid=\"") + sid + "\" data-report=\"" + shown + "\""), std::string::npos)
            << dom;
    }

    // The log's lines as written, with the secrets masked.
    EXPECT_NE(dom.find("szValue : ********"), std::string::npos) << dom;
    EXPECT_NE(dom.find("ConfigSetting device message : messageType"), std::string::npos) << dom;
    ExpectNoSecret(dom, "the page");

    // Every request the page made, as the browser's network log names them,
    // answers without a secret (the log itself holds the bodies in Base64,
    // where short secrets could turn up by chance).
    const std::string events = ReadFile(netLog);
    ASSERT_FALSE(events.empty());
    const std::regex url("\"url\":\"http://127\\.0\\.0\\.1:" + std::to_string(m_agent->Port()) + "(/[^\"]*)\"");
    std::set<std::string> paths;
    for (std::sregex_iterator it(events.begin(), events.end(), url), end; it != end; ++it) {
        paths.insert((*it)[1]);
    }
    EXPECT_TRUE(paths.count("/KvDiagnosticModule.dll?operation=live&lines=200")) << events.substr(0, 2000);
    EXPECT_TRUE(paths.count("/vclient/status.js"));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string answer = m_agent->Request("GET " + path + " HTTP/1.0\r\n\r\n");
        // The browser's own icon request is not the page's: the file rules refuse it.
        if (path != "/favicon.ico") {
            EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u) << answer;
        }
        ExpectNoSecret(answer, path);
    }

    // A picture of the page for people.
    const fs::path artifacts = KV_TEST_ARTIFACTS_DIR;
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "status-page.png";
    fs::remove(screenshot);
    (void)RunBrowser({"--screenshot=" + screenshot.string(), "--window-size=1280,1800", "--hide-scrollbars"});
    const std::string png = ReadFile(screenshot);
    EXPECT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// A module that failed shows why and when, unlike one that works; a name
// without a file shows that it cannot be loaded.
TEST_F(StatusPageProcessTest, ThePageShowsEachModulesLastFailure) {
    EXPECT_EQ(m_agent->Request("GET /KvNoExportModule.dll HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(m_agent->Request("GET /KvRecordingModule.dll?throw=std HTTP/1.0\r\n\r\n"), "");
    const std::string dom = RunBrowser({"--dump-dom"});
    ASSERT_NE(dom.find("KvServer live status"), std::string::npos) << dom;
    // Each module's last failure with its time; none for one that works.
    for (const auto& [module, failure] :
         std::vector<std::pair<std::string, std::string>>{{"KvDiagnosticModule.dll", ""},
                                                          {"KvNoExportModule.dll", "missing-exports"},
                                                          {"KvRecordingModule.dll", "threw"},
                                                          {"KvLoginModule.dll", "cannot-load"}}) {
        EXPECT_NE(dom.find("data-module=\"" + module + "\" data-failure=\"" + failure + "\""), std::string::npos)
            << module;
    }
    for (const std::string reason : {"missing exports: DeallocMem", "threw: recording module failed",
                                     "cannot load: KvLoginModule\\.dll: cannot open shared object file: No such file "
                                     "or directory"}) {
        EXPECT_TRUE(
            std::regex_search(dom, std::regex("<td class=\"failure\">" + reason + " \\([^)<]+, \\d+ s ago\\)</td>")))
            << reason << "\n"
            << dom;
    }
    ExpectNoSecret(dom, "the page");
}
