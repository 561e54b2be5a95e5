#include "app/KvSubsystems.h"

#include "sdk/KvPeerModule.h"

namespace kv::subsystems {

void BrowserProxyCheck() {}

void ShowUpgradeNotice() {}

void AddTrayIcon(platform::WindowHandle /*window*/) {}

void RemoveTrayIcon(platform::WindowHandle /*window*/) {}

void TrayNotification(platform::WPARAM /*wParam*/, platform::LPARAM /*lParam*/) {}

void ShowAboutBox(platform::WindowHandle /*owner*/) {}

void LaunchJyshare() {}

void LaunchJyphotoshare() {}

void LaunchJymsg() {}

void LaunchHelp(const char* helpFile, const char* page) { KvPeerModule::LaunchHelp(helpFile, page); }

}  // namespace kv::subsystems
