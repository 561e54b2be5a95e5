#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

class KvDevice;

namespace kv {

class KvTransport;

// The companion application ended: logs its user out at the broker
// ("/rodo/UserLogout.jsp?", secure port, TLS) with the user and domain read
// from the settings. The device's own login is left as it is. The result of
// the request: 0, -1 in transport, 205 for an answer that is not the
// broker's; -1 also when the device has no broker address yet.
int KvUserLogoutOnCompanionExit(KvDevice& device, KvTransport& transport);

}  // namespace kv
