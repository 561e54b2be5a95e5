#include "tray/KvDesktopSession.h"

#include <cstdlib>
#include <sys/stat.h>

#include "platform/PercentEncoding.h"

namespace kv {
namespace {

bool HasValue(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

bool NeedsNoEscape(unsigned char c) {
    return platform::IsAsciiAlphanumeric(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

}  // namespace

std::string KvDesktopSession::BusAddress() {
    if (HasValue("DBUS_SESSION_BUS_ADDRESS")) {
        return std::getenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (HasValue("XDG_RUNTIME_DIR")) {
        const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return "unix:path=" + EscapeAddressValue(socket);
        }
    }
    return {};
}

bool KvDesktopSession::HasDisplay() { return HasValue("DISPLAY") || HasValue("WAYLAND_DISPLAY"); }

std::string KvDesktopSession::EscapeAddressValue(std::string_view value) {
    return platform::PercentEncode(value, NeedsNoEscape, platform::HexDigits::kLowerCase);
}

}  // namespace kv
