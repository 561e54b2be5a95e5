#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

namespace kv {

// Commands of the main window: the tray menu's items and what other parts
// and programs post to it.
inline constexpr int kCommandExit = 40001;
inline constexpr int kCommandAbout = 40002;
inline constexpr int kCommandLaunchJyshare = 40003;
inline constexpr int kCommandCloseJyshare = 40004;
inline constexpr int kCommandLaunchJyphoto = 40006;
inline constexpr int kCommandLaunchJymsg = 40007;
inline constexpr int kCommandUserLogout = 40008;
inline constexpr int kCommandDisplayHelp = 40009;

// The message the tray icon sends its window: wParam the icon's identifier,
// lParam the mouse message.
inline constexpr uint32_t kTrayCallbackMessage = 0x8064;

// Resources of the agent.
inline constexpr uint32_t kTrayIconId = 107;
inline constexpr int kTrayMenuFull = 110;
inline constexpr int kTrayMenuLimited = 113;
inline constexpr int kAboutDialogId = 111;
inline constexpr int kUpgradeDialogId = 112;
// Controls of the dialogs and the upgrade notice's timer.
inline constexpr int kAboutTextControl = 1013;
inline constexpr int kUpgradeTextControl = 1014;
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
