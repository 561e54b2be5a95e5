#include "app/KvSubsystems.h"

#include "sdk/KvPeerModule.h"

namespace kv::subsystems {

void BrowserProxyCheck() {}

void ResumeTransfers() {}

void RecordHttpProxy(const char* /*tag*/, const char* /*proxyIdentity*/, const char* /*result*/, bool /*socks*/) {}

void TidyRecordFiles(int /*transactionFilter*/) {}

void DestroyDataManager() {}

void LaunchHelp(const char* helpFile, const char* page) { KvPeerModule::LaunchHelp(helpFile, page); }

}  // namespace kv::subsystems
