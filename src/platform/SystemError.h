#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string>

namespace platform {

// The calling thread's last system error: errno on Linux, GetLastError on
// Windows (whose socket calls set it too).
[[nodiscard]] uint32_t LastSystemError();

// The system's text for an error code (strerror on Linux, FormatMessage on
// Windows), on one line without a closing line break or full stop; "error
// <code>" for a code the system has no text for.
[[nodiscard]] std::string SystemErrorText(uint32_t code);

}  // namespace platform
