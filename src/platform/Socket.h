#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The system's stream sockets (IPv4, TCP) for the web server and the broker
// client: every socket call of the agent is made here, so that the rest
// names no socket header, error variable or option of one system. Calls that
// the system may interrupt are repeated here; none raises a signal.
namespace platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// Owns a socket: closes it when it goes.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle socket) : m_socket(socket) {}
    ~UniqueSocket() { Reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : m_socket(other.Release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    [[nodiscard]] SocketHandle Get() const { return m_socket; }
    [[nodiscard]] bool Valid() const { return m_socket != kInvalidSocket; }
    SocketHandle Release() {
        const SocketHandle socket = m_socket;
        m_socket = kInvalidSocket;
        return socket;
    }
    void Reset(SocketHandle socket = kInvalidSocket);

private:
    SocketHandle m_socket = kInvalidSocket;
};

// Starts the system's socket library once for the process (a no-op where
// there is none to start); false when it cannot be used.
bool StartSockets();

// The error of the last failed socket call on this thread; cleared before a
// call (a library's) that may fail without saying so.
[[nodiscard]] int LastSocketError();
void ClearSocketError();
// A receive or send that ran into the socket's time-out.
[[nodiscard]] bool IsTimeoutError(int error);
// A connection that did not come in time.
[[nodiscard]] bool IsConnectTimeout(int error);
// An accept that failed for want of descriptors or memory: passing.
[[nodiscard]] bool IsResourceError(int error);
// An accept on a listening socket that was closed or shut down.
[[nodiscard]] bool IsClosedSocketError(int error);
// A send that failed because the peer went away (as against a read error of
// what was to be sent).
[[nodiscard]] bool IsConnectionError(int error);
// A bind to a port another socket holds.
[[nodiscard]] bool IsAddressInUse(int error);
// A connection the peer's computer refused (nothing listens on the port).
[[nodiscard]] bool IsConnectionRefused(int error);

// The system's text for a socket error.
[[nodiscard]] std::string SocketErrorText(int error);

// A new stream socket, not inherited by child processes; invalid on failure.
[[nodiscard]] UniqueSocket OpenStreamSocket();
// 0 or the error.
int CloseSocket(SocketHandle socket);
void ShutdownSending(SocketHandle socket);
void ShutdownBoth(SocketHandle socket);
// Wakes a thread blocked in Accept on the listening socket; the caller
// closes it once that thread is done with it. Linux: a shutdown wakes it.
// Windows: a shutdown does not, so a connection to the socket's own port on
// the loopback address does (the thread sees its stop and drops it).
void WakeAccept(SocketHandle listener);

struct LingerOption {
    bool on = false;
    int seconds = 0;
};
bool SetLinger(SocketHandle socket, int seconds);
[[nodiscard]] std::optional<LingerOption> GetLinger(SocketHandle socket);
bool SetReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout);
bool SetSendTimeout(SocketHandle socket, std::chrono::milliseconds timeout);
[[nodiscard]] std::optional<std::chrono::milliseconds> GetReceiveTimeout(SocketHandle socket);
// Holds back partial segments until set false again (the header of a file
// then leaves with its first bytes); false where the system cannot.
bool SetCorked(SocketHandle socket, bool corked);

// Whether accepted sockets start with the linger and receive time-out
// options of their listening socket, so that they need no calls of their own.
[[nodiscard]] bool InheritsListenerOptions();
// The listening socket's port is its alone, though connections of an agent
// that ended may still be closing on it.
bool ClaimPortAlone(SocketHandle socket);
// Binds to port on every interface; 0 or the error.
int BindAnyAddress(SocketHandle socket, uint16_t port);
// Binds to port on one address (network order); 0 or the error.
int BindAddress(SocketHandle socket, uint32_t address, uint16_t port);
// The port the socket is bound to; 0 when unknown.
[[nodiscard]] uint16_t BoundPort(SocketHandle socket);
bool Listen(SocketHandle socket);
// The next connection, not inherited by child processes, with the peer's
// dotted address written into peerAddress (size bytes, terminated);
// kInvalidSocket on failure (LastSocketError tells why).
[[nodiscard]] SocketHandle Accept(SocketHandle listener, char* peerAddress, std::size_t size);

// Whether text is exactly a numeric address of that kind (IPv4 dotted
// decimal, IPv6 without brackets), as the system reads them.
[[nodiscard]] bool IsIPv4Text(std::string_view text);
[[nodiscard]] bool IsIPv6Text(std::string_view text);
// This computer's host name, and the canonical (fully qualified) name the
// resolver gives for a host name; empty when unknown.
[[nodiscard]] std::string HostName();
[[nodiscard]] std::string CanonicalName(const std::string& host);

// The dotted IPv4 address of text, in network order; none for a name.
[[nodiscard]] std::optional<uint32_t> ParseIPv4(const std::string& text);
// The first IPv4 address of a host name, in network order; the resolver's
// error code otherwise.
struct LookupResult {
    uint32_t address = 0;
    int error = 0;
};
[[nodiscard]] LookupResult LookupIPv4(const std::string& host);
// Connects to address (network order) and port within timeout; 0, or the
// error (IsConnectTimeout for the time running out). The socket stays
// blocking, bounded by its time-outs.
int ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, std::chrono::milliseconds timeout);

// Bytes sent (possibly fewer than length), or -1 (LastSocketError). more:
// further bytes follow at once (the system may hold these back for them).
long SendSome(SocketHandle socket, const char* bytes, std::size_t length, bool more = false);
// All of length bytes; false when the connection failed first.
bool SendAll(SocketHandle socket, const char* bytes, std::size_t length);
// Bytes received, 0 when the peer has finished, -1 on an error or time-out.
long Receive(SocketHandle socket, char* buffer, std::size_t size);
// As Receive, leaving the bytes to be received again.
long Peek(SocketHandle socket, char* buffer, std::size_t size);
// Only what has arrived already, without waiting: -1 when nothing has.
long ReceiveWaiting(SocketHandle socket, char* buffer, std::size_t size);

enum class FileSend {
    Done,         // every byte, or the file ended early
    Failed,       // LastSocketError tells (IsConnectionError: the peer)
    Unsupported,  // nothing went: the caller sends the file itself
};
// Sends count bytes of the open file (a descriptor on Linux, a HANDLE on
// Windows) from *offset without copying them through the process where the
// system can, advancing *offset and sent as bytes go out.
FileSend SendFileBytes(SocketHandle socket, std::intptr_t file, std::int64_t* offset, std::size_t count,
                       uint32_t& sent);

// For the whole process: a write to a connection the peer has closed gives
// an error instead of ending the process (Linux ignores SIGPIPE; Windows
// raises no signal for it).
void KeepRunningOnBrokenPipes();

// While it lives, a write on this thread to a connection the peer has closed
// gives an error instead of ending the process (for writes made by a
// library, such as the TLS library's).
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
