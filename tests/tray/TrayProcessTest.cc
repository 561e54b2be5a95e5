// The tray of a real KvServer where the session has no desktop: the headless
// back-end, driven through the main window as other programs drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/RecordingWindow.h"
#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::ReadFile;

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

class HeadlessAgentTest : public testing::Test {
protected:
    // busAddress: the session bus the agent is told of; by default none (the
    // runtime folder has no bus socket either). There is never a display.
    void Start(const std::vector<std::string>& arguments = {"-kbx"}, const std::string& busAddress = "") {
        m_agent = std::make_unique<AgentProcess>("Modules=");
        m_agent->SetEnvironment("DBUS_SESSION_BUS_ADDRESS", busAddress);
        m_agent->SetEnvironment("XDG_RUNTIME_DIR", m_agent->Root().string());
        m_agent->SetEnvironment("DISPLAY", "");
        m_agent->SetEnvironment("WAYLAND_DISPLAY", "");
        // A Jyshare that notes each start in its folder.
        kvtest::WriteFile(m_agent->WorkDir() / "Jyshare.exe",
                          "#!/bin/sh\necho started >> \"$(dirname \"$0\")/Jyshare.started\"\n");
        fs::permissions(m_agent->WorkDir() / "Jyshare.exe", fs::perms::owner_all);
        m_agent->Start(arguments);
        ASSERT_GT(m_agent->WaitForPort(), 0) << ReadFile(m_agent->Root() / "agent-output.txt");
    }

    void TearDown() override {
        if (m_agent) {
            m_agent->Stop();
        }
    }

    // Posts to the agent's window with kvpost; its exit status.
    [[nodiscard]] int Post(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {KVPOST_PATH, "--class", "Jynet", "--title", "Jynet"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return kvtest::ChildProcess(command, m_agent->Options()).Wait(kTimeout);
    }

    [[nodiscard]] std::string JyshareStarts() const { return ReadFile(m_agent->WorkDir() / "Jyshare.started"); }

    // The mapped files of the desktop's stack and the desktop tray plugin.
    [[nodiscard]] std::vector<std::string> DesktopLibraries() const {
        static const std::regex desktop(
            R"(/lib(gtk|gdk|glib|gio|gobject|gmodule|cairo|pango|harfbuzz|atk|atspi|X[a-z0-9]|xcb|xkb|wayland|epoxy|)"
            R"(fontconfig|freetype|fribidi|pixman|dbus|kvtraydesktop)[^/]*$)");
        std::vector<std::string> libraries;
        for (const std::string& file : m_agent->MappedFiles()) {
            if (std::regex_search(file, desktop)) {
                libraries.push_back(file);
            }
        }
        return libraries;
    }

    kvtest::TempDir m_scratch;
    std::unique_ptr<AgentProcess> m_agent;
};

}  // namespace

TEST_F(HeadlessAgentTest, WithPlaJyshareStartsFromTheWorkingDirectoryAfterTheIcon) {
    Start({"-kbx", "-pla"});
    EXPECT_TRUE(kvtest::WaitUntil([&] { return JyshareStarts() == "started\n"; }, kTimeout)) << JyshareStarts();
    const std::string log = m_agent->Log();
    EXPECT_NE(log.find("KvStatusNotifierTray: no session bus\n"), std::string::npos) << log;
    EXPECT_NE(log.find("KvTray: tray back-end: headless\n"), std::string::npos) << log;
}

// An agent without a desktop never loads the desktop tray plugin, and so
// maps nothing of GTK, GLib, X11 or the rest of the desktop's stack.
TEST_F(HeadlessAgentTest, WithoutADesktopNoLibraryOfTheDesktopIsMapped) {
    Start();
    ASSERT_TRUE(m_agent->WaitForLog("KvTray: tray back-end: headless\n")) << m_agent->Log();
    const std::set<std::string> files = m_agent->MappedFiles();
    ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& file) {
        return file.find("/libkvcore.so") != std::string::npos;
    })) << "the maps name no core library";
    EXPECT_EQ(DesktopLibraries(), std::vector<std::string>{});
    EXPECT_EQ(m_agent->Log().find("KvTray: desktop tray unavailable"), std::string::npos) << m_agent->Log();
}

// A session bus alone is no desktop: without a display the plugin stays
// unloaded too.
TEST_F(HeadlessAgentTest, WithABusButNoDisplayNoLibraryOfTheDesktopIsMapped) {
    Start({"-kbx"}, "unix:path=" + (m_scratch.Path() / "no-bus").string());
    ASSERT_TRUE(m_agent->WaitForLog("KvTray: tray back-end: headless\n")) << m_agent->Log();
    EXPECT_NE(m_agent->Log().find("KvStatusNotifierTray: no display\n"), std::string::npos) << m_agent->Log();
    EXPECT_EQ(DesktopLibraries(), std::vector<std::string>{});
}

TEST_F(HeadlessAgentTest, IconMessagesAndMenuCommandsReachTheTrayThroughTheMainWindow) {
    Start();
    // The icon's callback message: a double click is only logged.
    ASSERT_EQ(Post({"--msg", "32868", "--wparam", "107", "--lparam", "515"}), 0);
    EXPECT_TRUE(m_agent->WaitForLog("OnKvNotifyIcon-- lParam == WM_LBUTTONDBLCLK\n"));
    // About... shows the module table's text.
    ASSERT_EQ(Post({"--command", "40002"}), 0);
    EXPECT_TRUE(m_agent->WaitForLog(
        "KvHeadlessTray::ShowAbout(): Jynetwork\\r\\nsupport@jynetwork.example\\r\\nhttp://www.jynetwork.example/"
        "\\r\\n [version 3.5.0]\\r\\n\\r\\nJynet Modules:\\r\\nKvServer: "))
        << m_agent->Log();
    // Launch Jyshare starts it; Launch Jyphotoshare finds no program and logs.
    ASSERT_EQ(Post({"--command", "40003"}), 0);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return JyshareStarts() == "started\n"; }, kTimeout));
    ASSERT_EQ(Post({"--command", "40006"}), 0);
    EXPECT_TRUE(m_agent->WaitForLog("Could not launch jy.exe!!!\n"));
    // Exit ends the agent in order.
    ASSERT_EQ(Post({"--command", "40001"}), 0);
    EXPECT_EQ(m_agent->WaitForExit(), 0);
    EXPECT_NE(m_agent->Log().find("Exiting KvServer\n"), std::string::npos);
}

TEST_F(HeadlessAgentTest, SecondInstanceBringsTheJyshareWindowForward) {
    Start();
    kvtest::TempDir dir;
    kvtest::ReadyPipe ready;
    const std::string runtime = m_agent->RuntimeDir().string();
    kvtest::ChildProcess jyshare([&] {
        setenv("KV_RUNTIME_DIR", runtime.c_str(), 1);  // the agent's namespace
        return kvtest::RunRecordingWindow("#32770", "Jyshare", dir.Path() / "received", ready);
    });
    ASSERT_TRUE(ready.Wait());
    EXPECT_EQ(m_agent->RunSecondInstance(), 255);
    // It answers the Exit command by closing, which ends the recording.
    ASSERT_EQ(kvtest::ChildProcess({KVPOST_PATH, "--runtime-dir", runtime, "--class", "#32770", "--title", "Jyshare",
                                    "--command", "40001"})
                  .Wait(kTimeout),
              0);
    EXPECT_EQ(jyshare.Wait(), kvtest::kRecordingWindowClosed);
    const std::string received = ReadFile(dir.Path() / "received");
    EXPECT_EQ(received.rfind(kvtest::RecordLine(platform::WM_SHOWWINDOW, 1, 0, true) +
                                 kvtest::RecordLine(platform::WM_ACTIVATE, platform::WA_ACTIVE, 0, true),
                             0),
              0u)
        << received;
}
