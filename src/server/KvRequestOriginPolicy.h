#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "server/KvRequestHeaders.h"

namespace kv {

// What the origin checks decided for one request.
enum class KvOriginVerdict : std::uint8_t {
    kAdmitted,
    kHostNotAllowed,    // a DNS name that is neither this computer's nor listed
    kMalformedHost,     // a Host value that is no address and no name, or too long
    kConflictingHosts,  // several Host headers that disagree, or one folded over lines
    kCrossSite,         // a module request that another site's page made the browser send
};

// The computer's own names as the system gives them.
struct KvSystemNames {
    std::function<std::string()> hostName;                         // gethostname
    std::function<std::string(const std::string&)> canonicalName;  // the fully qualified name of a host name
};

// Keeps web pages that are not the agent's own away from it. The agent
// listens on every interface, and a browser sends requests wherever a page
// tells it to: a site whose name is made to point at this computer (DNS
// rebinding) could read every answer, and any page could make the browser
// call a module. So a request whose Host header names a DNS name that is not
// "localhost", the computer's own (short or fully qualified) or listed in
// "AllowHostNames" is refused, and so is a module request a browser marks
// "Sec-Fetch-Site: cross-site" unless "AllowCrossSite" is on. Addresses (and
// requests without a Host header) pass: no one else can make them point here.
//
// The settings are read when a decision needs them, so that a request with
// an address or "localhost" reads none; as every setting, a change takes
// effect at the next read. Safe to use from every client thread.
class KvRequestOriginPolicy {
public:
    explicit KvRequestOriginPolicy(KvSystemNames names = SystemNames());

    // The decision for a request with these headers; moduleRequest: its path
    // names a listed module.
    [[nodiscard]] KvOriginVerdict Decide(const KvRequestHeaders& headers, bool moduleRequest) const;

    // Decide, and for a refusal a level-1 log entry that names the host (and
    // for a module request the resource). True when the request may go on.
    bool Admit(const KvRequestHeaders& headers, bool moduleRequest, const char* resource) const;

    // gethostname, and the canonical name the resolver gives for it.
    [[nodiscard]] static KvSystemNames SystemNames();

private:
    [[nodiscard]] bool IsOwnName(const std::string& name) const;

    const KvSystemNames m_system;
    // The computer's names, made again only when its host name changes: the
    // fully qualified one may take a resolver's query.
    mutable std::mutex m_lock;
    mutable std::string m_namesFor;
    mutable std::string m_shortName;
    mutable std::string m_hostName;
    mutable std::string m_fullName;
};

}  // namespace kv
