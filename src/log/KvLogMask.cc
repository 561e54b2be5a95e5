#include "log/KvLogMask.h"

namespace kv {

std::string MaskCredentials(std::string_view text) {
    constexpr std::string_view kCreds = "creds=";
    const std::size_t at = text.find(kCreds);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    // Everything up to the query's end counts as the credentials text.
    return std::string(text.substr(0, at + kCreds.size())) + "****";
}

}  // namespace kv
