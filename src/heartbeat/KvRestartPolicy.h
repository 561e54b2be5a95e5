#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <deque>
#include <string>

namespace kv::boot {

// How the agent's process ended, as the boot launcher's wait saw it.
struct AgentEnd {
    bool signalled = false;  // killed by a signal
    int number = 0;          // the signal, or the exit status

    // From a status that waitpid() returned.
    [[nodiscard]] static AgentEnd FromWaitStatus(int status);
    // The launcher's own exit status for it: the exit status, or 128 plus
    // the signal as a shell gives it.
    [[nodiscard]] int ExitStatus() const { return signalled ? 128 + number : number; }
};

// When the boot launcher starts a crashed agent again: after an abnormal end
// it waits (the first delay, doubled for each further restart within the
// window) and starts it, up to a limit of restarts within the window; past
// the limit it gives up. Restarts older than the window are forgotten, so an
// agent that crashes now and then is always started again.
class KvRestartPolicy {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int restarts = 5;  // within the window; 0: never start it again
        std::chrono::milliseconds firstDelay{1000};
        std::chrono::seconds window{600};
    };
    // The longest wait, whatever the doubling gives.
    static constexpr std::chrono::milliseconds kLongestDelay{60000};

    enum class Verdict { kRestart, kGiveUp };
    struct Decision {
        Verdict verdict = Verdict::kGiveUp;
        std::chrono::milliseconds delay{0};
        int restart = 0;  // 1 for the first restart within the window
    };

    explicit KvRestartPolicy(Limits limits) : m_limits(limits) {}

    // An end that calls for a restart: by a signal, or with the status a
    // shell gives a program that one of the crash signals ended (128 +
    // SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), for an agent run through a
    // wrapper. Every other exit status is the agent's own choice.
    [[nodiscard]] static bool IsAbnormal(const AgentEnd& end);
    // "ended by signal 11 (Segmentation fault)", "ended with status 139 (as
    // after signal 11, Segmentation fault)", "ended with status 3".
    [[nodiscard]] static std::string Describe(const AgentEnd& end);

    // Called after each abnormal end: restart (after the delay) or give up.
    Decision AfterAbnormalEnd(Clock::time_point now);

    // The launcher's lines on standard error (without its "kavboot: ").
    [[nodiscard]] std::string RestartLine(const AgentEnd& end, const Decision& decision) const;
    [[nodiscard]] std::string GiveUpLine(const AgentEnd& end) const;

    [[nodiscard]] const Limits& GetLimits() const { return m_limits; }

private:
    Limits m_limits;
    std::deque<Clock::time_point> m_restarts;  // within the window, oldest first
};

}  // namespace kv::boot
