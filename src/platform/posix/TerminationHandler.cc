#include "platform/TerminationHandler.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Read by the signal handler: lock-free atomics only.
std::atomic<int> g_pipe{-1};
std::atomic<pid_t> g_installer{0};
std::atomic<bool> g_installed{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

// The signals that end the agent in order: a termination request, the
// terminal's interrupt, and the end of the terminal's session.
constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// The dispositions found at installation, for a forked child to go back to.
std::array<struct sigaction, kSignals.size()> g_previous{};

// A forked child has the pipe but not the thread that reads it: it goes back
// to the dispositions from before the installation (sigaction is safe there).
// The child may install a handler of its own.
void ForgetInChild() {
    if (g_pipe.load() >= 0) {
        g_pipe = -1;
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &g_previous[i], nullptr);
        }
    }
    g_installed = false;
}

extern "C" void OnTerminationSignal(int signal) {
    const int savedErrno = errno;
    const int fd = g_pipe.load();
    if (fd >= 0 && getpid() == g_installer.load()) {
        const unsigned char number = static_cast<unsigned char>(signal);
        (void)!write(fd, &number, 1);  // non-blocking: a full pipe already holds a request
    } else {
        // A signal racing with the removal (or a forked child that is still
        // running the fork): the default action.
        ::signal(signal, SIG_DFL);
        raise(signal);
    }
    errno = savedErrno;
}

}  // namespace

// The pipe from the signal handler, the thread that reads it and the
// dispositions found at installation, in the order of kSignals.
struct TerminationHandler::Native {
    Native(UniqueFd read, UniqueFd write) : readEnd(std::move(read)), writeEnd(std::move(write)) {
        for (struct sigaction& each : previous) {
            each.sa_handler = SIG_DFL;
        }
    }

    UniqueFd readEnd;
    UniqueFd writeEnd;
    std::array<struct sigaction, kSignals.size()> previous{};
    std::thread thread;
};

TerminationHandler::TerminationHandler(WindowHandle window, uint32_t message, WPARAM wParam, LPARAM lParam)
    : m_window(window), m_message(message), m_wParam(wParam), m_lParam(lParam) {}

std::unique_ptr<TerminationHandler> TerminationHandler::Install(WindowHandle window, uint32_t message, WPARAM wParam,
                                                                LPARAM lParam) {
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, ForgetInChild); });
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) {
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        g_installed = false;
        return nullptr;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    if (fcntl(writeEnd.Get(), F_SETFL, O_NONBLOCK) != 0) {
        g_installed = false;
        return nullptr;
    }

    std::unique_ptr<TerminationHandler> handler(new TerminationHandler(window, message, wParam, lParam));
    handler->m_native = std::make_unique<Native>(std::move(readEnd), std::move(writeEnd));
    Native& native = *handler->m_native;
    try {
        native.thread = std::thread([raw = handler.get()] {
            for (;;) {
                unsigned char number = 0;
                const ssize_t n = read(raw->m_native->readEnd.Get(), &number, 1);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0 || number == 0) {
                    return;  // end of file, or the owner's stop byte
                }
                raw->Forward(number);
            }
        });
    } catch (const std::system_error&) {
        return nullptr;  // the destructor frees the slot
    }
    // The dispositions to give back are known before the handler can run.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (sigaction(kSignals[i], nullptr, &native.previous[i]) != 0) {
            return nullptr;  // the destructor undoes the rest
        }
    }
    g_previous = native.previous;
    g_installer = getpid();
    g_pipe = native.writeEnd.Get();

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return nullptr;
        }
    }
    return handler;
}

TerminationHandler::~TerminationHandler() {
    Native& native = *m_native;
    // Only dispositions that this object set are given back.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == OnTerminationSignal) {
            sigaction(kSignals[i], &native.previous[i], nullptr);
        }
    }
    g_pipe = -1;
    // A handler that loaded the descriptor just before may still write to it,
    // so the write end is never closed (closing could let the number go to a
    // new file): a zero byte tells the thread to end, and the descriptor is
    // kept for the life of the process.
    const unsigned char stop = 0;
    (void)!write(native.writeEnd.Get(), &stop, 1);
    if (native.thread.joinable()) {
        native.thread.join();
    }
    (void)native.writeEnd.Release();
    g_installed = false;
}

const char* TerminationHandler::LastSignalText() const {
    switch (LastSignal()) {
        case SIGINT:
            return "SIGINT: interrupted";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP: the terminal closed";
        default:
            return nullptr;
    }
}

}  // namespace platform
