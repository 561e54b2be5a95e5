#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/WindowMessages.h"
#include "tray/KvTrayBackend.h"
#include "tray/KvTrayMenu.h"

// The module table as the device sees it (device/KvModuleList.h).
class KvModuleList;

namespace kv {

class KvHeadlessTray;

// The agent's presence on the desktop: the tray icon, its menu, the About box,
// the upgrade notice and the launchers of the companion applications. What
// is shown goes through a back-end: the desktop's tray host when the session
// has one, else the headless tray. The icon's mouse messages and the menu's
// commands reach the icon's window, and so run on its thread.
class KvTray {
public:
    // Which back-end the first icon chooses: the desktop's (kDesktopIfPresent),
    // or none. On Windows the desktop's is the notification area. On Linux it
    // is there when the session has a bus, a display and a tray host, and
    // comes from the desktop tray plugin, which is loaded only once the bus
    // and the display are found; the headless one stands in when it cannot
    // be loaded.
    enum class Choice { kDesktopIfPresent, kHeadless };

    // modules (may be null) must outlive the tray. desktopPlugin: the file of
    // the desktop tray plugin (Linux); empty for the one beside the core
    // library.
    explicit KvTray(const KvModuleList* modules, Choice choice = Choice::kDesktopIfPresent,
                    std::string desktopPlugin = {});
    // A tray on a given back-end.
    KvTray(const KvModuleList* modules, std::shared_ptr<KvTrayBackend> backend);
    ~KvTray();
    KvTray(const KvTray&) = delete;
    KvTray& operator=(const KvTray&) = delete;

    // Adds (or modifies) the icon of iconId with the tip ("Kavlane" when
    // null), reporting to window with kTrayCallbackMessage; the back-end's
    // result. The first add chooses the back-end.
    bool SetIcon(platform::WindowHandle window, uint32_t iconId, const char* tip, KvNotifyIconCommand command);
    bool AddIcon(platform::WindowHandle window, uint32_t iconId, const char* tip) {
        return SetIcon(window, iconId, tip, KvNotifyIconCommand::kAdd);
    }
    bool DeleteIcon(platform::WindowHandle window, uint32_t iconId);

    // Loads the tray menu once (see KvTrayMenu::Load): 0, or 1 when it
    // cannot be loaded.
    int EnsureTrayMenu();
    // Shows the menu at a point; a chosen item reaches window as WM_COMMAND.
    void ShowTrayMenu(platform::WindowHandle window, int x, int y);

    // The icon's mouse message (kTrayCallbackMessage's lParam): a right click
    // shows the menu where the pointer is, a double click is only logged.
    // 1 when handled, 0 otherwise.
    int OnKvNotifyIcon(platform::WPARAM iconId, platform::LPARAM mouseMessage);

    // The About box with the module table's text; the caller's loop goes on.
    void ShowAbout(platform::WindowHandle owner);
    // The upgrade notice; returns once it has closed (the headless tray
    // returns at once).
    void ShowUpgradeNotice();
    [[nodiscard]] std::string AboutText() const;

    static void LaunchJyshare();
    static void LaunchJyphotoshare();
    static void LaunchJymsg();

    // The back-end in use: the headless one until an icon chose another.
    [[nodiscard]] std::shared_ptr<KvTrayBackend> Backend() const;

private:
    // The desktop's back-end, or null (logged) when the session has no bus,
    // no display or no tray host, or the plugin cannot be loaded. One source
    // file for each platform (KvTrayDesktopPosix.cc, KvTrayDesktopWin32.cc).
    [[nodiscard]] std::shared_ptr<KvTrayBackend> DesktopBackend() const;

    const KvModuleList* const m_modules;
    const Choice m_choice;
    const std::string m_desktopPlugin;
    mutable std::mutex m_lock;  // the heartbeat thread asks for the back-end too
    std::shared_ptr<KvTrayBackend> m_backend;
    bool m_chosen = false;
    bool m_menuOffered = false;  // the back-end has the menu to show beside the icon
    std::optional<KvTrayMenu> m_menu;
    platform::WindowHandle m_window = nullptr;
};

}  // namespace kv
