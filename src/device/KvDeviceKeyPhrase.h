#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace kv {

// The pass phrase under which the "DeviceKey" setting is enciphered. Known to
// the agent and to kvkeyenc only: it is not part of the installed SDK.
inline constexpr const char* kDeviceKeyPassPhrase = "Isw Wkypuaj qb ywm Sdqxf";

}  // namespace kv
