#include "server/KvRequestOriginPolicy.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "platform/Socket.h"
#include "server/KvHostName.h"

namespace kv {

namespace {

// Room for the "AllowHostNames" text, as for the other lists.
constexpr int kListTextSize = 1024;

// A name every browser resolves to this computer by itself.
constexpr std::string_view kLocalhost = "localhost";

// Whether "AllowHostNames" lists name (each entry compared as a name: letter
// case, a trailing dot and blanks around it do not count).
bool IsListedName(const std::string& name) {
    const std::string list = KvSettings::Instance()->GetSettingText(key::AllowHostNames, kListTextSize);
    // "0" is how the settings say the key is missing: no name listed.
    std::string_view rest = list == "0" ? std::string_view() : std::string_view(list);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(';'), rest.size());
        if (KvHostName::NormalName(rest.substr(0, end)) == name) {
            return true;
        }
        rest.remove_prefix(end == rest.size() ? end : end + 1);
    }
    return false;
}

bool CrossSiteAllowed() { return KvSettings::Instance()->GetSettingInt(key::AllowCrossSite, 0, false) > 0; }

// A header value as the log shows it: printable ASCII only, so that no
// control character from the network reaches the log file.
std::string Shown(std::string_view value, bool cut = false) {
    std::string shown(value);
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return cut ? shown + "..." : shown;
}

}  // namespace

KvRequestOriginPolicy::KvRequestOriginPolicy(KvSystemNames names) : m_system(std::move(names)) {}

KvSystemNames KvRequestOriginPolicy::SystemNames() {
    KvSystemNames names;
    names.hostName = [] { return platform::HostName(); };
    names.canonicalName = [](const std::string& host) { return platform::CanonicalName(host); };
    return names;
}

bool KvRequestOriginPolicy::IsOwnName(const std::string& name) const {
    const std::string host = m_system.hostName ? m_system.hostName() : std::string();
    std::lock_guard lock(m_lock);
    if (host != m_namesFor) {
        m_namesFor = host;
        m_hostName = KvHostName::NormalName(host);
        m_shortName = m_hostName.substr(0, m_hostName.find('.'));
        m_fullName = !host.empty() && m_system.canonicalName ? KvHostName::NormalName(m_system.canonicalName(host))
                                                             : std::string();
    }
    return !name.empty() && (name == m_shortName || name == m_hostName || name == m_fullName);
}

KvOriginVerdict KvRequestOriginPolicy::Decide(const KvRequestHeaders& headers, bool moduleRequest) const {
    switch (headers.GetHosts()) {
        case KvRequestHeaders::Hosts::kConflicting:
        case KvRequestHeaders::Hosts::kMalformed:
            return KvOriginVerdict::kConflictingHosts;
        case KvRequestHeaders::Hosts::kOne:
            if (headers.HostOverlong()) {
                return KvOriginVerdict::kMalformedHost;
            }
            // An empty value is what a client sends that has no host to name.
            if (!headers.GetHost().empty()) {
                const KvHostName host = KvHostName::Parse(headers.GetHost());
                if (host.GetKind() == KvHostName::Kind::kMalformed) {
                    return KvOriginVerdict::kMalformedHost;
                }
                if (host.GetKind() == KvHostName::Kind::kName && host.GetHost() != kLocalhost &&
                    !IsOwnName(host.GetHost()) && !IsListedName(host.GetHost())) {
                    return KvOriginVerdict::kHostNotAllowed;
                }
            }
            break;
        case KvRequestHeaders::Hosts::kNone:
            break;
    }
    // Files are served to every page as before: only module calls act.
    if (moduleRequest) {
        const KvRequestHeaders::FetchSite site = headers.GetFetchSite();
        // A value no browser sends counts as the one that is refused.
        if ((site == KvRequestHeaders::FetchSite::kCrossSite || site == KvRequestHeaders::FetchSite::kOther) &&
            !CrossSiteAllowed()) {
            return KvOriginVerdict::kCrossSite;
        }
    }
    return KvOriginVerdict::kAdmitted;
}

bool KvRequestOriginPolicy::Admit(const KvRequestHeaders& headers, bool moduleRequest, const char* resource) const {
    const KvOriginVerdict verdict = Decide(headers, moduleRequest);
    if (verdict == KvOriginVerdict::kAdmitted) {
        return true;
    }
    const std::string host = Shown(headers.GetHost(), headers.HostOverlong());
    std::string entry;
    switch (verdict) {
        case KvOriginVerdict::kHostNotAllowed:
            entry = "Request refused, host not allowed: " + host;
            break;
        case KvOriginVerdict::kMalformedHost:
            entry = "Request refused, malformed host: " + host;
            break;
        case KvOriginVerdict::kConflictingHosts:
            entry = headers.GetHosts() == KvRequestHeaders::Hosts::kMalformed
                        ? "Request refused, Host header folded over lines: " + host
                        : "Request refused, Host headers disagree: " + host + " / " + Shown(headers.GetOtherHost());
            break;
        case KvOriginVerdict::kCrossSite:
            entry = "Request refused, cross-site module call: " + Shown(resource != nullptr ? resource : "") +
                    " host: " + host;
            break;
        case KvOriginVerdict::kAdmitted:
            break;
    }
    KvLog::GetInstance()->Log(entry.c_str(), 1);
    return false;
}

}  // namespace kv
