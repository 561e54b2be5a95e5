/*
 * Looks for a help viewer program in the PATH folders and starts it on an address without waiting
 * for it.
 */
#include "platform/HelpViewer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include "platform/Process.h"

namespace platform {

std::vector<std::string> HelpViewer::DefaultNames() { return {"xchm", "kchmviewer"}; }

// Names are tried in order and all folders are searched for each name, so an earlier name found
// anywhere wins over a later one.
std::optional<std::string> HelpViewer::Search(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : "";
    for (const std::string& name : names) {
        std::size_t start = 0;
        // The <= visits the part after the last colon; for "/usr/bin:/bin" it checks "/usr/bin" (0
        // to 8), then "/bin" (9 to 13), then stops at 14.
        while (start <= folders.size()) {
            const std::size_t end = std::min(folders.find(':', start), folders.size());
            const std::filesystem::path candidate =
                std::filesystem::path(std::string(folders.substr(start, end - start))) / name;
            // Empty entries, such as from "::" or an unset PATH, are skipped rather than read as
            // the current directory.
            if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

bool HelpViewer::Open(const std::string& viewer, const std::string& address) {
    return Process::SpawnNoWait(viewer, {address});
}

}  // namespace platform
