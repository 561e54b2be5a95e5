#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What the system tells of this computer for the device's identity: its
// interface addresses, its network adapters, time-based UUIDs and its
// version.
class NetworkIdentity {
public:
    // One address of a network interface.
    struct InterfaceAddress {
        std::string name;
        bool up = false;
        bool loopback = false;
        bool ipv4 = false;    // else IPv6
        std::string address;  // numeric text
    };
    struct InterfaceList {
        std::vector<InterfaceAddress> entries;  // in the system's order
        int error = 0;                          // the system's error when the list could not be read
    };
    // Every IPv4 and IPv6 interface address.
    [[nodiscard]] static InterfaceList InterfaceAddresses();

    // One network adapter with a hardware address.
    struct Adapter {
        std::string name;
        std::string address;  // two lower-case hex digits per hardware address byte
        int type = 0;         // the system's hardware type
    };
    struct AdapterList {
        std::vector<Adapter> adapters;
        int error = 0;
    };
    [[nodiscard]] static AdapterList Adapters();

    // A new time-based (version 1) UUID, whose node field is an adapter's
    // address, or a random node with the multicast bit set where the system
    // has none; none when the system cannot make one.
    [[nodiscard]] static std::optional<std::array<uint8_t, 16>> TimeBasedUuid();

    // The system's major and minor version numbers (0 and 0 when unknown).
    struct Version {
        int major = 0;
        int minor = 0;
    };
    [[nodiscard]] static Version SystemVersion();
};

}  // namespace platform
