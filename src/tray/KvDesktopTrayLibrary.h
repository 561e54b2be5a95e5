#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>

#include "platform/SharedLibrary.h"

namespace kv {

class KvTrayBackend;
struct KvDesktopTrayEntry;

// The desktop tray plugin, libkvtraydesktop.so: the desktop back-end with GTK
// and GIO, which the core leaves out so that an agent without a desktop never
// maps them. Opening it loads the file and checks its entry's stamp; a
// missing or refused plugin is logged at level 1 ("KvTray: desktop tray
// unavailable: ...") and makes no back-end, and the tray stays headless.
class KvDesktopTrayLibrary {
public:
    static constexpr const char* kFileName = "libkvtraydesktop.so";

    // The plugin beside the core library's file: the build tree's folder of
    // libkvcore.so, or an install's library folder. Where the core is linked
    // into the program itself, beside the program. Empty when the file cannot
    // be told.
    [[nodiscard]] static std::string BesideCore();

    // Opens the plugin at path.
    explicit KvDesktopTrayLibrary(const std::string& path);

    [[nodiscard]] bool IsOpen() const { return m_entry != nullptr; }
    // The desktop's back-end on the session bus at busAddress; null when the
    // plugin is not open or made none (it logs why). The back-end holds the
    // library for as long as it lives.
    [[nodiscard]] std::shared_ptr<KvTrayBackend> CreateTray(const std::string& busAddress) const;

private:
    std::shared_ptr<platform::SharedLibrary> m_handle;
    const KvDesktopTrayEntry* m_entry = nullptr;
};

}  // namespace kv
