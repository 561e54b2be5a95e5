#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

class KvDevice;
struct KvProxyConfig;

namespace kv {

// Where one broker request goes and what its header fields carry: straight
// to the broker, or through the device's proxy (HTTP or SOCKS 5). Decided
// once per request from one copy of the proxy configuration.
struct KvRoute {
    // The request text's limit: a longer request is not sent.
    static constexpr std::size_t kMaxRequestSize = 64000;

    bool viaProxy = false;
    bool socks = false;
    std::string host;  // the socket's target: the broker, or the proxy
    int port = 0;
    std::string prefix;  // "http://<broker host>:<broker port>" through a proxy
    // The encoded proxy credentials, only through an HTTP proxy that has them.
    std::string credentials;

    // The route to the broker at host:port: through the proxy when it is
    // enabled. The device form reads the device's proxy configuration once
    // (null device: direct).
    [[nodiscard]] static KvRoute Decide(const KvProxyConfig& proxy, const char* host, unsigned short port, bool secure);
    [[nodiscard]] static KvRoute Decide(const KvDevice* device, const char* host, unsigned short port, bool secure);

    // The request text: request line ("HTTP/1.0", or "SSL/3.1" when secure),
    // User-Agent (agent, "/", the agent's version), the last header line and
    // the empty line, each ended by a single line feed. Empty when it would
    // not fit kMaxRequestSize.
    [[nodiscard]] std::string RequestText(const char* path, bool secure, const char* agent) const;

    // The request text with the credentials of a proxy authorization masked,
    // for the log.
    [[nodiscard]] static std::string MaskCredentials(std::string_view request);
};

}  // namespace kv
