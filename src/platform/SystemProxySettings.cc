#include "platform/SystemProxySettings.h"

#include "platform/ProfileText.h"

// What every platform shares: how the bypass list applies to a host. Reading
// the settings is the back-end's (posix/ and win32/SystemProxySettings.cc).

namespace platform {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "*" matches any run of characters (none too); everything else one
// character, letter case ignored. Iterative, with one back-track point: the
// last "*", which is enough for patterns of "*" and literals.
bool WildcardMatches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

bool SystemProxySettings::BypassEntryMatches(std::string_view entry, std::string_view host) {
    entry = ProfileText::Trim(entry);
    if (entry.empty() || host.empty()) {
        return false;
    }
    if (entry.size() == 7 && WildcardMatches("<local>", entry)) {
        return host.find('.') == std::string_view::npos;
    }
    return WildcardMatches(entry, host);
}

bool SystemProxySettings::Bypasses(std::string_view host) const {
    std::string_view rest = bypass;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        if (BypassEntryMatches(rest.substr(0, end), host)) {
            return true;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

}  // namespace platform
