#include "platform/CrashReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/CrashLine.h"
#include "platform/CrashScope.h"

namespace platform {
namespace {

// What the handler needs, set once at installation: a signal handler
// reaches nothing else. Pointers to literals, read lock-free.
std::atomic<const char*> g_program{nullptr};
std::atomic<const char*> g_logFile{nullptr};
// 0 nobody reports, 1 a thread is reporting, 2 the line is out.
std::atomic<int> g_state{0};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// strsignal() may allocate and translate: the handler has its own names.
const char* SignalName(std::int64_t signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV, segmentation fault";
        case SIGBUS:
            return "SIGBUS, bus error";
        case SIGFPE:
            return "SIGFPE, arithmetic error";
        case SIGILL:
            return "SIGILL, illegal instruction";
        case SIGABRT:
            return "SIGABRT, abort";
        default:
            return "unexpected signal";
    }
}

void WriteOut(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

extern "C" void OnCrashSignal(int signal) {
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 1)) {
        char line[CrashReporter::kLineSize];
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::size_t length = CrashReporter::FormatLine(line, sizeof line, g_program.load(), signal,
                                                             CrashScope::Current(), getpid(), now.tv_sec);
        WriteOut(STDERR_FILENO, line, length);
        if (const char* file = g_logFile.load(); file != nullptr) {
            const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                WriteOut(fd, line, length);
                ::close(fd);
            }
        }
        g_state.store(2);
    } else {
        // Another thread crashed too: its line goes out first (a second at most).
        const timespec pause{0, 10 * 1000 * 1000};
        for (int i = 0; i < 100 && g_state.load() != 2; ++i) {
            nanosleep(&pause, nullptr);
        }
    }
    // The default action: the signal, blocked while this runs, is delivered
    // again as the handler returns (a fault also recurs) and ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace

bool CrashReporter::Install(const char* program, const char* logFile) {
    g_program.store(program);
    g_logFile.store(logFile);
    struct sigaction action {};
    action.sa_handler = OnCrashSignal;
    sigemptyset(&action.sa_mask);
    // Blocked while the line is written: a fault inside the handler itself
    // ends the process with the default action instead of entering it again.
    for (const int signal : kSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    bool installed = true;
    for (const int signal : kSignals) {
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    }
    return installed;
}

void WriteCrashCause(CrashLine& line, std::int64_t cause) {
    line.Text("signal ");
    line.Number(cause);
    line.Text(" (");
    line.Text(SignalName(cause));
    line.Text(")");
}

}  // namespace platform
