#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

// What start-up and the main window reach outside the services the
// application owns, each in one call.
namespace kv::subsystems {

// Logs what the system's web proxy setting says (diagnostics only): nothing
// on this platform.
void BrowserProxyCheck();
// Hands a module's help request to the help viewer.
void LaunchHelp(const char* helpFile, const char* page);

}  // namespace kv::subsystems
