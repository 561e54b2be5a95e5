#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tray/KvTrayBackend.h"
#include "tray/KvTrayMenu.h"

struct _GDBusConnection;
struct _GtkWidget;

namespace kv {

class KvAboutDialog;
class KvStatusNotifierItem;
class KvTrayLoop;
class KvUpgradeNotice;

// The tray on the desktop: the icon and its menu go to the session's tray
// host as a StatusNotifierItem, the About box and the upgrade notice are GTK
// windows. GTK and the bus connection live on a KvTrayLoop thread; the icon's
// clicks and the menu's commands reach the icon's window as messages, so the
// agent's window procedure runs them on the main thread. It lives in the
// desktop tray plugin (KvDesktopTrayLibrary), never in the core.
class KvStatusNotifierTray final : public KvTrayBackend {
public:
    // The desktop's tray on the session bus at busAddress, or null (logged)
    // when the display cannot be opened, the bus cannot be reached, or it has
    // no tray host: no org.kde.StatusNotifierWatcher. The caller has found
    // the bus and the display (KvDesktopSession).
    [[nodiscard]] static std::unique_ptr<KvStatusNotifierTray> Create(const std::string& busAddress);

    // Closes the windows, takes the icon off and ends the loop thread.
    ~KvStatusNotifierTray() override;

    [[nodiscard]] const char* Name() const override { return "StatusNotifierItem"; }
    bool NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) override;
    void SetMenu(const KvTrayMenu& menu) override;
    [[nodiscard]] KvPoint CursorPosition() const override;
    void TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) override;
    void ShowAbout(platform::WindowHandle owner, const std::string& text) override;
    void ShowUpgradeNotice(platform::WindowHandle owner) override;

private:
    KvStatusNotifierTray();
    // On the loop thread.
    bool SetUp();
    void TearDown();
    bool AddIcon(const KvNotifyIconData& record);
    void ReportMouse(KvPoint at, uint32_t mouseMessage);
    void PopUp(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at);

    std::unique_ptr<KvTrayLoop> m_loop;

    // Touched on the loop thread only.
    _GDBusConnection* m_connection = nullptr;  // owned
    std::unique_ptr<KvStatusNotifierItem> m_item;
    std::optional<KvNotifyIconData> m_record;
    KvTrayMenu m_menu{0};
    std::unique_ptr<KvAboutDialog> m_about;
    std::list<std::unique_ptr<KvUpgradeNotice>> m_notices;
    _GtkWidget* m_popup = nullptr;  // owned (a reference held)

    mutable std::mutex m_lock;
    KvPoint m_cursor;  // guarded by m_lock
};

}  // namespace kv
