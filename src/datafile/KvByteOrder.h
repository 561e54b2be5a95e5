#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

namespace kv {

// The record files are little-endian whatever the host's order, so their
// integers are put together byte by byte instead of copied from memory.
// Each call touches exactly the four bytes at bytes; callers check the room.

inline int32_t LoadInt32Le(const uint8_t* bytes) {
    const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return static_cast<int32_t>(value);
}

inline void StoreInt32Le(uint8_t* bytes, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    bytes[0] = static_cast<uint8_t>(bits);
    bytes[1] = static_cast<uint8_t>(bits >> 8);
    bytes[2] = static_cast<uint8_t>(bits >> 16);
    bytes[3] = static_cast<uint8_t>(bits >> 24);
}

}  // namespace kv
