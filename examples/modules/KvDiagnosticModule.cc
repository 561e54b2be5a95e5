// Sample module: the agent's state for people and pages.
//   operation=live  the live state as JSON, for vclient/status.html: online
//                   state, broker address and proxy, the last heartbeat, the
//                   module table (each entry with its last failure: what
//                   failed, why and when), the last device messages with their
//                   reports, and the debug log's last lines (lines=N, 1 to
//                   200, default 40) with the current level. Every text is
//                   masked (KvSecretMask) before it is written: no device
//                   key, broker key or proxy credentials leave the agent.
//                   Only peers on the loopback address get it (the computer
//                   itself): others get "403 Forbidden", even when
//                   AllowHosts lists them, since the state and the log are
//                   for the person at this computer.
//   anything else   the module table, one line per entry with its name,
//                   version ("-" when it could not be read), calls in
//                   progress and whether it is locked.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kvsdk.h"

namespace {

// Used when the query has no "lines" value; Live clamps any asked number into 1 to kMaxLogLines,
// so "lines=500" gives 200 lines.
constexpr std::size_t kDefaultLogLines = 40;
constexpr std::size_t kMaxLogLines = 200;
// Passed to GetMessages as the count of device messages asked of the activity record for the
// "messages" array.
constexpr std::size_t kShownMessages = 20;

// Counts from the clock's own epoch, so these values are only comparable with each other; Live
// writes "agentTime" from the same clock so a page can set "when" values against it.
long long Milliseconds(KvActivityRecord::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// kNone breaks out to the final "none", which also covers any value outside the listed cases;
// HeartbeatPart writes "when" as null for kNone.
const char* OutcomeName(KvActivityRecord::PollOutcome outcome) {
    switch (outcome) {
        case KvActivityRecord::PollOutcome::kAnswered:
            return "answered";
        case KvActivityRecord::PollOutcome::kLoginAgain:
            return "login-again";
        case KvActivityRecord::PollOutcome::kOtherStatus:
            return "other-status";
        case KvActivityRecord::PollOutcome::kNoAnswer:
            return "no-answer";
        case KvActivityRecord::PollOutcome::kNone:
            break;
    }
    return "none";
}

// "unknown" is reached only for a value outside the five listed kinds.
const char* FailureKindName(KvModuleFailure::Kind kind) {
    switch (kind) {
        case KvModuleFailure::Kind::kCannotLoad:
            return "cannot-load";
        case KvModuleFailure::Kind::kMissingExports:
            return "missing-exports";
        case KvModuleFailure::Kind::kRefusedSdk:
            return "refused-sdk";
        case KvModuleFailure::Kind::kNoObject:
            return "no-object";
        case KvModuleFailure::Kind::kThrew:
            return "threw";
    }
    return "unknown";
}

// kPending and any unlisted value give "not-reported"; MessagesPart treats every other report as
// made and writes its "reportedAt".
const char* ReportName(KvActivityRecord::Report report) {
    switch (report) {
        case KvActivityRecord::Report::kDone:
            return "done";
        case KvActivityRecord::Report::kFailed:
            return "failed";
        case KvActivityRecord::Report::kPending:
            break;
    }
    return "not-reported";
}

// Writes JSON members; every text goes through the mask first.
class LiveJson {
public:
    // Keeps a reference only: the mask must outlive this object, as in Live, where both are locals
    // and the mask is declared first.
    explicit LiveJson(const KvSecretMask& mask) : m_mask(mask) {}

    // Masks the raw text before escaping it, so the mask sees the text as stored rather than its
    // JSON form; Key and Bool bypass the mask, which holds only because their inputs here are
    // fixed names and booleans.
    [[nodiscard]] std::string Text(std::string_view text) const { return kvsdk::JsonString(m_mask.Apply(text)); }
    static std::string Bool(bool value) { return value ? "true" : "false"; }
    static std::string Key(const char* name) { return kvsdk::JsonString(name) + ":"; }

private:
    const KvSecretMask& m_mask;
};

// Null when the device has no broker address; only the host goes through the mask, since ports are
// numbers.
std::string BrokerPart(const KvDevice& device, const LiveJson& json) {
    const std::shared_ptr<KvBrokerAddress> address = device.GetBrokerAddress();
    if (!address) {
        return "null";
    }
    std::string alternatives;
    // A slot holding -1 is skipped, so slots 8080, -1, 8443 give "[8080,8443]" with no empty
    // entries.
    for (int slot = 0; slot < KvBrokerAddress::kAlternativeSlots; ++slot) {
        if (const int port = address->GetAlternativePort(slot); port != -1) {
            alternatives += (alternatives.empty() ? "" : ",") + std::to_string(port);
        }
    }
    return "{" + LiveJson::Key("host") + json.Text(address->GetBrokerHost()) + "," + LiveJson::Key("port") +
           std::to_string(address->GetBrokerPort()) + "," + LiveJson::Key("securePort") +
           std::to_string(address->GetSecurePort()) + "," + LiveJson::Key("alternativePorts") + "[" + alternatives +
           "]}";
}

// The proxy's address and kind; of its credentials only whether there are any.
std::string ProxyPart(const KvDevice& device, const LiveJson& json) {
    // A disabled proxy is written as null even if a host and port are set.
    if (!device.GetProxyEnabled()) {
        return "null";
    }
    return "{" + LiveJson::Key("kind") + json.Text(device.GetProxyIsSocks() ? "socks" : "http") + "," +
           LiveJson::Key("host") + json.Text(device.GetHttpProxyHost()) + "," + LiveJson::Key("port") +
           std::to_string(device.GetHttpProxyPort()) + "," + LiveJson::Key("credentials") +
           LiveJson::Bool(!device.GetProxyCredentials().empty()) + "," + LiveJson::Key("credentialsNeeded") +
           LiveJson::Bool(device.GetProxyCredentialsNeeded()) + "}";
}

// No activity record gives null for the whole heartbeat object.
std::string HeartbeatPart(const KvActivityRecord* activity, const LiveJson& json) {
    if (activity == nullptr) {
        return "null";
    }
    const KvActivityRecord::Poll poll = activity->GetLastPoll();
    // Before any poll the time has no meaning, so "when" becomes null while count, host and the
    // rest are still written.
    const bool polled = poll.outcome != KvActivityRecord::PollOutcome::kNone;
    return "{" + LiveJson::Key("outcome") + json.Text(OutcomeName(poll.outcome)) + "," + LiveJson::Key("when") +
           (polled ? std::to_string(Milliseconds(poll.when)) : "null") + "," + LiveJson::Key("count") +
           std::to_string(poll.count) + "," + LiveJson::Key("host") + json.Text(poll.host) + "," +
           LiveJson::Key("port") + std::to_string(poll.port) + "," + LiveJson::Key("status") + json.Text(poll.status) +
           "," + LiveJson::Key("transportResult") + std::to_string(poll.transportResult) + "," +
           LiveJson::Key("messages") + std::to_string(poll.messages) + "," + LiveJson::Key("loggedIn") +
           LiveJson::Bool(poll.loggedIn) + "}";
}

// The entry's last failure, or null.
std::string FailurePart(const KvModuleList& modules, int index, const LiveJson& json) {
    // GetModuleFailure returning false means the entry has no recorded failure, written as null.
    KvModuleFailure failure;
    if (!modules.GetModuleFailure(index, failure)) {
        return "null";
    }
    return "{" + LiveJson::Key("kind") + json.Text(FailureKindName(failure.kind)) + "," + LiveJson::Key("reason") +
           json.Text(failure.reason) + "," + LiveJson::Key("when") + std::to_string(Milliseconds(failure.when)) + "," +
           LiveJson::Key("calledSince") + LiveJson::Bool(failure.calledSince) + "}";
}

std::string ModulesPart(const KvDevice& device, const LiveJson& json) {
    // The table may be absent: the loop tests the pointer first, so that case yields "[]";
    // otherwise it stops at the first index GetModuleInfo refuses.
    const KvModuleList* modules = device.GetModuleList();
    std::string list;
    KvModuleInfo module;
    // A version that could not be read is null here, where the plain-text answer writes "-".
    for (int i = 0; modules != nullptr && modules->GetModuleInfo(i, module); ++i) {
        list += std::string(list.empty() ? "" : ",") + "{" + LiveJson::Key("name") + json.Text(module.name) + "," +
                LiveJson::Key("version") + (module.hasVersion ? json.Text(module.version) : "null") + "," +
                LiveJson::Key("calls") + std::to_string(module.useCount) + "," + LiveJson::Key("locked") +
                LiveJson::Bool(module.locked) + "," + LiveJson::Key("failure") + FailurePart(*modules, i, json) + "}";
    }
    return "[" + list + "]";
}

// Device messages: type, messageSID and the report; never their items.
std::string MessagesPart(const KvActivityRecord* activity, const LiveJson& json) {
    // Unlike the heartbeat, no activity record gives an empty array, not null.
    if (activity == nullptr) {
        return "[]";
    }
    std::string list;
    for (const KvActivityRecord::Message& message : activity->GetMessages(kShownMessages)) {
        // Only a made report has a time; a pending one writes "reportedAt" as null. A message
        // without a messageSID also writes null.
        const bool reported = message.report != KvActivityRecord::Report::kPending;
        list += std::string(list.empty() ? "" : ",") + "{" + LiveJson::Key("sequence") +
                std::to_string(message.sequence) + "," + LiveJson::Key("type") + json.Text(message.type) + "," +
                LiveJson::Key("messageSID") + (message.messageSid ? json.Text(*message.messageSid) : "null") + "," +
                LiveJson::Key("when") + std::to_string(Milliseconds(message.when)) + "," + LiveJson::Key("report") +
                json.Text(ReportName(message.report)) + "," + LiveJson::Key("reportedAt") +
                (reported ? std::to_string(Milliseconds(message.reportedAt)) : "null") + "," +
                LiveJson::Key("reportAnswered") + LiveJson::Bool(message.reportAnswered) + "}";
    }
    return "[" + list + "]";
}

// Each log line and the log's file name go through the mask; the level comes from the KvLog
// instance at the time of the call.
std::string LogPart(std::size_t lineCount, const LiveJson& json) {
    std::string lines;
    for (const std::string& line : KvLogTail::Read(lineCount)) {
        lines += (lines.empty() ? "" : ",") + json.Text(line);
    }
    return "{" + LiveJson::Key("level") + std::to_string(KvLog::GetInstance()->GetLogLevel()) + "," +
           LiveJson::Key("file") + json.Text(kDebugLogFile) + "," + LiveJson::Key("lines") + "[" + lines + "]}";
}

// Whether the peer's address (dotted IPv4, as accept gave it) is a
// loopback one, 127.0.0.0/8. An empty one (a device message's call) is not.
bool FromLoopback(const tagREQUEST& request) {
    // strnlen bounds the read to kPeerAddressSize, so a full buffer with no terminator is not read
    // past. An empty address fails at the first find, which returns npos.
    const std::string_view address(request.peerAddress, strnlen(request.peerAddress, kPeerAddressSize));
    // Four decimal parts of 0 to 255, the first 127.
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t end = part < 3 ? address.find('.', start) : address.size();
        // end == start rejects an empty part such as in "127..0.1"; more than three characters
        // rejects "0127" before parsing.
        if (end == std::string_view::npos || end == start || end - start > 3) {
            return false;
        }
        int value = 0;
        const auto [stop, error] = std::from_chars(address.data() + start, address.data() + end, value);
        if (error != std::errc() || stop != address.data() + end || value > 255 || (part == 0 && value != 127)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The answer a refused peer gets: the server's own status page.
char* Forbidden() {
    // Content-Length is taken from the body string, so it stays right if the markup changes.
    const std::string body = "<body><h1>403 Forbidden</h1></body>";
    return kvsdk::NewAnswer("HTTP/1.0 403 Forbidden\nContent-Type: text/html\nContent-Length: " +
                            std::to_string(body.size()) + "\n\n" + body);
}

}  // namespace

class KvDiagnosticModule : public KvPeerModule {
public:
    // ParseString must run before GetCgiValue; Live reads "lines" from the same parse. A null
    // query, no operation or any other operation falls through to the plain-text module table.
    char* Execute(char* query, tagREQUEST* request) {
        m_pRequest = request;
        KvDevice* device = request != nullptr ? request->device : nullptr;
        if (device == nullptr) {
            return GetCgiErrorReturn("no device", 500);
        }
        if (query != nullptr) {
            ParseString(query);
            const char* operation = GetCgiValue("operation");
            if (operation != nullptr && std::string_view(operation) == "live") {
                if (!FromLoopback(*request)) {
                    // peerAddress may fill all kPeerAddressSize bytes with no terminator, so it is
                    // copied into a zeroed array one byte longer whose last byte stays zero before
                    // it is logged at level 1.
                    char peer[kPeerAddressSize + 1] = {};
                    std::copy_n(request->peerAddress, kPeerAddressSize, peer);
                    KvLog::GetInstance()->Log(
                        (std::string("KvDiagnosticModule: live status refused to peer: ") + peer).c_str(), 1);
                    return Forbidden();
                }
                return Live(*device);
            }
        }
        // The plain-text table goes through no mask: it writes only names, versions, call counts
        // and the lock flag, and is open to any peer the server lets through.
        const KvModuleList* modules = device->GetModuleList();
        if (modules == nullptr) {
            return GetCgiErrorReturn("no module table", 500);
        }
        std::string text = "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n";
        KvModuleInfo module;
        // Each line reads "name version calls", with " locked" appended for a locked entry.
        for (int i = 0; modules->GetModuleInfo(i, module); ++i) {
            text += module.name + " " + (module.hasVersion ? module.version : "-") + " " +
                    std::to_string(module.useCount) + (module.locked ? " locked" : "") + "\n";
        }
        return kvsdk::NewAnswer(text);
    }

protected:
    void ModuleReserved() override {}

private:
    char* Live(KvDevice& device) {
        std::size_t lines = kDefaultLogLines;
        if (const char* asked = GetCgiValue("lines")) {
            // strtol gives 0 for a non-number, which clamps to 1, so "lines=abc" returns one line,
            // not the default.
            const long number = std::strtol(asked, nullptr, 10);
            lines = static_cast<std::size_t>(std::clamp<long>(number, 1, static_cast<long>(kMaxLogLines)));
        }
        // The mask is built afresh on every call from the device's current values.
        const KvSecretMask mask = KvSecretMask::ForDevice(device);
        const LiveJson json(mask);
        const KvActivityRecord* activity = device.GetActivityRecord();
        // Members appear in a fixed order, with agentTime first; every part returns valid JSON
        // (null or [] when its source is missing), so the object stays well formed.
        const std::string body =
            "{" + LiveJson::Key("agentTime") + std::to_string(Milliseconds(KvActivityRecord::Clock::now())) + "," +
            LiveJson::Key("online") + LiveJson::Bool(device.GetOnlineState()) + "," + LiveJson::Key("deviceUID") +
            json.Text(device.GetDeviceUID()) + "," + LiveJson::Key("broker") + BrokerPart(device, json) + "," +
            LiveJson::Key("proxy") + ProxyPart(device, json) + "," + LiveJson::Key("heartbeat") +
            HeartbeatPart(activity, json) + "," + LiveJson::Key("modules") + ModulesPart(device, json) + "," +
            LiveJson::Key("messages") + MessagesPart(activity, json) + "," + LiveJson::Key("log") +
            LogPart(lines, json) + "}\n";
        // no-store keeps a browser from showing a stale state on reload.
        return kvsdk::NewAnswer(
            "HTTP/1.0 200 OK\nContent-Type: application/json; charset=utf-8\nCache-Control: no-store\n\n" + body);
    }
};

KV_EXPORT_MODULE(KvDiagnosticModule, "1.2")
