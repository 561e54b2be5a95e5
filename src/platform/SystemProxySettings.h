#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The system's web proxy settings as the system keeps them, before the agent
// decides what they mean for the broker. Windows: the current user's Internet
// Settings in the registry (ProxyEnable, ProxyServer, ProxyOverride). Linux:
// the proxy environment (http_proxy, https_proxy, all_proxy, no_proxy and
// their upper-case forms), put into the same shape.
struct SystemProxySettings {
    enum class Outcome {
        kRead,              // the settings were there to read (enabled or not)
        kNoSettings,        // Windows: the Internet Settings key cannot be opened
        kEnableUnreadable,  // Windows: ProxyEnable cannot be read; taken as 0
    };

    // The size of the buffer the system's proxy text is read into: a longer
    // one does not read at all.
    static constexpr std::size_t kServerBufferSize = 256;

    Outcome outcome = Outcome::kRead;
    // For kEnableUnreadable: the system's text for the error.
    std::string errorText;
    bool enabled = false;
    // As ProxyServer holds it: "host:port" for every scheme, or
    // "scheme=host:port" entries separated by ";". Handed on unparsed.
    std::string server;
    // As ProxyOverride holds it: hosts that bypass the proxy, separated by
    // ";", "*" matching any run of characters, "<local>" every host name
    // without a dot.
    std::string bypass;
    // "user:password" when the settings carry credentials (Linux: the user
    // part of the proxy address); empty otherwise.
    std::string credentials;

    // Reads the settings anew.
    [[nodiscard]] static SystemProxySettings Read();

    // Whether a bypass entry names host (letter case ignored).
    [[nodiscard]] bool Bypasses(std::string_view host) const;
    // One bypass entry against host: "<local>", a pattern with "*", or a name.
    [[nodiscard]] static bool BypassEntryMatches(std::string_view entry, std::string_view host);
};

}  // namespace platform
