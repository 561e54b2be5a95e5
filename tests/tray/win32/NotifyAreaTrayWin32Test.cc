// The tray on Windows' desktop: the icon in the notification area, its menu
// popped up by a right click and driven with the keyboard, the About box and
// the upgrade notice, as a person would meet them. Run on a desktop (Wine's
// X11 driver on Xvfb); each test leaves a screenshot of what it showed in
// test-artifacts/.
#include "tray/KvNotifyAreaTray.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/KvModuleList.h"
#include "platform/MessageQueue.h"
#include "platform/PopupMenu.h"
#include "platform/TickCount.h"
#include "platform/Window.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/win32/ScreenShot.h"
#include "tray/KvAboutText.h"
#include "tray/KvTray.h"
#include "tray/KvTrayResources.h"

// Last: its message macros (WM_COMMAND, ...) stand for platform's names.
#include <windows.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = std::chrono::milliseconds(20s);
constexpr const char* kMenuClass = "#32768";
constexpr const char* kDialogClass = "#32770";

// A module table of fixed entries.
class FakeModuleList final : public KvModuleList {
public:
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

KvModuleInfo Entry(const std::string& name, std::optional<std::string> version) {
    KvModuleInfo info;
    info.name = name;
    info.hasVersion = version.has_value();
    info.version = version.value_or("");
    return info;
}

HWND Native(platform::WindowHandle window) { return reinterpret_cast<HWND>(window); }

struct WindowSearch {
    const char* className;
    const char* title;  // null: any
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM data) {
    auto& wanted = *reinterpret_cast<WindowSearch*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    std::array<char, 64> name{};
    std::array<char, 256> text{};
    GetClassNameA(window, name.data(), static_cast<int>(name.size()));
    GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    if (process == GetCurrentProcessId() && IsWindowVisible(window) && std::string(name.data()) == wanted.className &&
        (wanted.title == nullptr || std::string(text.data()) == wanted.title)) {
        wanted.found = window;
        return FALSE;
    }
    return TRUE;
}

// A visible top-level window of this process of that class (and title, when
// given); null when there is none. Another test program's windows on the
// same display do not count.
HWND FindShown(const char* className, const char* title) {
    WindowSearch search{className, title, nullptr};
    EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForShown(const char* className, const char* title) {
    HWND found = nullptr;
    (void)kvtest::WaitUntil([&] { return (found = FindShown(className, title)) != nullptr; }, kTimeout);
    return found;
}

std::string ControlText(HWND dialog, int control) {
    std::array<char, kv::KvAboutText::kBufferSize> text{};
    const UINT length = GetDlgItemTextA(dialog, control, text.data(), static_cast<int>(text.size()));
    return std::string(text.data(), length);
}

std::string WindowTitle(HWND window) {
    std::array<char, 256> text{};
    const int length = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    return std::string(text.data(), length > 0 ? static_cast<size_t>(length) : 0);
}

// Called on the helper threads, which leave the checks to the test's thread.
bool Screenshot(const char* name) { return kvtest::SaveScreenShot(kvtest::ArtifactsFolder() / name); }

// Runs the thread's messages until condition holds; false at the time-out.
// Waits on the queue between rounds.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::Message message;
    for (;;) {
        while (platform::MessageQueue::Peek(message)) {
            platform::MessageQueue::Dispatch(message);
        }
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// The agent's main window as far as the tray goes: the icon's callback goes
// to the tray, each command is kept. Its class shows the tray's icon.
class TrayWindow {
public:
    explicit TrayWindow(kv::KvTray& tray) {
        m_window = platform::Window::Create(
            "KvTrayTestWindow", "Jynet",
            [this, &tray](platform::WindowHandle, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
                if (message == kv::kTrayCallbackMessage) {
                    m_handled.push_back(tray.OnKvNotifyIcon(wParam, lParam));
                } else if (message == WM_COMMAND) {
                    m_commands.push_back(platform::LowWord(wParam));
                } else if (message == kMarker) {
                    m_markers.push_back(static_cast<int>(wParam));
                }
                return platform::LRESULT{0};
            },
            static_cast<int>(kv::kTrayIconId));
    }
    ~TrayWindow() { platform::Window::Destroy(m_window); }
    TrayWindow(const TrayWindow&) = delete;
    TrayWindow& operator=(const TrayWindow&) = delete;

    [[nodiscard]] platform::WindowHandle Handle() const { return m_window; }
    // Read on the window's thread only, as the procedure writes them there.
    [[nodiscard]] const std::vector<int>& Commands() const { return m_commands; }
    [[nodiscard]] const std::vector<int>& Handled() const { return m_handled; }

    // Runs the thread's messages until everything posted to the window so
    // far has been handled: posted messages come in order, so a marker posted
    // now comes last.
    bool Settle() {
        const int marker = ++m_lastMarker;
        return platform::Window::Post(m_window, kMarker, static_cast<platform::WPARAM>(marker), 0) &&
               PumpUntil([&] { return !m_markers.empty() && m_markers.back() == marker; });
    }

    // What the notification area sends on a click on the icon.
    bool Click(platform::LPARAM mouseMessage) const {
        return platform::Window::Post(m_window, kv::kTrayCallbackMessage, kv::kTrayIconId, mouseMessage);
    }

private:
    static constexpr uint32_t kMarker = WM_APP + 1;

    platform::WindowHandle m_window = nullptr;
    std::vector<int> m_commands;
    std::vector<int> m_handled;
    std::vector<int> m_markers;
    int m_lastMarker = 0;
};

// Keys as the menu's loop reads them from the owner thread's queue.
void PressKey(platform::WindowHandle owner, WPARAM key) { PostMessageA(Native(owner), WM_KEYDOWN, key, 0); }

struct MenuEntry {
    int command;
    const char* label;
};
constexpr std::array<MenuEntry, 4> kMenu = {{
    {kv::kCommandLaunchJyphoto, "Launch Jyphotoshare"},
    {kv::kCommandLaunchJyshare, "Launch Jyshare"},
    {kv::kCommandAbout, "About..."},
    {kv::kCommandExit, "Exit"},
}};

class NotifyAreaTrayTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(m_window.Handle(), nullptr); }
    void TearDown() override { (void)m_tray.DeleteIcon(m_window.Handle(), kv::kTrayIconId); }

    void AddIcon() { ASSERT_TRUE(m_tray.AddIcon(m_window.Handle(), kv::kTrayIconId, kv::kTrayTip)); }
    [[nodiscard]] std::shared_ptr<kv::KvNotifyAreaTray> Backend() const {
        return std::dynamic_pointer_cast<kv::KvNotifyAreaTray>(m_tray.Backend());
    }

    // Right-clicks the icon; once the menu shows, driver runs on a thread of
    // its own with it. True when the menu showed.
    bool RightClickWithMenu(const std::function<void(HWND menu)>& driver) {
        std::atomic<bool> finished{false};
        HWND shown = nullptr;
        std::thread person([&] {
            shown = WaitForShown(kMenuClass, nullptr);
            if (shown != nullptr) {
                driver(shown);
            }
            finished = true;
        });
        EXPECT_TRUE(m_window.Click(WM_RBUTTONUP));
        const bool ended = PumpUntil([&] { return finished.load() && FindShown(kMenuClass, nullptr) == nullptr; });
        person.join();
        EXPECT_TRUE(ended) << "the menu did not close";
        // The command the menu posted as it closed.
        EXPECT_TRUE(m_window.Settle());
        return shown != nullptr;
    }

    kvtest::ScopedWorkDir m_work;
    FakeModuleList m_modules{{Entry("KvLoginModule.dll", "1.4.2"), Entry("KvStatusModule.dll", std::nullopt),
                              Entry("KvTransferModule.dll", "2.0")}};
    kv::KvTray m_tray{&m_modules};
    TrayWindow m_window{m_tray};
};

TEST_F(NotifyAreaTrayTest, IconIsAddedChangedAndRemovedInTheNotificationArea) {
    AddIcon();
    ASSERT_NE(Backend(), nullptr) << "the tray chose " << m_tray.Backend()->Name();
    EXPECT_STREQ(m_tray.Backend()->Name(), "notification area");
    EXPECT_NE(GetClassLongPtrA(Native(m_window.Handle()), GCLP_HICON), 0u) << "the class has icon 107";
    EXPECT_TRUE(m_tray.SetIcon(m_window.Handle(), kv::kTrayIconId, nullptr, kv::KvNotifyIconCommand::kModify));
    // An icon whose resource is missing is still added, without an image.
    EXPECT_TRUE(m_tray.AddIcon(m_window.Handle(), 4321, "no image"));
    EXPECT_TRUE(m_tray.DeleteIcon(m_window.Handle(), 4321));
    EXPECT_TRUE(m_tray.DeleteIcon(m_window.Handle(), kv::kTrayIconId));
    EXPECT_FALSE(m_tray.DeleteIcon(m_window.Handle(), kv::kTrayIconId)) << "removed already";
}

// Both menus hold the four items in order, with their commands, as the
// system reads them back from the program's resources.
TEST(TrayMenuResourceTest, BothMenusHoldTheItemsInOrder) {
    for (const int resource : {kv::kTrayMenuFull, kv::kTrayMenuLimited}) {
        SCOPED_TRACE(resource);
        const std::unique_ptr<platform::PopupMenu> menu = platform::PopupMenu::Load(resource);
        ASSERT_NE(menu, nullptr);
        const std::vector<platform::PopupMenu::Item> items = menu->Items();
        ASSERT_EQ(items.size(), kMenu.size());
        for (size_t i = 0; i < kMenu.size(); ++i) {
            EXPECT_EQ(items[i].command, kMenu[i].command);
            EXPECT_EQ(items[i].label, kMenu[i].label);
        }
    }
    EXPECT_EQ(platform::PopupMenu::Load(999), nullptr);
}

// A right click pops the menu up; the item chosen with the keyboard reaches
// the window as its command, for each item in turn.
TEST_F(NotifyAreaTrayTest, RightClickPopsTheMenuAndEachItemReachesTheWindow) {
    AddIcon();
    for (size_t i = 0; i < kMenu.size(); ++i) {
        SCOPED_TRACE(kMenu[i].label);
        const std::vector<int> before = m_window.Commands();
        bool shot = true;
        const bool shown = RightClickWithMenu([&](HWND) {
            if (i == 0) {
                shot = Screenshot("windows-tray-menu.bmp");
            }
            for (size_t down = 0; down <= i; ++down) {
                PressKey(m_window.Handle(), VK_DOWN);
            }
            PressKey(m_window.Handle(), VK_RETURN);
        });
        ASSERT_TRUE(shown) << "no menu after the right click";
        EXPECT_TRUE(shot);
        ASSERT_EQ(m_window.Commands().size(), before.size() + 1);
        EXPECT_EQ(m_window.Commands().back(), kMenu[i].command);
    }
    EXPECT_EQ(m_window.Handled(), std::vector<int>(kMenu.size(), 1));
    EXPECT_EQ(Backend()->MenuResource(), kv::kTrayMenuFull);
}

TEST_F(NotifyAreaTrayTest, DoubleClickShowsNoMenu) {
    AddIcon();
    ASSERT_TRUE(m_window.Click(WM_LBUTTONDBLCLK));
    ASSERT_TRUE(m_window.Click(WM_NULL));
    ASSERT_TRUE(PumpUntil([&] { return m_window.Handled().size() == 2; }));
    EXPECT_EQ(m_window.Handled(), (std::vector<int>{1, 0}));
    EXPECT_EQ(FindShown(kMenuClass, nullptr), nullptr);
    EXPECT_EQ(Backend()->MenuResource(), 0) << "no menu was popped up";
}

struct LimitedCase {
    const char* name;
    const char* setting;  // the kav.ini line; empty for none
    int resource;
};

class TrayLimitedTest : public NotifyAreaTrayTest, public testing::WithParamInterface<LimitedCase> {};

// "TrayLimited" picks the menu resource that pops up; Escape closes it
// without a command.
TEST_P(TrayLimitedTest, PicksTheMenuResource) {
    kvtest::ScopedWorkDir::WriteSettings(GetParam().setting);
    AddIcon();
    ASSERT_TRUE(RightClickWithMenu([&](HWND) { PressKey(m_window.Handle(), VK_ESCAPE); }));
    EXPECT_TRUE(m_window.Commands().empty());
    EXPECT_EQ(Backend()->MenuResource(), GetParam().resource);
}

INSTANTIATE_TEST_SUITE_P(Settings, TrayLimitedTest,
                         testing::Values(LimitedCase{"Missing", "", kv::kTrayMenuFull},
                                         LimitedCase{"Zero", "TrayLimited=0\n", kv::kTrayMenuFull},
                                         LimitedCase{"One", "TrayLimited=1\n", kv::kTrayMenuLimited}),
                         [](const testing::TestParamInfo<LimitedCase>& info) { return std::string(info.param.name); });

struct AboutCase {
    const char* name;
    std::vector<KvModuleInfo> modules;
    const char* tail;  // how the text ends
};

class AboutBoxTest : public NotifyAreaTrayTest, public testing::WithParamInterface<AboutCase> {};

// The About box shows the module table's text in its edit control; Enter
// (its default OK button) closes it.
TEST_P(AboutBoxTest, ShowsTheModuleTableTextUntilOk) {
    const FakeModuleList modules(GetParam().modules);
    kv::KvTray tray(&modules, std::make_shared<kv::KvNotifyAreaTray>());
    std::string shownText;
    std::string title;
    bool shot = true;
    std::thread person([&] {
        const HWND dialog = WaitForShown(kDialogClass, kv::kAboutTitle);
        if (dialog == nullptr) {
            return;
        }
        shownText = ControlText(dialog, kv::kAboutTextControl);
        title = WindowTitle(dialog);
        if (!GetParam().modules.empty()) {
            shot = Screenshot("windows-about-box.bmp");
        }
        PostMessageA(dialog, WM_KEYDOWN, VK_RETURN, 0);
    });
    tray.ShowAbout(m_window.Handle());  // returns once the box has closed
    person.join();
    EXPECT_TRUE(shot);
    EXPECT_EQ(title, "About");
    EXPECT_EQ(shownText, kv::KvAboutText::Build(&modules));
    EXPECT_TRUE(shownText.ends_with(GetParam().tail)) << shownText;
    EXPECT_EQ(FindShown(kDialogClass, kv::kAboutTitle), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, AboutBoxTest,
    testing::Values(AboutCase{"ThreeModules",
                              {Entry("KvLoginModule.dll", "1.4.2"), Entry("KvStatusModule.dll", std::nullopt),
                               Entry("KvTransferModule.dll", "2.0")},
                              "[version 3.5.0]\r\n\r\nJynet Modules:\r\nKvLoginModule.dll: 1.4.2\r\n"
                              "KvStatusModule.dll: none\r\nKvTransferModule.dll: 2.0\r\n"},
                    AboutCase{"NoModules", {}, "No modules intialized."}),
    [](const testing::TestParamInfo<AboutCase>& info) { return std::string(info.param.name); });

// The upgrade notice, shown by the heartbeat's thread over the main window,
// holds that thread until it closes: by itself after 8 seconds, or on its
// button.
class UpgradeNoticeTest : public NotifyAreaTrayTest, public testing::WithParamInterface<bool> {};

TEST_P(UpgradeNoticeTest, HoldsItsThreadUntilTimedOutOrButton) {
    const bool pressButton = GetParam();
    AddIcon();
    std::atomic<bool> closed{false};
    std::atomic<uint32_t> elapsed{0};
    std::thread heartbeat([&] {
        const uint32_t start = platform::GetTickCount();
        m_tray.ShowUpgradeNotice();
        elapsed = platform::GetTickCount() - start;
        closed = true;
    });
    std::string text;
    std::string title;
    bool shot = true;
    std::thread person([&] {
        const HWND notice = WaitForShown(kDialogClass, kv::kUpgradeTitle);
        if (notice == nullptr) {
            return;
        }
        text = ControlText(notice, kv::kUpgradeTextControl);
        title = WindowTitle(notice);
        if (pressButton) {
            PostMessageA(GetDlgItem(notice, kv::kDialogOk), BM_CLICK, 0, 0);
        } else {
            shot = Screenshot("windows-upgrade-notice.bmp");
        }
    });
    // The main window's loop goes on meanwhile.
    const bool ended = PumpUntil([&] { return closed.load(); }, 20s);
    person.join();
    heartbeat.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(shot);
    EXPECT_EQ(text, "About to upgrade Jynetwork");
    EXPECT_EQ(title, "Jynetwork");
    if (pressButton) {
        EXPECT_LT(elapsed.load(), static_cast<uint32_t>(kv::kUpgradeTimeoutMs));
    } else {
        // The tick count steps by up to ~16 ms.
        EXPECT_GE(elapsed.load(), static_cast<uint32_t>(kv::kUpgradeTimeoutMs - 32));
        EXPECT_LT(elapsed.load(), static_cast<uint32_t>(kv::kUpgradeTimeoutMs + 3000));
    }
}

INSTANTIATE_TEST_SUITE_P(Closing, UpgradeNoticeTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnItsButton" : "AfterEightSeconds");
                         });

}  // namespace
