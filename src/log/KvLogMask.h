#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <string_view>

namespace kv {

// The text as a log entry may show it: whatever follows "creds=" (credentials
// a browser sent, user name and password) becomes "****".
[[nodiscard]] std::string MaskCredentials(std::string_view text);

}  // namespace kv
