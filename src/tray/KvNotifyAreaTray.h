#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <mutex>
#include <string>

#include "tray/KvTrayBackend.h"

namespace platform {
class PopupMenu;
}  // namespace platform

namespace kv {

// The tray on Windows: the icon in the notification area (Shell_NotifyIcon),
// the menu resource popped up with TrackPopupMenu, the About box and the
// upgrade notice as the program's dialog resources (KvServer.rc). The icon's
// clicks and the menu's commands reach the icon's window through the system.
// The dialogs are modal: the thread that shows one runs its loop (which
// dispatches that thread's other windows' messages) until it closes.
class KvNotifyAreaTray final : public KvTrayBackend {
public:
    KvNotifyAreaTray();
    ~KvNotifyAreaTray() override;

    [[nodiscard]] const char* Name() const override { return "notification area"; }
    // The icon resource is the record's identifier.
    bool NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) override;
    // The system shows the menu only when asked (TrackMenu).
    void SetMenu(const KvTrayMenu& menu) override;
    [[nodiscard]] KvPoint CursorPosition() const override;
    // Loads the menu's resource once (again only when another is asked for)
    // and runs its pop-up; returns when it has closed.
    void TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) override;
    // Dialog 111 with the text, until its OK button.
    void ShowAbout(platform::WindowHandle owner, const std::string& text) override;
    // Dialog 112 until its button or kUpgradeTimeoutMs.
    void ShowUpgradeNotice(platform::WindowHandle owner) override;

    // The resource of the menu loaded last; 0 before the first.
    [[nodiscard]] int MenuResource() const;

private:
    mutable std::mutex m_lock;  // the heartbeat thread shows the notice while the main thread tracks the menu
    std::shared_ptr<const platform::PopupMenu> m_menu;
};

}  // namespace kv
