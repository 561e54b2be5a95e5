#include "sdk/KvJsonText.h"

#include <cstdint>
#include <cstdio>

namespace kvsdk {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is none.
std::size_t SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // continuation tests byte i against a range and is false past the end. A sequence cut short by
    // the end of the text therefore yields 0 instead of reading beyond it.
    const auto continuation = [&](std::size_t i, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 the second byte must be at least A0, which rules out overlong three-byte forms.
        // After ED it may be at most 9F, which rules out the surrogates. Example: E0 80 80 gives
        // 0, E0 A0 80 gives 3.
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 the second byte must be at least 90, which rules out overlong four-byte forms.
        // After F4 it may be at most 8F, so nothing above U+10FFFF passes. Leads C0, C1 and F5 to
        // FF fall through to 0.
        const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void AppendEscape(std::string& out, unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out;
    // Room for the text and both quotes; escapes can still make the result grow past this.
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = SequenceLength(text.substr(at));
        // Only one byte is skipped, so the bytes after a bad lead are examined again and any valid
        // sequence among them is kept.
        if (length == 0) {
            AppendEscape(out, 0xFFFD);
            ++at;
            continue;
        }
        // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029; they are the only multi-byte sequences
        // that are escaped rather than copied.
        if (length == 3 && text.substr(at, 2) == "\xE2\x80" && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
            AppendEscape(out, text[at + 2] == '\xA8' ? 0x2028 : 0x2029);
            at += 3;
            continue;
        }
        if (length > 1) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        // From here on the byte is below 0x80.
        const char c = text[at++];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '<':
            case '>':
            case '&':
                AppendEscape(out, static_cast<unsigned char>(c));
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    AppendEscape(out, static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
                break;
        }
    }
    out += '"';
    return out;
}

}  // namespace kvsdk
