/*
 * Fixed-size and sized byte buffers whose contents are zeroed through SecureZero when they are
 * destroyed; copying is deleted, so each secret lives in one object that wipes it.
 */
#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <array>
#include <cstddef>
#include <vector>

#include "platform/SecureZero.h"

namespace platform {

// Bytes that hold key material or plain text, wiped before they are freed.
template <std::size_t N>
struct SecretArray {
    std::array<unsigned char, N> bytes{};
    SecretArray() = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { SecureZero(bytes.data(), bytes.size()); }
};

struct SecretBytes {
    std::vector<unsigned char> bytes;
    explicit SecretBytes(std::size_t size) : bytes(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        // An empty vector has no storage to wipe, so the call is skipped.
        if (!bytes.empty()) {
            SecureZero(bytes.data(), bytes.size());
        }
    }
};

}  // namespace platform
