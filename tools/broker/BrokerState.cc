/*
 * Plays a broker for the agent's tests. It answers page requests under /rodo/ (login, logout,
 * heartbeat with queued messages, status and proxy reports) and keeps all devices, messages,
 * counts and requests in one state guarded by m_mutex; every method named Locked expects that
 * mutex held. Admin pages queue messages, change settings and devices, reset the state, read it
 * back, and add rules whose mode makes the next matching answer misbehave in one chosen way. Each
 * request and each admin change ends with a notify_all on m_changed, which Wait uses to block
 * until a count is reached and Delay uses to sleep; Stop sets m_stopping to end both early.
 */
#include "BrokerState.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <utility>

namespace kvbroker {

namespace {

// Body of the notbroker mode: an HTML page in place of the four status lines the agent expects.
constexpr const char* kNotBrokerPage = "<html><body><h1>kvbroker: this is not a broker answer</h1></body></html>\n";

// Also the word a rule's transport is compared with, so rules must spell it "plain" or "tls".
const char* TransportName(Transport transport) { return transport == Transport::Tls ? "tls" : "plain"; }

// Reason text for the status lines this tool writes; a code not in the list gets "Status", e.g.
// 418 gives "HTTP/1.0 418 Status".
std::string ReasonPhrase(int code) {
    // clang-format off
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
    // clang-format on
}

// The four lines the agent parses: only the first key is compared, the rest
// are found by their "=" signs, so names and descriptions carry none.
std::string FourLines(const std::string& status, const std::string& name, const std::string& description,
                      const std::string& details) {
    // Each line ends in CRLF, the last one too; e.g. status "200" and name "OK" start the text
    // with "StatusCode=200\r\nStatusName=OK\r\n".
    return "StatusCode=" + status + "\r\nStatusName=" + name + "\r\nStatusDescription=" + description +
           "\r\nDetails=" + details + "\r\n";
}

// "statusNNN", "httpNNN" and "proxyNNN" carry a three-digit code (status000 too).
bool CodeMode(const std::string& mode, const std::string& prefix, int& code) {
    // The mode must be the prefix plus exactly three characters: "http404" passes this check,
    // while "http40" and "http4040" do not.
    if (mode.size() != prefix.size() + 3 || mode.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const auto value = ParseInt(std::string_view(mode).substr(prefix.size()));
    // "status000" answers StatusCode=000, a status that is no number of a real answer.
    const bool zeroStatus = prefix == "status" && value && *value == 0;
    // Codes outside 100 to 599 are refused, e.g. "http099" or "proxy600"; the only exception is
    // the 000 of status000.
    if (!value || ((*value < 100 || *value > 599) && !zeroStatus)) {
        return false;
    }
    code = static_cast<int>(*value);
    return true;
}

// Whether the admin page accepts a mode: one of the fixed names, or any valid status or http code,
// or a proxy code of 407, 403 or 502 only.
bool KnownMode(const std::string& mode) {
    static const char* const kPlain[] = {"notbroker",    "slow",        "silent", "empty",      "reset",
                                         "noclosealert", "httpheaders", "bare",   "chunked403", "split",
                                         "half",         "huge",        "garbage"};
    if (std::find(std::begin(kPlain), std::end(kPlain), mode) != std::end(kPlain)) {
        return true;
    }
    int code = 0;
    return CodeMode(mode, "status", code) || CodeMode(mode, "http", code) ||
           (CodeMode(mode, "proxy", code) && (code == 407 || code == 403 || code == 502));
}

// Modes that replace the page's answer also skip its effect (no login, no
// message taken from the queue), so nothing is lost to a broken answer.
bool ModeHandlesPage(const std::string& mode) {
    // The empty mode, meaning no rule matched, is in the list, so a request without a rule is
    // answered by its page as usual.
    return mode.empty() || mode == "slow" || mode == "noclosealert" || mode == "httpheaders" || mode == "bare" ||
           mode == "chunked403" || mode == "split" || mode == "half";
}

// Puts pairs back into query form in their order, e.g. {a,1},{b,2} gives "a=1&b=2". Nothing is
// escaped, and an empty list gives an empty string.
std::string JoinPairs(const Pairs& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        if (!text.empty()) {
            text += '&';
        }
        text += key;
        text += '=';
        text += value;
    }
    return text;
}

struct ParsedRequest {
    std::string method;
    std::string path;  // without an absolute-URL prefix and without the query
    std::string query;
    std::string version;
};

ParsedRequest ParseRequestLine(const std::string& raw) {
    ParsedRequest request;
    // Only the first line counts; a request with no line feed is taken whole.
    std::string line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::istringstream words(line);
    std::string target;
    // Missing words leave their fields empty, e.g. a bare "GET" gives an empty target, path and
    // version.
    words >> request.method >> target >> request.version;
    // Through an HTTP proxy the agent sends "http://host:port/rodo/...".
    if (target.rfind("http://", 0) == 0) {
        const std::size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // Everything after the first '?' is the query; without a '?' the query is empty and the whole
    // target is the path.
    const std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    request.query = mark == std::string::npos ? std::string{} : target.substr(mark + 1);
    return request;
}

}  // namespace

// m_initial keeps the options as given, so ResetLocked can go back to them after admin changes.
// The copy must be made before the move into m_options, and the order of the members' declarations
// decides which happens first.
BrokerState::BrokerState(BrokerOptions options) : m_initial(options), m_options(std::move(options)) {
    if (!m_options.recordFile.empty()) {
        // Opened in append mode, so records from earlier runs stay in the file; RecordOpen reports
        // whether the open worked.
        m_record.open(m_options.recordFile, std::ios::binary | std::ios::app);
    }
}

// True when no record file was asked for, or when the file opened.
bool BrokerState::RecordOpen() const { return m_options.recordFile.empty() || m_record.is_open(); }

// Returns true after the full ms with no stop; returns false at once if Stop was called already,
// or as soon as it is called during the wait.
bool BrokerState::Delay(int ms) {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

// The flag is set under the lock and the wake-up comes after it, so a waiter cannot test the flag
// between the two and miss the change.
void BrokerState::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

bool BrokerState::Stopping() const {
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

// Returns the request's 1-based number, the same number RequestsTextLocked and /admin/request use.
// Each record is flushed, so a reader of the file sees it at once.
long long BrokerState::RecordLocked(Transport transport, const std::string& raw) {
    m_requests.emplace_back(transport, raw);
    const auto n = static_cast<long long>(m_requests.size());
    if (m_record.is_open()) {
        m_record << "=== request " << n << ' ' << TransportName(transport) << " ===\n";
        m_record.write(raw.data(), static_cast<std::streamsize>(raw.size()));
        m_record << "\n=== end ===\n";
        m_record.flush();
    }
    return n;
}

// The first rule in list order that fits wins. An empty page fits any page, and transport "any"
// fits both transports. A positive count is used up one match at a time, and the rule is dropped
// when it reaches zero; a count not above zero, such as -1, never runs out.
bool BrokerState::TakeRuleLocked(const std::string& page, Transport transport, Rule& rule) {
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (!it->page.empty() && it->page != page) {
            continue;
        }
        if (it->transport != "any" && it->transport != TransportName(transport)) {
            continue;
        }
        rule = *it;
        if (it->count > 0 && --it->count == 0) {
            m_rules.erase(it);
        }
        return true;
    }
    return false;
}

// Every broker request passes through here under the lock. It is recorded and counted, at most one
// rule is taken, and that rule's mode picks one branch below. The slow, noclosealert and half
// modes go through the page branch and then adjust the reply it built.
Reply BrokerState::HandleBrokerRequest(Transport transport, const std::string& raw, const std::string& peerIp) {
    std::unique_lock lock(m_mutex);
    const long long n = RecordLocked(transport, raw);
    const ParsedRequest request = ParseRequestLine(raw);
    // Only paths under /rodo/ reach a page handler; other paths are still counted, under their
    // whole path.
    const bool rodo = request.path.rfind("/rodo/", 0) == 0;
    // e.g. "/rodo/Heartbeat.jsp" gives "Heartbeat.jsp".
    const std::string page = rodo ? request.path.substr(6) : request.path;
    ++m_pageCounts[page];

    Rule rule;
    const bool hasRule = TakeRuleLocked(page, transport, rule);
    const std::string mode = hasRule ? rule.mode : std::string{};
    // A rule can override the framing for this one reply: httpheaders adds the HTTP head and bare
    // drops it, whatever the configured framing is.
    bool httpFraming = m_options.httpFraming;
    if (mode == "httpheaders") {
        httpFraming = true;
    } else if (mode == "bare") {
        httpFraming = false;
    }

    Reply reply;
    int code = 0;
    std::string outcome;
    if (ModeHandlesPage(mode)) {
        PageAnswer answer;
        // Anything other than a GET to a /rodo/ page is marked unknown, which FrameLocked turns
        // into a 404 page.
        if (request.method != "GET" || !rodo) {
            answer.known = false;
        } else {
            answer = HandlePageLocked(page, SplitQuery(request.query, false), peerIp);
        }
        reply = FrameLocked(answer, hasRule ? &rule : nullptr, httpFraming);
        outcome = answer.known ? answer.status : "http 404";
    } else if (CodeMode(mode, "status", code)) {
        // e.g. status401 answers StatusCode=401 and StatusName=Status401, whatever the page is.
        PageAnswer answer{true, std::to_string(code), "Status" + std::to_string(code), "answer set by the admin page",
                          ""};
        reply = FrameLocked(answer, &rule, httpFraming);
        outcome = answer.status + " (forced)";
    } else if (mode == "notbroker") {
        const std::string body = kNotBrokerPage;
        reply.chunks.push_back((httpFraming ? HttpHeadLocked(200, body.size(), "text/html", "") : std::string{}) +
                               body);
        outcome = "not a broker answer";
    } else if (CodeMode(mode, "http", code)) {
        const std::string body = "<html><body><h1>" + std::to_string(code) + " " + ReasonPhrase(code) +
                                 "</h1></body></html>\n";
        // An http mode always sends an HTTP head, even when the framing is bare.
        reply.chunks.push_back(HttpHeadLocked(code, body.size(), "text/html", "") + body);
        outcome = "http " + std::to_string(code);
    } else if (CodeMode(mode, "proxy", code)) {
        // What a proxy in front of the broker sends: the agent tests the first
        // chunk of an answer for these status lines.
        std::string version = rule.version.empty() ? (code == 403 ? "1.1" : "1.0") : rule.version;
        // When the rule gives no version, 403 is answered in HTTP/1.1, and 407 and 502 in
        // HTTP/1.0.
        const std::string body = "<html><body><h1>" + std::to_string(code) + " " + ReasonPhrase(code) +
                                 "</h1></body></html>\n";
        // Built here rather than by HttpHeadLocked, so it carries no Server line and no Connection
        // header.
        std::string head = "HTTP/" + version + " " + std::to_string(code) + " " + ReasonPhrase(code) + "\r\n";
        if (code == 407) {
            head += "Proxy-Authenticate: Basic realm=\"kvbroker\"\r\n";
        }
        head += "Via: 1.0 kvbroker-proxy\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n";
        reply.chunks.push_back(head + body);
        outcome = "proxy " + std::to_string(code);
    } else if (mode == "huge") {
        // A well-formed answer whose details never seem to end.
        const std::string head = "StatusCode=200\r\nStatusName=OK\r\nStatusDescription=huge answer\r\nDetails=";
        // The size covers the whole body including its closing CRLF, but not any HTTP head. A size
        // too small for the fixed lines is raised to fit them, leaving Details empty.
        const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(rule.size), head.size() + 2);
        std::string body = head;
        body.resize(size - 2, 'x');
        body += "\r\n";
        reply.chunks.push_back((httpFraming ? HttpHeadLocked(200, body.size(), "text/plain", "") : std::string{}) +
                               body);
        outcome = "huge answer of " + std::to_string(body.size()) + " bytes";
    } else if (mode == "garbage") {
        // The same bytes every time, zero bytes and line ends among them.
        std::string body(static_cast<std::size_t>(rule.size), '\0');
        // A fixed starting state, stepped by shifts and xors, yields one byte per step, so every
        // garbage reply of a given size holds the same bytes. No HTTP head is added, whatever the
        // framing.
        std::uint32_t state = 2463534242u;
        for (char& byte : body) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state & 0xff);
        }
        reply.chunks.push_back(std::move(body));
        outcome = "garbage of " + std::to_string(rule.size) + " bytes";
    } else if (mode == "silent") {
        // Nothing is written for this reply; the outcome only names the mode for the log.
        reply.silent = true;
        outcome = "silent";
    } else if (mode == "empty") {
        // The reply stays without chunks.
        outcome = "closed without an answer";
    } else if (mode == "reset") {
        reply.close = Reply::Close::Reset;
        outcome = "reset";
    }
    if (mode == "slow") {
        // e.g. slow with no delay given waits 2000 ms.
        reply.delayMs = rule.delayMs > 0 ? rule.delayMs : 2000;
    }
    if (mode == "noclosealert") {
        reply.close = Reply::Close::NoCloseAlert;
    }
    if (mode == "half") {
        // The first half of the answer, then the connection ends (TLS: no
        // closing alert), as when the broker dies while it writes.
        std::string whole;
        for (const std::string& chunk : reply.chunks) {
            whole += chunk;
        }
        // Cuts all the chunks joined together, head included, in half by bytes: a 100-byte answer
        // sends its first 50 bytes as a single chunk.
        reply.chunks.assign(1, whole.substr(0, whole.size() / 2));
        reply.close = Reply::Close::NoCloseAlert;
        outcome += " (first half)";
    }
    // e.g. "kvbroker: #3 tls GET /rodo/Heartbeat.jsp?deviceUID=u1 -> 200 [slow]".
    if (!m_options.quiet) {
        std::cerr << "kvbroker: #" << n << ' ' << TransportName(transport) << ' ' << request.method << ' '
                  << request.path << (request.query.empty() ? "" : "?") << request.query << " -> " << outcome
                  << (mode.empty() ? "" : " [" + mode + "]") << '\n';
    }
    // Unlocked before the notify, so a woken Wait can take the mutex at once.
    lock.unlock();
    m_changed.notify_all();
    return reply;
}

// Always HTTP/1.0 with Connection: close, and a Server line only when one is set. Each header in
// extraHeaders must end in CRLF, because the blank line follows it directly.
std::string BrokerState::HttpHeadLocked(int code, std::size_t contentLength, const std::string& contentType,
                                        const std::string& extraHeaders) const {
    std::string head = "HTTP/1.0 " + std::to_string(code) + " " + ReasonPhrase(code) + "\r\n";
    if (!m_options.serverHeader.empty()) {
        head += "Server: " + m_options.serverHeader + "\r\n";
    }
    head += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(contentLength) +
            "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    return head;
}

Reply BrokerState::FrameLocked(const PageAnswer& answer, const Rule* rule, bool httpFraming) const {
    Reply reply;
    // An unknown page gets a 404 page with an HTTP head, even when the framing is bare.
    if (!answer.known) {
        const std::string body = "<html><body><h1>404 Not Found</h1></body></html>\n";
        reply.chunks.push_back(HttpHeadLocked(404, body.size(), "text/html", "") + body);
        return reply;
    }
    const std::string mode = rule ? rule->mode : std::string{};
    if (mode == "chunked403") {
        // The second chunk mentions a refusing status line; the agent tests
        // only the first chunk of an answer for those, so this one still parses.
        const std::string first = "StatusCode=" + answer.status + "\r\nStatusName=" + answer.name + "\r\n";
        const std::string second = "StatusDescription=" + answer.description +
                                   " (HTTP/1.0 403 Forbidden in a later chunk)\r\nDetails=" + answer.details + "\r\n";
        // Content-Length covers both chunks, so the head stays correct across the split.
        const std::size_t length = first.size() + second.size();
        reply.chunks.push_back((httpFraming ? HttpHeadLocked(200, length, "text/plain", "") : std::string{}) + first);
        reply.chunks.push_back(second);
        // The pause between the two chunks is 200 ms unless the rule gives a delay.
        reply.chunkDelayMs = rule->delayMs > 0 ? rule->delayMs : 200;
        return reply;
    }
    const std::string body = FourLines(answer.status, answer.name, answer.description, answer.details);
    const std::string head = httpFraming ? HttpHeadLocked(200, body.size(), "text/plain", "") : std::string{};
    if (mode == "split") {
        // parts is clamped to 2 to 16, and each chunk takes ceil(size/parts) bytes, so fewer
        // chunks can result: a 50-byte body in 16 parts takes 4 bytes each and gives 13 chunks.
        // Only the first chunk carries the head.
        const std::size_t parts = static_cast<std::size_t>(std::clamp(rule->parts, 2, 16));
        const std::size_t size = (body.size() + parts - 1) / parts;
        for (std::size_t offset = 0; offset < body.size(); offset += size) {
            reply.chunks.push_back((offset == 0 ? head : std::string{}) + body.substr(offset, size));
        }
        reply.chunkDelayMs = rule->delayMs > 0 ? rule->delayMs : 200;
        return reply;
    }
    reply.chunks.push_back(head + body);
    return reply;
}

BrokerState::PageAnswer BrokerState::HandlePageLocked(const std::string& page, const Pairs& query,
                                                      const std::string& peerIp) {
    // Names are compared exactly, case included.
    if (page == "DeviceLogin.jsp") {
        return LoginLocked(query, peerIp);
    }
    if (page == "DeviceLogout.jsp") {
        return LogoutLocked(query);
    }
    if (page == "Heartbeat.jsp") {
        return HeartbeatLocked(query);
    }
    if (page == "update.jsp") {
        // The whole query becomes one report line, which /admin/reports lists and Wait's reports=N
        // counts.
        m_reports.push_back(JoinPairs(query));
        return {true, "200", "OK", "status recorded", ""};
    }
    if (page == "CheckConnection.jsp") {
        return {true, "200", "OK", "broker reachable", ""};
    }
    if (page == "UserLogout.jsp") {
        return {true, "200", "OK", "user logged out", ""};
    }
    if (page == "RecordHttpProxy.jsp") {
        m_proxyReports.push_back(JoinPairs(query));
        return {true, "200", "OK", "proxy recorded", ""};
    }
    PageAnswer unknown;
    unknown.known = false;
    return unknown;
}

BrokerState::PageAnswer BrokerState::LoginLocked(const Pairs& query, const std::string& peerIp) {
    const auto uid = Find(query, "deviceUID");
    // An empty deviceUID is treated as missing.
    if (!uid || uid->empty()) {
        return {true, "400", "BadRequest", "deviceUID missing", ""};
    }
    // operator[] creates the device on its first login.
    Device& device = m_devices[*uid];
    device.uid = *uid;
    // The query is kept even when the login below is refused.
    device.lastQuery = JoinPairs(query);
    // A second login without a logout in between gets 401 and no new key.
    if (device.loggedIn) {
        return {true, "401", "AlreadyLoggedIn", "device is logged in already", ""};
    }
    device.loggedIn = true;
    ++device.logins;
    // Keys run K1, K2 and so on across all devices until a reset.
    device.brokerKey = "K" + std::to_string(m_nextKey++);
    // A device that reports another address than the one its connection comes
    // from sits behind a firewall or NAT.
    const std::string reported = Find(query, "ip").value_or("");
    std::string fw = m_fw;
    if (fw == "auto") {
        fw = reported == peerIp ? "0" : "1";
    }
    return {true, "200", "OK", "logged in",
            "brokerKey=" + device.brokerKey + "&ip=" + peerIp + "&remoteip=" + peerIp + "&fw=" + fw};
}

BrokerState::PageAnswer BrokerState::LogoutLocked(const Pairs& query) {
    const auto uid = Find(query, "deviceUID");
    if (!uid || uid->empty()) {
        return {true, "400", "BadRequest", "deviceUID missing", ""};
    }
    auto it = m_devices.find(*uid);
    if (it == m_devices.end() || !it->second.loggedIn) {
        // Logging out a device that is unknown or not logged in still answers 200 and counts no
        // logout.
        return {true, "200", "OK", "device was not logged in", ""};
    }
    it->second.loggedIn = false;
    ++it->second.logouts;
    return {true, "200", "OK", "logged out", ""};
}

BrokerState::PageAnswer BrokerState::HeartbeatLocked(const Pairs& query) {
    std::string sid = Find(query, "deviceSID").value_or("");
    std::string uid = Find(query, "deviceUID").value_or("");
    if (sid.empty() && uid.empty()) {
        return {true, "400", "BadRequest", "deviceSID or deviceUID missing", ""};
    }
    // Heartbeats are counted under the key the device polled with, the SID first: deviceSID=s1
    // when both were sent.
    ++m_heartbeats[sid.empty() ? "deviceUID=" + uid : "deviceSID=" + sid];
    // The missing half of the pair is filled from what the broker knows: a UID through m_sidToUid,
    // or a SID from the device's record.
    if (uid.empty()) {
        if (auto it = m_sidToUid.find(sid); it != m_sidToUid.end()) {
            uid = it->second;
        }
    } else if (sid.empty()) {
        if (auto it = m_devices.find(uid); it != m_devices.end()) {
            sid = it->second.sid;
        }
    }
    if (m_options.requireLogin) {
        auto it = m_devices.find(uid);
        // With requireLogin set, a SID that maps to no UID also counts as not logged in.
        if (uid.empty() || it == m_devices.end() || !it->second.loggedIn) {
            return {true, "404", "NotLoggedIn", "device must log in", ""};
        }
    }
    std::string details;
    int count = 0;
    // Takes, in queue order, every queued message addressed to this device or to no device in
    // particular; messages for other devices stay queued.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        const bool anyDevice = it->toSid.empty() && it->toUid.empty();
        const bool match = anyDevice || (!it->toSid.empty() && it->toSid == sid) ||
                           (!it->toUid.empty() && it->toUid == uid);
        if (!match) {
            ++it;
            continue;
        }
        const std::string text = JoinPairs(it->pairs);
        // Rows of device messages are separated by a line feed; each begins
        // with its messageType key.
        if (!details.empty()) {
            details += '\n';
        }
        details += text;
        ++count;
        // A DeviceSID message tells the broker which SID the device will poll with.
        if (it->pairs.front().second == "DeviceSID" && !uid.empty()) {
            if (auto newSid = Find(it->pairs, "deviceSID"); newSid && !newSid->empty()) {
                // From now on, heartbeats that send only this SID are mapped to this UID.
                m_sidToUid[*newSid] = uid;
                Device& device = m_devices[uid];
                device.uid = uid;
                device.sid = *newSid;
            }
        }
        m_delivered.push_back({it->seq, sid.empty() ? "deviceUID=" + uid : "deviceSID=" + sid, text});
        it = m_queue.erase(it);
    }
    // e.g. two messages give the description "messages 2" and their rows joined by one line feed.
    return {true, "200", "OK", "messages " + std::to_string(count), details};
}

// Returns the new message's messageSID, or an empty string with error set. Only the first
// messageType and the first messageSID count; later ones go into the rest like any other key.
std::string BrokerState::QueueLocked(const Pairs& query, std::string& error) {
    Message message;
    Pairs rest;
    std::string type;
    std::string messageSid;
    for (const auto& [key, value] : query) {
        if (key == "toSID") {
            message.toSid = value;
        } else if (key == "toUID") {
            message.toUid = value;
        } else if (key == "messageType" && type.empty()) {
            type = value;
        } else if (key == "messageSID" && messageSid.empty()) {
            messageSid = value;
        } else {
            rest.emplace_back(key, value);
        }
    }
    if (type.empty()) {
        error = "messageType missing";
        return {};
    }
    // LoadMessages puts m_nextSeq back when a line fails, because each call takes a number here
    // before the checks below.
    message.seq = m_nextSeq++;
    if (messageSid.empty()) {
        // Without a messageSID the sequence number serves, e.g. seq 3 gives messageSID=3.
        messageSid = std::to_string(message.seq);
    }
    message.pairs.emplace_back("messageType", type);
    message.pairs.emplace_back("messageSID", messageSid);
    message.pairs.insert(message.pairs.end(), rest.begin(), rest.end());
    for (const auto& [key, value] : message.pairs) {
        // Every key and value, including the type and SID, goes through IsDetailSafe, and an empty
        // key is refused.
        if (key.empty() || !IsDetailSafe(key) || !IsDetailSafe(value)) {
            error = "keys and values may not be empty keys or hold '=', '&', CR or LF: " + key;
            return {};
        }
    }
    m_queue.push_back(std::move(message));
    return messageSid;
}

bool BrokerState::LoadMessages(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file.string();
        return false;
    }
    // The lock is taken only after the file has opened, and is held for the whole file, so no
    // request sees part of a load queued.
    std::lock_guard lock(m_mutex);
    // A bad line takes back the lines queued before it: a file loads whole or not at all.
    const std::size_t queuedBefore = m_queue.size();
    const long long seqBefore = m_nextSeq;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Blank lines and lines starting with '#' after spaces or tabs are skipped but still
        // counted, so the line numbers in errors match the file.
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        std::string reason;
        if (QueueLocked(SplitQuery(line.substr(first), true), reason).empty()) {
            error = file.string() + ":" + std::to_string(number) + ": " + reason;
            // Dropping back to the old size removes exactly this load's messages, because the lock
            // kept any heartbeat from taking one meanwhile.
            m_queue.resize(queuedBefore);
            m_nextSeq = seqBefore;
            return false;
        }
    }
    return true;
}

AdminAnswer BrokerState::MisbehaveLocked(const Pairs& query) {
    const std::string mode = Find(query, "mode").value_or("");
    if (mode == "clear") {
        m_rules.clear();
        return {200, "ok\n"};
    }
    Rule rule;
    rule.mode = mode;
    // Shorthands for status401 and status500 on DeviceLogin.jsp; a page parameter below can still
    // override the page.
    if (mode == "login401once" || mode == "login500") {
        rule.mode = mode == "login500" ? "status500" : "status401";
        rule.page = "DeviceLogin.jsp";
    } else if (!KnownMode(mode)) {
        return {400, "unknown mode: " + mode + "\n"};
    }
    if (auto page = Find(query, "page")) {
        rule.page = *page;
    }
    if (auto count = Find(query, "count")) {
        const auto value = ParseInt(*count);
        // Zero and values below -1 are refused; -1 is accepted.
        if (!value || *value == 0 || *value < -1) {
            return {400, "count must be a positive number or -1\n"};
        }
        rule.count = *value;
    }
    if (auto transport = Find(query, "transport")) {
        if (*transport != "any" && *transport != "plain" && *transport != "tls") {
            return {400, "transport must be plain, tls or any\n"};
        }
        rule.transport = *transport;
    }
    if (auto delay = Find(query, "delay")) {
        const auto value = ParseInt(*delay);
        if (!value || *value < 0 || *value > 600000) {
            return {400, "delay must be 0 to 600000 ms\n"};
        }
        rule.delayMs = static_cast<int>(*value);
    }
    if (auto size = Find(query, "size")) {
        const auto value = ParseInt(*size);
        if (!value || *value < 1 || *value > 256LL * 1024 * 1024) {
            return {400, "size must be 1 to 268435456 bytes\n"};
        }
        rule.size = *value;
    }
    if (auto parts = Find(query, "parts")) {
        const auto value = ParseInt(*parts);
        if (!value || *value < 2 || *value > 16) {
            return {400, "parts must be 2 to 16\n"};
        }
        rule.parts = static_cast<int>(*value);
    }
    if (auto version = Find(query, "version")) {
        if (*version != "1.0" && *version != "1.1") {
            return {400, "version must be 1.0 or 1.1\n"};
        }
        rule.version = *version;
    }
    // Appended at the end, so rules added earlier come first in TakeRuleLocked.
    m_rules.push_back(rule);
    return {200, "ok\n"};
}

AdminAnswer BrokerState::ConfigLocked(const Pairs& query) {
    for (const auto& [key, value] : query) {
        // Settings are applied in order; at a bad one the answer is 400, but the settings before
        // it in the query stay applied.
        if (key == "framing" && (value == "http" || value == "bare")) {
            m_options.httpFraming = value == "http";
        } else if (key == "requireLogin" && (value == "0" || value == "1")) {
            m_options.requireLogin = value == "1";
        } else if (key == "fw" && (value == "auto" || value == "0" || value == "1")) {
            m_fw = value;
        } else if (key == "serverHeader") {
            m_options.serverHeader = value;
        } else {
            return {400, "bad setting: " + key + "=" + value + "\n"};
        }
    }
    return {200, "ok\n"};
}

AdminAnswer BrokerState::DeviceLocked(const Pairs& query) {
    const auto uid = Find(query, "deviceUID");
    if (!uid || uid->empty()) {
        return {400, "deviceUID missing\n"};
    }
    Device& device = m_devices[*uid];
    device.uid = *uid;
    if (auto sid = Find(query, "deviceSID")) {
        // The device's old SID no longer maps to it; an empty deviceSID leaves the device with no
        // SID.
        if (!device.sid.empty()) {
            m_sidToUid.erase(device.sid);
        }
        device.sid = *sid;
        if (!sid->empty()) {
            m_sidToUid[*sid] = *uid;
        }
    }
    if (auto loggedIn = Find(query, "loggedIn")) {
        // Any value other than "1" marks the device logged out.
        device.loggedIn = *loggedIn == "1";
    }
    return {200, "ok\n"};
}

std::string BrokerState::StateTextLocked() const {
    std::ostringstream out;
    // One item per line, section by section, e.g. "page Heartbeat.jsp 4" or "rule mode=slow
    // count=-1 page= transport=any".
    out << "config framing=" << (m_options.httpFraming ? "http" : "bare")
        << " requireLogin=" << (m_options.requireLogin ? 1 : 0) << " fw=" << m_fw << '\n';
    out << "requests " << m_requests.size() << '\n';
    for (const auto& [page, count] : m_pageCounts) {
        out << "page " << page << ' ' << count << '\n';
    }
    for (const auto& [uid, device] : m_devices) {
        out << "device deviceUID=" << uid << " deviceSID=" << device.sid << " loggedIn=" << (device.loggedIn ? 1 : 0)
            << " brokerKey=" << device.brokerKey << " logins=" << device.logins << " logouts=" << device.logouts
            << '\n';
    }
    for (const auto& [who, count] : m_heartbeats) {
        out << "heartbeats " << who << ' ' << count << '\n';
    }
    for (const auto& message : m_queue) {
        out << "queued " << message.seq << " toSID=" << message.toSid << " toUID=" << message.toUid << ' '
            << JoinPairs(message.pairs) << '\n';
    }
    for (const auto& delivered : m_delivered) {
        out << "delivered " << delivered.seq << ' ' << delivered.to << ' ' << delivered.text << '\n';
    }
    for (const auto& rule : m_rules) {
        out << "rule mode=" << rule.mode << " count=" << rule.count << " page=" << rule.page
            << " transport=" << rule.transport << '\n';
    }
    for (const auto& report : m_reports) {
        out << "report " << report << '\n';
    }
    for (const auto& report : m_proxyReports) {
        out << "proxyreport " << report << '\n';
    }
    return out.str();
}

// Same numbering and markers as the record file, but rebuilt from memory, so it starts over after
// a reset while the file keeps growing.
std::string BrokerState::RequestsTextLocked() const {
    std::string text;
    long long n = 0;
    for (const auto& [transport, raw] : m_requests) {
        text += "=== request " + std::to_string(++n) + " " + TransportName(transport) + " ===\n" + raw +
                "\n=== end ===\n";
    }
    return text;
}

void BrokerState::ResetLocked() {
    // Only these three options are restored; quiet and recordFile keep their values. The counters
    // restart at 1, and the record file gets a marker line rather than being emptied.
    m_options.httpFraming = m_initial.httpFraming;
    m_options.requireLogin = m_initial.requireLogin;
    m_options.serverHeader = m_initial.serverHeader;
    m_fw = "auto";
    m_devices.clear();
    m_sidToUid.clear();
    m_heartbeats.clear();
    m_queue.clear();
    m_delivered.clear();
    m_rules.clear();
    m_reports.clear();
    m_proxyReports.clear();
    m_requests.clear();
    m_pageCounts.clear();
    m_nextSeq = 1;
    m_nextKey = 1;
    if (m_record.is_open()) {
        m_record << "=== reset ===\n";
        m_record.flush();
    }
}

// Called without the mutex held: it takes the lock only for the wait. The default is 10 s, and the
// most is 600000 ms.
AdminAnswer BrokerState::Wait(const Pairs& query) {
    long long timeoutMs = 10000;
    if (auto timeout = Find(query, "timeout")) {
        const auto value = ParseInt(*timeout);
        if (!value || *value < 0 || *value > 600000) {
            return {400, "timeout must be 0 to 600000 ms\n"};
        }
        timeoutMs = *value;
    }
    const std::string page = Find(query, "page").value_or("");
    // Exactly one condition: at least N requests (of a page), at least N
    // status reports, or at most N messages still queued.
    enum class What { Requests, Reports, Queued } what = What::Requests;
    std::optional<long long> target;
    // Only the first of count, reports and queued that is present is used, tested in that order; a
    // value ParseInt rejects answers 400.
    if (auto count = Find(query, "count")) {
        target = ParseInt(*count);
    } else if (auto reports = Find(query, "reports")) {
        what = What::Reports;
        target = ParseInt(*reports);
    } else if (auto queued = Find(query, "queued")) {
        what = What::Queued;
        target = ParseInt(*queued);
    }
    if (!target) {
        return {400, "wait needs count=N, reports=N or queued=N\n"};
    }
    auto current = [&]() -> long long {
        // clang-format off
        switch (what) {
        case What::Reports: return static_cast<long long>(m_reports.size());
        case What::Queued: return static_cast<long long>(m_queue.size());
        case What::Requests: break;
        }
        // clang-format on
        if (page.empty()) {
            return static_cast<long long>(m_requests.size());
        }
        auto it = m_pageCounts.find(page);
        return it == m_pageCounts.end() ? 0 : it->second;
    };
    // queued waits for the queue to shrink to N or below; the other two wait for N or more.
    auto done = [&] { return what == What::Queued ? current() <= *target : current() >= *target; };
    std::unique_lock lock(m_mutex);
    // Each notify_all after a request or an admin change wakes this wait to test again, and Stop
    // ends it.
    const bool met =
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_stopping || done(); });
    // A stop before the condition holds answers 504, as a time-out does; the body is the current
    // number in both cases.
    if (!met || !done()) {
        return {504, std::to_string(current()) + "\n"};
    }
    return {200, std::to_string(current()) + "\n"};
}

AdminAnswer BrokerState::HandleAdmin(const std::string& path, const Pairs& query) {
    // wait and load take the mutex themselves, so they are handled before the lock below; every
    // other page runs under it.
    if (path == "/admin/wait") {
        return Wait(query);
    }
    if (path == "/admin/load") {
        std::string error;
        if (!LoadMessages(Find(query, "file").value_or(""), error)) {
            return {400, error + "\n"};
        }
        // Wakes any Wait on queued=N, so it sees the newly loaded messages.
        m_changed.notify_all();
        return {200, "ok\n"};
    }
    AdminAnswer answer;
    {
        std::lock_guard lock(m_mutex);
        if (path == "/admin/queue") {
            std::string error;
            const std::string sid = QueueLocked(query, error);
            answer = sid.empty() ? AdminAnswer{400, error + "\n"} : AdminAnswer{200, "queued " + sid + "\n"};
        } else if (path == "/admin/misbehave") {
            answer = MisbehaveLocked(query);
        } else if (path == "/admin/config") {
            answer = ConfigLocked(query);
        } else if (path == "/admin/device") {
            answer = DeviceLocked(query);
        } else if (path == "/admin/reset") {
            ResetLocked();
            answer = {200, "ok\n"};
        } else if (path == "/admin/state") {
            answer = {200, StateTextLocked()};
        } else if (path == "/admin/requests") {
            answer = {200, RequestsTextLocked()};
        } else if (path == "/admin/request") {
            const auto n = ParseInt(Find(query, "n").value_or(""));
            if (!n || *n < 1 || *n > static_cast<long long>(m_requests.size())) {
                answer = {404, "no such request\n"};
            } else {
                answer = {200, m_requests[static_cast<std::size_t>(*n - 1)].second};
            }
        } else if (path == "/admin/count") {
            const std::string page = Find(query, "page").value_or("");
            long long count = static_cast<long long>(m_requests.size());
            if (!page.empty()) {
                auto it = m_pageCounts.find(page);
                count = it == m_pageCounts.end() ? 0 : it->second;
            }
            answer = {200, std::to_string(count) + "\n"};
        } else if (path == "/admin/reports") {
            std::string text;
            for (const auto& report : m_reports) {
                text += report + "\n";
            }
            answer = {200, text};
        } else {
            // An unknown admin page returns at once, without the notify below.
            return {404, "unknown admin page\n"};
        }
    }
    // Notified after the lock is released, so waiters see the change when they test again.
    m_changed.notify_all();
    return answer;
}

}  // namespace kvbroker
