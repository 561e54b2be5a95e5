#include "device/KvIdentity.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "log/KvLog.h"

namespace kv {

namespace {

constexpr const char* kBanner = "!!!======================================================================!!!";

void LogText(const char* label, const std::string& text) { KvLog::GetInstance()->Log((label + text).c_str(), 3); }

std::string Hex(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

void CopyOut(char* buffer, const std::string& text) {
    const size_t length = std::min(text.size(), static_cast<size_t>(kIdentityTextSize - 1));
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// The kernel's release numbers stand where the system version is logged.
void LogSystemVersion() {
    utsname name{};
    int major = 0;
    int minor = 0;
    if (uname(&name) == 0) {
        std::sscanf(name.release, "%d.%d", &major, &minor);
    }
    KvLog* log = KvLog::GetInstance();
    log->Log(("windows major version " + std::to_string(major)).c_str(), 3);
    log->Log(("windows minor " + std::to_string(minor)).c_str(), 3);
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

int GetIP(char* buffer) {
    errno = 0;  // tells a failed interface listing from an empty one
    const std::string text = ChooseDeviceIP(ListInterfaceAddresses());
    if (text.empty()) {
        const int error = errno != 0 ? errno : EADDRNOTAVAIL;
        KvLog::GetInstance()->Log(("GetIP: WSALastError" + std::to_string(error)).c_str(), 3);
        return error;
    }
    CopyOut(buffer, text);
    return 0;
}

std::vector<KvInterfaceAddress> ListInterfaceAddresses() {
    std::vector<KvInterfaceAddress> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return entries;
    }
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> owner(list);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        entries.push_back({entry->ifa_name, entry->ifa_flags, family, text});
    }
    return entries;
}

std::string ChooseDeviceIP(const std::vector<KvInterfaceAddress>& entries) {
    const KvInterfaceAddress* loopback = nullptr;
    for (const KvInterfaceAddress& entry : entries) {
        if (entry.family != AF_INET || (entry.flags & IFF_UP) == 0) {
            continue;
        }
        if ((entry.flags & IFF_LOOPBACK) == 0) {
            return entry.address;
        }
        if (loopback == nullptr) {
            loopback = &entry;
        }
    }
    return loopback != nullptr ? loopback->address : std::string();
}

std::string MacUIDFromUuid(std::span<const uint8_t, 16> uuid) {
    // The node field is the last six bytes; a node made without an adapter
    // address has the multicast bit of its first byte set.
    const bool localOnly = (uuid[10] & 0x01) != 0;
    std::string text = Hex(uuid.data() + 10, 6);
    if (localOnly) {
        text += "-loc";
    }
    return text;
}

int GetMacUID(char* buffer) {
    KvLog* log = KvLog::GetInstance();
    LogSystemVersion();
    bIsAdapterPresent("test");  // logs the adapters

    log->Log("Found function UuidCreateSequential", 3);
    uuid_t uuid;
    uuid_generate_time(uuid);
    if (uuid_is_null(uuid)) {
        log->Log(kBanner, 3);
        log->Log("UID: Unknown error", 3);
        log->Log(kBanner, 3);
        return 0;
    }
    const std::string mac = MacUIDFromUuid(std::span<const uint8_t, 16>(uuid, 16));
    const bool localOnly = mac.size() > 12;
    if (localOnly) {
        log->Log("RPC_S_UUID_LOCAL_ONLY", 3);
        log->Log("UID: RPC_S_UUID_LOCAL_ONLY", 3);
    }
    CopyOut(buffer, mac);
    return 0;
}

std::vector<KvAdapter> ListAdapters() {
    std::vector<KvAdapter> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return adapters;
    }
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> owner(list);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        const size_t length = std::min<size_t>(link->sll_halen, 8);
        adapters.push_back({entry->ifa_name, Hex(link->sll_addr, length), link->sll_hatype});
    }
    return adapters;
}

bool bIsAdapterPresent(const char* mac) {
    KvLog* log = KvLog::GetInstance();
    log->Log("Found function GetAdaptersInfo", 3);
    const std::vector<KvAdapter> adapters = ListAdapters();
    if (adapters.empty()) {
        log->Log(("GetAdaptersInfo() error: " + std::to_string(errno)).c_str(), 3);
        return false;
    }
    log->Log("GetAdaptersInfo() success.", 3);
    bool present = false;
    for (size_t i = 0; i < adapters.size(); ++i) {
        const KvAdapter& adapter = adapters[i];
        log->Log(i + 1 < adapters.size() ? "Not last adapter..." : "Last adapter", 3);
        // An adapter without a real address (loopback, tunnels) identifies nothing:
        // its empty or all-zero text would match any MAC text.
        const bool identifies = adapter.address.find_first_not_of('0') != std::string::npos;
        if (identifies && mac != nullptr && std::strstr(mac, adapter.address.c_str()) != nullptr) {
            present = true;
        }
        log->Log(("adaptor #: " + std::to_string(i + 1)).c_str(), 3);
        LogText("address  ", adapter.address);
        LogText("name     ", adapter.name);
        LogText("descript.", adapter.name);
        log->Log(("type     : " + std::to_string(adapter.type)).c_str(), 3);
    }
    return present;
}

}  // namespace kv
