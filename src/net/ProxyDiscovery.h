#pragma once

#include <string>
#include <string_view>

// The system's proxy, from the environment (all_proxy, http_proxy,
// https_proxy and their upper-case forms; lower case wins).
struct KvSystemProxy {
    bool enabled = false;
    // "host:port" when one proxy serves both schemes, otherwise
    // "scheme=host:port" entries separated by ";" (schemes http, https, socks).
    std::string setting;
    // "user:password" from the proxy address, percent-decoded; empty when none.
    std::string credentials;
};

// Reads the proxy environment. A no_proxy entry that matches brokerHost (or
// "*") means no proxy for the broker. Logs what it found.
[[nodiscard]] KvSystemProxy DiscoverSystemProxy(std::string_view brokerHost);

// True when a system proxy is set for the broker ("BrokerIP"); buffer (at
// least 256 bytes, or null) then receives the proxy text, cut to 255 characters.
bool GetIEProxySetting(char* buffer);
