#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class HexDigits { kLowerCase, kUpperCase };

// Every byte of text for which keepPlain is false becomes "%" and two
// hexadecimal digits in the case given; the others stay as they are. Each
// caller names its own plain bytes: URLs and bus addresses differ in them.
[[nodiscard]] std::string PercentEncode(std::string_view text, bool (*keepPlain)(unsigned char), HexDigits digits);

// How a "%" and the bytes after it are read. The forms differ by where the
// text comes from, and each reader's answers for odd escapes are relied on.
enum class EscapeReading {
    // "%" and two hexadecimal digits make a byte; any other "%" stays as it is.
    kStrict,
    // "%" and any two bytes make a byte: a digit at or above 'A' counts as its
    // upper-case code less 55, any other as its code less '0'; the sum is cut
    // to a byte. A "%" with fewer than two bytes after it stays as it is.
    kLoose,
    // "%" and the two bytes after it (fewer at the end of the text) make one
    // byte: the value of their leading hexadecimal digits, 0 when none.
    kLeadingDigits,
};

enum class PlusSign { kStays, kMeansSpace };

// One escape as PercentDecode read it.
struct PercentEscape {
    std::size_t at = 0;                 // where its "%" is in the text
    std::string_view digits;            // the (at most two) bytes read after the "%"
    std::optional<unsigned char> byte;  // what it became; empty when kept encoded
};

struct PercentDecodeOptions {
    PercentDecodeOptions(EscapeReading escapeReading, PlusSign plusSign,
                         std::span<const std::string_view> keptEncodedEscapes = {},
                         std::function<void(const PercentEscape&)> escapeObserver = {})
        : reading(escapeReading),
          plus(plusSign),
          keptEncoded(keptEncodedEscapes),
          onEscape(std::move(escapeObserver)) {}

    EscapeReading reading;
    PlusSign plus;
    // Whole escapes ("%26") that stay encoded, matched byte for byte.
    std::span<const std::string_view> keptEncoded;
    // Told of every escape read, in order, for callers that trace them.
    std::function<void(const PercentEscape&)> onEscape;
};

// text with its escapes (and, if asked, its "+") decoded as options says.
// The result may hold NUL bytes where the text encoded them.
[[nodiscard]] std::string PercentDecode(std::string_view text, const PercentDecodeOptions& options);

// ASCII letters and digits, whatever the locale.
[[nodiscard]] bool IsAsciiAlphanumeric(unsigned char byte);

}  // namespace platform
