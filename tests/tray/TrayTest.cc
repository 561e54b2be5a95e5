/*
 * Unit tests for the tray pieces on the headless back-end: the About text built from a module
 * table, the menu picked by the TrayLimited setting, and a KvTray driven through a KvHeadlessTray
 * whose recorded state the tests read back. FakeModuleList supplies module tables. RecordingWindow
 * with Commands turns menu presses into the command ids the main window received.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "device/KvModuleList.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "support/Environment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "TrayRecordingWindow.h"
#include "tray/KvAboutText.h"
#include "tray/KvHeadlessTray.h"
#include "tray/KvLauncher.h"
#include "tray/KvTray.h"
#include "tray/KvTrayMenu.h"
#include "tray/KvTrayResources.h"

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::RecordingWindow;
using kvtest::ScopedWorkDir;

namespace {

// A module table of fixed entries.
class FakeModuleList final : public KvModuleList {
public:
    // Holds the entries; GetModuleInfo answers false for any index outside [0, count) and leaves
    // info untouched.
    explicit FakeModuleList(std::vector<KvModuleInfo> entries) : m_entries(std::move(entries)) {}
    [[nodiscard]] int GetModuleCount() const override { return static_cast<int>(m_entries.size()); }
    [[nodiscard]] bool GetModuleInfo(int index, KvModuleInfo& info) const override {
        if (index < 0 || index >= GetModuleCount()) {
            return false;
        }
        info = m_entries[static_cast<size_t>(index)];
        return true;
    }

private:
    std::vector<KvModuleInfo> m_entries;
};

// A missing version sets hasVersion false with an empty version string, which the About text shows
// as "none".
KvModuleInfo Entry(const std::string& name, std::optional<std::string> version) {
    KvModuleInfo info;
    info.name = name;
    info.hasVersion = version.has_value();
    info.version = version.value_or("");
    return info;
}

// Keeps only WM_COMMAND messages, in arrival order, and takes the low word of wParam, which
// carries the menu command id.
std::vector<int> Commands(const std::vector<RecordingWindow::Received>& received) {
    std::vector<int> commands;
    for (const auto& each : received) {
        if (each.message == platform::WM_COMMAND) {
            commands.push_back(platform::LowWord(each.wParam));
        }
    }
    return commands;
}

// Menu order; the tests expect the commands 40006, 40003, 40002 and 40001 in this same order.
const std::vector<std::string> kMenuLabels = {"Launch Jyphotoshare", "Launch Jyshare", "About...", "Exit"};

// A tray on the headless back-end, with a work folder that logs at level 3.
class HeadlessTrayTest : public testing::Test {
protected:
    // Writes level-3 logging with no limit into the work folder's settings before each test, then
    // restarts the log.
    void SetUp() override {
        ScopedWorkDir::WriteSettings("LogLevel=3\nLogLimit=0\n");
        ScopedWorkDir::RestartLog();
    }

    [[nodiscard]] static std::string Log() { return ReadFile("KvDebug.log"); }

    // Members are built in this order and destroyed in reverse, so m_work is in place before the
    // others. m_tray holds &m_modules and a share of m_headless, so it is destroyed before both.
    ScopedWorkDir m_work;
    FakeModuleList m_modules{{Entry("KvServer", "0.1.0")}};
    std::shared_ptr<kv::KvHeadlessTray> m_headless = std::make_shared<kv::KvHeadlessTray>();
    kv::KvTray m_tray{&m_modules, m_headless};
    RecordingWindow m_window{"Jynet", "Jynet"};
};

}  // namespace

TEST(AboutTextTest, ListsEveryModuleWithItsVersionOrNone) {
    const FakeModuleList modules(
        {Entry("KvServer", "0.1.0"), Entry("KvLoginModule.dll", "1.2"), Entry("KvStatusModule.dll", std::nullopt)});
    // Lines are joined by \r\n, modules follow in table order, and a module without a version
    // reads "none".
    EXPECT_EQ(kv::KvAboutText::Build(&modules),
              std::string("Jynetwork\r\n") + kv::KvAboutText::kSupportAddress + "\r\n" + kv::KvAboutText::kWebSite +
                  "\r\n [version 3.5.0]\r\n\r\nJynet Modules:\r\n"
                  "KvServer: 0.1.0\r\nKvLoginModule.dll: 1.2\r\nKvStatusModule.dll: none\r\n");
}

TEST(AboutTextTest, WithoutModulesSaysSo) {
    const FakeModuleList empty({});
    // An empty table and a null table give the same text.
    EXPECT_EQ(kv::KvAboutText::Build(&empty), "No modules intialized.");
    EXPECT_EQ(kv::KvAboutText::Build(nullptr), "No modules intialized.");
}

TEST(AboutTextTest, StaysWithinItsBuffer) {
    // 400 entries of about fifty characters each far exceed the buffer, so the text is cut to
    // kBufferSize - 1 characters and still opens with the header.
    const FakeModuleList many(std::vector<KvModuleInfo>(400, Entry(std::string(40, 'm') + ".dll", "1.0")));
    const std::string text = kv::KvAboutText::Build(&many);
    EXPECT_EQ(text.size(), kv::KvAboutText::kBufferSize - 1);
    EXPECT_EQ(text.rfind("Jynetwork\r\n", 0), 0u);
}

TEST(AboutTextTest, LogFormKeepsEveryCharacterOnOneLine) {
    // Carriage return and newline become \r and \n and a backslash is doubled, so the six input
    // characters become nine on one line.
    EXPECT_EQ(kv::KvAboutText::ForLog("a\r\nb\\c"), "a\\r\\nb\\\\c");
}

struct TrayLimitedCase {
    const char* name;
    const char* settings;
    int menu;
};

class TrayLimitedTest : public testing::TestWithParam<TrayLimitedCase> {};

TEST_P(TrayLimitedTest, ChoosesTheMenuResourceWithTheSameItems) {
    ScopedWorkDir work;
    ScopedWorkDir::WriteSettings(GetParam().settings);
    const kv::KvTrayMenu menu = kv::KvTrayMenu::Load();
    EXPECT_EQ(menu.ResourceId(), GetParam().menu);
    std::vector<std::string> labels;
    std::vector<int> commands;
    for (const kv::KvTrayMenuItem& item : menu.Items()) {
        labels.emplace_back(item.label);
        commands.push_back(item.command);
    }
    EXPECT_EQ(labels, kMenuLabels);
    EXPECT_EQ(commands, (std::vector<int>{40006, 40003, 40002, 40001}));

    // The tray offers the loaded menu beside its icon.
    auto headless = std::make_shared<kv::KvHeadlessTray>();
    // A tray with no module table still offers the loaded menu once an icon exists.
    kv::KvTray tray(nullptr, headless);
    RecordingWindow window("Jynet", "Jynet");
    ASSERT_TRUE(tray.AddIcon(window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    EXPECT_EQ(tray.EnsureTrayMenu(), 0);
    EXPECT_EQ(headless->MenuResource(), GetParam().menu);
    EXPECT_EQ(headless->MenuLabels(), kMenuLabels);
}

// A missing or zero TrayLimited picks the full menu, while 1 and even "yes" pick the limited one;
// both resources hold the same four items.
INSTANTIATE_TEST_SUITE_P(Settings, TrayLimitedTest,
                         testing::Values(TrayLimitedCase{"Missing", "", kv::kTrayMenuFull},
                                         TrayLimitedCase{"Zero", "TrayLimited=0\n", kv::kTrayMenuFull},
                                         TrayLimitedCase{"One", "TrayLimited=1\n", kv::kTrayMenuLimited},
                                         TrayLimitedCase{"Word", "TrayLimited=yes\n", kv::kTrayMenuLimited}),
                         [](const testing::TestParamInfo<TrayLimitedCase>& info) { return info.param.name; });

TEST_F(HeadlessTrayTest, IconRecordCarriesTipCallbackAndImage) {
    ASSERT_TRUE(m_tray.AddIcon(m_window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    std::optional<kv::KvNotifyIconData> icon = m_headless->Icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->window, m_window.Handle());
    // The expected values are id 107, callback message 0x8064 and a 16-pixel icon file that exists
    // on disk. A second AddIcon for the same id fails while the first is shown.
    EXPECT_EQ(icon->id, 107u);
    EXPECT_EQ(icon->callbackMessage, 0x8064u);
    EXPECT_EQ(icon->tip, "Jynetwork");
    EXPECT_EQ(fs::path(icon->iconFile).filename(), "kvserver-16.png");
    EXPECT_TRUE(fs::is_regular_file(icon->iconFile));
    EXPECT_FALSE(m_tray.AddIcon(m_window.Handle(), kv::kTrayIconId, kv::kTrayTip));  // one at a time

    // Modifying with a null tip leaves "Kavlane" as the recorded tip; deleting clears the record,
    // and a second delete fails.
    ASSERT_TRUE(m_tray.SetIcon(m_window.Handle(), kv::kTrayIconId, nullptr, kv::KvNotifyIconCommand::kModify));
    EXPECT_EQ(m_headless->Icon()->tip, "Kavlane");
    EXPECT_TRUE(m_tray.DeleteIcon(m_window.Handle(), kv::kTrayIconId));
    EXPECT_FALSE(m_headless->Icon());
    EXPECT_FALSE(m_tray.DeleteIcon(m_window.Handle(), kv::kTrayIconId));
}

TEST_F(HeadlessTrayTest, EachMenuItemReachesTheMainWindowAsItsCommand) {
    ASSERT_TRUE(m_tray.AddIcon(m_window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    for (const std::string& label : kMenuLabels) {
        EXPECT_TRUE(m_headless->PressMenuItem(label)) << label;
    }
    // An unknown label returns false and posts nothing, so the drained commands are exactly the
    // four presses, in order.
    EXPECT_FALSE(m_headless->PressMenuItem("Open"));
    EXPECT_EQ(Commands(m_window.Drain()), (std::vector<int>{40006, 40003, 40002, 40001}));
}

TEST_F(HeadlessTrayTest, RightClickShowsTheMenuOwnedByTheMainWindow) {
    ASSERT_TRUE(m_tray.AddIcon(m_window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    // A right button release is handled (1) and tracks the menu once.
    EXPECT_EQ(m_tray.OnKvNotifyIcon(kv::kTrayIconId, platform::WM_RBUTTONUP), 1);
    EXPECT_EQ(m_headless->MenusTracked(), 1);
    EXPECT_EQ(m_headless->MenuLabels(), kMenuLabels);
    ASSERT_TRUE(m_headless->PressMenuItem("About..."));
    EXPECT_EQ(Commands(m_window.Drain()), std::vector<int>{40002});
}

TEST_F(HeadlessTrayTest, DoubleClickOnlyLogs) {
    ASSERT_TRUE(m_tray.AddIcon(m_window.Handle(), kv::kTrayIconId, kv::kTrayTip));
    EXPECT_EQ(m_tray.OnKvNotifyIcon(kv::kTrayIconId, platform::WM_LBUTTONDBLCLK), 1);
    EXPECT_NE(Log().find("OnKvNotifyIcon-- lParam == WM_LBUTTONDBLCLK\n"), std::string::npos) << Log();
    // A message the tray does not act on returns 0; neither call shows a menu or an about box, or
    // posts to the window.
    EXPECT_EQ(m_tray.OnKvNotifyIcon(kv::kTrayIconId, platform::WM_CLOSE), 0);
    EXPECT_EQ(m_headless->MenusTracked(), 0);
    EXPECT_EQ(m_headless->AboutBoxesShown(), 0);
    EXPECT_TRUE(m_window.Drain().empty());
}

TEST_F(HeadlessTrayTest, AboutBoxShowsAndLogsTheTableText) {
    m_tray.ShowAbout(m_window.Handle());
    EXPECT_EQ(m_headless->AboutBoxesShown(), 1);
    EXPECT_EQ(m_headless->AboutText(), kv::KvAboutText::Build(&m_modules));
    // The log carries the ForLog form of the same text on a single line.
    EXPECT_NE(Log().find("KvHeadlessTray::ShowAbout(): " + kv::KvAboutText::ForLog(m_headless->AboutText()) + "\n"),
              std::string::npos)
        << Log();
}

TEST_F(HeadlessTrayTest, UpgradeNoticeLogsAndReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    m_tray.ShowUpgradeNotice();
    // Returning within half of kUpgradeTimeoutMs shows the notice is expected not to wait out its
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kv::kUpgradeTimeoutMs / 2));
    EXPECT_EQ(m_headless->UpgradeNoticesShown(), 1);
    EXPECT_NE(Log().find("KvHeadlessTray::ShowUpgradeNotice(): About to upgrade Jynetwork\n"), std::string::npos);
}
