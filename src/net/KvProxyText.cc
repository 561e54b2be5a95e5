/*
 * Finds a header line by name, and percent-encodes query values for the proxy report.
 */
#include "net/KvProxyText.h"

#include "platform/PercentEncoding.h"

namespace kv {

std::optional<std::string> GetHeaderLine(std::string_view text, std::string_view name) {
    const std::string key = std::string(name) + ":";
    // The first match anywhere wins: "Host" in "Host: a\r\nB: c" gives "Host: a\r".
    const size_t start = text.find(key);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t end = text.find('\n', start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string UrlEncode(std::string_view text) {
    // The predicate picks the bytes kept as they are, so "a-b" becomes "a%2Db".
    return platform::PercentEncode(
        text, [](unsigned char byte) { return platform::IsAsciiAlphanumeric(byte) || byte == '.'; },
        platform::HexDigits::kUpperCase);
}

}  // namespace kv
