/*
 * Parses a system proxy setting text for one scheme, walking the ';'-separated entries as views
 * without copying the setting.
 */
#include "device/KvProxySetting.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kv {

int KvParseProxySetting(std::string_view setting, const char* scheme, char* host, std::size_t hostSize, int* port) {
    if (setting.empty()) {
        *port = 0;
        return -1;
    }
    // "host:port" -> host and port; a text without ":" and port cannot be used.
    const auto split = [&](std::string_view entry, int found) {
        const size_t colon = entry.find(':');
        const std::string_view name = entry.substr(0, colon);
        // hostSize must be at least 1, and longer names are cut to hostSize - 1 characters.
        const size_t length = std::min(name.size(), hostSize - 1);
        std::memcpy(host, name.data(), length);
        host[length] = '\0';
        if (colon == std::string_view::npos) {
            *port = 0;
            return -1;
        }
        *port = std::atoi(std::string(entry.substr(colon + 1)).c_str());
        return found;
    };
    // A text without '=' names one proxy for all schemes.
    if (setting.find('=') == std::string_view::npos) {
        return split(setting, 0);
    }
    std::string_view rest = setting;
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        // The scheme may occur anywhere in the entry, so "http" also finds "https=...".
        if (entry.find(scheme) != std::string_view::npos) {
            const size_t equals = entry.find('=');
            return split(equals == std::string_view::npos ? entry : entry.substr(equals + 1), 1);
        }
        // When no ';' remains, the view becomes empty and the loop ends with -2.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return -2;
}

}  // namespace kv
