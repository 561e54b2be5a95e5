#include "platform/ProcessStatus.h"

#include <cstdint>
#include <cstdio>

namespace platform {
namespace {

// An exception code carries the error severity in its top two bits; an
// exit code a program chose does not.
constexpr uint32_t kSeverityMask = 0xC0000000U;
// STATUS_CONTROL_C_EXIT: the code the console's default routine ends a
// process with on Ctrl+C or the console's closing, a request to end (as
// SIGINT is on Linux) rather than a crash.
constexpr uint32_t kControlCExit = 0xC000013AU;

}  // namespace

ProcessStatus ProcessStatus::FromWaitStatus(int status) { return {false, status}; }

bool ProcessStatus::IsFault() const {
    const auto code = static_cast<uint32_t>(number);
    return (code & kSeverityMask) == kSeverityMask && code != kControlCExit;
}

std::string ProcessStatus::FaultStatusText() const {
    if (!IsFault()) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(number));
    return text;
}

std::string ProcessStatus::SignalText(int signal) { return "signal " + std::to_string(signal); }

}  // namespace platform
