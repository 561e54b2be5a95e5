#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

// Who this installation is to the broker, read as one value: a UID made from
// the address and MAC of one load never meets the SID of another.
struct KvDeviceIdentity {
    static constexpr const char* kNoSid = "None";  // the SID text of a device the broker has not named

    [[nodiscard]] bool HasSid() const { return sid != kNoSid; }
    bool operator==(const KvDeviceIdentity&) const = default;

    std::string uid;
    std::string sid;
    std::string loadedUid;  // as the last load read it
    std::string loadedSid;
    std::string macUid;
    std::string ipAddress;
};
