// Stand-ins for the desktop tray plugin. With KV_STAND_IN_WRONG_STAMP: an
// entry of another build, whose back-end the agent must never ask for.
// Without: a library that exports no entry.
#include <cstdlib>

#include "tray/KvDesktopTrayEntry.h"

#ifdef KV_STAND_IN_WRONG_STAMP

namespace {

kv::KvTrayBackend* NeverCalled(const char* /*busAddress*/) { std::abort(); }

constexpr kv::KvDesktopTrayEntry kEntry{kv::KvDesktopTrayEntry::kStamp + 1, NeverCalled};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kv::KvDesktopTrayEntry* KvDesktopTrayEntryPoint() {
    return &kEntry;
}

#else

extern "C" __attribute__((visibility("default"))) int KvTrayStandInWithoutEntry() { return 0; }

#endif
