/*
 * Parse tries a bracketed IPv6 form first; otherwise it splits at the first colon, checks the
 * port, drops one trailing dot, checks length, characters and dots, then tells an IPv4 address
 * from a name, which it lowers. NormalName prepares configured names the same way for comparison.
 */
#include "server/KvHostName.h"

#include <algorithm>

#include "platform/Socket.h"

namespace kv {

namespace {

// ASCII-only lowering, unaffected by the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty, or a decimal number up to 65535: an empty port is allowed after the
// colon.
bool IsPort(std::string_view port) {
    // Five digits at most, so the sum cannot overflow; "65536" passes this test but fails the
    // range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
        return false;
    }
    unsigned value = 0;
    for (const char digit : port) {
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    return value <= 65535;
}

bool IsNameCharacter(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
}

}  // namespace

KvHostName KvHostName::Parse(std::string_view value) {
    // A malformed result carries an empty host.
    const KvHostName malformed(Kind::kMalformed, {});
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) {
            return malformed;
        }
        // For "[::1]:80", address is "::1" and rest is ":80".
        const std::string_view address = value.substr(1, close - 1);
        const std::string_view rest = value.substr(close + 1);
        // Anything after the bracket must be a colon and a port: "[::1]x" is malformed.
        if ((!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) || !platform::IsIPv6Text(address)) {
            return malformed;
        }
        return KvHostName(Kind::kAddress, std::string(address));
    }

    std::string_view host = value;
    // For "a:b:c" the port text "b:c" is not all digits, so the value is malformed.
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
        // A second colon makes the port no number: an IPv6 address needs brackets.
        if (!IsPort(value.substr(colon + 1))) {
            return malformed;
        }
        host = value.substr(0, colon);
    }
    if (host.ends_with('.')) {
        // Only one dot is removed: "a.." still ends with a dot and is rejected below.
        host.remove_suffix(1);  // "localhost." is "localhost"
    }
    if (host.empty() || host.size() > kMaxNameLength || !std::all_of(host.begin(), host.end(), IsNameCharacter) ||
        host.starts_with('.') || host.ends_with('.') || host.find("..") != std::string_view::npos) {
        return malformed;
    }
    // Digits and dots already passed the character check; addresses keep their case as written.
    if (platform::IsIPv4Text(host)) {
        return KvHostName(Kind::kAddress, std::string(host));
    }
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(), Lower);
    return KvHostName(Kind::kName, std::move(name));
}

std::string KvHostName::NormalName(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
        name.remove_prefix(1);
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.remove_suffix(1);
    }
    // The dot is removed after the blanks are trimmed, so "Host. " becomes "host".
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    std::string normal(name);
    std::transform(normal.begin(), normal.end(), normal.begin(), Lower);
    return normal;
}

}  // namespace kv
