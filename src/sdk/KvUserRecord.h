#pragma once

#include <cstddef>

// An entry of a user's second list: 132 bytes whose meaning belongs to the
// modules that fill it; the user object copies it byte for byte.
struct KvUserRecord {
    static constexpr std::size_t kSize = 132;
    unsigned char bytes[kSize] = {};
};

static_assert(sizeof(KvUserRecord) == KvUserRecord::kSize);
