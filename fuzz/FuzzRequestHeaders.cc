// The header lines of every request the local server receives decide whether
// a page that is not the agent's own may use it ("Host", "Sec-Fetch-Site"):
// the scan must keep within the bytes and keep its rules whatever they hold,
// and nothing it finds may let a foreign name or a cross-site module call in.
//
// Input: one byte of flags (bit 0: the path names a module), then the bytes
// of one receive, cut to the receive buffer's size as the server cuts them.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "server/KvHostName.h"
#include "server/KvRequestHeaders.h"
#include "server/KvRequestOriginPolicy.h"
#include "server/KvRequestParser.h"

using namespace kv;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HoldsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower.find(lowerWord) != std::string::npos;
}

// A made-up computer: no resolver is asked.
KvSystemNames Names() {
    KvSystemNames names;
    names.hostName = [] { return std::string("Agent-Box"); };
    names.canonicalName = [](const std::string&) { return std::string("agent-box.corp.example"); };
    return names;
}

const std::set<std::string>& AllowedNames() {
    static const std::set<std::string> names = {"localhost", "agent-box", "agent-box.corp.example", "media.lan",
                                                "trusted.example"};
    return names;
}

bool IsAddress(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kvfuzz::WorkDir dir("AllowHostNames=media.lan; Trusted.Example.\n");
    static const KvRequestOriginPolicy policy(Names());
    kvfuzz::Input input(data, size);
    const bool module = (input.Byte() & 1) != 0;
    const std::string_view received = input.Take(kReceiveBufferSize);

    const KvRequestHeaders headers = KvRequestHeaders::Scan(received);
    const std::string& host = headers.GetHost();
    Check(host.size() <= KvRequestHeaders::kMaxHostValue);
    Check(headers.GetOtherHost().size() <= KvRequestHeaders::kMaxHostValue);
    Check(host.find('\n') == std::string::npos);
    // What was found is in the bytes, and what is not named is not found.
    if (!host.empty()) {
        Check(received.find(host) != std::string_view::npos);
    }
    if (!HoldsIgnoringCase(received, "host")) {
        Check(headers.GetHosts() == KvRequestHeaders::Hosts::kNone && host.empty());
    }
    if (!HoldsIgnoringCase(received, "sec-fetch-site")) {
        Check(headers.GetFetchSite() == KvRequestHeaders::FetchSite::kAbsent);
    }
    if (headers.GetHosts() != KvRequestHeaders::Hosts::kConflicting) {
        Check(headers.GetOtherHost().empty());
    }

    const KvHostName parsed = KvHostName::Parse(host);
    switch (parsed.GetKind()) {
        case KvHostName::Kind::kAddress:
            Check(IsAddress(parsed.GetHost()));
            break;
        case KvHostName::Kind::kName:
            Check(!parsed.GetHost().empty() && parsed.GetHost().size() <= KvHostName::kMaxNameLength);
            Check(parsed.GetHost().find_first_of(":[]/ ") == std::string::npos);
            Check(std::none_of(parsed.GetHost().begin(), parsed.GetHost().end(),
                               [](char c) { return c >= 'A' && c <= 'Z'; }));
            break;
        case KvHostName::Kind::kMalformed:
            Check(parsed.GetHost().empty());
            break;
    }

    const KvOriginVerdict verdict = policy.Decide(headers, module);
    Check(policy.Decide(headers, module) == verdict);
    Check(policy.Admit(headers, module, "KvFuzzModule.dll") == (verdict == KvOriginVerdict::kAdmitted));
    if (headers.GetHosts() == KvRequestHeaders::Hosts::kConflicting ||
        headers.GetHosts() == KvRequestHeaders::Hosts::kMalformed) {
        Check(verdict == KvOriginVerdict::kConflictingHosts);
    }
    if (verdict == KvOriginVerdict::kAdmitted) {
        // Only an address or an allowed name gets in; a program may leave the host out.
        if (headers.GetHosts() == KvRequestHeaders::Hosts::kOne && !host.empty()) {
            Check(!headers.HostOverlong());
            Check(parsed.GetKind() == KvHostName::Kind::kAddress ||
                  (parsed.GetKind() == KvHostName::Kind::kName && AllowedNames().count(parsed.GetHost()) == 1));
        }
        // A module call from another site's page never.
        if (module) {
            Check(headers.GetFetchSite() != KvRequestHeaders::FetchSite::kCrossSite &&
                  headers.GetFetchSite() != KvRequestHeaders::FetchSite::kOther);
        }
    }
    return 0;
}
