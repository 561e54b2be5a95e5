/*
 * Checks how the agent filters requests by their Host header and by cross-site module calls, with
 * raw requests and with pages in headless Chromium. StartAgent gives each test an agent running
 * the recording module under a routed name plus the diagnostic module, and Recorded reads what the
 * recording module saw. Raw-request cases compare the answer and the log text added during that
 * one request. Browser cases load a page whose calls each mark their end in the DOM, then count
 * the marks, the refusal lines in the log and the recorded queries. A settings change written to
 * kav.ini mid-run is checked to apply from the next request.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::ReadFile;

namespace {

// The exact whole answer for a refusal: HTTP/1.0 status line, bare \n line ends, and a
// Content-Length of 35, which is the length of "<body><h1>403 Forbidden</h1></body>" (6 + 4 + 13 +
// 5 + 7).
constexpr const char* kForbidden =
    "HTTP/1.0 403 Forbidden\nContent-Type: text/html\nContent-Length: 35\n\n<body><h1>403 Forbidden</h1></body>";

// The recording module (it writes every call into recorded.txt in the
// agent's folder) under a name the router runs while the device is offline,
// as it is here.
constexpr const char* kRecording = "KvStatusmodule.dll";

// An agent with the recording module and the diagnostic module.
std::unique_ptr<AgentProcess> StartAgent(const std::string& settings = "") {
    // Extra settings are appended after the fixed lines, so each one passed in must end with \n,
    // as in "AllowHostNames=media.lan\n". AllowFiles limits plain files to .html, .js and .css.
    auto agent = std::make_unique<AgentProcess>(std::string("Modules=") + kRecording +
                                                ";KvDiagnosticModule.dll;\nAllowFiles=*.html;*.js;*.css\n" + settings);
    // The routed module's file already carries the routed name, so it is copied under the same
    // name.
    fs::copy_file(fs::path(KV_ROUTED_MODULE_DIR) / kRecording, agent->WorkDir() / kRecording);
    fs::copy_file(fs::path(KV_SAMPLE_MODULE_DIR) / "KvDiagnosticModule.dll",
                  agent->WorkDir() / "KvDiagnosticModule.dll");
    agent->Start();
    // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
    // returns a value; each caller checks Port() > 0 itself.
    EXPECT_GT(agent->WaitForPort(), 0) << ReadFile(agent->Root() / "agent-output.txt");
    return agent;
}

// The tests compare this with empty before any call has been let through to the module.
std::string Recorded(const AgentProcess& agent) { return ReadFile(agent.WorkDir() / "recorded.txt"); }

std::string ThisComputersName() {
    // The buffer is zeroed and one byte larger than the length passed, so the name stays
    // terminated even if gethostname truncates it.
    char name[HOST_NAME_MAX + 1] = {};
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return name;
}

const char* Browser() {
    // The first executable of the two usual install paths wins; nullptr makes LoadPage record a
    // failure.
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return nullptr;
}

}  // namespace

// What a web page elsewhere could make a browser send is refused; the
// agent's own pages, programs without browser headers and listed names are
// served as before.
TEST(OriginProcessTest, ForeignHostsAndCrossSiteModuleCallsAreRefused) {
    // media.lan is allowed; the MEDIA.lan case below shows the name is matched without regard to
    // case.
    const auto agent = StartAgent("AllowHostNames=media.lan\n");
    ASSERT_GT(agent->Port(), 0);
    const std::string port = std::to_string(agent->Port());
    const std::string index = ReadFile(agent->WorkDir() / "index.html");
    const std::string file =
        "HTTP/1.0 200 OK\nContent-Type: text/html\nContent-Length: " + std::to_string(index.size()) + "\n\n" + index;
    // The headers a browser adds when a page of another site makes the request.
    const std::string crossSite = "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n";
    struct Case {
        std::string request;
        std::string answer;  // the whole answer, or its beginning when prefix
        bool prefix;
        std::string logged;  // the level-1 entry, or empty when admitted
    };
    // Each case is sent alone; a refused case must add its log line exactly once, an admitted one
    // must add no refusal at all. The cross-site headers refuse module calls only: index.html with
    // the same headers is still served, as are a trailing-dot name, [::1] and this computer's own
    // name.
    const std::vector<Case> cases = {
        // A name someone else's DNS can point at this computer.
        {"GET /index.html HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", kForbidden, false,
         "Request refused, host not allowed: evil.example:" + port},
        {"GET /KvStatusmodule.dll?via=rebound HTTP/1.1\r\nHost: evil.example\r\n\r\n", kForbidden, false,
         "Request refused, host not allowed: evil.example"},
        // Module calls a page of another site makes the browser send.
        {"GET /KvDiagnosticModule.dll?operation=live HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + crossSite + "\r\n",
         kForbidden, false, "Request refused, cross-site module call: KvDiagnosticModule.dll host: 127.0.0.1:" + port},
        {"GET /KvStatusModule.dll?operation=getonlinestate HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + crossSite +
             "\r\n",
         kForbidden, false, "Request refused, cross-site module call: KvStatusModule.dll"},
        {"GET /KvStatusmodule.dll?via=cross-site HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + crossSite + "\r\n",
         kForbidden, false, "Request refused, cross-site module call: KvStatusmodule.dll host: localhost:" + port},
        {"GET /index.html HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", kForbidden, false,
         "Request refused, Host headers disagree: localhost / evil.example"},
        // Still served.
        {"GET /KvStatusmodule.dll?via=program HTTP/1.0\r\n\r\n", "recorded:via=program", false, ""},
        {"GET /KvStatusmodule.dll?via=same-origin HTTP/1.1\r\nHost: localhost:" + port +
             "\r\nSec-Fetch-Site: same-origin\r\n\r\n",
         "recorded:via=same-origin", false, ""},
        {"GET /KvDiagnosticModule.dll?operation=live HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nSec-Fetch-Site: same-origin\r\n\r\n",
         "HTTP/1.0 200 OK\nContent-Type: application/json", true, ""},
        {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + crossSite + "\r\n", file, false, ""},
        {"GET /index.html HTTP/1.1\r\nHost: LocalHost.:" + port + "\r\n\r\n", file, false, ""},
        {"GET /index.html HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", file, false, ""},
        {"GET /index.html HTTP/1.1\r\nHost: " + ThisComputersName() + ":" + port + "\r\n\r\n", file, false, ""},
        {"GET /index.html HTTP/1.1\r\nHost: MEDIA.lan:" + port + "\r\n\r\n", file, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Only the log text added after this point belongs to the request, so a line matching an
        // earlier case cannot count twice.
        const std::string before = agent->Log();
        const std::string answer = agent->Request(c.request);
        if (c.prefix) {
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
        } else {
            EXPECT_EQ(answer, c.answer);
        }
        const std::string added = agent->Log().substr(before.size());
        if (c.logged.empty()) {
            EXPECT_EQ(added.find("Request refused"), std::string::npos) << added;
        } else {
            EXPECT_EQ(kvtest::CountLinesWith(added, c.logged), 1) << added;
        }
    }
    // The refused calls never reached the module.
    const std::string recorded = Recorded(*agent);
    // Exactly two queries reached the module, via=program and via=same-origin; the refused
    // via=rebound and via=cross-site calls did not.
    EXPECT_EQ(kvtest::CountOccurrences(recorded, "query="), 2) << recorded;
    EXPECT_NE(recorded.find("query=via=program\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("query=via=same-origin\n"), std::string::npos) << recorded;
    // Two module objects, matching the two admitted calls.
    EXPECT_EQ(kvtest::CountLinesWith(agent->Log(), "KvRecordingModule object made"), 2);
    EXPECT_EQ(agent->Stop(), 0);
}

// The settings are read when a request needs them: written while the agent
// runs, they count from the next request on.
TEST(OriginProcessTest, SettingsWrittenWhileRunningCountFromTheNextRequest) {
    // No AllowHostNames and no AllowCrossSite here, so both requests below start out refused.
    const auto agent = StartAgent();
    ASSERT_GT(agent->Port(), 0);
    const std::string named = "GET /index.html HTTP/1.1\r\nHost: media.lan\r\n\r\n";
    const std::string crossSite =
        "GET /KvStatusmodule.dll?via=cross-site HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n\r\n";
    EXPECT_EQ(agent->Request(named), kForbidden);
    EXPECT_EQ(agent->Request(crossSite), kForbidden);
    EXPECT_EQ(Recorded(*agent), "");

    const fs::path settings = agent->WorkDir() / "kav.ini";
    // Appends to the running agent's kav.ini without a restart; the two names are separated by a
    // semicolon, and AllowCrossSite=1 lets the cross-site module call through.
    kvtest::WriteFile(settings, ReadFile(settings) + "AllowHostNames=other.lan;media.lan\nAllowCrossSite=1\n");
    EXPECT_EQ(agent->Request(named).rfind("HTTP/1.0 200 OK\n", 0), 0u);
    EXPECT_EQ(agent->Request(crossSite), "recorded:via=cross-site");
    EXPECT_NE(Recorded(*agent).find("query=via=cross-site\n"), std::string::npos);
    EXPECT_EQ(agent->Stop(), 0);
}

// Pages in a real browser: a made-up name that resolves to this computer,
// and a page of another local site that calls a module.
class OriginBrowserTest : public testing::Test {
protected:
    // Loads url in headless Chromium with the extra arguments; the page's DOM.
    std::string LoadPage(const std::string& url, const std::vector<std::string>& arguments = {}) {
        const char* browser = Browser();
        // Recorded as a failure rather than a skip; the empty DOM makes the caller's checks fail
        // as well.
        if (browser == nullptr) {
            ADD_FAILURE() << "no Chromium here; ./test.sh installs it";
            return {};
        }
        // Each load gets its own profile directory, which also holds the browser's error output.
        const kvtest::TempDir profile("kvchromium");
        std::vector<std::string> command = {browser,
                                            "--headless",
                                            "--no-sandbox",
                                            "--disable-gpu",
                                            "--disable-dev-shm-usage",
                                            "--no-first-run",
                                            "--disable-background-networking",
                                            "--disable-component-update",
                                            "--disable-sync",
                                            "--no-proxy-server",
                                            "--user-data-dir=" + profile.Path().string(),
                                            "--virtual-time-budget=5000",
                                            "--dump-dom"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back(url);
        kvtest::SpawnOptions options;
        options.captureOutput = true;
        options.errorFile = profile.Path() / "chromium-errors.txt";
        kvtest::ChildProcess chromium(command, options);
        // The DOM arrives on standard output; the exit status must then be 0, with the error file
        // shown when it is not.
        std::string dom = chromium.ReadAll(std::chrono::seconds(90));
        EXPECT_EQ(chromium.Wait(std::chrono::seconds(30)), 0) << ReadFile(options.errorFile);
        return dom;
    }
};

TEST_F(OriginBrowserTest, AMadeUpNameForThisComputerIsRefusedAndLocalhostServed) {
    const auto agent = StartAgent();
    ASSERT_GT(agent->Port(), 0);
    const std::string port = std::to_string(agent->Port());

    const std::string refused =
        LoadPage("http://rebound.test:" + port + "/index.html", {"--host-resolver-rules=MAP rebound.test 127.0.0.1"});
    EXPECT_NE(refused.find("<h1>403 Forbidden</h1>"), std::string::npos) << refused;
    // The index page's own text must be absent, so the 403 body is all that was served.
    EXPECT_EQ(refused.find("Served by KvServer"), std::string::npos) << refused;
    // The browser's own icon request is refused alike.
    EXPECT_GE(kvtest::CountLinesWith(agent->Log(), "Request refused, host not allowed: rebound.test:" + port), 1)
        << agent->Log();

    const std::string served = LoadPage("http://localhost:" + port + "/index.html");
    EXPECT_NE(served.find("Served by KvServer on port " + port), std::string::npos) << served;
    EXPECT_EQ(agent->Stop(), 0);
}

// The page of the second server and the agent's own page make the same
// calls, an image and a fetch, to the recording module; only the agent's
// own reach it. Both ways round: the page on 127.0.0.1 and the agent on
// localhost, and the other way.
TEST_F(OriginBrowserTest, AnotherSitesPageCannotCallAModuleTheAgentsOwnCan) {
    struct Case {
        const char* agentHost;
        const char* pageHost;
    };
    for (const Case& c : {Case{"localhost", "127.0.0.1"}, Case{"127.0.0.1", "localhost"}}) {
        SCOPED_TRACE(std::string("agent on ") + c.agentHost + ", page on " + c.pageHost);
        const auto agent = StartAgent();
        // The second server runs with default settings and only serves the foreign page from its
        // own port.
        const auto other = std::make_unique<AgentProcess>();
        other->Start();
        ASSERT_GT(agent->Port(), 0);
        ASSERT_GT(other->WaitForPort(), 0) << ReadFile(other->Root() / "agent-output.txt");
        const std::string origin = std::string("http://") + c.agentHost + ":" + std::to_string(agent->Port());

        // The calls report how they ended, so that the page is done when its
        // DOM is taken; the answers themselves cannot tell the two pages apart.
        const auto page = [](const std::string& base, const std::string& tag) {
            // One image and two fetches; each appends a p.done whether it succeeds or fails, so
            // three marks mean every call has ended. An empty base makes the URLs relative, that
            // is, same-origin.
            return "<!DOCTYPE html><html><head><script>\n"
                   "function note(what) { var p = document.createElement('p'); p.className = 'done';"
                   " p.textContent = what; document.body.appendChild(p); }\n"
                   "</script></head><body>\n"
                   "<img src=\"" +
                   base + "/KvStatusmodule.dll?via=" + tag +
                   "-img\" onload=\"note('img')\" onerror=\"note('img')\">\n"
                   "<script>\n"
                   "fetch('" +
                   base + "/KvStatusmodule.dll?via=" + tag +
                   "-fetch').then(function () { note('fetch'); }, function () { note('fetch'); });\n"
                   "fetch('" +
                   base +
                   "/KvDiagnosticModule.dll?operation=live').then("
                   "function (answer) { note('live ' + answer.status); }, function () { note('live failed'); });\n"
                   "</script></body></html>\n";
        };
        kvtest::WriteFile(other->WorkDir() / "other-site.html", page(origin, "other"));
        kvtest::WriteFile(agent->WorkDir() / "own.html", page("", "own"));

        const std::string foreign =
            LoadPage(std::string("http://") + c.pageHost + ":" + std::to_string(other->Port()) + "/other-site.html");
        // For the foreign page: three marks, the live fetch failed, two refusals for the recording
        // module (image and fetch) and one for the diagnostic module.
        EXPECT_EQ(kvtest::CountOccurrences(foreign, "class=\"done\""), 3) << foreign;
        EXPECT_NE(foreign.find("live failed"), std::string::npos) << foreign;
        const std::string log = agent->Log();
        EXPECT_EQ(kvtest::CountLinesWith(log, "Request refused, cross-site module call: KvStatusmodule.dll host: " +
                                                  std::string(c.agentHost)),
                  2)
            << log;
        EXPECT_EQ(kvtest::CountLinesWith(log, "Request refused, cross-site module call: KvDiagnosticModule.dll"), 1)
            << log;
        // Nothing was recorded, and no module object was made.
        EXPECT_FALSE(fs::exists(agent->WorkDir() / "recorded.txt")) << Recorded(*agent);
        EXPECT_EQ(log.find("KvRecordingModule object made"), std::string::npos);

        const std::string own = LoadPage(origin + "/own.html");
        EXPECT_EQ(kvtest::CountOccurrences(own, "class=\"done\""), 3) << own;
        // The agent's own page gets a 200 from the live call, and both of its calls are recorded.
        EXPECT_NE(own.find("live 200"), std::string::npos) << own;
        const std::string recorded = Recorded(*agent);
        EXPECT_EQ(kvtest::CountOccurrences(recorded, "query="), 2) << recorded;
        EXPECT_NE(recorded.find("query=via=own-img\n"), std::string::npos) << recorded;
        EXPECT_NE(recorded.find("query=via=own-fetch\n"), std::string::npos) << recorded;
        EXPECT_EQ(recorded.find("via=other"), std::string::npos) << recorded;
        // All three refusals in the log came from the foreign page; the agent's own page added
        // none.
        EXPECT_EQ(kvtest::CountLinesWith(agent->Log(), "Request refused"), 3) << agent->Log();
        // Both servers are stopped each round, so the second round starts fresh ones.
        EXPECT_EQ(agent->Stop(), 0);
        EXPECT_EQ(other->Stop(), 0);
    }
}
