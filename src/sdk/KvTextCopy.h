#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstring>
#include <memory>
#include <string_view>

namespace kv {

// An owned, terminated copy of text: how the SDK's classes keep the texts
// they are given.
[[nodiscard]] inline std::unique_ptr<char[]> KvCopyText(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    if (!text.empty()) {
        std::memcpy(copy.get(), text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace kv
