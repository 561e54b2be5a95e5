#include "platform/SystemProxySettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/PercentEncoding.h"

// Linux has no system-wide proxy store; the proxy environment stands in for
// it, put into the shape the Windows settings have.

namespace platform {
namespace {

struct ProxyAddress {
    bool socks = false;
    std::string hostPort;  // "host:port"
    std::string credentials;
};

const char* Environment(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (value == nullptr || *value == '\0') {
        value = std::getenv(upper);
    }
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Reads "[scheme://][user[:password]@]host[:port][/...]". Without a port, SOCKS
// proxies take 1080 and HTTP proxies 80.
std::optional<ProxyAddress> ParseProxyAddress(std::string_view text) {
    ProxyAddress address;
    std::string scheme = "http";
    if (const size_t separator = text.find("://"); separator != std::string_view::npos) {
        scheme = std::string(text.substr(0, separator));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        text.remove_prefix(separator + 3);
    }
    if (scheme.rfind("socks", 0) == 0) {
        address.socks = true;
    } else if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    text = text.substr(0, text.find('/'));
    if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
        // A URL's user part: "+" is a plain byte there, and a stray "%" stays.
        address.credentials = PercentDecode(text.substr(0, at), {EscapeReading::kStrict, PlusSign::kStays});
        text.remove_prefix(at + 1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    address.hostPort = std::string(text);
    if (text.find(':') == std::string_view::npos) {
        address.hostPort += address.socks ? ":1080" : ":80";
    }
    return address;
}

// no_proxy as a bypass list: entries separated by "," (or blanks); "*"
// matches every host, an entry matches the host itself or, as a domain
// (with or without a leading "."), the names below it. Entries that hold a
// wildcard or "<" match no host name here, so they are left out rather than
// read as patterns.
std::string BypassList() {
    const char* list = Environment("no_proxy", "NO_PROXY");
    std::string bypass;
    std::string_view rest = list != nullptr ? list : "";
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(", ");
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!entry.empty() && entry.front() == '.') {
            entry.remove_prefix(1);
        }
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            bypass += "*;";
        } else if (entry.find_first_of("*<;") == std::string_view::npos) {
            bypass += std::string(entry) + ";*." + std::string(entry) + ";";
        }
    }
    if (!bypass.empty()) {
        bypass.pop_back();
    }
    return bypass;
}

}  // namespace

SystemProxySettings SystemProxySettings::Read() {
    SystemProxySettings settings;
    std::optional<ProxyAddress> all;
    std::optional<ProxyAddress> http;
    std::optional<ProxyAddress> https;
    if (const char* value = Environment("all_proxy", "ALL_PROXY")) {
        all = ParseProxyAddress(value);
    }
    if (const char* value = Environment("http_proxy", "HTTP_PROXY")) {
        http = ParseProxyAddress(value);
    }
    if (const char* value = Environment("https_proxy", "HTTPS_PROXY")) {
        https = ParseProxyAddress(value);
    }
    // An HTTP proxy named by all_proxy serves the schemes that have none of their own.
    if (all && !all->socks) {
        http = http ? http : all;
        https = https ? https : all;
        all.reset();
    }
    if (!all && !http && !https) {
        return settings;
    }

    if (http && https && http->hostPort == https->hostPort && !all) {
        settings.server = http->hostPort;
    } else {
        std::vector<std::string> entries;
        if (http) {
            entries.push_back("http=" + http->hostPort);
        }
        if (https) {
            entries.push_back("https=" + https->hostPort);
        }
        if (all) {
            entries.push_back("socks=" + all->hostPort);
        }
        for (const std::string& entry : entries) {
            settings.server += (settings.server.empty() ? "" : ";") + entry;
        }
    }
    // The proxy that will carry the requests lends its credentials.
    for (const auto* source : {&all, &http, &https}) {
        if (*source && !(*source)->credentials.empty()) {
            settings.credentials = (*source)->credentials;
            break;
        }
    }
    settings.bypass = BypassList();
    settings.enabled = true;
    return settings;
}

}  // namespace platform
