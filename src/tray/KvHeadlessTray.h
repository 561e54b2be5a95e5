#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/KvTrayBackend.h"
#include "tray/KvTrayMenu.h"

namespace kv {

// The tray where the desktop shows none: it keeps the icon record, the menu
// and the About text, and logs what a person would have seen. A menu item can
// be pressed as a person would (PressMenuItem), which is how tests and
// diagnostics drive the agent's tray without a desktop.
class KvHeadlessTray final : public KvTrayBackend {
public:
    KvHeadlessTray() = default;

    [[nodiscard]] const char* Name() const override { return "headless"; }
    bool NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) override;
    void SetMenu(const KvTrayMenu& menu) override;
    // No pointer: the top left corner.
    [[nodiscard]] KvPoint CursorPosition() const override { return {}; }
    void TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) override;
    void ShowAbout(platform::WindowHandle owner, const std::string& text) override;
    // Logs the notice and returns at once.
    void ShowUpgradeNotice(platform::WindowHandle owner) override;

    // The icon record while an icon is shown.
    [[nodiscard]] std::optional<KvNotifyIconData> Icon() const;
    // The resource of the menu offered (SetMenu, or popped up last); 0 for none.
    [[nodiscard]] int MenuResource() const;
    [[nodiscard]] std::vector<std::string> MenuLabels() const;
    // Chooses the item with that label: WM_COMMAND with its command goes to
    // the owner of the menu popped up last, else to the icon's window. False
    // when there is no such item or no window to tell.
    bool PressMenuItem(std::string_view label);
    // The text of the last About box; empty when none was shown.
    [[nodiscard]] std::string AboutText() const;
    [[nodiscard]] int AboutBoxesShown() const;
    [[nodiscard]] int MenusTracked() const;
    [[nodiscard]] int UpgradeNoticesShown() const;

private:
    mutable std::mutex m_lock;  // callers come from the main and the heartbeat thread
    std::optional<KvNotifyIconData> m_icon;
    std::optional<KvTrayMenu> m_menu;
    platform::WindowHandle m_menuOwner = nullptr;
    std::string m_aboutText;
    int m_aboutBoxes = 0;
    int m_menusTracked = 0;
    int m_upgradeNotices = 0;
};

}  // namespace kv
