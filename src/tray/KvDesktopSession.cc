/*
 * Reads the session's bus address and display from the environment alone. DBUS_SESSION_BUS_ADDRESS
 * wins; otherwise a socket at $XDG_RUNTIME_DIR/bus becomes an escaped "unix:path=" address.
 * Nothing is connected or loaded.
 */
#include "tray/KvDesktopSession.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/PercentEncoding.h"

namespace kv {
namespace {

bool HasValue(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Any other byte is written as lowercase %xx: "/run/user/1000/bus" passes unchanged, and a space
// becomes "%20".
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
        std::error_code error;
        // The error_code form throws nothing for a missing path; anything that is not a socket,
        // such as a plain file or nothing at all, gives an empty address.
        if (std::filesystem::status(socket, error).type() == std::filesystem::file_type::socket) {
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
