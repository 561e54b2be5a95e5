#include "platform/CrashReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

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
const char* SignalName(int signal) {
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

// Appends to a fixed buffer, always leaving room for the terminating 0.
class LineWriter {
public:
    LineWriter(char* buffer, std::size_t size) : m_buffer(buffer), m_size(size) {
        if (m_size > 0) {
            m_buffer[0] = '\0';
        }
    }

    void Char(char c) {
        if (m_length + 1 < m_size) {
            m_buffer[m_length++] = c;
            m_buffer[m_length] = '\0';
        }
    }
    void Text(const char* text, std::size_t limit = SIZE_MAX) {
        for (std::size_t i = 0; text != nullptr && text[i] != '\0' && i < limit; ++i) {
            // One line, whatever the name holds.
            const auto c = static_cast<unsigned char>(text[i]);
            Char(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
        }
    }
    void Number(std::int64_t value, int width = 0) {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0 && count < static_cast<int>(sizeof digits));
        if (negative) {
            Char('-');
        }
        for (int pad = count; pad < width; ++pad) {
            Char('0');
        }
        while (count > 0) {
            Char(digits[--count]);
        }
    }
    // Seconds since the epoch as "YYYY-MM-DD hh:mm:ss UTC": gmtime() is not
    // safe in a handler, so the civil date is computed here.
    void Time(std::time_t when) {
        const std::int64_t seconds = when;
        std::int64_t days = seconds / 86400;
        std::int64_t rest = seconds % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Days to year, month, day in the proleptic Gregorian calendar.
        const std::int64_t shifted = days + 719468;
        const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
        const std::int64_t dayOfEra = shifted - era * 146097;
        const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
        const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
        const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
        const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        Number(year, 4);
        Char('-');
        Number(month, 2);
        Char('-');
        Number(day, 2);
        Char(' ');
        Number(rest / 3600, 2);
        Char(':');
        Number(rest / 60 % 60, 2);
        Char(':');
        Number(rest % 60, 2);
        Text(" UTC");
    }

    [[nodiscard]] std::size_t Length() const { return m_length; }

private:
    char* m_buffer;
    std::size_t m_size;
    std::size_t m_length = 0;
};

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

std::size_t CrashReporter::FormatLine(char* buffer, std::size_t size, const char* program, int signal,
                                      const char* module, pid_t pid, std::time_t when) {
    LineWriter line(buffer, size);
    line.Text(program != nullptr ? program : "process");
    line.Text(": crashed on signal ");
    line.Number(signal);
    line.Text(" (");
    line.Text(SignalName(signal));
    line.Text(")");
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
    // The line feed even when the rest was cut.
    if (line.Length() + 1 >= size && size >= 2) {
        buffer[size - 2] = '\n';
        buffer[size - 1] = '\0';
        return size - 1;
    }
    line.Char('\n');
    return line.Length();
}

}  // namespace platform
