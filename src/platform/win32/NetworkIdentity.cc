#include "platform/NetworkIdentity.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include "platform/SharedLibrary.h"
#include "platform/win32/Win32.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

namespace platform {

namespace {

// The IP helper and the RPC run time are looked up when asked for rather than
// imported, so that the agent starts on a system that lacks them (or lacks
// UuidCreateSequential); only the identity is then missing.
constexpr const char* kIpHelperLibrary = "iphlpapi.dll";
constexpr const char* kRpcLibrary = "rpcrt4.dll";

using GetAdaptersAddressesFunction = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
using GetAdaptersInfoFunction = ULONG(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
using UuidCreateFunction = long(WINAPI*)(GUID*);
using RtlGetVersionFunction = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

constexpr long kRpcOk = 0;

// A system library, loaded on first use and kept for the rest of the process:
// unloading it again (as an owner per call would) can pull its code from under
// threads the library started for itself, as Wine's IP helper does. Never
// destroyed, so nothing unloads it while the process ends either.
const SharedLibrary& SystemLibrary(const char* name) {
    static std::mutex lock;
    static std::map<std::string, const SharedLibrary*>* loaded = new std::map<std::string, const SharedLibrary*>();
    const std::lock_guard guard(lock);
    const SharedLibrary*& library = (*loaded)[name];
    if (library == nullptr) {
        library = new SharedLibrary(SharedLibrary::OpenByName(name));
    }
    return *library;
}

// A list the system fills in: an aligned buffer, grown to the size the
// system asks for while the list grows between calls.
class ListBuffer {
public:
    void Resize(ULONG bytes) { m_words.resize((static_cast<std::size_t>(bytes) + 7) / 8); }
    [[nodiscard]] ULONG Bytes() const { return static_cast<ULONG>(m_words.size() * 8); }
    template <typename Entry>
    [[nodiscard]] Entry* As() {
        return reinterpret_cast<Entry*>(m_words.data());
    }

private:
    std::vector<std::uint64_t> m_words;
};

// Calls fill(buffer, &size) until the list fits; the system's result.
template <typename Fill>
ULONG ReadList(ListBuffer& buffer, Fill fill) {
    ULONG size = 16 * 1024;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.Resize(size);
        size = buffer.Bytes();
        result = fill(buffer, &size);
    }
    return result;
}

std::string Hex(const BYTE* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

// The numeric text of an IPv4 or IPv6 address; empty for another family.
std::string AddressText(const SOCKADDR* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const char* written = nullptr;
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        written = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        written = inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return written != nullptr ? std::string(text) : std::string();
}

// Windows keeps each field of its UUID in the machine's order; the identity
// takes the RFC 4122 byte order that the text form and the Linux source use.
std::array<uint8_t, 16> NetworkOrder(const GUID& uuid) {
    std::array<uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(uuid.Data1 >> (8 * (3 - i)));
    }
    bytes[4] = static_cast<uint8_t>(uuid.Data2 >> 8);
    bytes[5] = static_cast<uint8_t>(uuid.Data2);
    bytes[6] = static_cast<uint8_t>(uuid.Data3 >> 8);
    bytes[7] = static_cast<uint8_t>(uuid.Data3);
    std::copy(std::begin(uuid.Data4), std::end(uuid.Data4), bytes.begin() + 8);
    return bytes;
}

}  // namespace

NetworkIdentity::InterfaceList NetworkIdentity::InterfaceAddresses() {
    InterfaceList list;
    const SharedLibrary& library = SystemLibrary(kIpHelperLibrary);
    if (!library) {
        list.error = ERROR_MOD_NOT_FOUND;
        return list;
    }
    const auto getAdaptersAddresses = library.Resolve<GetAdaptersAddressesFunction>("GetAdaptersAddresses");
    if (getAdaptersAddresses == nullptr) {
        list.error = ERROR_PROC_NOT_FOUND;
        return list;
    }
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ListBuffer buffer;
    const ULONG result = ReadList(buffer, [&](ListBuffer& into, ULONG* size) {
        return getAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, into.As<IP_ADAPTER_ADDRESSES>(), size);
    });
    if (result != NO_ERROR) {
        list.error = static_cast<int>(result);
        return list;
    }
    for (const IP_ADAPTER_ADDRESSES* adapter = buffer.As<IP_ADAPTER_ADDRESSES>(); adapter != nullptr;
         adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr) {
                continue;
            }
            const std::string text = AddressText(address);
            if (text.empty()) {
                continue;
            }
            list.entries.push_back({adapter->AdapterName, adapter->OperStatus == IfOperStatusUp,
                                    adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK, address->sa_family == AF_INET, text});
        }
    }
    return list;
}

NetworkIdentity::AdapterList NetworkIdentity::Adapters() {
    AdapterList list;
    const SharedLibrary& library = SystemLibrary(kIpHelperLibrary);
    if (!library) {
        list.error = ERROR_MOD_NOT_FOUND;
        return list;
    }
    const auto getAdaptersInfo = library.Resolve<GetAdaptersInfoFunction>("GetAdaptersInfo");
    if (getAdaptersInfo == nullptr) {
        list.error = ERROR_PROC_NOT_FOUND;
        return list;
    }
    ListBuffer buffer;
    const ULONG result = ReadList(
        buffer, [&](ListBuffer& into, ULONG* size) { return getAdaptersInfo(into.As<IP_ADAPTER_INFO>(), size); });
    if (result != NO_ERROR) {
        list.error = static_cast<int>(result);
        return list;
    }
    for (const IP_ADAPTER_INFO* adapter = buffer.As<IP_ADAPTER_INFO>(); adapter != nullptr; adapter = adapter->Next) {
        const std::size_t length = std::min<std::size_t>(adapter->AddressLength, 8);
        list.adapters.push_back({adapter->AdapterName, Hex(adapter->Address, length), static_cast<int>(adapter->Type)});
    }
    return list;
}

std::optional<std::array<uint8_t, 16>> NetworkIdentity::TimeBasedUuid() {
    const SharedLibrary& library = SystemLibrary(kRpcLibrary);
    if (!library) {
        return std::nullopt;
    }
    // UuidCreate makes a random UUID; it stands in only where the sequential
    // one is missing.
    auto create = library.Resolve<UuidCreateFunction>("UuidCreateSequential");
    if (create == nullptr) {
        create = library.Resolve<UuidCreateFunction>("UuidCreate");
    }
    if (create == nullptr) {
        return std::nullopt;
    }
    GUID uuid{};
    const long status = create(&uuid);
    if (status != kRpcOk && status != RPC_S_UUID_LOCAL_ONLY) {
        return std::nullopt;
    }
    std::array<uint8_t, 16> bytes = NetworkOrder(uuid);
    // The RFC 4122 variant, which Wine writes into the wrong byte (the clock
    // sequence's low one); at the cost of two bits of the clock sequence, the
    // UUID is one on every system.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    if (status == RPC_S_UUID_LOCAL_ONLY) {
        // The node is no adapter's address: marked the way RFC 4122 marks a
        // random node, as on Linux, so that the identity tells it apart.
        bytes[10] |= 0x01;
    }
    return bytes;
}

NetworkIdentity::Version NetworkIdentity::SystemVersion() {
    // RtlGetVersion tells the true version; GetVersion answers what the
    // program's manifest asks for.
    Version version;
    const SharedLibrary& ntdll = SystemLibrary("ntdll.dll");
    const auto rtlGetVersion = ntdll ? ntdll.Resolve<RtlGetVersionFunction>("RtlGetVersion") : nullptr;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion != nullptr && rtlGetVersion(&info) == 0) {
        version.major = static_cast<int>(info.dwMajorVersion);
        version.minor = static_cast<int>(info.dwMinorVersion);
        return version;
    }
    const DWORD packed = GetVersion();
    version.major = static_cast<int>(LOBYTE(LOWORD(packed)));
    version.minor = static_cast<int>(HIBYTE(LOWORD(packed)));
    return version;
}

}  // namespace platform
