#include "tray/KvDesktopTrayLibrary.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "log/KvLog.h"
#include "platform/SharedLibrary.h"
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

std::string Hex(uint32_t value) {
    char digits[8];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, 16);
    return error == std::errc() ? "0x" + std::string(digits, end) : "?";
}

}  // namespace

std::string KvDesktopTrayLibrary::BesideCore() {
    const std::string core = platform::SharedLibrary::FileContaining(&kCoreAnchor);
    if (core.empty()) {
        return {};
    }
    return (std::filesystem::path(core).parent_path() / kFileName).string();
}

KvDesktopTrayLibrary::KvDesktopTrayLibrary(const std::string& path) {
    if (path.empty()) {
        Unavailable("the core library's folder is not known");
        return;
    }
    // Never unloaded, even when the last owner goes: GLib's own threads (the
    // bus's worker) and the types GTK registered outlive any back-end, and
    // would run code that an unload had taken away.
    auto library = std::make_shared<platform::SharedLibrary>(platform::SharedLibrary::OpenPathForGood(path));
    if (!*library) {
        Unavailable(library->Error());
        return;
    }
    const auto entryPoint = library->Resolve<KvDesktopTrayEntry::Function>(KvDesktopTrayEntry::kSymbol);
    if (entryPoint == nullptr) {
        Unavailable(path + ": undefined symbol: " + KvDesktopTrayEntry::kSymbol);
        return;
    }
    m_handle = std::move(library);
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
