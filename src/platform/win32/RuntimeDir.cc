/*
 * Finds the agent's runtime folder, from KV_RUNTIME_DIR or else a KvServer folder under
 * LOCALAPPDATA, creating it when missing.
 */
#include "platform/RuntimeDir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

std::string RuntimeDirectory() {
    std::string path;
    if (const char* redirected = std::getenv("KV_RUNTIME_DIR"); redirected != nullptr && *redirected != '\0') {
        path = redirected;
    } else if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
        path = std::string(local) + "\\KvServer";
    } else {
        return {};
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // Errors of create_directories are ignored: the folder counts only if it exists afterwards,
    // and otherwise the result is empty.
    return std::filesystem::is_directory(path, error) ? path : std::string();
}

bool UseRuntimeDirectory(const std::string& folder) { return _putenv_s("KV_RUNTIME_DIR", folder.c_str()) == 0; }

}  // namespace platform
