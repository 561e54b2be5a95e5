// SendBuffer on a socket whose sends a signal interrupts, and on one whose
// peer has gone (the Linux error and signal).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "sdk/KvPeerModule.h"
#include "support/SdkTestFixture.h"
#include "support/SocketPair.h"

namespace {

using kvtest::SocketPair;

class SendBufferTest : public kvtest::SdkTestFixture {};

extern "C" void IgnoreSignal(int) {}

// Restores the previous disposition of a signal at the end.
class ScopedSignalHandler {
public:
    explicit ScopedSignalHandler(int signal) : m_signal(signal) {
        struct sigaction action {};
        action.sa_handler = IgnoreSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a blocked send returns what it has sent so far
        sigaction(m_signal, &action, &m_previous);
    }
    ~ScopedSignalHandler() { sigaction(m_signal, &m_previous, nullptr); }
    ScopedSignalHandler(const ScopedSignalHandler&) = delete;
    ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

private:
    int m_signal;
    struct sigaction m_previous {};
};

TEST_F(SendBufferTest, SlowReceiverGetsEveryByteThroughPartialSends) {
    UseLogLevel(4);
    SocketPair sockets;
    const int small = 4096;
    ASSERT_EQ(setsockopt(sockets.First(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    const ScopedSignalHandler handler(SIGUSR1);
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = KvPeerModule::SendBuffer(data.data(), static_cast<std::uint32_t>(data.size()), sockets.First());
        // Ends the receiver's loop even when the send gave up early.
        ::shutdown(sockets.First(), SHUT_WR);
    });

    // Read in small pieces and interrupt the blocked sender after each, so
    // that its send calls come back with part of the buffer sent.
    std::string received;
    char chunk[1024];
    while (received.size() < data.size()) {
        const ssize_t n = ::recv(sockets.Second(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
        pthread_kill(sender.native_handle(), SIGUSR1);
    }
    sender.join();

    EXPECT_EQ(result.load(), 1);
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_EQ(CountLogLines("Want to send: " + std::to_string(data.size())), 1);
    EXPECT_GT(CountLogLines(": Sent: "), 1);
    EXPECT_EQ(CountLogLines("SOCKET_ERROR"), 0);
}

TEST_F(SendBufferTest, ClosedPeerIsASocketErrorNotASignal) {
    SocketPair sockets;
    sockets.CloseSecond();
    const std::string data(64 * 1024, 'z');
    EXPECT_EQ(KvPeerModule::SendBuffer(data.data(), static_cast<std::uint32_t>(data.size()), sockets.First()), 0);
    EXPECT_EQ(CountLogLines("SendFile SOCKET_ERROR: " + std::to_string(EPIPE)), 1);
}

}  // namespace
