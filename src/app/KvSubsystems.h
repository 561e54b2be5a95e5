#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include "platform/WindowMessages.h"

// The places where start-up, shutdown, the main window and the heartbeat
// reach the record files, the exit with instructions and the proxy report,
// each in one call. The agent runs without them: each call does nothing.
// LaunchHelp hands a module's help request to the help viewer.
namespace kv::subsystems {

// Logs what the system's web proxy setting says (diagnostics only).
void BrowserProxyCheck();
void ResumeTransfers();
// Reports the device's proxy to the broker.
void RecordHttpProxy(const char* tag, const char* proxyIdentity, const char* result, bool socks);
void TidyRecordFiles(int transactionFilter);
void DestroyDataManager();
void LaunchHelp(const char* helpFile, const char* page);

}  // namespace kv::subsystems
