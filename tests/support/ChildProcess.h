#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kvtest {

// How a program started by ChildProcess runs.
struct SpawnOptions {
    // Set (or replaced) in the program's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> environment;
    // Its working directory; empty: the test's.
    std::filesystem::path workDir;
    // Its standard output and error are appended to these files when given
    // (the same file may be named twice; "/dev/null" drops them), and are
    // inherited otherwise.
    std::filesystem::path outputFile;
    std::filesystem::path errorFile;
    // Its standard output goes to a pipe the test reads with ReadLine and
    // ReadAll (outputFile is then not used).
    bool captureOutput = false;
};

// A child process: either a forked copy of the test that runs body and ends
// with body's result as its exit status (an escaping exception gives 99), or
// a program run with arguments (arguments[0] is its path). A program that
// cannot be started throws, so that the test fails instead of waiting for a
// process that never was. A child not yet waited for is killed (SIGKILL) and
// reaped when the object ends.
class ChildProcess {
public:
    // Wait's results that are no exit status.
    static constexpr int kNotExited = -1;  // ended by a signal
    static constexpr int kTimedOut = -2;   // still running when the wait gave up

    explicit ChildProcess(const std::function<int()>& body);
    explicit ChildProcess(const std::vector<std::string>& arguments, const SpawnOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status of the child, or kNotExited when a signal ended it.
    int Wait();
    // The same, or kTimedOut when the child still runs after timeout.
    int Wait(std::chrono::milliseconds timeout);
    // Sends signal, then waits as Wait(timeout) does.
    int Stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool Signal(int signal) const;
    [[nodiscard]] pid_t Pid() const { return m_pid; }
    [[nodiscard]] bool Reaped() const { return m_reaped; }
    // After a wait: the signal that ended the child, 0 when it exited.
    [[nodiscard]] int EndSignal() const { return m_signal; }

    // Captured output (SpawnOptions::captureOutput): the next line with its
    // line feed, or what came before the output ended or timeout passed.
    std::string ReadLine(std::chrono::milliseconds timeout);
    // Everything up to the end of the output, or what came within timeout.
    std::string ReadAll(std::chrono::milliseconds timeout);

private:
    void Reap(int status);
    // Reads what is there within timeout into m_buffer; false at the end of
    // the output or when nothing came in time.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_pidFd = -1;     // becomes readable when the child ends
    int m_outputFd = -1;  // read end of the captured output
    bool m_reaped = false;
    int m_result = kNotExited;
    int m_signal = 0;
    std::string m_buffer;
};

}  // namespace kvtest
