// The desktop tray plugin's only export.
#include "tray/KvDesktopTrayEntry.h"

#include "tray/KvStatusNotifierTray.h"

namespace kv {
namespace {

// A null address becomes empty. release hands the back-end to the caller, who owns it by the
// entry's contract.
KvTrayBackend* CreateDesktopTray(const char* busAddress) {
    return KvStatusNotifierTray::Create(busAddress != nullptr ? busAddress : "").release();
}

// A constant with static storage, so the pointer the export returns stays valid while the plugin
// is loaded.
constexpr KvDesktopTrayEntry kEntry{KvDesktopTrayEntry::kStamp, CreateDesktopTray};

}  // namespace
}  // namespace kv

// Default visibility keeps the symbol visible in the shared object under kSymbol, whatever the
// plugin's other symbols use.
extern "C" __attribute__((visibility("default"))) const kv::KvDesktopTrayEntry* KvDesktopTrayEntryPoint() {
    return &kv::kEntry;
}
