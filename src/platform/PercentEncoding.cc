/*
 * Converts bytes to and from percent escapes. PercentDecode walks left to right: at a "%" it tries
 * the caller's kept escapes, then ReadEscape under the chosen reading, else copies the byte as
 * plain, reporting each escape taken to the optional observer.
 */
#include "platform/PercentEncoding.h"

#include <algorithm>

namespace platform {

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int LooseDigitValue(char c) {
    // The signed cast sends bytes above 0x7F to the digit branch as negatives; & 0xDF folds lower
    // case onto upper, so 'f' (0x66) gives 0x46 - 55 = 15.
    const auto code = static_cast<signed char>(c);
    return code >= 'A' ? (code & 0xDF) - 55 : code - '0';
}

// The byte the escape at text[at] (a "%") makes, and how many bytes after the
// "%" it takes; nothing when the "%" stays a plain byte.
struct EscapeRead {
    std::size_t digitCount = 0;
    unsigned char byte = 0;
};

std::optional<EscapeRead> ReadEscape(std::string_view text, std::size_t at, EscapeReading reading) {
    // text[at] is the "%", so at + 1 never passes the end; near the end this yields fewer than two
    // bytes.
    const std::string_view digits = text.substr(at + 1, 2);
    switch (reading) {
        case EscapeReading::kStrict:
            if (digits.size() < 2 || HexDigitValue(digits[0]) < 0 || HexDigitValue(digits[1]) < 0) {
                return std::nullopt;
            }
            return EscapeRead{2, static_cast<unsigned char>(HexDigitValue(digits[0]) * 16 + HexDigitValue(digits[1]))};
        case EscapeReading::kLoose:
            if (digits.size() < 2) {
                return std::nullopt;
            }
            // Example: "%G1" gives 16 * 16 + 1 = 257, cut to 1.
            return EscapeRead{2,
                              static_cast<unsigned char>(LooseDigitValue(digits[0]) * 16 + LooseDigitValue(digits[1]))};
        case EscapeReading::kLeadingDigits: {
            int value = 0;
            // Stops at the first non-hex byte, yet both bytes are consumed: "%4z" makes 0x04, and
            // a "%" ending the text makes a NUL byte.
            for (const char c : digits) {
                if (HexDigitValue(c) < 0) {
                    break;
                }
                value = value * 16 + HexDigitValue(c);
            }
            return EscapeRead{digits.size(), static_cast<unsigned char>(value)};
        }
    }
    // Reached only for a value outside the three readings; the "%" then stays plain.
    return std::nullopt;
}

}  // namespace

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
            // High nibble, then low: 0xE9 gives "%E9" or "%e9".
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string PercentDecode(std::string_view text, const PercentDecodeOptions& options) {
    std::string decoded;
    decoded.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '%') {
            // Shorter than three bytes at the end of the text; kept escapes are checked first, so
            // they win under every reading.
            const std::string_view escape = text.substr(at, 3);
            if (std::find(options.keptEncoded.begin(), options.keptEncoded.end(), escape) !=
                options.keptEncoded.end()) {
                decoded += escape;
                if (options.onEscape) {
                    options.onEscape(PercentEscape{at, escape.substr(1), std::nullopt});
                }
                at += escape.size();
                continue;
            }
            if (const std::optional<EscapeRead> read = ReadEscape(text, at, options.reading)) {
                decoded += static_cast<char>(read->byte);
                if (options.onEscape) {
                    options.onEscape(PercentEscape{at, text.substr(at + 1, read->digitCount), read->byte});
                }
                at += 1 + read->digitCount;
                continue;
            }
        }
        // A "+" decoded from "%2B" never reaches here, so only a literal "+" can become a space.
        decoded += c == '+' && options.plus == PlusSign::kMeansSpace ? ' ' : c;
        ++at;
    }
    return decoded;
}

// Plain code ranges, so bytes above 0x7F never count.
bool IsAsciiAlphanumeric(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

}  // namespace platform
