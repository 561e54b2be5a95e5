#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// The proxy report: the request to "/rodo/RecordHttpProxy.jsp?" that tells the
// broker which proxy the device uses and how the last proxy attempt ended,
// and the "proxyRecorded" setting that makes the tunnel's and the SOCKS
// path's reports a once-per-installation event. KvTransport::RecordHttpProxy
// sends it.
class KvProxyReport {
public:
    static constexpr const char* kPage = "/rodo/RecordHttpProxy.jsp?";
    // Only this many characters of a result text are reported.
    static constexpr size_t kResultLength = 32;

    // How the broker's answer body reads, judged as GetUrlData and
    // KvJspResponse judge it.
    enum class Answer {
        kNotBrokerAnswer,  // empty, or not beginning with "StatusCode"
        kStatusOk,         // status "200"
        kOtherStatus,
    };

    // The report's path with its query, from the settings: "DeviceUID",
    // "DomainSID", "VendorSID", "BrokerSID", "BrokerPort", "BrokerSecurePort"
    // as stored, the address part of "DeviceUID", the URL-encoded
    // identification, "Yes"/"No" for SOCKS, "&deviceSID=" when "DeviceSID" is
    // not "None", the URL-encoded first kResultLength characters of result
    // (null: "OK") and the URL-encoded tag.
    [[nodiscard]] static std::string BuildPath(const char* tag, const char* proxyIdentity, const char* result,
                                               bool socks);

    // The broker answer's status line, read from the body alone. The
    // transport sits below the broker exchange (GetUrlData, KvJspResponse),
    // so it applies the same two rules itself: the text begins with
    // "StatusCode", and the status is the text after the first "=" up to
    // the next CR.
    [[nodiscard]] static Answer JudgeAnswer(std::string_view body);

    // "proxyRecorded" reads exactly "1".
    [[nodiscard]] static bool IsRecorded();
    // Writes "1" to "proxyRecorded".
    static void MarkRecorded();
    // "DeviceSID" reads exactly "None".
    [[nodiscard]] static bool DeviceHasNoSid();
};

}  // namespace kv
