#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

// The proxy to the broker as it was discovered or configured, kept and handed
// out as one value: a request routed by one copy never mixes the host of one
// configuration with the port or credentials of another.
struct KvProxyConfig {
    // Sizes of the stored texts (each holds one character less).
    static constexpr std::size_t kHostSize = 128;
    static constexpr std::size_t kSettingSize = 1024;
    static constexpr std::size_t kCredentialsSize = 128;

    // Stores credentials ("user:password", cut to kCredentialsSize - 1) and
    // their Base64 form; the form is empty when it would not fit
    // kCredentialsSize, so credentials are never sent half-encoded or stale.
    void SetCredentials(std::string_view plain);

    bool operator==(const KvProxyConfig&) const = default;

    bool enabled = false;
    bool socks = false;      // the setting names a SOCKS proxy, used for both schemes
    std::string brokerHost;  // the broker host ("BrokerIP") the proxy was looked up for
    std::string setting;     // the system's proxy text, as KvParseProxySetting reads it
    std::string httpHost;
    int httpPort = 0;
    std::string httpsHost;
    int httpsPort = 0;
    std::string credentials;  // empty when there are none
    std::string encodedCredentials;
};
