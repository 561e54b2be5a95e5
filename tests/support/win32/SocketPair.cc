// Windows has no socketpair: the pair is a connection over 127.0.0.1 to a
// listening socket that lives only until it is accepted.
#include "support/SocketPair.h"

#include <winsock2.h>

#include <stdexcept>

namespace kvtest {

namespace {

// WSAGetLastError is read when the exception is built, so it still holds the failing call's error.
[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("socket pair: ") + what + " failed, error " +
                             std::to_string(WSAGetLastError()));
}

}  // namespace

SocketPair::SocketPair() {
    if (!platform::StartSockets()) {
        throw std::runtime_error("socket pair: no socket library");
    }
    // The listener is closed when the constructor returns, after it has accepted the one
    // connection.
    const platform::UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener.Valid()) {
        Fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then writes that port back into
    // address, which connect uses.
    address.sin_port = 0;
    int length = sizeof address;
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener.Get(), 1) != 0) {
        Fail("listen");
    }
    // On a blocking socket connect completes once the listener has queued the connection, so
    // accept afterwards does not block.
    m_first.Reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!m_first.Valid() ||
        ::connect(m_first.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("connect");
    }
    m_second.Reset(::accept(listener.Get(), nullptr, nullptr));
    if (!m_second.Valid()) {
        Fail("accept");
    }
}

void SocketPair::StopSecondReceiving() { ::shutdown(Second(), SD_RECEIVE); }

bool SocketPair::SecondReadableWithin(std::chrono::milliseconds wait) const {
    WSAPOLLFD second{Second(), POLLRDNORM, 0};
    // A positive result means second is readable; a timeout (0) or an error (negative) gives
    // false.
    return ::WSAPoll(&second, 1, static_cast<INT>(wait.count())) > 0;
}

}  // namespace kvtest
