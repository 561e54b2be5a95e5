#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>

namespace platform {

// Overwrites size bytes at data with zeros in a way the compiler may not
// drop as a dead store: for secrets (the device key) about to be released.
void SecureZero(void* data, std::size_t size);

}  // namespace platform
