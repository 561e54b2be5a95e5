#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

// Marks what the core library lends its own plugins (the desktop tray,
// libkvtraydesktop.so) beyond the SDK. Exported like KV_SDK_EXPORT, so that a
// plugin binds to the one copy of the core in the process, but no SDK header
// declares it: it is no promise to modules and changes with the agent.
#if defined(_WIN32)
#if defined(KV_BUILDING_CORE)
#define KV_CORE_EXPORT __declspec(dllexport)
#else
#define KV_CORE_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KV_CORE_EXPORT __attribute__((visibility("default")))
#else
#define KV_CORE_EXPORT
#endif
