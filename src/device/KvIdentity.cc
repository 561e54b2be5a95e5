/*
 * Reads the device's network identity through platform::NetworkIdentity and hands it out as
 * fixed-size C texts or as vectors. GetIP picks one IPv4 address with ChooseDeviceIP, GetMacUID
 * turns the node field of a time-based UUID into hex text with MacUIDFromUuid, and
 * bIsAdapterPresent matches a MAC text against the adapter list. The functions that read the
 * system query the platform afresh on each call, and none keeps state between calls. All logging
 * here is at level 3.
 */
#include "device/KvIdentity.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <array>

#include "log/KvLog.h"

namespace kv {

namespace {

constexpr const char* kBanner = "!!!======================================================================!!!";

void LogText(const char* label, const std::string& text) { KvLog::GetInstance()->Log((label + text).c_str(), 3); }

// Writes two lower-case digits per byte, high nibble first: the byte 0xa5 gives "a5", so six bytes
// give 12 characters.
std::string Hex(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

// Cuts the text to kIdentityTextSize - 1 (49) characters and always terminates it, so buffer must
// hold kIdentityTextSize bytes. A 60-character text keeps its first 49 characters.
void CopyOut(char* buffer, const std::string& text) {
    const size_t length = std::min(text.size(), static_cast<size_t>(kIdentityTextSize - 1));
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

void LogSystemVersion() {
    const platform::NetworkIdentity::Version version = platform::NetworkIdentity::SystemVersion();
    KvLog* log = KvLog::GetInstance();
    log->Log(("windows major version " + std::to_string(version.major)).c_str(), 3);
    log->Log(("windows minor " + std::to_string(version.minor)).c_str(), 3);
}

}  // namespace

int GetIP(char* buffer) {
    const platform::NetworkIdentity::InterfaceList list = platform::NetworkIdentity::InterfaceAddresses();
    const std::string text = ChooseDeviceIP(list.entries);
    if (text.empty()) {
        // A list that was read but has no usable entry carries no error of its own, so
        // EADDRNOTAVAIL is returned instead. The buffer is not written on this path.
        const int error = list.error != 0 ? list.error : EADDRNOTAVAIL;
        KvLog::GetInstance()->Log(("GetIP: WSALastError" + std::to_string(error)).c_str(), 3);
        return error;
    }
    CopyOut(buffer, text);
    return 0;
}

std::vector<KvInterfaceAddress> ListInterfaceAddresses() {
    return platform::NetworkIdentity::InterfaceAddresses().entries;
}

std::string ChooseDeviceIP(const std::vector<KvInterfaceAddress>& entries) {
    const KvInterfaceAddress* loopback = nullptr;
    for (const KvInterfaceAddress& entry : entries) {
        // Down interfaces and non-IPv4 addresses are never chosen, not even as the fallback.
        if (!entry.ipv4 || !entry.up) {
            continue;
        }
        if (!entry.loopback) {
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
    const std::optional<std::array<uint8_t, 16>> uuid = platform::NetworkIdentity::TimeBasedUuid();
    // Nothing is copied on failure, so buffer keeps the cleared state the caller gave it, and 0 is
    // still returned.
    if (!uuid) {
        log->Log(kBanner, 3);
        log->Log("UID: Unknown error", 3);
        log->Log(kBanner, 3);
        return 0;
    }
    const std::string mac = MacUIDFromUuid(std::span<const uint8_t, 16>(*uuid));
    // MacUIDFromUuid gives 12 hex digits, or 16 characters with "-loc" added, so a length above 12
    // means the multicast bit was set.
    const bool localOnly = mac.size() > 12;
    if (localOnly) {
        log->Log("RPC_S_UUID_LOCAL_ONLY", 3);
        log->Log("UID: RPC_S_UUID_LOCAL_ONLY", 3);
    }
    CopyOut(buffer, mac);
    return 0;
}

std::vector<KvAdapter> ListAdapters() { return platform::NetworkIdentity::Adapters().adapters; }

bool bIsAdapterPresent(const char* mac) {
    KvLog* log = KvLog::GetInstance();
    log->Log("Found function GetAdaptersInfo", 3);
    const platform::NetworkIdentity::AdapterList list = platform::NetworkIdentity::Adapters();
    const std::vector<KvAdapter>& adapters = list.adapters;
    // An empty list is treated as a failed read, whatever value list.error holds.
    if (adapters.empty()) {
        log->Log(("GetAdaptersInfo() error: " + std::to_string(list.error)).c_str(), 3);
        return false;
    }
    log->Log("GetAdaptersInfo() success.", 3);
    bool present = false;
    // The loop does not stop at a match, so every adapter is logged whatever the result.
    for (size_t i = 0; i < adapters.size(); ++i) {
        const KvAdapter& adapter = adapters[i];
        log->Log(i + 1 < adapters.size() ? "Not last adapter..." : "Last adapter", 3);
        // An adapter without a real address (loopback, tunnels) identifies nothing:
        // its empty or all-zero text would match any MAC text.
        const bool identifies = adapter.address.find_first_not_of('0') != std::string::npos;
        // strstr matches anywhere in mac, so the adapter "0a1b2c3d4e5f" is also found in
        // "0a1b2c3d4e5f-loc". A null mac only logs.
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
