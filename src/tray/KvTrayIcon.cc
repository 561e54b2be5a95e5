/*
 * Finds the tray icon's PNG files on disk. The folder beside the running program is tried first,
 * then the source folder built in. A folder counts only when it holds the 16-pixel PNG. File joins
 * the chosen folder with "<name>-<size>.png" and keeps the path only if that file exists; Files
 * gathers those that exist, in kSizes order. Every call looks at the disk again; nothing is
 * cached.
 */
#include "tray/KvTrayIcon.h"

#include <filesystem>

#include "platform/Process.h"
#include "tray/KvTrayResources.h"

#ifndef KV_TRAY_ICON_INSTALL_DIR
// Taken relative to the program's folder; lexically_normal folds the ".." away, so the returned
// path has no such steps.
#define KV_TRAY_ICON_INSTALL_DIR "../share/kvserver/icons"
#endif
#ifndef KV_TRAY_ICON_SOURCE_DIR
// Empty unless defined at build time, and HoldsIcon rejects an empty path, so then only the
// installed folder is tried.
#define KV_TRAY_ICON_SOURCE_DIR ""
#endif

namespace kv {
namespace {

constexpr const char* kIconName = "kvserver";

bool HoldsIcon(const std::filesystem::path& folder) {
    // The error_code overload makes a folder that cannot be read count as not holding the icon,
    // instead of throwing.
    std::error_code error;
    return !folder.empty() && std::filesystem::is_regular_file(folder / (std::string(kIconName) + "-16.png"), error);
}

}  // namespace

std::string KvTrayIcon::Folder() {
    const std::string program = platform::Process::ProgramFolder();
    if (!program.empty()) {
        const std::filesystem::path installed =
            (std::filesystem::path(program) / KV_TRAY_ICON_INSTALL_DIR).lexically_normal();
        if (HoldsIcon(installed)) {
            return installed.string();
        }
    }
    return HoldsIcon(KV_TRAY_ICON_SOURCE_DIR) ? std::string(KV_TRAY_ICON_SOURCE_DIR) : std::string();
}

std::string KvTrayIcon::Name(uint32_t iconId) { return iconId == kTrayIconId ? kIconName : ""; }

std::string KvTrayIcon::File(uint32_t iconId, int size) {
    const std::string name = Name(iconId);
    const std::string folder = Folder();
    if (name.empty() || folder.empty()) {
        return {};
    }
    const std::filesystem::path file = std::filesystem::path(folder) / (name + "-" + std::to_string(size) + ".png");
    std::error_code error;
    return std::filesystem::is_regular_file(file, error) ? file.string() : std::string();
}

std::vector<std::string> KvTrayIcon::Files(uint32_t iconId) {
    std::vector<std::string> files;
    for (const int size : kSizes) {
        std::string file = File(iconId, size);
        if (!file.empty()) {
            files.push_back(std::move(file));
        }
    }
    return files;
}

}  // namespace kv
