#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include "platform/WindowMessages.h"

// The places where start-up, shutdown, the main window and the heartbeat
// reach the upgrade notice and the tray, each in one call. The agent runs without
// them: each call does nothing.
namespace kv::subsystems {

// Logs what the system's web proxy setting says (diagnostics only).
void BrowserProxyCheck();
// Tells the user the agent is about to upgrade.
void ShowUpgradeNotice();
void AddTrayIcon(platform::WindowHandle window);
void RemoveTrayIcon(platform::WindowHandle window);
void TrayNotification(platform::WPARAM wParam, platform::LPARAM lParam);
void ShowAboutBox(platform::WindowHandle owner);
void LaunchJyshare();
void LaunchJyphotoshare();
void LaunchJymsg();
void LaunchHelp(const char* helpFile, const char* page);

}  // namespace kv::subsystems
