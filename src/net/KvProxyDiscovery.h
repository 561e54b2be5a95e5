#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <string_view>

#include "device/KvSystemProxy.h"

class KvDevice;

namespace kv {

// Reads the system's proxy settings (platform::SystemProxySettings). A bypass
// entry that matches brokerHost means no proxy for the broker. Logs what it
// found.
[[nodiscard]] KvSystemProxy DiscoverSystemProxy(std::string_view brokerHost);

// True when a system proxy is set for the broker ("BrokerIP"); buffer (at
// least 256 bytes, or null) then receives the proxy text, cut to 255 characters.
bool GetIEProxySetting(char* buffer);

// Discovers the system proxy for the broker named by "BrokerIP" and sets the
// device's proxy fields from it (KvDevice::InitProxyVars). Every device that
// talks to the broker is set up this way once it is made.
void KvInitDeviceProxy(KvDevice& device);

}  // namespace kv
