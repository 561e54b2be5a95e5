// The reference broker's state and logic: devices and their logins, queued
// device messages, status reports, the request record and the misbehaviour
// rules. Connection threads hand it whole requests and get back what to send;
// the socket and TLS work stays in Server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Text.h"

namespace kvbroker {

enum class Transport { Plain, Tls };

// What a connection thread sends back for one broker request.
struct Reply {
    enum class Close {
        Normal,        // TLS: close_notify first; then FIN
        NoCloseAlert,  // TLS: FIN without close_notify (plain: same as Normal)
        Reset,         // RST (SO_LINGER 0), nothing sent
    };
    std::vector<std::string> chunks;  // one write each, chunkDelayMs apart
    int delayMs = 0;                  // before the first chunk
    int chunkDelayMs = 0;
    Close close = Close::Normal;
    bool silent = false;  // send nothing; hold the connection until the peer or the broker ends it
};

struct AdminAnswer {
    int status = 200;
    std::string body;
};

struct BrokerOptions {
    bool httpFraming = true;  // "HTTP/1.0 200 OK" and headers before the body, else the bare body
    bool requireLogin = false;
    std::string serverHeader = "Resin/3.0 (kvbroker)";
    std::filesystem::path recordFile;
    bool quiet = false;
};

class BrokerState {
public:
    explicit BrokerState(BrokerOptions options);
    BrokerState(const BrokerState&) = delete;
    BrokerState& operator=(const BrokerState&) = delete;

    // Records one request received on a broker port and works out the reply,
    // applying the first misbehaviour rule that matches it.
    [[nodiscard]] Reply HandleBrokerRequest(Transport transport, const std::string& raw, const std::string& peerIp);

    // One admin page (path without query, decoded query pairs). May block on
    // /admin/wait until its condition holds, it times out or Stop is called.
    [[nodiscard]] AdminAnswer HandleAdmin(const std::string& path, const Pairs& query);

    // Queues the messages of a file, one per line in the form of the admin
    // queue query. False with a reason when a line is not a valid message.
    bool LoadMessages(const std::filesystem::path& file, std::string& error);

    // False when the record file cannot be opened.
    [[nodiscard]] bool RecordOpen() const;

    // Waits ms milliseconds; false (early) when the broker stops meanwhile.
    bool Delay(int ms);
    void Stop();
    [[nodiscard]] bool Stopping() const;

private:
    struct Device {
        std::string uid;
        std::string sid;
        bool loggedIn = false;
        std::string brokerKey;
        int logins = 0;
        int logouts = 0;
        std::string lastQuery;
    };
    struct Message {
        long long seq = 0;
        std::string toSid;
        std::string toUid;
        Pairs pairs;  // messageType first, messageSID second
    };
    struct Delivered {
        long long seq = 0;
        std::string to;
        std::string text;
    };
    struct Rule {
        std::string mode;
        long long count = 1;  // -1: until cleared
        std::string page;     // empty: every page
        std::string transport = "any";
        int delayMs = 0;
        int parts = 3;
        std::string version;
        long long size = 10LL * 1024 * 1024;  // bytes of a "huge" or "garbage" answer
    };
    struct PageAnswer {
        bool known = true;  // false: no such broker page
        std::string status;
        std::string name;
        std::string description;
        std::string details;
    };

    // All private helpers run with m_mutex held.
    long long RecordLocked(Transport transport, const std::string& raw);
    bool TakeRuleLocked(const std::string& page, Transport transport, Rule& rule);
    PageAnswer HandlePageLocked(const std::string& page, const Pairs& query, const std::string& peerIp);
    PageAnswer LoginLocked(const Pairs& query, const std::string& peerIp);
    PageAnswer LogoutLocked(const Pairs& query);
    PageAnswer HeartbeatLocked(const Pairs& query);
    std::string QueueLocked(const Pairs& query, std::string& error);
    AdminAnswer MisbehaveLocked(const Pairs& query);
    AdminAnswer ConfigLocked(const Pairs& query);
    AdminAnswer DeviceLocked(const Pairs& query);
    std::string StateTextLocked() const;
    std::string RequestsTextLocked() const;
    AdminAnswer Wait(const Pairs& query);
    void ResetLocked();
    Reply FrameLocked(const PageAnswer& answer, const Rule* rule, bool httpFraming) const;
    std::string HttpHeadLocked(int code, std::size_t contentLength, const std::string& contentType,
                               const std::string& extraHeaders) const;

    const BrokerOptions m_initial;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // a request, report or delivery arrived, or Stop
    bool m_stopping = false;

    BrokerOptions m_options;
    std::string m_fw = "auto";
    std::ofstream m_record;

    std::map<std::string, Device> m_devices;        // by device UID
    std::map<std::string, std::string> m_sidToUid;  // learnt from DeviceSID messages or the admin page
    std::map<std::string, int> m_heartbeats;        // by "deviceSID=..." or "deviceUID=..."
    std::vector<Message> m_queue;
    std::vector<Delivered> m_delivered;
    std::vector<Rule> m_rules;
    std::vector<std::string> m_reports;       // queries of /rodo/update.jsp
    std::vector<std::string> m_proxyReports;  // queries of /rodo/RecordHttpProxy.jsp
    std::vector<std::pair<Transport, std::string>> m_requests;
    std::map<std::string, int> m_pageCounts;  // by page name ("Heartbeat.jsp")
    long long m_nextSeq = 1;
    long long m_nextKey = 1;
};

}  // namespace kvbroker
