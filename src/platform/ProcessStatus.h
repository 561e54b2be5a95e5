#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

namespace platform {

// How a child process ended, in the system's own terms, and which ends are
// crashes. Linux: a signal, or an exit status (a shell's 128 + signal
// for a crash it reported). Windows: an exit code, which for a crash is the
// exception's code (0xC0000005 and the like); the code of an end by Ctrl+C
// (0xC000013A) is none.
struct ProcessStatus {
    bool signalled = false;  // killed by a signal (Linux only)
    int number = 0;          // the signal, or the exit status

    // From the status the system's wait gave (waitpid's on Linux, the exit
    // code on Windows).
    [[nodiscard]] static ProcessStatus FromWaitStatus(int status);
    // A crash: a fault signal, or an exit status that stands for one.
    [[nodiscard]] bool IsFault() const;
    // What the crash was, for an exit status that stands for one ("as after
    // signal 11, Segmentation fault"; "exception 0xC0000005"); empty
    // otherwise, and for an end by a signal.
    [[nodiscard]] std::string FaultStatusText() const;
    // The signal's description, never translated ("Segmentation fault").
    [[nodiscard]] static std::string SignalText(int signal);
};

}  // namespace platform
