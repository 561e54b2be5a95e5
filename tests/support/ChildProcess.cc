#include "support/ChildProcess.h"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

ChildProcess::ChildProcess(const std::function<int()>& body) : m_pid(fork()) {
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        _exit(status);
    }
}

ChildProcess::~ChildProcess() {
    if (!m_reaped) {
        kill(m_pid, SIGKILL);
        Wait();
    }
}

int ChildProcess::Wait() {
    int status = 0;
    pid_t result;
    do {
        result = waitpid(m_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    m_reaped = true;
    if (result != m_pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace kvtest
