#include "tray/KvDesktopTrayLibrary.h"

#include <charconv>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <system_error>

#include "log/KvLog.h"
#include "tray/KvDesktopTrayEntry.h"
#include "tray/KvTrayBackend.h"

namespace kv {
namespace {

// An object of the core, whose address tells dladdr the core's file.
const char kCoreAnchor = 0;

// Log rather than LogString: that one writes its entries at level 3.
void Unavailable(const std::string& why) {
    KvLog::GetInstance()->Log(("KvTray: desktop tray unavailable: " + why).c_str(), 1);
}

std::string LoaderError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

std::string Hex(uint32_t value) {
    char digits[8];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, 16);
    return error == std::errc() ? "0x" + std::string(digits, end) : "?";
}

}  // namespace

std::string KvDesktopTrayLibrary::BesideCore() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(&kCoreAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        return {};
    }
    std::filesystem::path core;
    if (map->l_name != nullptr && map->l_name[0] != '\0') {
        core = map->l_name;
    } else {
        // The program itself carries the core: its map has no name.
        std::error_code error;
        core = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return {};
        }
    }
    return (core.parent_path() / kFileName).string();
}

KvDesktopTrayLibrary::KvDesktopTrayLibrary(const std::string& path) {
    if (path.empty()) {
        Unavailable("the core library's folder is not known");
        return;
    }
    // Never unloaded (RTLD_NODELETE), even when the last handle goes: GLib's
    // own threads (the bus's worker) and the types GTK registered outlive any
    // back-end, and would run code that an unload had taken away.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        Unavailable(LoaderError());
        return;
    }
    m_handle.reset(handle, [](void* library) { (void)dlclose(library); });
    (void)dlerror();
    const auto entryPoint = reinterpret_cast<KvDesktopTrayEntry::Function>(dlsym(handle, KvDesktopTrayEntry::kSymbol));
    if (entryPoint == nullptr) {
        Unavailable(LoaderError());
        m_handle.reset();
        return;
    }
    const KvDesktopTrayEntry* entry = entryPoint();
    if (entry == nullptr || entry->stamp != KvDesktopTrayEntry::kStamp || entry->create == nullptr) {
        Unavailable(path + ": stamp " + Hex(entry != nullptr ? entry->stamp : 0) + ", this agent takes " +
                    Hex(KvDesktopTrayEntry::kStamp));
        m_handle.reset();
        return;
    }
    m_entry = entry;
}

std::shared_ptr<KvTrayBackend> KvDesktopTrayLibrary::CreateTray(const std::string& busAddress) const {
    if (m_entry == nullptr) {
        return nullptr;
    }
    KvTrayBackend* tray = m_entry->create(busAddress.c_str());
    if (tray == nullptr) {
        return nullptr;
    }
    // The back-end's code is the plugin's: its owner holds the library too.
    return std::shared_ptr<KvTrayBackend>(tray, [library = m_handle](KvTrayBackend* backend) { delete backend; });
}

}  // namespace kv
