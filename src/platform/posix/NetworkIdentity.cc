/*
 * Reads network facts about the host: the addresses of its interfaces, the link-layer addresses of
 * its adapters, a time-based UUID and the kernel release numbers. Both interface queries walk the
 * getifaddrs list through ForEachInterface, which skips entries that have no address, so each
 * visitor can read ifa_addr without a check. A failure comes back in one of three forms: an errno
 * value in the result's error field, an empty optional, or a Version left at its defaults.
 */
#include "platform/NetworkIdentity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {

namespace {

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Calls visit with each entry of the system's interface list that has an
// address; 0, or the error when the list cannot be read.
template <typename Visit>
int ForEachInterface(Visit visit) {
    ifaddrs* found = nullptr;
    if (getifaddrs(&found) != 0) {
        return errno;
    }
    // The list is freed on every way out of this function, including when a visitor throws.
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> owner(found);
    for (const ifaddrs* entry = found; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr) {
            visit(*entry);
        }
    }
    return 0;
}

// Each byte gives two lowercase digits, high nibble first, so {0x0a, 0xff} becomes "0aff".
std::string Hex(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

NetworkIdentity::InterfaceList NetworkIdentity::InterfaceAddresses() {
    InterfaceList list;
    list.error = ForEachInterface([&list](const ifaddrs& entry) {
        const int family = entry.ifa_addr->sa_family;
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr, text, sizeof text);
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            // Families other than IPv4 and IPv6, such as packet entries, add nothing to the list.
            return;
        }
        list.entries.push_back({entry.ifa_name, (entry.ifa_flags & IFF_UP) != 0, (entry.ifa_flags & IFF_LOOPBACK) != 0,
                                family == AF_INET, text});
    });
    return list;
}

NetworkIdentity::AdapterList NetworkIdentity::Adapters() {
    AdapterList list;
    list.error = ForEachInterface([&list](const ifaddrs& entry) {
        if (entry.ifa_addr->sa_family != AF_PACKET) {
            return;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
        // sll_addr holds only 8 bytes, so a larger sll_halen is clamped; a 6-byte Ethernet address
        // gives 12 hex digits.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, 8);
        list.adapters.push_back({entry.ifa_name, Hex(link->sll_addr, length), link->sll_hatype});
    });
    return list;
}

std::optional<std::array<uint8_t, 16>> NetworkIdentity::TimeBasedUuid() {
    uuid_t uuid;
    uuid_generate_time(uuid);
    // A null UUID is taken as a failed generation and reported as no value.
    if (uuid_is_null(uuid)) {
        return std::nullopt;
    }
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), uuid, bytes.size());
    return bytes;
}

NetworkIdentity::Version NetworkIdentity::SystemVersion() {
    // The kernel's release numbers.
    utsname name{};
    Version version;
    if (uname(&name) == 0) {
        // A release such as "6.1.0-13" gives major 6 and minor 1; any field that sscanf does not
        // match keeps its default.
        std::sscanf(name.release, "%d.%d", &version.major, &version.minor);
    }
    return version;
}

}  // namespace platform
