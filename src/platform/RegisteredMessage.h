#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string_view>

namespace platform {

// Message numbers for names, agreed on by every process of the user: the
// first process to register a name gives it a free number from
// kFirstRegisteredMessage up, and every process that registers the same name,
// whatever its ASCII case, gets the same number: on Linux for the life of the
// runtime folder (see RuntimeDir.h), the next free number in turn; on Windows
// for the session, as RegisterWindowMessage gives it.
class RegisteredMessage {
public:
    // Names are 1 to 255 bytes without line feeds or NUL characters.
    static constexpr size_t kMaxNameLength = 255;

    // The number of the name, kFirstRegisteredMessage to kLastRegisteredMessage;
    // 0 when the name is invalid, the numbers are used up or the shared list
    // cannot be read or written.
    [[nodiscard]] static uint32_t Register(std::string_view name);
};

}  // namespace platform
