/*
 * Turns a wait status into a signalled flag and a number, and reads an exit code above 128 as the
 * shell's way of showing a death by signal.
 */
#include "platform/ProcessStatus.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace platform {
namespace {

bool IsFaultSignal(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT;
}

}  // namespace

ProcessStatus ProcessStatus::FromWaitStatus(int status) {
    if (WIFSIGNALED(status)) {
        return {true, WTERMSIG(status)};
    }
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

bool ProcessStatus::IsFault() const { return signalled || IsFaultSignal(number - 128); }

std::string ProcessStatus::FaultStatusText() const {
    if (signalled || !IsFault()) {
        return {};
    }
    // An exit code of 134 gives signal 6, which is SIGABRT on Linux, and the text "as after signal
    // 6, " followed by its description.
    return "as after signal " + std::to_string(number - 128) + ", " + SignalText(number - 128);
}

std::string ProcessStatus::SignalText(int signal) {
    // strsignal() follows the locale.
    const char* text = sigdescr_np(signal);
    return text != nullptr ? text : "unknown signal";
}

}  // namespace platform
