#include "server/KvRequestHeaders.h"

#include <algorithm>

namespace kv {

namespace {

// ASCII only: header names and these values are never anything else, and
// the locale must not change what matches.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    return text.size() == lowerWord.size() &&
           std::equal(text.begin(), text.end(), lowerWord.begin(), [](char a, char b) { return Lower(a) == b; });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

KvRequestHeaders KvRequestHeaders::Scan(std::string_view received) {
    KvRequestHeaders headers;
    // The request line is not a header: the scan starts after it.
    std::size_t at = received.find('\n');
    if (at == std::string_view::npos) {
        return headers;
    }
    ++at;
    // What the line before was, so that a folded continuation line spoils it.
    enum class Last { kOther, kHost, kFetchSite } last = Last::kOther;
    while (at < received.size()) {
        const std::size_t end = std::min(received.find('\n', at), received.size());
        std::string_view line = received.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;  // the end of the headers
        }
        if (IsBlank(line.front())) {
            // An obsolete folded line continues the header before it: a value
            // spread over lines is not taken apart, it counts as unusable.
            if (last == Last::kHost && headers.m_hosts == Hosts::kOne) {
                headers.m_hosts = Hosts::kMalformed;  // hosts that disagree stay so
            } else if (last == Last::kFetchSite) {
                headers.m_fetchSite = FetchSite::kOther;
            }
            continue;
        }
        last = Last::kOther;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // Blanks before the colon are not allowed; a name with them still
        // counts, so that "Host : x" cannot slip past the checks.
        const std::string_view name = TrimBlanks(line.substr(0, colon));
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "host")) {
            headers.AddHost(value);
            last = Last::kHost;
        } else if (EqualsIgnoringCase(name, "sec-fetch-site")) {
            headers.AddFetchSite(value);
            last = Last::kFetchSite;
        }
    }
    return headers;
}

void KvRequestHeaders::AddHost(std::string_view value) {
    const std::string_view kept = value.substr(0, kMaxHostValue);
    switch (m_hosts) {
        case Hosts::kNone:
            m_hosts = Hosts::kOne;
            m_host.assign(kept);
            m_hostOverlong = value.size() > kMaxHostValue;
            return;
        case Hosts::kOne:
            // The same name written twice is one name; any difference (a
            // port included) leaves the request without a host it can trust.
            if (m_hostOverlong || value.size() > kMaxHostValue ||
                !std::equal(value.begin(), value.end(), m_host.begin(), m_host.end(),
                            [](char a, char b) { return Lower(a) == Lower(b); })) {
                m_hosts = Hosts::kConflicting;
                m_otherHost.assign(kept);
            }
            return;
        case Hosts::kConflicting:
        case Hosts::kMalformed:
            return;
    }
}

void KvRequestHeaders::AddFetchSite(std::string_view value) {
    FetchSite site = FetchSite::kOther;
    if (EqualsIgnoringCase(value, "same-origin")) {
        site = FetchSite::kSameOrigin;
    } else if (EqualsIgnoringCase(value, "same-site")) {
        site = FetchSite::kSameSite;
    } else if (EqualsIgnoringCase(value, "none")) {
        site = FetchSite::kNone;
    } else if (EqualsIgnoringCase(value, "cross-site")) {
        site = FetchSite::kCrossSite;
    }
    // Browsers send it once; several that disagree say nothing usable.
    if (m_fetchSite == FetchSite::kAbsent) {
        m_fetchSite = site;
    } else if (m_fetchSite != site) {
        m_fetchSite = FetchSite::kOther;
    }
}

}  // namespace kv
