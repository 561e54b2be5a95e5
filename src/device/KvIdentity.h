#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/NetworkIdentity.h"

namespace kv {

// The sources of the device's identity: its IP address, the MAC identifier
// made from a time-based UUID, and the list of network adapters.

// Size of the buffers that receive the IP text and the MAC identifier.
inline constexpr int kIdentityTextSize = 50;

// Writes the device's IPv4 address (ChooseDeviceIP over the system's
// interface list), in dotted decimal, into buffer (kIdentityTextSize bytes).
// Returns 0, or an error code when the list cannot be read or holds no usable
// address (the buffer is then left as it was).
int GetIP(char* buffer);

// One address of a network interface.
using KvInterfaceAddress = platform::NetworkIdentity::InterfaceAddress;

// Every interface address that has one, in the system's order.
[[nodiscard]] std::vector<KvInterfaceAddress> ListInterfaceAddresses();

// The address the broker should see: the first IPv4 address of an interface
// that is up and not loopback; else the first IPv4 address of an up loopback
// interface; else empty. The host name's own address would often be a
// loopback one (127.0.1.1), useless to the broker and in device UIDs.
[[nodiscard]] std::string ChooseDeviceIP(const std::vector<KvInterfaceAddress>& entries);

// Writes the MAC identifier into buffer (kIdentityTextSize bytes, cleared by
// the caller): the node field of a time-based UUID as 12 lower-case hex
// digits, followed by "-loc" when the system could only make a machine-local
// node (no adapter address: the multicast bit of the node is set). Returns 0;
// the buffer stays empty on failure.
int GetMacUID(char* buffer);

// The MAC identifier of a given UUID (16 bytes), as GetMacUID writes it.
[[nodiscard]] std::string MacUIDFromUuid(std::span<const uint8_t, 16> uuid);

// True when the hardware address text of some network adapter occurs in mac.
// Logs every adapter.
bool bIsAdapterPresent(const char* mac);

// One network adapter as the identity code sees it.
using KvAdapter = platform::NetworkIdentity::Adapter;

// Every interface that has a hardware address, in the system's order.
[[nodiscard]] std::vector<KvAdapter> ListAdapters();

}  // namespace kv
