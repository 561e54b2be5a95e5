#include "platform/StopRequests.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Read by the signal handler: lock-free atomics only.
std::atomic<int> g_wake{-1};    // the pipe's write end
std::atomic<int> g_signal{0};   // the request's signal; 0: none yet
std::atomic<pid_t> g_child{0};  // where requests go on to; 0: nowhere
std::atomic<bool> g_installed{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

constexpr std::array<int, 2> kSignals = {SIGTERM, SIGINT};

extern "C" void OnStopSignal(int signal) {
    const int savedErrno = errno;
    g_signal = signal;
    if (const pid_t child = g_child.load(); child > 0) {
        kill(child, signal);
    }
    if (const int fd = g_wake.load(); fd >= 0) {
        const unsigned char byte = 1;
        (void)!write(fd, &byte, 1);  // non-blocking: a full pipe wakes the pause already
    }
    errno = savedErrno;
}

}  // namespace

// The pipe that wakes the pause, and the dispositions found at installation.
struct StopRequests::Native {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    std::array<struct sigaction, kSignals.size()> previous{};
};

StopRequests::StopRequests(std::unique_ptr<Native> native) : m_native(std::move(native)) {}

std::unique_ptr<StopRequests> StopRequests::Install() {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) {
        return nullptr;
    }
    auto native = std::make_unique<Native>();
    for (struct sigaction& each : native->previous) {
        each.sa_handler = SIG_DFL;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_installed = false;
        return nullptr;
    }
    native->readEnd.Reset(fds[0]);
    native->writeEnd.Reset(fds[1]);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (sigaction(kSignals[i], nullptr, &native->previous[i]) != 0) {
            g_installed = false;
            return nullptr;
        }
    }
    g_signal = 0;
    g_child = 0;
    g_wake = native->writeEnd.Get();
    std::unique_ptr<StopRequests> requests(new StopRequests(std::move(native)));

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the launcher's wait for its child is interrupted and goes
    // on itself. (A ThreadSanitizer build runs the handler only once a call
    // returns: a wait restarted by the system would never let it run.)
    action.sa_flags = 0;
    for (const int signal : kSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return nullptr;  // the destructor undoes the rest
        }
    }
    return requests;
}

StopRequests::~StopRequests() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == OnStopSignal) {
            sigaction(kSignals[i], &m_native->previous[i], nullptr);
        }
    }
    g_child = 0;
    g_wake = -1;
    // A handler that loaded the descriptor just before may still write to it,
    // so the write end is never closed (closing could let the byte go to a
    // new file): it is kept for the life of the process.
    (void)m_native->writeEnd.Release();
    g_installed = false;
}

bool StopRequests::Requested() const { return g_signal.load() != 0; }

bool StopRequests::PauseUntil(Clock::time_point deadline) const {
    for (;;) {
        if (Requested()) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return true;
        }
        // Rounded up, so that the pause never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd wake{m_native->readEnd.Get(), POLLIN, 0};
        // The pipe holds a byte for every request, so one that came between
        // the check above and this call still ends the pause at once.
        (void)poll(&wake, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    }
}

void StopRequests::PassOnTo(const ChildProcess* child) {
    const pid_t pid = child != nullptr ? static_cast<pid_t>(child->Id()) : 0;
    g_child = pid;
    // A request that came before the child was named: the handler sent it
    // nowhere.
    if (const int signal = g_signal.load(); pid > 0 && signal != 0) {
        kill(pid, signal);
    }
}

}  // namespace platform
