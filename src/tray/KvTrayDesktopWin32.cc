// The desktop's tray on Windows: the notification area, which every session
// with a desktop has. (No plugin: the shell is always there to ask.)
#include "tray/KvTray.h"

#include "tray/KvNotifyAreaTray.h"

namespace kv {

std::shared_ptr<KvTrayBackend> KvTray::DesktopBackend() const { return std::make_shared<KvNotifyAreaTray>(); }

}  // namespace kv
