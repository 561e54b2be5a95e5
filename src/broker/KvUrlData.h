#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

class KvJspResponse;

namespace kv {

class KvTransport;

// GetUrlData's result for an answer that is not a broker answer.
inline constexpr int kNotABrokerAnswer = 205;

// Sends one request (path with its query) to the broker through transport
// and parses the answer into response (null: parsed and dropped): 0, -1 when
// the transport failed (response untouched), kNotABrokerAnswer (205) when
// the answer is not a broker answer.
int KvGetUrlData(KvTransport& transport, const char* host, unsigned short port, const char* path,
                 KvJspResponse* response, bool secure);

}  // namespace kv
