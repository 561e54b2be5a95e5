/*
 * Picks and creates a per-user folder for runtime files. It uses KV_RUNTIME_DIR when that is set;
 * otherwise kvserver under XDG_RUNTIME_DIR; otherwise /tmp/kvserver- followed by the user id. An
 * empty string means no usable folder.
 */
#include "platform/RuntimeDir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool EnsureDirectory(const std::string& path) {
    // mkdir makes only the last part of the path; a folder that already exists goes on to the
    // owner check.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat info {};
        // A folder that another user made is not ours to share objects in.
        return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid();
    }
    return false;
}

}  // namespace

std::string RuntimeDirectory() {
    if (const char* redirected = std::getenv("KV_RUNTIME_DIR"); redirected != nullptr && *redirected != '\0') {
        return EnsureDirectory(redirected) ? std::string(redirected) : std::string();
    }
    std::string path;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        path = std::string(xdg) + "/kvserver";
    } else {
        path = "/tmp/kvserver-" + std::to_string(getuid());
    }
    return EnsureDirectory(path) ? path : std::string();
}

// The override lasts for later calls in this process and reaches children that inherit its
// environment.
bool UseRuntimeDirectory(const std::string& folder) { return setenv("KV_RUNTIME_DIR", folder.c_str(), 1) == 0; }

}  // namespace platform
