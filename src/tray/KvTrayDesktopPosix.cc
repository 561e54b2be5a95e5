// The desktop's tray on Linux: a StatusNotifierItem from the desktop tray
// plugin, when the session has a bus and a display.
#include "tray/KvTray.h"

#include "log/KvLog.h"
#include "tray/KvDesktopSession.h"
#include "tray/KvDesktopTrayLibrary.h"

namespace kv {

std::shared_ptr<KvTrayBackend> KvTray::DesktopBackend() const {
    // The session is looked at before the plugin is loaded, so that an agent
    // without a desktop never maps GTK. The texts are the desktop tray's own.
    KvLog* log = KvLog::GetInstance();
    const std::string address = KvDesktopSession::BusAddress();
    if (address.empty()) {
        log->Log("KvStatusNotifierTray: no session bus", 3);
        return nullptr;
    }
    if (!KvDesktopSession::HasDisplay()) {
        log->Log("KvStatusNotifierTray: no display", 3);
        return nullptr;
    }
    const KvDesktopTrayLibrary library(m_desktopPlugin.empty() ? KvDesktopTrayLibrary::BesideCore() : m_desktopPlugin);
    return library.CreateTray(address);
}

}  // namespace kv
