/*
 * Makes the connected pair with socketpair on AF_UNIX streams, with both ends closed on exec, and
 * hands each end to its UniqueSocket owner. The second end can also be shut for reading or polled
 * for readability.
 */
#include "support/SocketPair.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kvtest {

SocketPair::SocketPair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    m_first.Reset(ends[0]);
    m_second.Reset(ends[1]);
}

// SHUT_RD ends receiving on the second end only; the first end can still receive.
void SocketPair::StopSecondReceiving() { ::shutdown(Second(), SHUT_RD); }

bool SocketPair::SecondReadableWithin(std::chrono::milliseconds wait) const {
    pollfd second{Second(), POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, both false. Any reported event counts, so a
    // hang-up or error also gives true.
    return ::poll(&second, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace kvtest
