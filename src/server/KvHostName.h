#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

// A Host header's value taken apart: "name[:port]", "a.b.c.d[:port]" or
// "[v6 address][:port]". Only a DNS name can be made to point at this
// computer by someone else (DNS rebinding), so that is what the parse tells
// apart from an address.
class KvHostName {
public:
    // Longest DNS name (without its trailing dot).
    static constexpr std::size_t kMaxNameLength = 253;

    enum class Kind : std::uint8_t {
        kAddress,    // an IPv4 address in dotted form or an IPv6 address in brackets
        kName,       // a DNS name: letters, digits, '-', '_' and dots
        kMalformed,  // neither: empty, a bad port or address, other characters, too long
    };

    [[nodiscard]] static KvHostName Parse(std::string_view value);

    [[nodiscard]] Kind GetKind() const { return m_kind; }
    // kName: the name in lower case, without the port and a trailing dot.
    // kAddress: the address as written, without brackets and port.
    [[nodiscard]] const std::string& GetHost() const { return m_host; }

    // A name as the checks compare it: lower case, without one trailing dot
    // and the blanks around it.
    [[nodiscard]] static std::string NormalName(std::string_view name);

private:
    KvHostName(Kind kind, std::string host) : m_kind(kind), m_host(std::move(host)) {}

    Kind m_kind;
    std::string m_host;
};

}  // namespace kv
