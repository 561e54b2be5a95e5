/*
 * Keeps the last heartbeat poll and a ring of recent device messages under one mutex. Bounded cuts
 * the texts before the lock is taken, each recorder sets its count or sequence under the lock, and
 * RecordReport searches the ring newest first to attach a report.
 */
#include "device/KvActivityRecord.h"

#include <algorithm>
#include <utility>

KvActivityRecord::KvActivityRecord() = default;

KvActivityRecord::~KvActivityRecord() = default;

std::string KvActivityRecord::Bounded(std::string_view text) {
    // Keeps at most 127 characters, so a 200-character text keeps its first 127.
    return std::string(text.substr(0, std::min(text.size(), kTextSize - 1)));
}

void KvActivityRecord::RecordPoll(Poll poll) {
    poll.host = Bounded(poll.host);
    poll.status = Bounded(poll.status);
    std::lock_guard lock(m_lock);
    // Any count the caller set is replaced by one past the last.
    poll.count = m_lastPoll.count + 1;
    m_lastPoll = std::move(poll);
}

KvActivityRecord::Poll KvActivityRecord::GetLastPoll() const {
    std::lock_guard lock(m_lock);
    return m_lastPoll;
}

std::uint64_t KvActivityRecord::RecordMessage(std::string_view type, std::optional<std::string_view> messageSid) {
    Message message;
    message.when = Clock::now();
    message.type = Bounded(type);
    if (messageSid) {
        message.messageSid = Bounded(*messageSid);
    }
    std::lock_guard lock(m_lock);
    message.sequence = ++m_sequence;
    m_ring[m_next] = std::move(message);
    // m_next wraps from 31 to 0, and once m_count reaches 32 the oldest message is overwritten.
    m_next = (m_next + 1) % kMessageCapacity;
    m_count = std::min(m_count + 1, kMessageCapacity);
    return m_sequence;
}

bool KvActivityRecord::RecordReport(std::string_view messageSid, std::string_view status, bool answered) {
    Report report = Report::kPending;
    if (status == "3") {
        report = Report::kDone;
    } else if (status == "4") {
        report = Report::kFailed;
    } else {
        return false;
    }
    // Compared as stored, so that a SID longer than the record keeps matches.
    const std::string sid = Bounded(messageSid);
    const auto now = Clock::now();
    std::lock_guard lock(m_lock);
    for (std::size_t back = 1; back <= m_count; ++back) {
        // A back of 1 is the newest message: with m_next 0 it reads slot (0 + 32 - 1) % 32 = 31.
        Message& message = m_ring[(m_next + kMessageCapacity - back) % kMessageCapacity];
        // A message without a SID holds an empty optional, which never equals sid.
        if (message.report == Report::kPending && message.messageSid == sid) {
            message.report = report;
            message.reportedAt = now;
            message.reportAnswered = answered;
            return true;
        }
    }
    return false;
}

std::vector<KvActivityRecord::Message> KvActivityRecord::GetMessages(std::size_t limit) const {
    std::lock_guard lock(m_lock);
    const std::size_t count = std::min(limit, m_count);
    std::vector<Message> messages;
    messages.reserve(count);
    // Counts down so the oldest comes first: with m_next 5, m_count 5 and limit 3 it reads slots
    // 2, 3 and 4.
    for (std::size_t back = count; back >= 1; --back) {
        messages.push_back(m_ring[(m_next + kMessageCapacity - back) % kMessageCapacity]);
    }
    return messages;
}
