#include "platform/RegisteredMessage.h"

#include <string>

#include "platform/WindowMessages.h"
#include "platform/win32/Win32.h"

namespace platform {

uint32_t RegisteredMessage::Register(std::string_view name) {
    // The same names as on every platform: the system would take a longer
    // one, or one with a line feed, and another platform would not.
    if (name.empty() || name.size() > kMaxNameLength || name.find('\n') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return 0;
    }
    const std::string terminated(name);
    return static_cast<uint32_t>(RegisterWindowMessageA(terminated.c_str()));
}

}  // namespace platform
