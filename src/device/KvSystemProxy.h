#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

// The system's proxy as the device takes it over: whether one is set for the
// broker, its text and its credentials.
struct KvSystemProxy {
    // The broker host ("BrokerIP") the proxy was looked up for.
    std::string brokerHost;
    bool enabled = false;
    // "host:port" when one proxy serves both schemes, otherwise
    // "scheme=host:port" entries separated by ";" (schemes http, https, socks).
    std::string setting;
    // "user:password" from the proxy address, percent-decoded; empty when none.
    std::string credentials;
};
