#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <ctime>
#include <optional>

namespace platform {

// The local calendar time of when, safe to call from several threads at
// once; none when the system cannot convert it.
[[nodiscard]] std::optional<std::tm> LocalTime(std::time_t when);

}  // namespace platform
