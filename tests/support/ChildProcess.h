#pragma once

#include <functional>
#include <sys/types.h>

namespace kvtest {

// Runs body in a forked child process, which ends with body's result as its
// exit status (an escaping exception gives 99). The parent waits for it with
// Wait; an unwaited child is killed and reaped when the object ends.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status of the child, or -1 when it did not exit normally.
    int Wait();
    [[nodiscard]] pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid;
    bool m_reaped = false;
};

}  // namespace kvtest
