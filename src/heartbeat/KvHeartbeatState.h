#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kv {

// What outlives one heartbeat thread: the poll's path and query, whether the
// path names the device by its SID, whether the broker has been reached, and
// the interval. Written by the heartbeat and by the device-message handlers,
// read by a heartbeat started later, possibly while an older one ends: every
// member is safe to use from several threads.
class KvHeartbeatState {
public:
    static constexpr std::uint32_t kDefaultInterval = 60000;
    static constexpr std::uint32_t kMinInterval = 10000;
    static constexpr std::uint32_t kMaxInterval = 3600000;
    static constexpr std::size_t kPathSize = 1024;  // the path holds one character less

    static constexpr const char* kPathBase = "/rodo/Heartbeat.jsp?";
    static constexpr const char* kUidKey = "deviceUID=";
    static constexpr const char* kSidKey = "deviceSID=";

    // True for an interval the heartbeat accepts.
    [[nodiscard]] static bool IntervalInBounds(std::int64_t milliseconds) {
        return milliseconds >= kMinInterval && milliseconds <= kMaxInterval;
    }

    [[nodiscard]] std::uint32_t GetInterval() const { return m_interval.load(); }
    void SetInterval(std::uint32_t milliseconds) { m_interval.store(milliseconds); }

    [[nodiscard]] std::string GetPath() const;
    // Replaces the path, cut to kPathSize - 1 characters.
    void SetPath(std::string path);
    // Runs edit on the path and the SID flag under the lock, so that a
    // change made of several steps is seen whole; the path is cut afterwards.
    void EditPath(const std::function<void(std::string& path, bool& usesSid)>& edit);

    [[nodiscard]] bool PathUsesSid() const;
    void SetPathUsesSid(bool usesSid);

    [[nodiscard]] bool BrokerReached() const { return m_brokerReached.load(); }
    void SetBrokerReached(bool reached) { m_brokerReached.store(reached); }

private:
    mutable std::mutex m_lock;  // guards the path and the flag that describes it
    std::string m_path;
    bool m_pathUsesSid = false;
    std::atomic<bool> m_brokerReached{false};
    std::atomic<std::uint32_t> m_interval{kDefaultInterval};
};

}  // namespace kv
