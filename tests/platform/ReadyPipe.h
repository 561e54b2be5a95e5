#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace kvtest {

// Lets a forked child tell its parent that it has reached a point (for
// instance: its window exists). Both ends close on exec.
class ReadyPipe {
public:
    ReadyPipe() {
        if (pipe2(m_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
    }
    ~ReadyPipe() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    ReadyPipe(const ReadyPipe&) = delete;
    ReadyPipe& operator=(const ReadyPipe&) = delete;

    void Notify() { (void)!write(m_fds[1], "r", 1); }

    // True once Notify was called, false when timeoutMs passed first.
    [[nodiscard]] bool Wait(int timeoutMs = 10000) {
        pollfd readable{m_fds[0], POLLIN, 0};
        char c;
        return poll(&readable, 1, timeoutMs) == 1 && read(m_fds[0], &c, 1) == 1;
    }

private:
    int m_fds[2];
};

}  // namespace kvtest
