#include "app/KvSubsystems.h"

#include "broker/KvDeviceLogin.h"
#include "modules/KvModule.h"
#include "modules/KvModuleTable.h"
#include "net/KvNetUtil.h"
#include "sdk/KvPeerModule.h"

namespace kvsubsystems {

int LoadModules(KvDevice& device, const char* revisionText) { return device.LoadModules(revisionText); }

void InitTransport(KvDevice& device) {
    SetTransportDevice(device);
    InitUserAgent();
}

bool IsOnline() { return KvNetUtil().IsOnline(); }

int DeviceLogin(KvDevice& device) { return KvDeviceLogin(device); }

int DeviceLogout() { return KvDeviceLogout(); }

void BrowserProxyCheck() {}

void BeginHeartbeatThread() {}

void ResumeTransfers() {}

void TidyRecordFiles(int /*transactionFilter*/) {}

void DestroyDataManager() {}

bool TransferModuleBusy(KvDevice& device) {
    const KvModule* transfer = device.FindModule("KvTransferModule.dll");
    return transfer != nullptr && transfer->GetUseCount() != 0;
}

void AddTrayIcon(platform::WindowHandle /*window*/) {}

void RemoveTrayIcon(platform::WindowHandle /*window*/) {}

void TrayNotification(platform::WPARAM /*wParam*/, platform::LPARAM /*lParam*/) {}

void ShowAboutBox(platform::WindowHandle /*owner*/) {}

void LaunchJyshare() {}

void LaunchJyphotoshare() {}

void LaunchJymsg() {}

void UserLogoutOnCompanionExit() {}

void LaunchHelp(const char* helpFile, const char* page) { KvPeerModule::LaunchHelp(helpFile, page); }

}  // namespace kvsubsystems
