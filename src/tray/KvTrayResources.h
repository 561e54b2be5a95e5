#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

#include "tray/KvTrayResourceIds.h"

namespace kv {

// Commands of the main window: the tray menu's items and what other parts
// and programs post to it.
inline constexpr int kCommandExit = KV_IDM_EXIT;
inline constexpr int kCommandAbout = KV_IDM_ABOUT;
inline constexpr int kCommandLaunchJyshare = KV_IDM_LAUNCH_JYSHARE;
inline constexpr int kCommandCloseJyshare = 40004;
inline constexpr int kCommandLaunchJyphoto = KV_IDM_LAUNCH_JYPHOTO;
inline constexpr int kCommandLaunchJymsg = 40007;
inline constexpr int kCommandUserLogout = 40008;
inline constexpr int kCommandDisplayHelp = 40009;

// The message the tray icon sends its window: wParam the icon's identifier,
// lParam the mouse message.
inline constexpr uint32_t kTrayCallbackMessage = 0x8064;

// Resources of the agent (KvServer.rc on Windows).
inline constexpr uint32_t kTrayIconId = KV_IDI_TRAY;
inline constexpr int kTrayMenuFull = KV_IDR_TRAY_MENU;
inline constexpr int kTrayMenuLimited = KV_IDR_TRAY_MENU_LIMITED;
inline constexpr int kAboutDialogId = KV_IDD_ABOUT;
inline constexpr int kUpgradeDialogId = KV_IDD_UPGRADE;
// Controls of the dialogs and the upgrade notice's timer.
inline constexpr int kAboutTextControl = KV_IDC_ABOUT_TEXT;
inline constexpr int kUpgradeTextControl = KV_IDC_UPGRADE_TEXT;
inline constexpr int kDialogOk = 1;
inline constexpr int kUpgradeTimerId = 201;
inline constexpr int kUpgradeTimeoutMs = 8000;

inline constexpr const char* kTrayTip = "Jynetwork";
// The tip of an icon added without one.
inline constexpr const char* kTrayDefaultTip = "Kavlane";
inline constexpr const char* kUpgradeTitle = "Jynetwork";
inline constexpr const char* kUpgradeText = "About to upgrade Jynetwork";
inline constexpr const char* kAboutTitle = "About";

}  // namespace kv
