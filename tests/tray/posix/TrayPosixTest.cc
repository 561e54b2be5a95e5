// The tray's choice of back-end by the session's bus, and the launchers
// finding shell-script stand-ins for the companions on a Linux PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "support/Environment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "TrayRecordingWindow.h"
#include "tray/KvHeadlessTray.h"
#include "tray/KvLauncher.h"
#include "tray/KvTray.h"
#include "tray/KvTrayResources.h"

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::RecordingWindow;
using kvtest::ScopedWorkDir;

namespace {

// Upper bound for each poll on a launched script's ".started" file; the launch calls return
// without waiting for the script to write it.
constexpr auto kTimeout = std::chrono::seconds(10);

}  // namespace

TEST(TrayChoiceTest, WithoutASessionBusTheTrayRunsHeadless) {
    ScopedWorkDir work;
    ScopedWorkDir::WriteSettings("LogLevel=3\n");
    ScopedWorkDir::RestartLog();
    // With both variables unset, the log lines checked below show that the status-notifier
    // back-end finds no session bus and the tray falls back to headless.
    kvtest::EnvironmentGuard environment({"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    environment.UnsetAll();
    // No module list is passed; this test only looks at which back-end the tray chose.
    kv::KvTray tray(nullptr);
    RecordingWindow window("Jynet", "Jynet");
    // Adding the icon succeeds with the headless back-end as well, so a missing bus does not fail
    // AddIcon.
    ASSERT_TRUE(tray.AddIcon(window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    EXPECT_STREQ(tray.Backend()->Name(), "headless");
    const std::string log = ReadFile("KvDebug.log");
    // Both lines must be present with their line ends: first the reason the notifier gave up, then
    // the choice it led to.
    EXPECT_NE(log.find("KvStatusNotifierTray: no session bus\n"), std::string::npos) << log;
    EXPECT_NE(log.find("KvTray: tray back-end: headless\n"), std::string::npos) << log;
}

// The launchers, in a work folder of their own with a PATH of one folder.
class LauncherTest : public testing::Test {
protected:
    void SetUp() override {
        ScopedWorkDir::WriteSettings("LogLevel=3\nLogLimit=0\n");
        ScopedWorkDir::RestartLog();
        // m_bin comes first on PATH, so a script written there is found before any program of the
        // same name in /usr/bin or /bin.
        fs::create_directories(m_bin);
        m_environment.Set("PATH", m_bin.string() + ":/usr/bin:/bin");
    }

    // A program that appends a line with its startup id to "<name>.started"
    // in the work folder.
    void WriteProgram(const fs::path& path) const {
        // The script appends, so a second start shows as a second line. The file is named after
        // the script, e.g. JYMSG.EXE writes "JYMSG.EXE.started". An empty DESKTOP_STARTUP_ID gives
        // the line "started " followed by a line end.
        kvtest::WriteFile(path, "#!/bin/sh\necho \"started ${DESKTOP_STARTUP_ID}\" >> \"" + m_work.Path().string() +
                                    "/" + path.filename().string() + ".started\"\n");
        // owner_all gives the owner read, write and execute, which is what lets the launcher run
        // the script.
        fs::permissions(path, fs::perms::owner_all);
    }

    // The tests wait until this is not empty, then compare its whole text.
    [[nodiscard]] std::string Started(const std::string& program) const {
        return ReadFile(m_work.Path() / (program + ".started"));
    }

    [[nodiscard]] static std::string Log() { return ReadFile("KvDebug.log"); }

    ScopedWorkDir m_work;
    // Initialised from m_work, so it must stay declared after m_work: members are initialised in
    // declaration order.
    fs::path m_bin = m_work.Root() / "bin";
    // The guard is given PATH, which SetUp then points at m_bin first.
    kvtest::EnvironmentGuard m_environment{{"PATH"}};
};

TEST_F(LauncherTest, JyshareWhoseWindowExistsIsBroughtForwardAndNotStarted) {
    WriteProgram(m_work.Path() / "Jyshare.exe");
    {
        // A dialog-class window titled "Jyshare" stands for a Jyshare that is already running.
        RecordingWindow jyshare("#32770", "Jyshare");
        kv::KvTray::LaunchJyshare();
        const auto& received = jyshare.Drain();
        // Exactly two messages: the window is shown, then activated, and nothing else is sent to
        // it.
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].message, platform::WM_SHOWWINDOW);
        EXPECT_EQ(received[1].message, platform::WM_ACTIVATE);
    }
    // Without the window it starts from the working directory, once: had the
    // first launch started it as well, there would be two lines by then.
    kv::KvTray::LaunchJyshare();
    // The window was destroyed at the end of the block above, so this launch has to start the
    // program.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !Started("Jyshare.exe").empty(); }, kTimeout));
    // The startup id is empty for this launch from the working directory, unlike the companions'
    // ids below.
    EXPECT_EQ(Started("Jyshare.exe"), "started \n");
}

TEST_F(LauncherTest, CompanionsStartFromThePathWithoutTakingTheFocus) {
    struct Case {
        const char* program;
        bool (*launch)();
    };
    for (const Case& each :
         {Case{"JYPHOTO.EXE", kv::KvLauncher::LaunchJyphotoshare}, Case{"JYMSG.EXE", kv::KvLauncher::LaunchJymsg}}) {
        WriteProgram(m_bin / each.program);
        EXPECT_TRUE(each.launch()) << each.program;
        ASSERT_TRUE(kvtest::WaitUntil([&] { return !Started(each.program).empty(); }, kTimeout)) << each.program;
        // The id must match KvServer-<digits>-<digits>_TIME0 in full, e.g.
        // "KvServer-4211-1_TIME0"; the regex accepts any digits in both places.
        EXPECT_TRUE(std::regex_match(Started(each.program), std::regex("started KvServer-[0-9]+-[0-9]+_TIME0\n")))
            << Started(each.program);
    }
}

TEST_F(LauncherTest, ProgramInTheWorkingDirectoryComesBeforeThePath) {
    WriteProgram(m_bin / "JYMSG.EXE");
    // A working script is moved away, so that the name in bin is free for a script that only
    // records "path" in a file named "wrong".
    fs::rename(m_bin / "JYMSG.EXE", m_bin / "elsewhere");
    kvtest::WriteFile(m_bin / "JYMSG.EXE", "#!/bin/sh\necho path >> \"" + m_work.Path().string() + "/wrong\"\n");
    fs::permissions(m_bin / "JYMSG.EXE", fs::perms::owner_all);
    // The same name in the working directory, written by WriteProgram, is the copy that should
    // run.
    WriteProgram(m_work.Path() / "JYMSG.EXE");
    ASSERT_TRUE(kv::KvLauncher::LaunchJymsg());
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !Started("JYMSG.EXE").empty(); }, kTimeout));
    // The wait above proves the working-directory copy ran; no "wrong" file shows that the PATH
    // copy had not run by then.
    EXPECT_FALSE(fs::exists(m_work.Path() / "wrong"));
}

TEST_F(LauncherTest, FailedLaunchOnlyLogs) {
    struct Case {
        const char* name;
        void (*launch)();
        const char* logText;
    };
    // The headless back-end is passed in explicitly so the test can read what it recorded
    // afterwards.
    auto headless = std::make_shared<kv::KvHeadlessTray>();
    kv::KvTray tray(nullptr, headless);
    RecordingWindow window("Jynet", "Jynet");
    ASSERT_TRUE(tray.AddIcon(window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    // No script of either name exists in m_bin or the work folder, so both launches fail. These
    // tray calls return nothing, so the log line is the only sign of the failure.
    for (const Case& each : {Case{"Jyphotoshare", kv::KvTray::LaunchJyphotoshare, "Could not launch jy.exe!!!\n"},
                             Case{"Jymsg", kv::KvTray::LaunchJymsg, "Could not launch Jymsg.exe!!!\n"}}) {
        each.launch();
        EXPECT_NE(Log().find(each.logText), std::string::npos) << each.name << "\n" << Log();
    }
    // A program that is there but cannot run fails the same way.
    kvtest::WriteFile(m_bin / "JYMSG.EXE", "not a program");
    // The file exists under the searched name but has no execute bit and is not a script.
    fs::permissions(m_bin / "JYMSG.EXE", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(kv::KvLauncher::LaunchJymsg());
    // A failed launch sends the window no message, shows no About box and keeps the icon.
    EXPECT_TRUE(window.Drain().empty());
    EXPECT_TRUE(headless->Icon());
    EXPECT_EQ(headless->AboutBoxesShown(), 0);
}
