#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

namespace kv {

class KvTrayBackend;

// What the desktop tray plugin (libkvtraydesktop.so) offers the core. The
// plugin exports one function with C linkage, named kSymbol and of type
// Function, that returns its entry; the core reads the stamp before it calls
// anything else of the plugin.
struct KvDesktopTrayEntry {
    // The back-end crosses between the two as C++ objects (KvTrayBackend,
    // KvNotifyIconData, KvTrayMenu) and calls back into the core's exports
    // (KV_CORE_EXPORT): raise the stamp with any change to them or to this
    // struct, so that a plugin built from other headers is refused.
    static constexpr uint32_t kStamp = 0x4b560001;
    static constexpr const char* kSymbol = "KvDesktopTrayEntryPoint";
    using Function = const KvDesktopTrayEntry* (*)();

    // kStamp as the plugin was built; first, so that it reads alike in any
    // build.
    uint32_t stamp = 0;
    // The desktop's back-end on the session bus at busAddress, or null
    // (logged) when the display cannot be opened, the bus not reached or no
    // tray host is on it. The caller owns it.
    KvTrayBackend* (*create)(const char* busAddress) = nullptr;
};

}  // namespace kv

// The plugin's export (kv::KvDesktopTrayEntry::kSymbol).
extern "C" const kv::KvDesktopTrayEntry* KvDesktopTrayEntryPoint();
