/*
 * Turns the key library's binary blob into its "KV1:" text and back, using a hand-written strict
 * base64 so that both back-ends accept exactly one spelling. ParseKeyText checks the prefix and a
 * length bound before decoding, then requires a whole header. CheckKeyTextInput guards
 * EncryptString's arguments.
 */
#include "platform/KeyText.h"

#include <cstdint>
#include <stdexcept>

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Any other character, '=' included, is invalid; the caller deals with padding.
    return -1;
}

bool DecodeBase64(std::string_view text, std::vector<unsigned char>& out) {
    // This failure leaves out untouched; an empty text decodes to an empty blob.
    if (text.size() % 4 != 0) {
        return false;
    }
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only in the final group, so an earlier '=' fails as an invalid character.
        if (last && text[i + 3] == '=') {
            pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int v = 0;
            if (j < 4 - static_cast<std::size_t>(pad)) {
                v = Base64Value(text[i + j]);
                if (v < 0) {
                    return false;
                }
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // Unused bits must be zero: "QQ==" gives group 0x410000 and byte 0x41, while "QR==" gives
        // 0x411000, whose low 16 bits are 0x1000, so it is refused.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(group >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(group));
    }
    return true;
}

}  // namespace

// The pass phrase is checked first, so a null one throws invalid_argument even for an over-long
// text.
void CheckKeyTextInput(std::string_view plain, const char* passPhrase) {
    if (passPhrase == nullptr) {
        throw std::invalid_argument("key library: no pass phrase");
    }
    if (plain.size() > kKeyMaxPlainSize) {
        throw std::runtime_error("key library: text too long to encipher");
    }
    if (plain.find('\0') != std::string_view::npos) {
        // It would come back cut at the NUL.
        throw std::invalid_argument("key library: text holds a NUL character");
    }
}

std::string FormatKeyText(std::span<const unsigned char> blob) {
    std::string text(kKeyTextPrefix);
    // Four characters for each started three bytes: a 44-byte blob makes 4 * 15 = 60.
    text.reserve(kKeyTextPrefix.size() + 4 * ((blob.size() + 2) / 3));
    for (std::size_t i = 0; i < blob.size(); i += 3) {
        const std::size_t left = blob.size() - i;
        std::uint32_t group = static_cast<std::uint32_t>(blob[i]) << 16;
        if (left > 1) group |= static_cast<std::uint32_t>(blob[i + 1]) << 8;
        if (left > 2) group |= blob[i + 2];
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        // One byte left gives two '=' and two bytes left give one.
        text += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return text;
}

bool ParseKeyText(std::string_view text, std::vector<unsigned char>& blob) {
    if (text.substr(0, kKeyTextPrefix.size()) != kKeyTextPrefix) {
        return false;
    }
    // Longer than any text this library makes: refused before it is decoded.
    const std::string_view body = text.substr(kKeyTextPrefix.size());
    // With a 44-byte header and 4095 plain bytes the bound is 4 * (4141 / 3) = 5520 characters.
    if (body.size() > 4 * ((kKeyHeaderSize + kKeyMaxPlainSize + 2) / 3)) {
        return false;
    }
    return DecodeBase64(body, blob) && blob.size() >= kKeyHeaderSize &&
           blob.size() - kKeyHeaderSize <= kKeyMaxPlainSize;
}

}  // namespace platform
