#include "net/KvProxyDiscovery.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "platform/PercentEncoding.h"

namespace kv {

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
        address.credentials =
            platform::PercentDecode(text.substr(0, at), {platform::EscapeReading::kStrict, platform::PlusSign::kStays});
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

// no_proxy: entries separated by "," (or blanks); "*" matches every host, an
// entry matches the host itself or, as a domain, the names below it.
bool Bypassed(std::string_view host) {
    const char* list = Environment("no_proxy", "NO_PROXY");
    if (list == nullptr || host.empty()) {
        return false;
    }
    std::string_view rest = list;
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
        if (entry == "*" || host == entry ||
            (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

}  // namespace

KvSystemProxy DiscoverSystemProxy(std::string_view brokerHost) {
    KvSystemProxy proxy;
    proxy.brokerHost = std::string(brokerHost);
    KvLog* log = KvLog::GetInstance();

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
    if ((!all && !http && !https) || Bypassed(brokerHost)) {
        log->Log("Internet Explorer proxy not enabled.", 3);
        return proxy;
    }

    std::vector<std::string> entries;
    if (http && https && http->hostPort == https->hostPort && !all) {
        proxy.setting = http->hostPort;
    } else {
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
            proxy.setting += (proxy.setting.empty() ? "" : ";") + entry;
        }
    }
    // The proxy that will carry the requests lends its credentials.
    for (const auto* source : {&all, &http, &https}) {
        if (*source && !(*source)->credentials.empty()) {
            proxy.credentials = (*source)->credentials;
            break;
        }
    }
    proxy.enabled = true;

    log->Log("=====================================", 3);
    log->LogString("========================Internet Explorer Proxy is enabled!  ProxyServer=", proxy.setting.c_str(),
                   3);
    log->Log("=====================================", 3);
    return proxy;
}

bool GetIEProxySetting(char* buffer) {
    const KvSettingText brokerHost(KvSettings::Instance()->GetSetting("BrokerIP"));
    const KvSystemProxy proxy = DiscoverSystemProxy(brokerHost ? brokerHost.get() : "");
    if (!proxy.enabled) {
        return false;
    }
    if (buffer != nullptr) {
        const size_t length = std::min<size_t>(proxy.setting.size(), 255);
        std::memcpy(buffer, proxy.setting.data(), length);
        buffer[length] = '\0';
    }
    return true;
}

void KvInitDeviceProxy(KvDevice& device) {
    const KvSettingText brokerHost(KvSettings::Instance()->GetSetting("BrokerIP"));
    device.InitProxyVars(DiscoverSystemProxy(brokerHost ? brokerHost.get() : ""));
}

}  // namespace kv
