#pragma once

#include <chrono>
#include <string>

#include "platform/Socket.h"

namespace kvtest {

// Both ends of one stream connection inside the test, for code that writes
// to or reads from a socket it is handed (the browser's connection of a
// request record). Read and written through the platform's socket calls. A
// pair that cannot be made throws, so that the test fails. Made by the
// system's own call on Linux (support/SocketPair.cc), over 127.0.0.1 on
// Windows, which has none (support/win32/SocketPair.cc).
class SocketPair {
public:
    SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    [[nodiscard]] platform::SocketHandle First() const { return m_first.Get(); }
    [[nodiscard]] platform::SocketHandle Second() const { return m_second.Get(); }
    void CloseFirst() { m_first.Reset(); }
    void CloseSecond() { m_second.Reset(); }
    // The second end takes nothing more: what the first end sends after
    // this fails.
    void StopSecondReceiving();
    // Whether the second end has bytes to read (or the connection has
    // ended) within wait.
    [[nodiscard]] bool SecondReadableWithin(std::chrono::milliseconds wait) const;

    // Everything the second end receives until the connection ends.
    [[nodiscard]] std::string ReceiveAllOnSecond() const {
        std::string received;
        char buffer[4096];
        long count = 0;
        while ((count = platform::Receive(Second(), buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        }
        return received;
    }

private:
    platform::UniqueSocket m_first;
    platform::UniqueSocket m_second;
};

}  // namespace kvtest
