#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <vector>

namespace kv {

// The rules of the "AllowHosts" and "AllowFiles" lists: how a list text is
// split and how a host or a file path is matched against the entries.
class KvAllowList {
public:
    static constexpr int kMaxEntries = 63;

    KvAllowList() = delete;

    // Splits a ";" list into at most kMaxEntries entries, logging each as
    // label followed by the entry. Empty pieces are skipped: an empty entry
    // would match every host or file.
    [[nodiscard]] static std::vector<std::string> Split(const std::string& text, const char* label);

    // An entry equal to host (a null host matches nothing).
    [[nodiscard]] static bool MatchesHost(const std::vector<std::string>& entries, const char* host);

    // The path, lower-cased, never when it holds ".."; an entry "*.ext"
    // allows paths ending in ".ext", any other entry a path that holds it.
    [[nodiscard]] static bool MatchesFile(const std::vector<std::string>& entries, const char* path);
};

}  // namespace kv
