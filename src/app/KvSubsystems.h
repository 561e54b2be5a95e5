#pragma once

#include "device/KvDevice.h"
#include "platform/WindowMessages.h"

// The places where start-up, shutdown and the main window reach subsystems
// that are not part of the agent yet. Each is the one call site its subsystem
// fills in; until then a call does nothing, and one with a result reports
// failure.
namespace kvsubsystems {

// Builds the module table; the number of entries, or -1.
int LoadModules(KvDevice& device, const char* revisionText);
// Hands the device to the broker transport and reads its user-agent switch ("IEAgent").
void InitTransport(KvDevice& device);
// The network reachability test; it always reports online.
bool IsOnline();
// Logs the device in with the broker: 0 on success, -1 on failure.
int DeviceLogin(KvDevice& device);
// Logs the device out: 0 on success, -1 on failure.
int DeviceLogout();
// Logs what the system's web proxy setting says (diagnostics only).
void BrowserProxyCheck();
void BeginHeartbeatThread();
void ResumeTransfers();
void TidyRecordFiles(int transactionFilter);
void DestroyDataManager();
// True while the transfer module runs calls (shutdown waits for it).
bool TransferModuleBusy(KvDevice& device);
void AddTrayIcon(platform::WindowHandle window);
void RemoveTrayIcon(platform::WindowHandle window);
void TrayNotification(platform::WPARAM wParam, platform::LPARAM lParam);
void ShowAboutBox(platform::WindowHandle owner);
void LaunchJyshare();
void LaunchJyphotoshare();
void LaunchJymsg();
// The companion application ended: log the user out.
void UserLogoutOnCompanionExit();
void LaunchHelp(const char* helpFile, const char* page);

}  // namespace kvsubsystems
