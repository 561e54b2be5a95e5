#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>

namespace platform {

// Reports a crash of the process in one line, on standard error and
// appended to a log file, naming its cause and the module being called on
// the crashing thread (CrashScope), then ends the process as the crash
// would have, so that whoever waits for it sees that cause.
//
// Linux: the causes are the signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT; the signal then takes its default action. The handler makes only
// async-signal-safe calls: the line is formatted by hand into a fixed buffer
// and written with write(), the file opened and closed around it.
//
//   KvServer: crashed on signal 11 (SIGSEGV, segmentation fault) in module
//   KvFaultModule.dll (process 4242, 2025-03-01 10:04:05 UTC)
//
// Windows: the cause is an exception no handler took (the process's
// unhandled-exception filter); the process ends with the exception's code.
//
//   KvServer: crashed on exception 0xC0000005 (access violation) in module
//   KvFaultModule.dll (process 4242, 2025-03-01 10:04:05 UTC)
//
// (one line each). Outside every module call it says "outside any module
// call".
class CrashReporter {
public:
    // A signal number (Linux) or an exception code (Windows).
    using Cause = std::int64_t;
    // The system's process identifier, wide enough for either system's.
    using ProcessId = std::int64_t;

    static constexpr std::size_t kLineSize = 512;
    // The longest module name the line carries; a longer one is cut.
    static constexpr std::size_t kNameLimit = 200;

    // Installs the handler for the whole process. program names the process
    // in the line; logFile is taken relative to the current directory of the
    // moment of the crash. Both must live until the process ends (literals).
    // False when the handler could not be installed for every cause.
    static bool Install(const char* program, const char* logFile);

    // The line for a crash at when (seconds since 1970; wider than a 32-bit
    // time_t), with its line feed, into buffer (terminated, cut
    // to size - 1); its length. The handler's own formatting, for tests.
    static std::size_t FormatLine(char* buffer, std::size_t size, const char* program, Cause cause, const char* module,
                                  ProcessId pid, std::int64_t when);
};

}  // namespace platform
