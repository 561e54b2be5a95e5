/*
 * Turns the launcher's view of how the agent ended into a restart decision and the lines it
 * prints. AfterAbnormalEnd keeps a sliding window of restart times: it forgets those older than
 * the window, gives up once the limit is reached, and otherwise records the restart and doubles
 * the first delay for each earlier restart, up to kLongestDelay. Describe, DelayText and
 * WindowText supply the text of RestartLine and GiveUpLine.
 */
#include "heartbeat/KvRestartPolicy.h"

#include <algorithm>

#include "platform/ProcessStatus.h"

namespace kv::boot {
namespace {

// "1 s", "1.5 s", "50 ms".
std::string DelayText(std::chrono::milliseconds delay) {
    const auto ms = delay.count();
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    std::string text = std::to_string(ms / 1000);
    if (const auto rest = ms % 1000; rest != 0) {
        // Adding 1000 and dropping the leading digit pads the remainder to three digits before
        // trailing zeros go: 1500 ms gives "500" then "5", so "1.5 s"; 1050 ms gives "050" then
        // "05", so "1.05 s".
        std::string fraction = std::to_string(rest + 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

std::string WindowText(std::chrono::seconds window) {
    const auto seconds = window.count();
    // 600 s prints "10 min"; 90 s prints "90 s".
    return seconds % 60 == 0 ? std::to_string(seconds / 60) + " min" : std::to_string(seconds) + " s";
}

}  // namespace

AgentEnd AgentEnd::FromWaitStatus(int status) {
    const platform::ProcessStatus end = platform::ProcessStatus::FromWaitStatus(status);
    return {end.signalled, end.number};
}

bool KvRestartPolicy::IsAbnormal(const AgentEnd& end) {
    return platform::ProcessStatus{end.signalled, end.number}.IsFault();
}

std::string KvRestartPolicy::Describe(const AgentEnd& end) {
    if (end.signalled) {
        return "ended by signal " + std::to_string(end.number) + " (" +
               platform::ProcessStatus::SignalText(end.number) + ")";
    }
    std::string text = "ended with status " + std::to_string(end.number);
    if (const std::string fault = platform::ProcessStatus{end.signalled, end.number}.FaultStatusText();
        !fault.empty()) {
        text += " (" + fault + ")";
    }
    return text;
}

KvRestartPolicy::Decision KvRestartPolicy::AfterAbnormalEnd(Clock::time_point now) {
    // A restart exactly one window old counts as expired, because the test is >=.
    while (!m_restarts.empty() && now - m_restarts.front() >= m_limits.window) {
        m_restarts.pop_front();
    }
    Decision decision;
    // With a limit of 0 or less this always gives up, and giving up records no time.
    if (static_cast<int>(m_restarts.size()) >= m_limits.restarts) {
        return decision;  // gives up
    }
    m_restarts.push_back(now);
    decision.verdict = Verdict::kRestart;
    decision.restart = static_cast<int>(m_restarts.size());
    auto delay = m_limits.firstDelay;
    // With a 1000 ms first delay, restarts 1, 2 and 3 wait 1, 2 and 4 s; doubling stops once the
    // cap is reached, and min clamps any overshoot to 60 s.
    for (int i = 1; i < decision.restart && delay < kLongestDelay; ++i) {
        delay *= 2;
    }
    decision.delay = std::min(delay, kLongestDelay);
    return decision;
}

std::string KvRestartPolicy::RestartLine(const AgentEnd& end, const Decision& decision) const {
    return "the agent " + Describe(end) + "; starting it again in " + DelayText(decision.delay) + " (restart " +
           std::to_string(decision.restart) + " of " + std::to_string(m_limits.restarts) + " within " +
           WindowText(m_limits.window) + ")";
}

std::string KvRestartPolicy::GiveUpLine(const AgentEnd& end) const {
    if (m_limits.restarts <= 0) {
        return "the agent " + Describe(end) + "; restarts are off, so the launcher ends with status " +
               std::to_string(end.ExitStatus());
    }
    return "the agent " + Describe(end) + " again after " + std::to_string(m_limits.restarts) + " restarts within " +
           WindowText(m_limits.window) + "; giving up with status " + std::to_string(end.ExitStatus()) +
           " (see KvCrash.log and KvDebug.log in the agent's folder)";
}

}  // namespace kv::boot
