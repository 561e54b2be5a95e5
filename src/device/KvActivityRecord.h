#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KvExport.h"

// What the agent did lately with the broker, for pages that show it: the
// outcome of the last heartbeat poll and the last device messages with the
// reports sent for them. The heartbeat writes it; modules read it through
// KvDevice::GetActivityRecord. Memory is bounded: the messages are a ring of
// kMessageCapacity entries and every text is cut to kTextSize - 1 characters.
// Safe to use from several threads; readers get copies.
class KV_SDK_EXPORT KvActivityRecord {
public:
    static constexpr std::size_t kMessageCapacity = 32;
    static constexpr std::size_t kTextSize = 128;

    using Clock = std::chrono::system_clock;

    enum class PollOutcome {
        kNone,         // no poll yet
        kAnswered,     // the broker answered 200 (OK)
        kLoginAgain,   // the broker answered 404: the device logged in again
        kOtherStatus,  // the broker answered another status
        kNoAnswer,     // no broker answer (transport failure, or an answer without a status)
    };

    struct Poll {
        PollOutcome outcome = PollOutcome::kNone;
        Clock::time_point when{};
        std::uint64_t count = 0;  // polls recorded so far, this one included
        std::string host;         // the broker host and port polled
        int port = 0;
        std::string status;       // the broker's status text, empty without one
        int transportResult = 0;  // the transport's result (0: an answer came)
        int messages = 0;         // device messages the answer carried
        bool loggedIn = false;    // kLoginAgain: whether the new login succeeded
    };

    enum class Report {
        kPending,  // carried out, no report sent (none yet, or none for its type)
        kDone,     // reported with status 3
        kFailed,   // reported with status 4
    };

    struct Message {
        std::uint64_t sequence = 0;  // from 1, in the order the messages came
        Clock::time_point when{};
        std::string type;
        std::optional<std::string> messageSid;  // none: the message had no messageSID
        Report report = Report::kPending;
        Clock::time_point reportedAt{};
        bool reportAnswered = false;  // the broker answered the report request
    };

    KvActivityRecord();
    ~KvActivityRecord();
    KvActivityRecord(const KvActivityRecord&) = delete;
    KvActivityRecord& operator=(const KvActivityRecord&) = delete;

    // Replaces the last poll; its count is set here.
    void RecordPoll(Poll poll);
    [[nodiscard]] Poll GetLastPoll() const;

    // A device message the heartbeat carries out; returns its sequence number.
    // The oldest entry leaves the ring when it is full.
    std::uint64_t RecordMessage(std::string_view type, std::optional<std::string_view> messageSid);
    // The report for messageSid (status text "3" done, "4" failed; others are
    // ignored) goes to the newest message with that SID still pending. False
    // when no such message is in the ring.
    bool RecordReport(std::string_view messageSid, std::string_view status, bool answered);
    // The messages in the ring, oldest first; at most limit of the newest.
    [[nodiscard]] std::vector<Message> GetMessages(std::size_t limit = kMessageCapacity) const;

    // Cuts text as the record stores it.
    [[nodiscard]] static std::string Bounded(std::string_view text);

private:
    mutable std::mutex m_lock;  // guards what follows
    Poll m_lastPoll;
    std::array<Message, kMessageCapacity> m_ring;
    std::size_t m_next = 0;   // slot of the next message
    std::size_t m_count = 0;  // messages in the ring
    std::uint64_t m_sequence = 0;
};
