/*
 * A tray that records, under one mutex, what a desktop tray would show instead of showing it: the
 * icon, the menu and its owner, the last About text and counts of boxes, menus and notices. The
 * accessors read that state back. PressMenuItem acts like a click: it finds the item by label and
 * posts its command as WM_COMMAND to the window that last tracked a menu, or else to the icon's
 * window.
 */
#include "tray/KvHeadlessTray.h"

#include "log/KvLog.h"
#include "platform/Window.h"
#include "tray/KvAboutText.h"
#include "tray/KvTrayResources.h"

namespace kv {

bool KvHeadlessTray::NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) {
    KvLog* log = KvLog::GetInstance();
    // The lock is held across the whole switch, so checking the icon and replacing it happen as
    // one step.
    std::lock_guard guard(m_lock);
    switch (command) {
        case KvNotifyIconCommand::kAdd:
            // An add is refused while any icon exists, whatever its id.
            if (m_icon) {
                return false;  // one icon of that identifier at a time
            }
            m_icon = record;
            log->LogString("KvHeadlessTray: icon added, tip", record.tip.c_str(), 4);
            return true;
        case KvNotifyIconCommand::kModify:
            // Modify and delete apply only to the stored icon's id; any other id, or no icon,
            // gives false.
            if (!m_icon || m_icon->id != record.id) {
                return false;
            }
            m_icon = record;
            return true;
        case KvNotifyIconCommand::kDelete:
            if (!m_icon || m_icon->id != record.id) {
                return false;
            }
            m_icon.reset();
            log->Log("KvHeadlessTray: icon removed", 4);
            return true;
    }
    // Reached only for a value outside the enum's three commands.
    return false;
}

void KvHeadlessTray::SetMenu(const KvTrayMenu& menu) {
    std::lock_guard guard(m_lock);
    // Replaces the menu but keeps the last tracked owner.
    m_menu = menu;
}

void KvHeadlessTray::TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) {
    KvLog::GetInstance()->LogNumbers("KvHeadlessTray: menu shown at ", at.x, at.y, 4);
    std::lock_guard guard(m_lock);
    m_menu = menu;
    // Remembered as the first choice of target for PressMenuItem.
    m_menuOwner = owner;
    ++m_menusTracked;
}

void KvHeadlessTray::ShowAbout(platform::WindowHandle /*owner*/, const std::string& text) {
    KvLog::GetInstance()->LogString("KvHeadlessTray::ShowAbout()", KvAboutText::ForLog(text).c_str(), 3);
    std::lock_guard guard(m_lock);
    m_aboutText = text;
    ++m_aboutBoxes;
}

void KvHeadlessTray::ShowUpgradeNotice(platform::WindowHandle /*owner*/) {
    KvLog::GetInstance()->LogString("KvHeadlessTray::ShowUpgradeNotice()", kUpgradeText, 3);
    std::lock_guard guard(m_lock);
    ++m_upgradeNotices;
}

std::optional<KvNotifyIconData> KvHeadlessTray::Icon() const {
    std::lock_guard guard(m_lock);
    return m_icon;
}

int KvHeadlessTray::MenuResource() const {
    std::lock_guard guard(m_lock);
    // 0 when no menu has been set or tracked.
    return m_menu ? m_menu->ResourceId() : 0;
}

std::vector<std::string> KvHeadlessTray::MenuLabels() const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> labels;
    if (m_menu) {
        for (const KvTrayMenuItem& item : m_menu->Items()) {
            labels.emplace_back(item.label);
        }
    }
    return labels;
}

// The command and target are copied under the lock, and the post happens after the lock is
// released.
bool KvHeadlessTray::PressMenuItem(std::string_view label) {
    int command = 0;
    platform::WindowHandle target = nullptr;
    {
        std::lock_guard guard(m_lock);
        const KvTrayMenuItem* item = m_menu ? m_menu->FindLabel(label) : nullptr;
        if (item == nullptr) {
            return false;
        }
        command = item->command;
        // Owner if a menu was tracked, else the icon's window, else null. Example: with no tracked
        // menu and an icon whose window is W, the command goes to W.
        target = m_menuOwner != nullptr ? m_menuOwner : (m_icon ? m_icon->window : nullptr);
    }
    KvLog::GetInstance()->LogNumber("KvHeadlessTray: menu item chosen ", command, 4);
    // The result is Post's own; an item that is not found gives false before any post.
    return platform::Window::Post(target, platform::WM_COMMAND, static_cast<platform::WPARAM>(command), 0);
}

std::string KvHeadlessTray::AboutText() const {
    std::lock_guard guard(m_lock);
    return m_aboutText;
}

int KvHeadlessTray::AboutBoxesShown() const {
    std::lock_guard guard(m_lock);
    return m_aboutBoxes;
}

int KvHeadlessTray::MenusTracked() const {
    std::lock_guard guard(m_lock);
    return m_menusTracked;
}

int KvHeadlessTray::UpgradeNoticesShown() const {
    std::lock_guard guard(m_lock);
    return m_upgradeNotices;
}

}  // namespace kv
