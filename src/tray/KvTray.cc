/*
 * Routes the agent's tray calls to one back-end. The back-end starts as the headless tray and is
 * replaced at most once, on the first SetIcon, by the desktop's when the choice asks for it.
 * m_lock guards the back-end, the menu and the last icon window; each call copies what it needs
 * under the lock and calls the back-end outside it. The tray menu is loaded once and passed to the
 * back-end once.
 */
#include "tray/KvTray.h"

#include <algorithm>

#include "log/KvLog.h"
#include "tray/KvAboutText.h"
#include "tray/KvHeadlessTray.h"
#include "tray/KvLauncher.h"
#include "tray/KvTrayIcon.h"
#include "tray/KvTrayResources.h"

namespace kv {

KvTray::KvTray(const KvModuleList* modules, Choice choice, std::string desktopPlugin)
    : m_modules(modules),
      m_choice(choice),
      m_desktopPlugin(std::move(desktopPlugin)),
      m_backend(std::make_shared<KvHeadlessTray>()) {}

// Already marked chosen, so SetIcon never replaces the given back-end.
KvTray::KvTray(const KvModuleList* modules, std::shared_ptr<KvTrayBackend> backend)
    : m_modules(modules), m_choice(Choice::kHeadless), m_backend(std::move(backend)), m_chosen(true) {}

KvTray::~KvTray() = default;

std::shared_ptr<KvTrayBackend> KvTray::Backend() const {
    std::lock_guard guard(m_lock);
    return m_backend;
}

int KvTray::EnsureTrayMenu() {
    std::lock_guard guard(m_lock);
    if (!m_menu) {
        m_menu = KvTrayMenu::Load();
    }
    // Loaded once even when empty: an empty menu returns 1 on every later call without calling
    // Load again.
    return m_menu->Items().empty() ? 1 : 0;
}

bool KvTray::SetIcon(platform::WindowHandle window, uint32_t iconId, const char* tip, KvNotifyIconCommand command) {
    (void)EnsureTrayMenu();
    std::shared_ptr<KvTrayBackend> backend;
    KvTrayMenu menu(0);
    {
        std::lock_guard guard(m_lock);
        // The first SetIcon of any command, not only kAdd, makes the choice; when DesktopBackend
        // returns null the headless tray stays.
        if (!m_chosen) {
            m_chosen = true;
            if (m_choice == Choice::kDesktopIfPresent) {
                if (std::shared_ptr<KvTrayBackend> desktop = DesktopBackend()) {
                    m_backend = std::move(desktop);
                }
            }
            KvLog::GetInstance()->LogString("KvTray: tray back-end", m_backend->Name(), 3);
        }
        if (!m_menuOffered) {
            m_menuOffered = true;
            m_backend->SetMenu(*m_menu);
        }
        backend = m_backend;
        // The last icon's window, which owns the right-click menu and the upgrade notice.
        m_window = window;
    }
    KvNotifyIconData record;
    record.window = window;
    record.id = iconId;
    record.flags = KvNotifyIconData::kMessage | KvNotifyIconData::kIcon | KvNotifyIconData::kTip;
    record.callbackMessage = kTrayCallbackMessage;
    record.iconFile = KvTrayIcon::File(iconId, 16);
    record.tip = tip != nullptr ? tip : kTrayDefaultTip;
    // Cut to kTipSize - 1 characters: a 200-character tip keeps its first 127.
    record.tip.resize(std::min(record.tip.size(), KvNotifyIconData::kTipSize - 1));
    // Called outside m_lock, since the desktop back-end waits for its loop thread here.
    return backend->NotifyIcon(command, record);
}

bool KvTray::DeleteIcon(platform::WindowHandle window, uint32_t iconId) {
    KvNotifyIconData record;
    record.window = window;
    record.id = iconId;
    record.flags = KvNotifyIconData::kMessage;
    record.callbackMessage = kTrayCallbackMessage;
    // Uses the back-end in use without making the choice, so a delete before any SetIcon goes to
    // the headless tray.
    return Backend()->NotifyIcon(KvNotifyIconCommand::kDelete, record);
}

void KvTray::ShowTrayMenu(platform::WindowHandle window, int x, int y) {
    // An empty menu shows nothing.
    if (EnsureTrayMenu() != 0) {
        return;
    }
    KvTrayMenu menu(0);
    {
        std::lock_guard guard(m_lock);
        menu = *m_menu;
    }
    Backend()->TrackMenu(menu, window, KvPoint{x, y});
}

int KvTray::OnKvNotifyIcon(platform::WPARAM /*iconId*/, platform::LPARAM mouseMessage) {
    switch (mouseMessage) {
        case platform::WM_RBUTTONUP: {
            // The point the back-end last recorded for a click on the icon, because this message
            // carries only the icon id and the mouse message.
            const KvPoint at = Backend()->CursorPosition();
            platform::WindowHandle window = nullptr;
            {
                std::lock_guard guard(m_lock);
                window = m_window;
            }
            ShowTrayMenu(window, at.x, at.y);
            return 1;
        }
        case platform::WM_LBUTTONDBLCLK:
            KvLog::GetInstance()->Log("OnKvNotifyIcon-- lParam == WM_LBUTTONDBLCLK", 3);
            return 1;
        default:
            return 0;
    }
}

std::string KvTray::AboutText() const { return KvAboutText::Build(m_modules); }

void KvTray::ShowAbout(platform::WindowHandle owner) { Backend()->ShowAbout(owner, AboutText()); }

void KvTray::ShowUpgradeNotice() {
    platform::WindowHandle owner = nullptr;
    {
        std::lock_guard guard(m_lock);
        owner = m_window;
    }
    Backend()->ShowUpgradeNotice(owner);
}

void KvTray::LaunchJyshare() { KvLauncher::LaunchJyshare(); }

void KvTray::LaunchJyphotoshare() { (void)KvLauncher::LaunchJyphotoshare(); }

void KvTray::LaunchJymsg() { (void)KvLauncher::LaunchJymsg(); }

}  // namespace kv
