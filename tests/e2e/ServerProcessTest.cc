/*
 * Starts the agent as a real process in its own working directory and drives it the way users and
 * other programs do: over its HTTP port, with kvpost for registered messages and commands, with
 * signals, and with a headless browser. Answers are compared byte for byte, and side effects are
 * read from the agent's log, its kav.ini, its captured output and the debug log backup it leaves
 * on shutdown. StartAgent replaces the fixture's agent and reports the captured output when no
 * port comes up. TearDown stops whatever agent the fixture still holds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <unistd.h>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

// Runs kvpost against the agent's namespace; its exit status.
int RunKvpost(const AgentProcess& agent, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {KVPOST_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The kvpost child runs with the agent's own spawn options; Wait gives up to 30 seconds and
    // returns its exit status.
    return kvtest::ChildProcess(command, agent.Options()).Wait(std::chrono::seconds(30));
}

class ServerProcessTest : public testing::Test {
protected:
    void StartAgent(const std::string& settings = "") {
        m_agent = std::make_unique<AgentProcess>(settings);
        m_agent->Start();
        ASSERT_GT(m_agent->WaitForPort(), 0) << ReadFile(m_agent->Root() / "agent-output.txt");
    }

    // Tests that reset m_agent themselves leave it null, so nothing is stopped twice.
    void TearDown() override {
        if (m_agent) {
            m_agent->Stop();
        }
    }

    std::unique_ptr<AgentProcess> m_agent;
};

}  // namespace

// The bound port must appear in kav.ini as AppPort and inside DefaultPage, and in the log's bind
// line.
TEST_F(ServerProcessTest, PublishesTheBoundPortEverywhere) {
    StartAgent();
    const int port = m_agent->Port();
    EXPECT_NE(port, 0);
    const std::string settings = ReadFile(m_agent->WorkDir() / "kav.ini");
    EXPECT_NE(settings.find("AppPort=" + std::to_string(port) + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("DefaultPage=http://localhost:" + std::to_string(port) + "/vclient/index.html\n"),
              std::string::npos)
        << settings;
    EXPECT_NE(m_agent->Log().find("Successfully bound server to port: " + std::to_string(port)), std::string::npos);
}

TEST_F(ServerProcessTest, ServesFilesWithAStatusLineAndType) {
    StartAgent();
    const std::string index = ReadFile(m_agent->WorkDir() / "index.html");
    // Even a request in HTTP/1.1 gets an HTTP/1.0 status line with bare line feeds, and
    // Content-Length equals the byte size of index.html on disk.
    const std::string answer = m_agent->Request("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/html\nContent-Length: " + std::to_string(index.size()) +
                          "\n\n" + index);

    const std::string css = m_agent->Request("GET /vclient/style.css HTTP/1.1\r\n\r\n");
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(css.rfind("HTTP/1.0 200 OK\nContent-Type: text/css\n", 0), 0u) << css;
    // The accept line must name a numeric socket and the loopback peer.
    EXPECT_TRUE(std::regex_search(
        m_agent->Log(), std::regex(R"(: ListenThread accept: Connection accepted on socket:\d+ from:127\.0\.0\.1\n)")));
}

TEST_F(ServerProcessTest, LargeFileArrivesWhole) {
    StartAgent();
    // 20000 bytes cycling through a to z; for example, byte 27 is 'b'. The body is too large to
    // arrive in a single small write.
    std::string content(20000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 26);
    }
    WriteFile(m_agent->WorkDir() / "big.bin", content);
    const std::string answer = m_agent->Request("GET /big.bin HTTP/1.0\r\n\r\n");
    const std::string header = "HTTP/1.0 200 OK\nContent-Type: application/octet-stream\nContent-Length: 20000\n\n";
    // The size is asserted first so the substr calls below cannot run past the answer.
    ASSERT_EQ(answer.size(), header.size() + content.size());
    EXPECT_EQ(answer.substr(0, header.size()), header);
    // Comparing with EXPECT_TRUE keeps a mismatch from printing both 20000-byte strings.
    EXPECT_TRUE(answer.substr(header.size()) == content);
}

TEST_F(ServerProcessTest, BadRequestsGetTheirStatusPages) {
    StartAgent();
    struct Case {
        const char* request;
        const char* status;
    };
    const Case cases[] = {
        {"GET /missing.html HTTP/1.0\r\n\r\n", "404 Not Found"},
        {"POST /index.html HTTP/1.0\r\n\r\n", "501 Not Implemented"},
        {"GET /vclient/../kav.ini HTTP/1.0\r\n\r\n", "400 Bad Request"},
        {"GET\n", "400 Bad Request"},
        {"GET\r\n", "501 Not Implemented"},  // the carriage return is part of the method
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Each status page's body is the status in an h1, and Content-Length is that body's size.
        const std::string body = std::string("<body><h1>") + c.status + "</h1></body>";
        EXPECT_EQ(m_agent->Request(c.request),
                  std::string("HTTP/1.0 ") + c.status +
                      "\nContent-Type: text/html\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body);
    }
}

TEST_F(ServerProcessTest, FilesOffTheListAndHostsOffTheListGetNoAnswer) {
    StartAgent();
    // A file not on the allowed list gets no bytes at all, and the log names its full path.
    EXPECT_EQ(m_agent->Request("GET /kav.ini HTTP/1.0\r\n\r\n"), "");
    EXPECT_TRUE(m_agent->WaitForLog("Not allowed to access file : " + m_agent->WorkDir().string() + "/kav.ini"));
}

TEST_F(ServerProcessTest, HostNotAllowedIsClosedWithoutAnAnswer) {
    // AllowHosts lists only a different address, so the loopback client is closed without an
    // answer.
    StartAgent("AllowHosts=10.9.9.9\n");
    EXPECT_EQ(m_agent->Request("GET /index.html HTTP/1.0\r\n\r\n"), "");
    EXPECT_TRUE(m_agent->WaitForLog("Invalid host : 127.0.0.1"));
}

TEST_F(ServerProcessTest, SecondInstanceEndsWith255WhileTheFirstServes) {
    StartAgent();
    // The second instance exits with 255 while the first keeps answering requests.
    EXPECT_EQ(m_agent->RunSecondInstance(), 255);
    EXPECT_EQ(m_agent->Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    EXPECT_TRUE(m_agent->WaitForLog("Jynet is already running. Exiting"));
}

TEST_F(ServerProcessTest, WithoutTheBootFlagTheLauncherRuns) {
    AgentProcess agent;
    const fs::path marker = agent.Root() / "kavboot-ran";
    // A shell script stands in as kavboot.exe and writes its own $0 into the marker, which shows
    // how it was started.
    WriteFile(agent.WorkDir() / "kavboot.exe", "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
    // owner_all includes execute permission, which the agent needs to run the script.
    fs::permissions(agent.WorkDir() / "kavboot.exe", fs::perms::owner_all);
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-KBX"}}) {
        // The marker is removed each pass so the wait below sees only this pass's write.
        fs::remove(marker);
        EXPECT_EQ(agent.RunSecondInstance(arguments), 254);
        // The launcher is started without waiting: wait for its mark.
        EXPECT_TRUE(kvtest::WaitUntil([&] { return ReadFile(marker).ends_with("\n"); }, std::chrono::seconds(5)));
        EXPECT_EQ(ReadFile(marker), "./kavboot.exe\n");  // started from the working directory
    }
    EXPECT_NE(agent.Log().find("===>No kavboot flag - exiting."), std::string::npos);
}

TEST_F(ServerProcessTest, RegisteredMessageFromAnotherProgramIsHandled) {
    StartAgent();
    EXPECT_EQ(RunKvpost(*m_agent, {"--class", "Jynet", "--title", "Jynet", "--message", "Kavlane", "--wparam", "0"}),
              0);
    EXPECT_TRUE(m_agent->WaitForLog("MainWndProc Getting wParam==0"));
}

TEST_F(ServerProcessTest, ExitCommandAndSignalsShutDownInOrder) {
    // std::map iterates in key order, so the passes run as 0 (kvpost), then SIGHUP, SIGINT and
    // SIGTERM by signal number.
    const std::map<int, std::string> reasons = {{SIGTERM, "SIGTERM"},
                                                {SIGINT, "SIGINT: interrupted"},
                                                {SIGHUP, "SIGHUP: the terminal closed"},
                                                {0, "the Exit command"}};
    for (const auto& [how, reason] : reasons) {
        SCOPED_TRACE(how);
        StartAgent();
        // A key of 0 means the agent is stopped through kvpost instead of a signal and is then
        // waited on for exit status 0.
        if (how == 0) {
            ASSERT_EQ(RunKvpost(*m_agent, {"--class", "Jynet", "--title", "Jynet", "--command", "40001"}), 0);
            EXPECT_EQ(m_agent->WaitForExit(), 0);
        } else {
            EXPECT_EQ(m_agent->Stop(how), 0);
        }
        // The debug log is read from its backup, which the shutdown leaves in the working
        // directory.
        const fs::path backup = m_agent->WorkDir() / "KvDebugLog.bak";
        ASSERT_TRUE(fs::exists(backup));
        const std::string log = ReadFile(backup);
        const size_t shutdown = log.find("ShutdownServer()");
        const size_t destroyed = log.find("MainWndProc Getting WM_DESTROY");
        const size_t exiting = log.find("Exiting KvServer");
        ASSERT_NE(shutdown, std::string::npos) << log;
        // A missing line's position is npos, the largest value, so these ordering checks also fail
        // when a line is absent.
        EXPECT_LT(destroyed, shutdown);
        EXPECT_LT(shutdown, exiting);
        EXPECT_NE(exiting, std::string::npos);
        // The first shutdown has no older backup to delete, and says nothing of it.
        EXPECT_EQ(log.find("could not delete debug log backup"), std::string::npos) << log;
        // Once the agent has exited, nothing listens on its port.
        EXPECT_EQ(m_agent->Request("GET / HTTP/1.0\r\n\r\n"), "<connect failed>");
        // The terminal is told, in order (the broker of these settings never answers).
        const std::string output = ReadFile(m_agent->Root() / "agent-output.txt");
        const size_t stopping = output.find("KvServer: stopping (" + reason + ")\n");
        const size_t logout = output.find("KvServer: device not logged out: it was not logged in\n");
        const size_t stopped = output.find("KvServer: stopped\n");
        ASSERT_NE(stopping, std::string::npos) << output;
        EXPECT_LT(stopping, logout) << output;
        EXPECT_LT(logout, stopped) << output;
        EXPECT_NE(stopped, std::string::npos) << output;
        // The finished agent is dropped before the next pass starts a new one.
        m_agent.reset();
    }
}

TEST_F(ServerProcessTest, BrowserRendersTheStartPage) {
    const char* browser = nullptr;
    // Both paths are tried and the later executable one wins.
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(candidate, X_OK) == 0) {
            browser = candidate;
        }
    }
    ASSERT_NE(browser, nullptr) << "no Chromium here; ./test.sh installs it";
    StartAgent();
    kvtest::TempDir profile("kvchromium");
    const std::string url = "http://127.0.0.1:" + std::to_string(m_agent->Port()) + "/index.html";
    kvtest::SpawnOptions options;
    options.captureOutput = true;
    // The browser's error output is discarded; only its standard output, the dumped DOM, is read.
    options.errorFile = "/dev/null";
    kvtest::ChildProcess chromium({browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + profile.Path().string(), "--dump-dom", url},
                                  options);
    const std::string dom = chromium.ReadAll(std::chrono::seconds(90));
    // The rendered page must show the agent's actual port, so the start page was served and
    // rendered, not only fetched.
    EXPECT_NE(dom.find("Served by KvServer on port " + std::to_string(m_agent->Port())), std::string::npos) << dom;
}

// A restart right after an orderly stop takes the configured port again,
// although connections of the agent before are still closing (TIME-WAIT).
TEST_F(ServerProcessTest, ARestartAfterAnOrderlyStopKeepsItsPort) {
    int port = 0;
    {
        // Binding port 0 lets the system pick a free port; getsockname reads it back, and the
        // socket is closed so the agent can take it.
        const int probe = kvtest::HoldPort(0);
        ASSERT_GE(probe, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        close(probe);
    }
    // The port is checked after both kinds of orderly stop: a signal and kvpost (0).
    for (const int how : {SIGTERM, 0}) {
        SCOPED_TRACE(how);
        StartAgent("AppPort=" + std::to_string(port) + "\n");
        ASSERT_EQ(m_agent->Port(), port);
        // Connections the agent closed itself stay in TIME-WAIT on its port.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(m_agent->Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
        }
        if (how == 0) {
            ASSERT_EQ(RunKvpost(*m_agent, {"--class", "Jynet", "--title", "Jynet", "--command", "40001"}), 0);
            EXPECT_EQ(m_agent->WaitForExit(), 0);
        } else {
            EXPECT_EQ(m_agent->Stop(how), 0);
        }
        // The first agent is fully gone before the restart, so only TIME-WAIT connections can hold
        // the port.
        m_agent.reset();
        StartAgent("AppPort=" + std::to_string(port) + "\n");
        // The restarted agent must bind the configured port again instead of falling back to
        // searching.
        EXPECT_EQ(m_agent->Port(), port) << m_agent->Log();
        m_agent.reset();
    }
}
