#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace kv {

// Base64 of length bytes into output (outputSize bytes). The needed length,
// ((length + 2) / 3) * 4, is stored in *encodedLength when given. Returns 0,
// or -2 (nothing written) when the output is too small. A terminator is
// written only when the output has room for it.
int KvEncode64(const unsigned char* input, unsigned int length, char* output, unsigned int outputSize,
               unsigned int* encodedLength = nullptr);

}  // namespace kv
