// The desktop tray plugin as the core loads it: found beside the core, its
// stamp checked, anything wrong with it logged once at level 1 while the tray
// goes on headless; and what the core reads of the session before it loads
// the plugin at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/Environment.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "tray/KvDesktopSession.h"
#include "tray/KvDesktopTrayEntry.h"
#include "tray/KvDesktopTrayLibrary.h"
#include "tray/KvTray.h"
#include "tray/KvTrayBackend.h"
#include "tray/KvTrayResources.h"

namespace fs = std::filesystem;
using kv::KvDesktopSession;
using kv::KvDesktopTrayLibrary;
using kvtest::CountOccurrences;
using kvtest::ReadFile;
using kvtest::ScopedWorkDir;

namespace {

// Every test counts this prefix in the log: a count of 1 shows a broken plugin is reported once,
// even though CreateTray is still called after the failed open, and a count of 0 shows the plugin
// was never tried.
constexpr const char* kUnavailable = "KvTray: desktop tray unavailable: ";

// A work folder whose log keeps level 1 only, the lowest an agent writes.
class DesktopTrayLibraryTest : public testing::Test {
protected:
    // Load failures must show even at level 1; tests that need the back-end's own messages raise
    // the level to 3 themselves.
    void SetUp() override { UseLogLevel(1); }

    static void UseLogLevel(int level) {
        // The log is restarted only after the new settings are written, so a level changed within
        // a test is the one the following entries see.
        ScopedWorkDir::WriteSettings("LogLevel=" + std::to_string(level) + "\n");
        ScopedWorkDir::RestartLog();
    }

    // Read from the current folder, which the work folder's log file lives in.
    [[nodiscard]] static std::string Log() { return ReadFile("KvDebug.log"); }

    // Declared before the guard, so the guard is destroyed first and the environment is put back
    // before the work folder goes.
    ScopedWorkDir m_work;
    // The plugin makes its back-end only on a display; none here.
    kvtest::EnvironmentGuard m_environment{
        {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}};
};

}  // namespace

TEST_F(DesktopTrayLibraryTest, AMissingFileIsLoggedOnceAndMakesNoTray) {
    // The file is never written, so the loader cannot find it.
    const std::string path = (m_work.Path() / KvDesktopTrayLibrary::kFileName).string();
    const KvDesktopTrayLibrary library(path);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(library.CreateTray("unix:path=/nonexistent"), nullptr);
    const std::string log = Log();
    // The reason after the path is the loader's own text for a missing file.
    EXPECT_NE(log.find(kUnavailable + path + ": cannot open shared object file: No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(CountOccurrences(log, kUnavailable), 1) << log;
}

TEST_F(DesktopTrayLibraryTest, AFileThatIsNoLibraryIsLoggedAndMakesNoTray) {
    const fs::path path = m_work.Path() / KvDesktopTrayLibrary::kFileName;
    // Plain text under the plugin's name: the loader finds the file but cannot load it.
    kvtest::WriteFile(path, "not a shared library\n");
    const KvDesktopTrayLibrary library(path.string());
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(library.CreateTray("unix:path=/nonexistent"), nullptr);
    const std::string log = Log();
    // Only the path and separator are pinned here; the loader's reason for a non-library file is
    // not checked.
    EXPECT_NE(log.find(kUnavailable + path.string() + ": "), std::string::npos) << log;
    EXPECT_EQ(CountOccurrences(log, kUnavailable), 1) << log;
}

TEST_F(DesktopTrayLibraryTest, ALibraryWithoutTheEntryIsRefused) {
    // A real shared library that loads but lacks the entry symbol; a missing entry also leaves the
    // library closed.
    const KvDesktopTrayLibrary library(KV_TRAY_NO_ENTRY_PLUGIN);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(library.CreateTray("unix:path=/nonexistent"), nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find(std::string(kUnavailable) + KV_TRAY_NO_ENTRY_PLUGIN +
                       ": undefined symbol: " + kv::KvDesktopTrayEntry::kSymbol + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(CountOccurrences(log, kUnavailable), 1) << log;
}

// The stand-in's back-end would end the test program: it is never asked for.
TEST_F(DesktopTrayLibraryTest, APluginOfAnotherBuildIsRefusedByItsStamp) {
    const KvDesktopTrayLibrary library(KV_TRAY_WRONG_STAMP_PLUGIN);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(library.CreateTray("unix:path=/nonexistent"), nullptr);
    const std::string log = Log();
    // The message gives the plugin's stamp first, then the one this build accepts.
    EXPECT_NE(log.find(std::string(kUnavailable) + KV_TRAY_WRONG_STAMP_PLUGIN +
                       ": stamp 0x4b560002, this agent takes " + "0x4b560001\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(CountOccurrences(log, kUnavailable), 1) << log;
}

// The built plugin opens, and its back-end runs in this process: without a
// display it logs so and makes none.
TEST_F(DesktopTrayLibraryTest, TheBuiltPluginOpensAndItsTrayNeedsADisplay) {
    // The back-end's display message is logged above level 1.
    UseLogLevel(3);
    // All four guarded variables go, so the back-end finds no display.
    m_environment.UnsetAll();
    const KvDesktopTrayLibrary library(KV_TRAY_DESKTOP_PLUGIN);
    ASSERT_TRUE(library.IsOpen()) << Log();
    EXPECT_EQ(library.CreateTray("unix:path=/nonexistent"), nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("KvStatusNotifierTray: the display cannot be opened\n"), std::string::npos) << log;
    // A back-end that makes no tray is not an unavailable plugin: the prefix must not appear.
    EXPECT_EQ(log.find(kUnavailable), std::string::npos) << log;
}

// Where the core is linked into the program, the plugin is looked for
// beside the program.
TEST_F(DesktopTrayLibraryTest, BesideTheCoreOfThisProgramIsBesideTheProgram) {
    // Here the core is linked into the test program, so the expected folder is that of
    // /proc/self/exe.
    EXPECT_EQ(KvDesktopTrayLibrary::BesideCore(),
              (fs::read_symlink("/proc/self/exe").parent_path() / KvDesktopTrayLibrary::kFileName).string());
}

TEST_F(DesktopTrayLibraryTest, TheTrayFallsBackToHeadlessWhenThePluginIsMissing) {
    UseLogLevel(3);
    m_environment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // A non-empty DISPLAY counts as a display, so the tray tries the plugin at this path, which
    // does not exist.
    m_environment.Set("DISPLAY", ":99");
    m_environment.Unset("WAYLAND_DISPLAY");
    const std::string path = (m_work.Path() / KvDesktopTrayLibrary::kFileName).string();
    kv::KvTray tray(nullptr, kv::KvTray::Choice::kDesktopIfPresent, path);
    // The icon is still added, now on the headless back-end chosen after the plugin failed.
    ASSERT_TRUE(tray.AddIcon(nullptr, kv::kTrayIconId, kv::kTrayTip));
    EXPECT_STREQ(tray.Backend()->Name(), "headless");
    const std::string log = Log();
    EXPECT_NE(log.find(kUnavailable + path + ": cannot open shared object file: No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(CountOccurrences(log, kUnavailable), 1) << log;
    EXPECT_NE(log.find("KvTray: tray back-end: headless\n"), std::string::npos) << log;
    // The icon works as on any headless tray.
    EXPECT_TRUE(tray.DeleteIcon(nullptr, kv::kTrayIconId));
}

// Without a display the plugin is not even opened: a broken one is never
// noticed.
TEST_F(DesktopTrayLibraryTest, WithoutADisplayThePluginIsNotLoaded) {
    UseLogLevel(3);
    const fs::path path = m_work.Path() / KvDesktopTrayLibrary::kFileName;
    kvtest::WriteFile(path, "not a shared library\n");
    m_environment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // An empty DISPLAY counts as none, so the broken file at this path is never opened.
    m_environment.Set("DISPLAY", "");
    m_environment.Unset("WAYLAND_DISPLAY");
    kv::KvTray tray(nullptr, kv::KvTray::Choice::kDesktopIfPresent, path.string());
    ASSERT_TRUE(tray.AddIcon(nullptr, kv::kTrayIconId, kv::kTrayTip));
    EXPECT_STREQ(tray.Backend()->Name(), "headless");
    const std::string log = Log();
    EXPECT_NE(log.find("KvStatusNotifierTray: no display\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kUnavailable), std::string::npos) << log;
}

TEST_F(DesktopTrayLibraryTest, TheHeadlessChoiceNeverLoadsThePlugin) {
    UseLogLevel(3);
    const fs::path path = m_work.Path() / KvDesktopTrayLibrary::kFileName;
    kvtest::WriteFile(path, "not a shared library\n");
    m_environment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    m_environment.Set("DISPLAY", ":99");
    // kHeadless ignores the display and the broken file alike: neither the plugin nor its back-end
    // logs anything.
    kv::KvTray tray(nullptr, kv::KvTray::Choice::kHeadless, path.string());
    ASSERT_TRUE(tray.AddIcon(nullptr, kv::kTrayIconId, kv::kTrayTip));
    EXPECT_STREQ(tray.Backend()->Name(), "headless");
    const std::string log = Log();
    EXPECT_EQ(log.find(kUnavailable), std::string::npos) << log;
    EXPECT_EQ(log.find("KvStatusNotifierTray: "), std::string::npos) << log;
}

TEST_F(DesktopTrayLibraryTest, TheSessionBusIsTheEnvironmentsElseTheRuntimeFoldersSocket) {
    // A non-empty DBUS_SESSION_BUS_ADDRESS is returned as it stands, without looking at the
    // runtime folder.
    m_environment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus,guid=1");
    m_environment.Unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(KvDesktopSession::BusAddress(), "unix:path=/run/user/1000/bus,guid=1");

    // A folder whose name needs escaping in an address.
    const fs::path runtime = m_work.Path() / "run time,1";
    fs::create_directories(runtime);
    // An empty address counts as unset, so the runtime folder's bus entry is looked at instead.
    m_environment.Set("DBUS_SESSION_BUS_ADDRESS", "");
    m_environment.Set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(KvDesktopSession::BusAddress(), "");  // no socket there
    kvtest::WriteFile(runtime / "bus", "");
    // Only a socket is accepted at XDG_RUNTIME_DIR/bus; a regular file there gives an empty
    // address.
    EXPECT_EQ(KvDesktopSession::BusAddress(), "");  // a file is no socket
    fs::remove(runtime / "bus");

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (runtime / "bus").string();
    // There must be room left for the terminator, which copy does not write; the zeroed address{}
    // supplies it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    // A bound socket is enough to pass: listen is never called.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(KvDesktopSession::BusAddress(),
              "unix:path=" + KvDesktopSession::EscapeAddressValue(m_work.Path().string()) + "/run%20time%2c1/bus");
    close(listener);
}

TEST_F(DesktopTrayLibraryTest, AddressValuesEscapeAllButTheOptionallyEscapedBytes) {
    EXPECT_EQ(KvDesktopSession::EscapeAddressValue("/tmp/Ab-9_x.y\\*"), "/tmp/Ab-9_x.y\\*");
    // Space, =, comma, ; and % each become % with two lowercase hex digits: a b=c becomes
    // a%20b%3dc.
    EXPECT_EQ(KvDesktopSession::EscapeAddressValue("a b=c,d;e%"), "a%20b%3dc%2cd%3be%25");
    // Each byte of a multi-byte character is escaped on its own: two bytes give two triplets.
    EXPECT_EQ(KvDesktopSession::EscapeAddressValue("\xc3\xa9"), "%c3%a9");
}

TEST_F(DesktopTrayLibraryTest, ADisplayIsANonEmptyDisplayOrWaylandDisplay) {
    m_environment.Unset("DISPLAY");
    m_environment.Unset("WAYLAND_DISPLAY");
    EXPECT_FALSE(KvDesktopSession::HasDisplay());
    m_environment.Set("DISPLAY", "");
    m_environment.Set("WAYLAND_DISPLAY", "");
    // Set but empty is the same as unset for both variables.
    EXPECT_FALSE(KvDesktopSession::HasDisplay());
    m_environment.Set("WAYLAND_DISPLAY", "wayland-0");
    // Either variable alone, if non-empty, is enough.
    EXPECT_TRUE(KvDesktopSession::HasDisplay());
    m_environment.Unset("WAYLAND_DISPLAY");
    m_environment.Set("DISPLAY", ":0");
    EXPECT_TRUE(KvDesktopSession::HasDisplay());
}
