#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace platform {

// Reports a crash of the process (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// in one line, on standard error and appended to a log file, naming the
// signal and the module being called on the crashing thread (CrashScope),
// then lets the signal take its default action, so that whoever waits for
// the process sees it end by that signal. The handler makes only
// async-signal-safe calls: the line is formatted by hand into a fixed buffer
// and written with write(), the file opened and closed around it.
//
//   KvServer: crashed on signal 11 (SIGSEGV, segmentation fault) in module
//   KvFaultModule.dll (process 4242, 2025-03-01 10:04:05 UTC)
//
// (one line). Outside every module call it says "outside any module call".
class CrashReporter {
public:
    static constexpr std::size_t kLineSize = 512;
    // The longest module name the line carries; a longer one is cut.
    static constexpr std::size_t kNameLimit = 200;

    // Installs the handler for the whole process. program names the process
    // in the line; logFile is taken relative to the current directory of the
    // moment of the crash. Both must live until the process ends (literals).
    // False when a signal's disposition could not be set.
    static bool Install(const char* program, const char* logFile);

    // The line for a crash, with its line feed, into buffer (terminated, cut
    // to size - 1); its length. The handler's own formatting, for tests.
    static std::size_t FormatLine(char* buffer, std::size_t size, const char* program, int signal, const char* module,
                                  pid_t pid, std::time_t when);
};

}  // namespace platform
