#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace platform {

uint32_t LastSystemError() { return static_cast<uint32_t>(errno); }

std::string SystemErrorText(uint32_t code) {
    char buffer[256] = {};
    // The GNU strerror_r: the text may be a static one rather than buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    std::string result = text != nullptr ? text : "";
    if (result.empty() || result.rfind("Unknown error", 0) == 0) {
        return "error " + std::to_string(code);
    }
    return result;
}

}  // namespace platform
