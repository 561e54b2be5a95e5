#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/KvActivityRecord.h"
#include "platform/Thread.h"

class KvBrokerAddress;
class KvDevice;
class KvJspResponse;

namespace kv {

class KvDeviceMessageHandler;
class KvHeartbeatState;
class KvTransport;

// The heartbeat: polls the broker ("/rodo/Heartbeat.jsp?") once per interval
// on a thread of its own, keeps the device's online state, logs the device in
// again when the broker has forgotten it, and hands the device messages of
// each answer to the message handler.
class KvHeartbeat {
public:
    // What one heartbeat thread counts between cycles.
    struct Run {
        int okPolls = 0;         // polls answered with 200 since the last resume
        int resumeInterval = 0;  // "XferRetryInterval": resume every this many OK polls (0: never)
    };

    // Every argument must outlive the heartbeat. address is the process's
    // broker address: each heartbeat thread reads it anew from the settings.
    // activity: where each poll's outcome is recorded (null: nowhere).
    // resumeTransfers: resumes interrupted transfers (every resumeInterval
    // OK polls; empty: none).
    KvHeartbeat(KvHeartbeatState& state, KvDevice& device, KvTransport& transport, KvBrokerAddress& address,
                KvDeviceMessageHandler& handler, KvActivityRecord* activity = nullptr,
                std::function<void()> resumeTransfers = {});
    // Ends the heartbeat threads and waits for them.
    ~KvHeartbeat();
    KvHeartbeat(const KvHeartbeat&) = delete;
    KvHeartbeat& operator=(const KvHeartbeat&) = delete;

    // Starts a heartbeat thread; one that runs already ends at its next wait,
    // without another poll, and the new one polls only once it has ended, so
    // that one heartbeat polls at a time. False when no thread could be
    // started, or after Terminate.
    bool BeginHeartbeatThread();
    // Ends every heartbeat thread at its next wait, without a final poll.
    void Terminate();
    // Waits up to timeout until no heartbeat thread runs; true when none does.
    bool WaitStopped(std::chrono::milliseconds timeout);

    // The start of a heartbeat thread: reads the broker address, the interval
    // and the resume interval, and builds the path unless a device message
    // has already made it name the device by its SID. 0, or -1 when the
    // broker address cannot be read.
    int Prepare(Run& run);
    // One poll and what its answer calls for.
    void RunCycle(Run& run);

    // Whether the broker answers on its secure port ("/rodo/CheckConnection.jsp?").
    bool CheckConnection();

private:
    int HeartbeatThread(std::uint64_t generation);
    // Waits for the interval; true when this thread is to end.
    bool WaitForNextCycle(std::uint64_t generation);
    [[nodiscard]] bool Ending(std::uint64_t generation) const;
    // The poll on port: the transport's result; response holds the answer.
    int Poll(int port, const std::string& path, KvJspResponse& response);
    // Carries out the answer's device messages; how many there were.
    int HandleMessages(KvJspResponse& response);
    void HandleFailure(int result, const KvJspResponse& response, KvActivityRecord::Clock::time_point polledAt);
    void RecordPoll(KvActivityRecord::PollOutcome outcome, KvActivityRecord::Clock::time_point polledAt, int result,
                    const KvJspResponse& response, int messages, bool loggedIn);

    KvHeartbeatState& m_state;
    KvDevice& m_device;
    KvTransport& m_transport;
    KvBrokerAddress& m_address;
    KvDeviceMessageHandler& m_handler;
    KvActivityRecord* const m_activity;
    const std::function<void()> m_resumeTransfers;

    mutable std::mutex m_lock;  // guards what follows
    std::condition_variable m_changed;
    std::uint64_t m_generation = 0;  // the newest thread's; older ones end
    bool m_terminated = false;
    int m_running = 0;
    // Each thread with the flag it sets as it ends, so that ended ones are
    // joined when the next starts.
    struct Runner {
        platform::Thread thread;
        std::shared_ptr<bool> ended;  // guarded by m_lock
    };
    std::vector<Runner> m_threads;
};

}  // namespace kv
