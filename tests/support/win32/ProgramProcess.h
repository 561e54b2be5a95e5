#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// A program run as a child process on Windows (the fork-based ChildProcess's
// counterpart there): arguments[0] is its path, the rest its arguments,
// quoted so that its run-time library splits them back the same. A program
// that cannot be started throws, so that the test fails instead of waiting
// for a process that never was. A child not yet waited for is ended
// (TerminateProcess) when the object ends. Given an output file, the child
// writes its standard output and error there (made anew, readable while the
// child runs) and has no standard input.
class ProgramProcess {
public:
    // Wait's result when the child still runs after the time-out.
    static constexpr int kTimedOut = -2;

    // kNew: the child gets a console of its own, as a program started from
    // the desktop would, whose control events reach it alone.
    enum class Console { kShared, kNew };

    explicit ProgramProcess(const std::vector<std::string>& arguments, Console console = Console::kShared,
                            const std::string& outputFile = {});
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // The child's exit code, or kTimedOut.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Ends the child at once with exitCode, as a crash would, and waits for it.
    int Kill(uint32_t exitCode = 137);
    [[nodiscard]] uint32_t Pid() const { return m_pid; }

private:
    void* m_process = nullptr;
    uint32_t m_pid = 0;
    bool m_ended = false;
    int m_result = kTimedOut;
};

// The path of a program beside the running test program.
[[nodiscard]] std::string ProgramBeside(const std::string& name);

}  // namespace kvtest
