/*
 * Starts child processes for tests, either a forked function or an executed program with its own
 * environment, working directory and output files. The program constructor prepares every argument
 * before fork and uses a close-on-exec report pipe to learn of a failed exec, which it turns into
 * an exception. A child is reaped once: m_reaped, m_result and m_signal cache the outcome for
 * later waits. A pidfd, where available, lets timed waits block in poll. With captureOutput, Fill,
 * ReadLine and ReadAll share m_buffer to read the child's standard output.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/WaitUntil.h"

// The process environment, copied by EnvironmentWith.
extern char** environ;

namespace kvtest {

namespace {

// A descriptor that becomes readable once the process ends; -1 where the
// kernel offers none (the waits then look again every few milliseconds).
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A failed syscall also returns -1, so the waits fall back to polling waitpid.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A normal exit gives 0 to 255; death by signal gives kNotExited, and Reap records the signal.
int ResultOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : ChildProcess::kNotExited; }

// Resetting to -1 makes a second close a no-op, which the destructor relies on after the
// constructor's error paths.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The environment the program gets: the test's, with the given variables set.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    // Inherited entries whose name matches a change are dropped, then the changes are appended in
    // order: with PATH=/bin inherited and change PATH=/x, the result ends with PATH=/x and has no
    // PATH=/bin. A duplicate name among the changes is appended twice.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) {
            replaced = replaced || change.first == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers point into texts, so texts must outlive them and stay unchanged; the trailing
// nullptr ends the list as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the forked child, before exec: reports errno through the pipe and ends.
[[noreturn]] void FailInChild(int reportFd) {
    // errno is saved before write can change it; _exit skips atexit handlers and stdio buffers
    // inherited from the parent.
    const int error = errno;
    (void)!write(reportFd, &error, sizeof error);
    _exit(127);
}

bool RedirectTo(const char* path, int target) {
    // O_APPEND lets several children share one file; only the dup2 target survives exec, because
    // the opened descriptor is close-on-exec.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd >= 0 && dup2(fd, target) == target;
}

}  // namespace

// The child returns body's result as its exit status, keeping the low 8 bits, and 99 if body
// throws; it never returns into the parent's code.
ChildProcess::ChildProcess(const std::function<int()>& body) : m_pid(fork()) {
    if (m_pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (m_pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        _exit(status);
    }
    m_pidFd = OpenPidFd(m_pid);
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const SpawnOptions& options) {
    if (arguments.empty()) {
        throw std::invalid_argument("no program to run");
    }
    // Everything the child needs is made before the fork: between fork and
    // exec a child of a threaded process may only make plain system calls.
    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv = Pointers(argumentCopies);
    std::vector<std::string> environmentEntries = EnvironmentWith(options.environment);
    std::vector<char*> envp = Pointers(environmentEntries);
    const std::string workDir = options.workDir.string();
    const std::string outputFile = options.outputFile.string();
    const std::string errorFile = options.errorFile.string();

    // Close-on-exec makes a successful exec close the child's write end, which the parent sees as
    // end of file.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
    int output[2] = {-1, -1};
    // The output pipe exists only with captureOutput; dup2 onto stdout clears close-on-exec for
    // that copy alone.
    if (options.captureOutput && pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseFd(report[0]);
        CloseFd(report[1]);
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(error));
    }

    m_pid = fork();
    if (m_pid == 0) {
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
            FailInChild(report[1]);
        }
        if (options.captureOutput) {
            if (dup2(output[1], STDOUT_FILENO) != STDOUT_FILENO) {
                FailInChild(report[1]);
            }
        } else if (!outputFile.empty() && !RedirectTo(outputFile.c_str(), STDOUT_FILENO)) {
            FailInChild(report[1]);
        }
        if (!errorFile.empty()) {
            // Equal file names share stdout's open file instead of opening it twice; with
            // captureOutput, errorFile is opened on its own even when equal.
            const bool same = errorFile == outputFile && !options.captureOutput;
            if (same ? dup2(STDOUT_FILENO, STDERR_FILENO) != STDERR_FILENO
                     : !RedirectTo(errorFile.c_str(), STDERR_FILENO)) {
                FailInChild(report[1]);
            }
        }
        // execve searches no PATH, so argv[0] must be a path.
        execve(argv[0], argv.data(), envp.data());
        FailInChild(report[1]);
    }
    // errno is saved before the close calls below can change it.
    const int forkError = errno;
    // The parent closes its write ends; otherwise the report read below would never see end of
    // file and would block.
    CloseFd(report[1]);
    CloseFd(output[1]);
    if (m_pid < 0) {
        CloseFd(report[0]);
        CloseFd(output[0]);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(forkError));
    }
    m_outputFd = output[0];
    m_pidFd = OpenPidFd(m_pid);

    // The report pipe closes on a successful exec; an errno arrives otherwise.
    int childError = 0;
    ssize_t got;
    do {
        got = read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    CloseFd(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        Wait();
        CloseFd(m_pidFd);
        CloseFd(m_outputFd);
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(childError));
    }
}

// Wait has no timeout here, but a process sent SIGKILL ends.
ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        Wait();
    }
    CloseFd(m_pidFd);
    CloseFd(m_outputFd);
}

// m_signal stays 0 for a normal exit.
void ChildProcess::Reap(int status) {
    m_reaped = true;
    m_result = ResultOf(status);
    m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int ChildProcess::Wait() {
    if (m_reaped) {
        return m_result;
    }
    int status = 0;
    pid_t result;
    do {
        result = waitpid(m_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    // A waitpid failure other than EINTR marks the child reaped as kNotExited, so later waits
    // return at once.
    if (result != m_pid) {
        m_reaped = true;
        m_result = kNotExited;
        return m_result;
    }
    Reap(status);
    return m_result;
}

// With a pidfd, readability means the child ended, so the blocking Wait reaps it at once. The
// remaining time is clamped at 0, since a negative timeout would make poll wait forever; EINTR
// retries with what is left.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_reaped) {
        return m_result;
    }
    if (m_pidFd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ended{m_pidFd, POLLIN, 0};
            const int ready = poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready > 0) {
                return Wait();
            }
            if (ready == 0 || errno != EINTR) {
                return kTimedOut;
            }
        }
    }
    int status = 0;
    // Without a pidfd, WNOHANG checks are repeated by WaitUntil until the child is reaped or
    // timeout passes.
    if (!WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout)) {
        return kTimedOut;
    }
    Reap(status);
    return m_result;
}

// Returns false once reaped, so a reused pid is never signalled.
bool ChildProcess::Signal(int signal) const { return !m_reaped && kill(m_pid, signal) == 0; }

// A failed signal is not reported; the wait's result alone tells whether the child ended.
int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
    Signal(signal);
    return Wait(timeout);
}

// Appends at most one chunk per call; false on deadline, read error, or end of file once every
// writer has closed.
bool ChildProcess::Fill(std::chrono::steady_clock::time_point deadline) {
    if (m_outputFd < 0) {
        return false;
    }
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{m_outputFd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t count = read(m_outputFd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
}

// The returned line keeps its newline: with buffer "a\nb" it returns "a\n" and keeps "b". On
// deadline or end of file, whatever is buffered comes back, possibly empty and without a newline.
std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = m_buffer.find('\n')) == std::string::npos) {
        if (!Fill(deadline)) {
            return std::exchange(m_buffer, {});
        }
    }
    std::string line = m_buffer.substr(0, end + 1);
    m_buffer.erase(0, end + 1);
    return line;
}

// Also returns text that ReadLine left buffered; it stops at end of file or at the deadline.
std::string ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return std::exchange(m_buffer, {});
}

}  // namespace kvtest
