/*
 * Counts the files this process has in the runtime folder whose names start with "window.<pid>.",
 * for example "window.4242.". EntriesPerPublishedWindow says that each window accounts for two
 * such files.
 */
#include "PublishedWindows.h"

#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/RuntimeDir.h"

namespace kvtest {

int PublishedWindowEntries() {
    const std::string prefix = "window." + std::to_string(getpid()) + ".";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(platform::RuntimeDirectory())) {
        count += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

int EntriesPerPublishedWindow() { return 2; }

}  // namespace kvtest
