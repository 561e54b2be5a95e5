/*
 * Builds the crash line piece by piece in a CrashLine over the caller's buffer, the same
 * formatting the handler uses, and returns the length that Finish reports.
 */
#include "platform/CrashReporter.h"

#include "platform/CrashLine.h"

namespace platform {

std::size_t CrashReporter::FormatLine(char* buffer, std::size_t size, const char* program, Cause cause,
                                      const char* module, ProcessId pid, std::int64_t when) {
    CrashLine line(buffer, size);
    line.Text(program != nullptr ? program : "process");
    line.Text(": crashed on ");
    WriteCrashCause(line, cause);
    // A null module and an empty one both read as a crash outside any module call.
    if (module != nullptr && module[0] != '\0') {
        line.Text(" in module ");
        line.Text(module, kNameLimit);
    } else {
        line.Text(" outside any module call");
    }
    line.Text(" (process ");
    line.Number(pid);
    line.Text(", ");
    line.Time(when);
    line.Text(")");
    return line.Finish();
}

}  // namespace platform
