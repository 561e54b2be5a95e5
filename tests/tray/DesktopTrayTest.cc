// The tray as a person sees it on a desktop: a real KvServer under Xvfb, on
// a private session bus whose tray host is the test's own (TrayHost).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/Environment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tray/KvAboutText.h"
#include "tray/KvDesktopTrayLibrary.h"
#include "tray/KvTrayBackend.h"
#include "tray/KvTrayResources.h"
#include "tray/TrayHost.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::ChildProcess;
using kvtest::ReadFile;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// The full path of a program the test needs; fails the test when missing.
std::string Tool(const std::string& name) {
    const std::optional<std::string> path = platform::Process::Find(name);
    if (!path) {
        ADD_FAILURE() << name << " is not installed (scripts/setup.sh installs it)";
        return "/nonexistent/" + name;
    }
    return *path;
}

// The text of the first log entry that starts with prefix, up to its line end.
std::optional<std::string> LogEntry(const std::string& log, const std::string& prefix) {
    const size_t start = log.find(prefix);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const size_t from = start + prefix.size();
    return log.substr(from, log.find('\n', from) - from);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Undoes KvAboutText::ForLog.
std::string FromLog(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            plain += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// A desktop of the test's own: an X server, a private session bus and a tray
// host on it.
class DesktopSessionTest : public testing::Test {
protected:
    void SetUp() override {
        // -displayfd prints the display the server took.
        kvtest::SpawnOptions display;
        display.captureOutput = true;
        display.errorFile = m_scratch.Path() / "xvfb.log";
        m_xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{Tool("Xvfb"), "-displayfd", "1", "-screen",
                                                                         "0", "1024x768x24", "-nolisten", "tcp"},
                                                display);
        const std::string number = m_xvfb->ReadLine(kStartLimit);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << ReadFile(m_scratch.Path() / "xvfb.log");
        m_display = ":" + number.substr(0, number.find('\n'));

        kvtest::SpawnOptions bus;
        bus.captureOutput = true;
        bus.errorFile = m_scratch.Path() / "bus.log";
        m_bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{Tool("dbus-daemon"), "--session", "--nofork", "--print-address=1"}, bus);
        const std::string address = m_bus->ReadLine(kStartLimit);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start: " << ReadFile(m_scratch.Path() / "bus.log");
        m_busAddress = address.substr(0, address.find('\n'));

        m_host = std::make_unique<kvtest::TrayHost>(m_busAddress);
    }

    void TearDown() override {
        m_host.reset();
        for (ChildProcess* process : {m_bus.get(), m_xvfb.get()}) {
            if (process != nullptr && !process->Reaped()) {
                process->Stop(SIGTERM, std::chrono::seconds(10));
            }
        }
    }

    // Runs a program on the display; its output.
    [[nodiscard]] std::string OnDisplay(const std::vector<std::string>& command) const {
        kvtest::SpawnOptions options;
        options.environment = {{"DISPLAY", m_display}};
        options.captureOutput = true;
        ChildProcess tool(command, options);
        std::string output = tool.ReadAll(kStartLimit);
        EXPECT_EQ(tool.Wait(kStartLimit), 0) << command.front() << ": " << output;
        return output;
    }

    // The visible windows titled exactly title, one identifier a line.
    [[nodiscard]] std::string FindWindows(const std::string& title) const {
        return Search("--name", "^" + title + "$");
    }
    [[nodiscard]] std::string FindWindowsOfClass(const std::string& name) const { return Search("--class", name); }

    [[nodiscard]] std::string Search(const std::string& what, const std::string& pattern) const {
        kvtest::SpawnOptions options;
        options.environment = {{"DISPLAY", m_display}};
        options.captureOutput = true;
        ChildProcess search({Tool("xdotool"), "search", "--onlyvisible", what, pattern}, options);
        std::string output = search.ReadAll(kStartLimit);
        search.Wait(kStartLimit);  // 1 while nothing matches
        return output;
    }

    // Waits until a window is drawn: mapped windows start black, the
    // toolkit's are light once painted.
    bool WaitUntilDrawn(const std::string& window) const {
        const fs::path picture = m_scratch.Path() / "window.png";
        return kvtest::WaitUntil(
            [&] {
                (void)OnDisplay({Tool("import"), "-window", window, picture.string()});
                return std::stod("0" + OnDisplay({Tool("identify"), "-format", "%[fx:mean]", picture.string()})) > 0.5;
            },
            kStartLimit);
    }

    // Takes a picture of the whole screen into the build's test artefacts.
    void Screenshot(const std::string& name) const {
        const fs::path picture = fs::path(KV_TEST_ARTIFACTS_DIR) / name;
        fs::create_directories(picture.parent_path());
        fs::remove(picture);
        (void)OnDisplay({Tool("import"), "-window", "root", picture.string()});
        EXPECT_GT(fs::exists(picture) ? fs::file_size(picture) : 0, 1000u) << name;
    }

    kvtest::TempDir m_scratch{"kvdesktop"};
    std::unique_ptr<ChildProcess> m_xvfb;
    std::unique_ptr<ChildProcess> m_bus;
    std::string m_display;
    std::string m_busAddress;
    std::unique_ptr<kvtest::TrayHost> m_host;
};

// A real KvServer on that desktop, its icon registered with the host.
class DesktopTrayTest : public DesktopSessionTest {
protected:
    void SetUp() override {
        DesktopSessionTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // No module of its own: the table holds the agent and the built-in modules.
        m_agent = std::make_unique<AgentProcess>("Modules=");
        m_agent->SetEnvironment("DISPLAY", m_display);
        m_agent->SetEnvironment("DBUS_SESSION_BUS_ADDRESS", m_busAddress);
        m_agent->SetEnvironment("WAYLAND_DISPLAY", "");
        m_agent->Start();
        ASSERT_GT(m_agent->WaitForPort(), 0) << Output();
        ASSERT_TRUE(m_host->WaitForItem(kStartLimit)) << m_agent->Log() << Output();
        m_item = m_host->Items().front();
    }

    void TearDown() override {
        if (m_agent) {
            m_agent->Stop();
        }
        DesktopSessionTest::TearDown();
    }

    [[nodiscard]] std::string Output() const { return ReadFile(m_agent->Root() / "agent-output.txt"); }

    std::unique_ptr<AgentProcess> m_agent;
    std::string m_item;
};

}  // namespace

TEST_F(DesktopTrayTest, IconRegistersWithItsTipImageAndTheFourMenuItems) {
    EXPECT_EQ(m_host->Items().size(), 1u);
    EXPECT_TRUE(std::regex_match(m_item, std::regex(R"(org\.kde\.StatusNotifierItem-\d+-107)"))) << m_item;
    EXPECT_NE(m_agent->Log().find("KvTray: tray back-end: StatusNotifierItem\n"), std::string::npos);
    // The back-end is the plugin's, loaded from beside the core library.
    const std::set<std::string> mapped = m_agent->MappedFiles();
    EXPECT_EQ(mapped.count(fs::canonical(KV_TRAY_DESKTOP_PLUGIN).string()), 1u);
    EXPECT_TRUE(std::any_of(mapped.begin(), mapped.end(),
                            [](const std::string& file) { return file.find("/libgtk-3.so") != std::string::npos; }));

    GVariant* tip = m_host->ItemProperty(m_item, "ToolTip");
    ASSERT_NE(tip, nullptr);
    const char* title = nullptr;
    g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    EXPECT_STREQ(title, "Jynetwork");
    g_variant_unref(tip);

    GVariant* pixmaps = m_host->ItemProperty(m_item, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    std::vector<int> widths;
    GVariantIter iter;
    g_variant_iter_init(&iter, pixmaps);
    int width = 0;
    int height = 0;
    GVariant* pixels = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &pixels)) {
        widths.push_back(width);
        EXPECT_EQ(g_variant_n_children(pixels), static_cast<size_t>(width * height * 4));
        g_variant_unref(pixels);
    }
    g_variant_unref(pixmaps);
    EXPECT_EQ(widths, (std::vector<int>{16, 22, 32, 48}));

    std::vector<std::string> labels;
    std::vector<int> ids;
    for (const kvtest::TrayHost::MenuItem& entry : m_host->Menu(m_item)) {
        labels.push_back(entry.label);
        ids.push_back(entry.id);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Launch Jyphotoshare", "Launch Jyshare", "About...", "Exit"}));
    EXPECT_EQ(ids, (std::vector<int>{40006, 40003, 40002, 40001}));
}

TEST_F(DesktopTrayTest, AboutOpensAWindowWithTheAboutTextAndExitStillEndsTheAgent) {
    ASSERT_TRUE(m_host->Click(m_item, 40002));
    ASSERT_TRUE(m_agent->WaitForLog("KvAboutDialog::Show(): ")) << m_agent->Log() << Output();
    const std::optional<std::string> logged = LogEntry(m_agent->Log(), "KvAboutDialog::Show(): ");
    ASSERT_TRUE(logged);
    const std::string shown = FromLog(*logged);
    // The agent's own entry, then the six built-in modules, each with the
    // version its library gives or "none".
    const std::string head = std::string("Jynetwork\r\n") + kv::KvAboutText::kSupportAddress + "\r\n" +
                             kv::KvAboutText::kWebSite +
                             "\r\n [version 3.5.0]\r\n\r\nJynet Modules:\r\nKvServer: " + KV_PROJECT_VERSION + "\r\n";
    ASSERT_EQ(shown.substr(0, head.size()), head) << shown;
    EXPECT_TRUE(std::regex_match(shown.substr(head.size()), std::regex("KvLoginModule\\.dll: [^\r\n]+\r\n"
                                                                       "KvMetaObjectModule\\.dll: [^\r\n]+\r\n"
                                                                       "KvProxyModule\\.dll: [^\r\n]+\r\n"
                                                                       "KvShareModule\\.dll: [^\r\n]+\r\n"
                                                                       "KvStatusModule\\.dll: [^\r\n]+\r\n"
                                                                       "KvTransferModule\\.dll: [^\r\n]+\r\n")))
        << shown;

    // The window is on the screen with its title.
    std::string windows;
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !(windows = FindWindows("About")).empty(); }, kStartLimit));
    const std::string window = windows.substr(0, windows.find('\n'));
    EXPECT_EQ(OnDisplay({Tool("xdotool"), "getwindowname", window}), "About\n");
    // What a person sees, kept with the build's test artefacts.
    EXPECT_TRUE(WaitUntilDrawn(window));
    Screenshot("about.png");

    // The open box holds nothing up: Exit ends the agent in order.
    ASSERT_TRUE(m_host->Click(m_item, 40001));
    EXPECT_EQ(m_agent->WaitForExit(), 0) << m_agent->Log();
    const std::string log = m_agent->Log();
    EXPECT_NE(log.find("MainWndProc Getting WM_DESTROY\n"), std::string::npos);
    EXPECT_NE(log.find("Exiting KvServer\n"), std::string::npos);
    EXPECT_FALSE(m_host->HasOwner(m_item));
    EXPECT_TRUE(FindWindows("About").empty());
}

TEST_F(DesktopTrayTest, ActivationOnlyLogsAndTheContextMenuPopsUpItsItemsWhereAsked) {
    ASSERT_TRUE(m_host->Call(m_item, "Activate", 5, 5));
    EXPECT_TRUE(m_agent->WaitForLog("OnKvNotifyIcon-- lParam == WM_LBUTTONDBLCLK\n")) << m_agent->Log();
    EXPECT_TRUE(FindWindows("About").empty());

    // The host asks for the menu at a point: a menu window of the agent
    // appears there, and is drawn.
    ASSERT_TRUE(m_host->Call(m_item, "ContextMenu", 40, 30));
    std::string menu;
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
            for (const std::string& window : Lines(FindWindowsOfClass("KvServer"))) {
                if (OnDisplay({Tool("xdotool"), "getwindowgeometry", window}).find("Position: 40,30") !=
                    std::string::npos) {
                    menu = window;
                    return true;
                }
            }
            return false;
        },
        kStartLimit));
    ASSERT_TRUE(WaitUntilDrawn(menu));
    Screenshot("menu.png");

    // A click on its third item, as a person would, opens the About box.
    const std::string geometry = OnDisplay({Tool("xdotool"), "getwindowgeometry", menu});
    std::smatch size;
    ASSERT_TRUE(std::regex_search(geometry, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
    const int width = std::stoi(size[1]);
    const int height = std::stoi(size[2]);
    (void)OnDisplay({Tool("xdotool"), "mousemove", std::to_string(40 + width / 2), std::to_string(30 + height * 5 / 8),
                     "click", "1"});
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !FindWindows("About").empty(); }, kStartLimit)) << m_agent->Log();
    EXPECT_EQ(m_agent->Stop(), 0);
    EXPECT_NE(m_agent->Log().find("Exiting KvServer\n"), std::string::npos);
}

// The upgrade notice of the desktop tray (the plugin, loaded into this
// process) holds its caller until it closes: on its button, or by itself
// after 8 seconds.
TEST_F(DesktopSessionTest, UpgradeNoticeHoldsItsCallerUntilItsButtonOrItsTimeEndsIt) {
    kvtest::ScopedWorkDir work;
    kvtest::ScopedWorkDir::WriteSettings("LogLevel=3\n");
    kvtest::ScopedWorkDir::RestartLog();
    kvtest::EnvironmentGuard environment({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"});
    environment.Set("DISPLAY", m_display);
    environment.Set("DBUS_SESSION_BUS_ADDRESS", m_busAddress);
    environment.Unset("WAYLAND_DISPLAY");
    const kv::KvDesktopTrayLibrary plugin(KV_TRAY_DESKTOP_PLUGIN);
    std::shared_ptr<kv::KvTrayBackend> tray = plugin.CreateTray(m_busAddress);
    ASSERT_TRUE(tray) << ReadFile("KvDebug.log");

    // On its button (Enter presses it).
    std::atomic<bool> returned{false};
    auto start = std::chrono::steady_clock::now();
    std::thread heartbeat([&] {
        tray->ShowUpgradeNotice(nullptr);
        returned = true;
    });
    std::string notice;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !(notice = FindWindows("Jynetwork")).empty(); }, kStartLimit));
    EXPECT_FALSE(returned);
    if (!notice.empty()) {
        const std::string window = notice.substr(0, notice.find('\n'));
        EXPECT_TRUE(WaitUntilDrawn(window));
        Screenshot("upgrade.png");
        (void)OnDisplay({Tool("xdotool"), "windowfocus", "--sync", window, "key", "Return"});
    }
    heartbeat.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kv::kUpgradeTimeoutMs));
    EXPECT_TRUE(FindWindows("Jynetwork").empty());

    // By itself.
    start = std::chrono::steady_clock::now();
    tray->ShowUpgradeNotice(nullptr);
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, std::chrono::milliseconds(kv::kUpgradeTimeoutMs));
    EXPECT_LT(held, std::chrono::milliseconds(kv::kUpgradeTimeoutMs) + kStartLimit);
    EXPECT_TRUE(FindWindows("Jynetwork").empty());
    const std::string log = ReadFile("KvDebug.log");
    EXPECT_NE(log.find("KvUpgradeNotice: shown: About to upgrade Jynetwork\n"), std::string::npos) << log;
    tray.reset();
}
