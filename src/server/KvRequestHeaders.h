#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The two request headers that say where a request comes from, as one
// receive holds them: "Host" (the name the browser used for the agent) and
// "Sec-Fetch-Site" (whether the page that made the request is the agent's
// own). Found by a scan of the raw bytes that never reads past them.
class KvRequestHeaders {
public:
    // Longest Host value kept: a DNS name has at most 253 characters, an
    // address with its port far fewer. A longer value is kept cut, for the log.
    static constexpr std::size_t kMaxHostValue = 300;

    enum class Hosts : std::uint8_t {
        kNone,         // no Host header (HTTP/1.0 programs)
        kOne,          // one Host header, or several with the same value
        kConflicting,  // several Host headers that disagree
        kMalformed,    // a Host header folded over several lines
    };

    // The "Sec-Fetch-Site" value. Browsers send one of four words; anything
    // else (another word, several that disagree, a folded line) is kOther.
    enum class FetchSite : std::uint8_t { kAbsent, kSameOrigin, kSameSite, kNone, kCrossSite, kOther };

    // Reads the header lines after the request line up to the empty line that
    // ends them, or to the end of the bytes. Names ignore letter case; values
    // lose the blanks around them; a line may end in LF or CR LF.
    [[nodiscard]] static KvRequestHeaders Scan(std::string_view received);

    [[nodiscard]] Hosts GetHosts() const { return m_hosts; }
    // The first Host value, cut to kMaxHostValue bytes (empty without one).
    [[nodiscard]] const std::string& GetHost() const { return m_host; }
    // A second Host value that disagrees with the first (cut alike), for the log.
    [[nodiscard]] const std::string& GetOtherHost() const { return m_otherHost; }
    // True when the first Host value was longer than kMaxHostValue.
    [[nodiscard]] bool HostOverlong() const { return m_hostOverlong; }
    [[nodiscard]] FetchSite GetFetchSite() const { return m_fetchSite; }

private:
    void AddHost(std::string_view value);
    void AddFetchSite(std::string_view value);

    Hosts m_hosts = Hosts::kNone;
    std::string m_host;
    std::string m_otherHost;
    bool m_hostOverlong = false;
    FetchSite m_fetchSite = FetchSite::kAbsent;
};

}  // namespace kv
