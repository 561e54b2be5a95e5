#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string_view>

namespace kv {

// Finds scheme's proxy in a proxy setting text ("host:port" for every
// scheme, or "scheme=host:port" entries separated by ";"): 0 (one proxy for
// all), 1 (per-scheme entry), -1 (empty text, or no port), -2 (no entry for
// scheme; host and port untouched). The host goes into host (hostSize bytes,
// cut and terminated); a port that is missing is 0.
int KvParseProxySetting(std::string_view setting, const char* scheme, char* host, std::size_t hostSize, int* port);

}  // namespace kv
