#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>

// What the transport learned about the proxy from its answers, kept apart
// from the configuration it was given and read as one value.
struct KvProxyFindings {
    static constexpr std::size_t kIdentitySize = 256;  // the identity holds one character less

    bool operator==(const KvProxyFindings&) const = default;

    bool credentialsNeeded = false;  // the proxy asked for credentials
    bool confirmed = false;          // a tunnel or SOCKS connection went through it
    std::string identity;            // its "Server" (else "Via") header line
};
