#include "platform/CrashReporter.h"

#include <atomic>

#include "platform/CrashLine.h"
#include "platform/CrashScope.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

// What the filter needs, set once at installation. Pointers to literals,
// read lock-free.
std::atomic<const char*> g_program{nullptr};
std::atomic<const char*> g_logFile{nullptr};
// 0 nobody reports, 1 a thread is reporting, 2 the line is out.
std::atomic<int> g_state{0};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The exceptions a crash raises, by the names the system's documentation
// gives them.
const char* ExceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "access violation";
        case EXCEPTION_IN_PAGE_ERROR:
            return "in-page error";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "integer division by zero";
        case EXCEPTION_INT_OVERFLOW:
            return "integer overflow";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return "floating-point division by zero";
        case EXCEPTION_FLT_INVALID_OPERATION:
            return "floating-point invalid operation";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "illegal instruction";
        case EXCEPTION_PRIV_INSTRUCTION:
            return "privileged instruction";
        case EXCEPTION_BREAKPOINT:
            return "breakpoint";
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return "datatype misalignment";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return "array bounds exceeded";
        case EXCEPTION_STACK_OVERFLOW:
            return "stack overflow";
        case STATUS_STACK_BUFFER_OVERRUN:
            return "stack buffer overrun";
        default:
            return "unexpected exception";
    }
}

void WriteOut(HANDLE file, const char* text, std::size_t length) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr) || written == 0) {
            return;
        }
        text += written;
        length -= written;
    }
}

// Seconds since 1970 from the system's clock, without the run-time library.
std::int64_t Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr uint64_t kTicksTo1970 = 116444736000000000ull;  // 100 ns steps from 1601
    return static_cast<std::int64_t>((ticks - kTicksTo1970) / 10000000ull);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                           ? exception->ExceptionRecord->ExceptionCode
                           : EXCEPTION_ACCESS_VIOLATION;
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 1)) {
        char line[CrashReporter::kLineSize];
        const std::size_t length = CrashReporter::FormatLine(line, sizeof line, g_program.load(), code,
                                                             CrashScope::Current(), GetCurrentProcessId(), Now());
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        if (error != nullptr && error != INVALID_HANDLE_VALUE) {
            WriteOut(error, line, length);
        }
        if (const char* file = g_logFile.load(); file != nullptr) {
            // Append access alone: the line lands at the end whatever else
            // writes the file.
            const HANDLE log = CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (log != INVALID_HANDLE_VALUE) {
                WriteOut(log, line, length);
                CloseHandle(log);
            }
        }
        g_state.store(2);
    } else {
        // Another thread crashed too: its line goes out first (a second at most).
        for (int i = 0; i < 100 && g_state.load() != 2; ++i) {
            Sleep(10);
        }
    }
    // Ends at once, with no library's clean-up run in a broken process; its
    // exit code is the exception's, as if nothing had caught it.
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool CrashReporter::Install(const char* program, const char* logFile) {
    g_program.store(program);
    g_logFile.store(logFile);
    // Replaces the filter the run-time library set up before main, which
    // turns exceptions into signals.
    SetUnhandledExceptionFilter(OnUnhandledException);
    return true;
}

void WriteCrashCause(CrashLine& line, std::int64_t cause) {
    line.Text("exception ");
    line.Hex32(static_cast<uint32_t>(cause));
    line.Text(" (");
    line.Text(ExceptionName(static_cast<DWORD>(cause)));
    line.Text(")");
}

}  // namespace platform
