#include "platform/PercentEncoding.h"

namespace platform {

std::string PercentEncode(std::string_view text, bool (*keepPlain)(unsigned char), HexDigits digits) {
    const char* hex = digits == HexDigits::kUpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keepPlain(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

bool IsAsciiAlphanumeric(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

}  // namespace platform
