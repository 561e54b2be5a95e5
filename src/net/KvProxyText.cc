#include "net/KvProxyText.h"

namespace kv {

std::optional<std::string> GetHeaderLine(std::string_view text, std::string_view name) {
    const std::string key = std::string(name) + ":";
    const size_t start = text.find(key);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t end = text.find('\n', start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII letters and digits: the locale must not widen the set.
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '.';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace kv
