/*
 * Turns request query strings into ordered key-value pairs, decoding %xx and + when asked, and
 * checks text taken from or put into them: whole-number parsing and a test for the separators the
 * agent cuts on. Lookups scan the pairs in order, so a repeated key yields its first value.
 */
#include "Text.h"

#include <charconv>

namespace kvbroker {

namespace {

// Either case of hex digit is accepted; -1 tells PercentDecode the escape is not valid.
int HexValue(char c) {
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

}  // namespace

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Pairs SplitQuery(std::string_view query, bool decode) {
    Pairs pairs;
    std::size_t start = 0;
    // The <= makes one more pass so a last piece with no & after it is taken; empty pieces, as in
    // a&&b or an empty query, are skipped.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            std::string key(piece.substr(0, eq));
            // Only the first = splits, so a=b=c gives key a and value b=c; a piece with no = is
            // all key.
            std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
            if (decode) {
                key = PercentDecode(key);
                value = PercentDecode(value);
            }
            pairs.emplace_back(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return pairs;
}

std::optional<std::string> Find(const Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<long long> ParseInt(std::string_view text) {
    long long value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars takes no leading + or space and fails on overflow, and ptr must reach the end, so
    // 12x and 9223372036854775808 are rejected while -5 passes.
    if (text.empty() || ec != std::errc{} || ptr != last) {
        return std::nullopt;
    }
    return value;
}

bool IsDetailSafe(std::string_view text) { return text.find_first_of("=&\r\n") == std::string_view::npos; }

}  // namespace kvbroker
