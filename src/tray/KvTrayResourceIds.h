#pragma once

// The identifiers of the agent's resources and of the commands its menus
// send, read by the resource compiler (KvServer.rc) and by the code
// (KvTrayResources.h). Plain macros: the resource compiler knows no C++.

#define KV_IDI_TRAY 107
#define KV_IDR_TRAY_MENU 110
#define KV_IDD_ABOUT 111
#define KV_IDD_UPGRADE 112
#define KV_IDR_TRAY_MENU_LIMITED 113

#define KV_IDC_ABOUT_TEXT 1013
#define KV_IDC_UPGRADE_TEXT 1014

#define KV_IDM_EXIT 40001
#define KV_IDM_ABOUT 40002
#define KV_IDM_LAUNCH_JYSHARE 40003
#define KV_IDM_LAUNCH_JYPHOTO 40006
