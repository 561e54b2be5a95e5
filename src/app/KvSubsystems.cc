#include "app/KvSubsystems.h"

#include "sdk/KvPeerModule.h"

namespace kv::subsystems {

void BrowserProxyCheck() {}

void LaunchHelp(const char* helpFile, const char* page) { KvPeerModule::LaunchHelp(helpFile, page); }

}  // namespace kv::subsystems
