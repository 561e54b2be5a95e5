#include "heartbeat/KvBootShift.h"

#include <algorithm>

namespace kv::boot {

char ShiftSource(std::string_view firstLine) {
    return firstLine.size() > kShiftSourcePosition ? firstLine[kShiftSourcePosition] : kDefaultShiftSource;
}

std::uint8_t Shift(char source) {
    return static_cast<std::uint8_t>(kShiftBase + static_cast<std::uint8_t>(source) % kShiftVariants);
}

const char* RefuseName(std::string_view name) {
    if (name.empty()) {
        return "empty file name";
    }
    if (name.front() == '/') {
        return "absolute file name";
    }
    for (char c : name) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            return "blank or control character in file name";
        }
        if (c == '|') {
            return "instruction separator in file name";  // a "^" was missing before it
        }
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") {
            return "parent folder in file name";
        }
        start = end + 1;
    }
    return nullptr;
}

std::string Encode(std::string_view text, std::uint8_t shift) {
    std::string bytes(text);
    for (char& c : bytes) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) + shift);  // wraps at 256
    }
    return bytes;
}

std::string Decode(std::string_view bytes, std::uint8_t shift) {
    std::string text(bytes);
    for (char& c : text) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) - shift);
    }
    return text;
}

}  // namespace kv::boot
