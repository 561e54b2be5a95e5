/*
 * Turns the backend's icon, menu and dialog requests into calls on the platform layer's notify
 * icon, popup menu and resource dialog wrappers. NotifyIcon copies only the fields whose flag bit
 * is set in the record. TrackMenu keeps the loaded menu in a shared pointer under m_lock, and
 * MenuResource reads it there from any thread. The dialogs return only once closed, and are logged
 * only when they could not be created.
 */
#include "tray/KvNotifyAreaTray.h"

#include "log/KvLog.h"
#include "platform/NotifyIcon.h"
#include "platform/PopupMenu.h"
#include "platform/ResourceDialog.h"
#include "tray/KvTrayMenu.h"
#include "tray/KvTrayResources.h"

namespace kv {
namespace {

// Maps each agent command to its platform twin; the trailing return catches a value outside the
// three enumerators and treats it as kAdd.
platform::NotifyIcon::Command ToPlatform(KvNotifyIconCommand command) {
    switch (command) {
        case KvNotifyIconCommand::kAdd:
            return platform::NotifyIcon::Command::kAdd;
        case KvNotifyIconCommand::kModify:
            return platform::NotifyIcon::Command::kModify;
        case KvNotifyIconCommand::kDelete:
            return platform::NotifyIcon::Command::kDelete;
    }
    return platform::NotifyIcon::Command::kAdd;
}

// A dialog closed by its button or its timer is a normal outcome; only one that was never created
// is logged.
void LogIfNotShown(platform::ResourceDialog::Outcome outcome, const char* text) {
    if (outcome == platform::ResourceDialog::Outcome::kNotCreated) {
        KvLog::GetInstance()->Log(text, 1);
    }
}

}  // namespace

KvNotifyAreaTray::KvNotifyAreaTray() = default;

KvNotifyAreaTray::~KvNotifyAreaTray() = default;

bool KvNotifyAreaTray::NotifyIcon(KvNotifyIconCommand command, const KvNotifyIconData& record) {
    platform::NotifyIcon::Record native;
    native.window = record.window;
    native.id = record.id;
    if ((record.flags & KvNotifyIconData::kMessage) != 0) {
        native.callbackMessage = record.callbackMessage;
    }
    if ((record.flags & KvNotifyIconData::kIcon) != 0) {
        // The icon's identifier doubles as its resource number: a record with id 101 asks for icon
        // resource 101.
        native.iconResource = static_cast<int>(record.id);
    }
    if ((record.flags & KvNotifyIconData::kTip) != 0) {
        native.tip = record.tip;
    }
    return platform::NotifyIcon::Notify(ToPlatform(command), native);
}

// Nothing is kept here, because TrackMenu receives the menu again on each call.
void KvNotifyAreaTray::SetMenu(const KvTrayMenu& /*menu*/) {}

KvPoint KvNotifyAreaTray::CursorPosition() const {
    const platform::NotifyIcon::Point at = platform::NotifyIcon::CursorPosition();
    return {at.x, at.y};
}

void KvNotifyAreaTray::TrackMenu(const KvTrayMenu& menu, platform::WindowHandle owner, KvPoint at) {
    std::shared_ptr<const platform::PopupMenu> popup;
    {
        std::lock_guard guard(m_lock);
        // Loads on first use or when another resource is asked for; the same id reuses the loaded
        // menu.
        if (!m_menu || m_menu->Resource() != menu.ResourceId()) {
            m_menu = platform::PopupMenu::Load(menu.ResourceId());
        }
        // The local copy keeps this menu alive even if a call on another thread replaces m_menu
        // while this one is being tracked.
        popup = m_menu;
    }
    // A failed load leaves m_menu null, so the next TrackMenu tries to load again.
    if (!popup) {
        KvLog::GetInstance()->LogNumber("KvNotifyAreaTray: no menu resource ", menu.ResourceId(), 1);
        return;
    }
    // Outside the lock: the menu's loop dispatches the thread's messages, a
    // second click on the icon among them.
    (void)popup->Track(owner, at.x, at.y);
}

void KvNotifyAreaTray::ShowAbout(platform::WindowHandle owner, const std::string& text) {
    LogIfNotShown(platform::ResourceDialog::RunWithText(kAboutDialogId, owner, kAboutTextControl, text, kDialogOk),
                  "KvNotifyAreaTray: the About box could not be shown");
}

void KvNotifyAreaTray::ShowUpgradeNotice(platform::WindowHandle owner) {
    LogIfNotShown(
        platform::ResourceDialog::RunTimed(kUpgradeDialogId, owner, kDialogOk, kUpgradeTimerId, kUpgradeTimeoutMs),
        "KvNotifyAreaTray: the upgrade notice could not be shown");
}

int KvNotifyAreaTray::MenuResource() const {
    std::lock_guard guard(m_lock);
    // After a failed load this is 0 again, even if an earlier menu had loaded.
    return m_menu ? m_menu->Resource() : 0;
}

}  // namespace kv
