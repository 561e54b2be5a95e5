#include "platform/Socket.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/SystemError.h"
#include "platform/win32/Win32.h"

namespace platform {

namespace {

// Winsock counts in int: larger transfers go in parts.
int Clamped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// The library, started once for the process and left running until it ends
// (the system cleans up after it), so that no call of any thread finds it
// stopped.
bool SocketsStarted() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0 && LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2;
    }();
    return started;
}

// Sockets are handles: kept out of child processes as the agent's other
// handles are.
void NotInherited(SOCKET socket) {
    if (socket != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    }
}

long Received(SocketHandle socket, char* buffer, std::size_t size, int flags) {
    return recv(Native(socket), buffer, Clamped(size), flags);
}

bool SetMilliseconds(SocketHandle socket, int option, std::chrono::milliseconds time) {
    // Winsock takes a DWORD of milliseconds where POSIX takes a timeval.
    const DWORD value = static_cast<DWORD>(std::clamp<long long>(time.count(), 0, MAXDWORD));
    return setsockopt(Native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Whether socket has bytes (or the peer's end) waiting, without waiting.
bool ReadableNow(SocketHandle socket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    timeval none{0, 0};
    return select(0, &readable, nullptr, nullptr, &none) == 1;
}

}  // namespace

void UniqueSocket::Reset(SocketHandle socket) {
    if (m_socket != kInvalidSocket) {
        closesocket(Native(m_socket));
    }
    m_socket = socket;
}

bool StartSockets() { return SocketsStarted(); }

int LastSocketError() { return WSAGetLastError(); }

void ClearSocketError() { WSASetLastError(0); }

bool IsTimeoutError(int error) { return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK; }

bool IsConnectTimeout(int error) { return error == WSAETIMEDOUT; }

bool IsResourceError(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

bool IsClosedSocketError(int error) {
    // A socket closed under a blocked accept makes it fail with WSAEINTR on
    // Windows, with the aborted-operation code under Wine.
    return error == WSAENOTSOCK || error == WSAEINVAL || error == WSAEINTR || error == WSAESHUTDOWN ||
           error == WSA_OPERATION_ABORTED;
}

bool IsConnectionError(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET || error == WSAENOTCONN ||
           error == WSAESHUTDOWN || error == WSAETIMEDOUT || error == WSAEWOULDBLOCK || error == WSAENOTSOCK;
}

bool IsAddressInUse(int error) {
    // WSAEACCES: the port is held by a socket that claimed it alone.
    return error == WSAEADDRINUSE || error == WSAEACCES;
}

bool IsConnectionRefused(int error) { return error == WSAECONNREFUSED; }

std::string SocketErrorText(int error) { return SystemErrorText(static_cast<uint32_t>(error)); }

bool InheritsListenerOptions() {
    // Accepted sockets are documented to share the listener's properties,
    // but not every option reliably: each connection sets its own.
    return false;
}

UniqueSocket OpenStreamSocket() {
    if (!SocketsStarted()) {
        return UniqueSocket();
    }
    const SOCKET opened = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    NotInherited(opened);
    return UniqueSocket(opened == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(opened));
}

int CloseSocket(SocketHandle socket) { return closesocket(Native(socket)) == 0 ? 0 : WSAGetLastError(); }

void ShutdownSending(SocketHandle socket) { shutdown(Native(socket), SD_SEND); }

void ShutdownBoth(SocketHandle socket) { shutdown(Native(socket), SD_BOTH); }

void WakeAccept(SocketHandle listener) {
    ShutdownBoth(listener);
    const uint16_t port = BoundPort(listener);
    if (port == 0) {
        return;
    }
    const UniqueSocket waker = OpenStreamSocket();
    if (waker.Valid()) {
        (void)ConnectWithin(waker.Get(), htonl(INADDR_LOOPBACK), port, std::chrono::milliseconds(500));
    }
}

bool SetLinger(SocketHandle socket, int seconds) {
    linger option{};
    option.l_onoff = 1;
    option.l_linger = static_cast<u_short>(std::clamp(seconds, 0, USHRT_MAX));
    return setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option) ==
           0;
}

std::optional<LingerOption> GetLinger(SocketHandle socket) {
    linger option{};
    int length = sizeof option;
    if (getsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&option), &length) != 0) {
        return std::nullopt;
    }
    return LingerOption{option.l_onoff != 0, option.l_linger};
}

bool SetReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
    return SetMilliseconds(socket, SO_RCVTIMEO, timeout);
}

bool SetSendTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
    return SetMilliseconds(socket, SO_SNDTIMEO, timeout);
}

std::optional<std::chrono::milliseconds> GetReceiveTimeout(SocketHandle socket) {
    DWORD value = 0;
    int length = sizeof value;
    if (getsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&value), &length) != 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(value);
}

bool SetCorked(SocketHandle, bool) {
    return false;  // Winsock has no corking
}

bool ClaimPortAlone(SocketHandle socket) {
    // No other socket may bind the port while this one holds it, whatever
    // options that one sets (SO_REUSEADDR here would let it share the port).
    const BOOL exclusive = TRUE;
    return setsockopt(Native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                      sizeof exclusive) == 0;
}

int BindAnyAddress(SocketHandle socket, uint16_t port) { return BindAddress(socket, htonl(INADDR_ANY), port); }

int BindAddress(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    return bind(Native(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : WSAGetLastError();
}

uint16_t BoundPort(SocketHandle socket) {
    sockaddr_in bound{};
    int length = sizeof bound;
    if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

bool Listen(SocketHandle socket) { return listen(Native(socket), SOMAXCONN) == 0; }

SocketHandle Accept(SocketHandle listener, char* peerAddress, std::size_t size) {
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET client = accept(Native(listener), reinterpret_cast<sockaddr*>(&peer), &length);
    if (client == INVALID_SOCKET) {
        return kInvalidSocket;
    }
    NotInherited(client);
    if (size > 0 && inet_ntop(AF_INET, &peer.sin_addr, peerAddress, size) == nullptr) {
        peerAddress[0] = '\0';
    }
    return static_cast<SocketHandle>(client);
}

namespace {

// inet_pton on a piece of text, copied into a bounded, terminated buffer.
bool IsAddressText(int family, std::string_view text) {
    char copy[INET6_ADDRSTRLEN] = {};
    if (text.empty() || text.size() >= sizeof copy) {
        return false;
    }
    std::copy(text.begin(), text.end(), copy);
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, copy, address) == 1;
}

}  // namespace

bool IsIPv4Text(std::string_view text) { return IsAddressText(AF_INET, text); }

bool IsIPv6Text(std::string_view text) { return IsAddressText(AF_INET6, text); }

std::string HostName() {
    // 256 bytes hold any name gethostname gives.
    char name[257] = {};
    if (!SocketsStarted() || gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string CanonicalName(const std::string& host) {
    if (!SocketsStarted()) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    return found->ai_canonname != nullptr ? found->ai_canonname : "";
}

std::optional<uint32_t> ParseIPv4(const std::string& text) {
    // inet_addr reads the forms inet_aton reads, but gives the broadcast
    // address as its failure value.
    const unsigned long address = inet_addr(text.c_str());
    if (address == INADDR_NONE && text != "255.255.255.255") {
        return std::nullopt;
    }
    return static_cast<uint32_t>(address);
}

LookupResult LookupIPv4(const std::string& host) {
    if (!SocketsStarted()) {
        return {0, WSANOTINITIALISED};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    if (error != 0 || found == nullptr) {
        return {0, error != 0 ? error : EAI_NONAME};
    }
    return {reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr, 0};
}

int ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    u_long nonBlocking = 1;
    if (ioctlsocket(Native(socket), FIONBIO, &nonBlocking) != 0) {
        return WSAGetLastError();
    }
    int error = 0;
    if (connect(Native(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = WSAGetLastError();
    }
    if (error == WSAEWOULDBLOCK) {
        // Writable: connected; in the exception set: refused or unreachable.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(Native(socket), &writable);
        FD_SET(Native(socket), &failed);
        const long long wait = std::max<long long>(timeout.count(), 0);
        timeval limit{};
        limit.tv_sec = static_cast<long>(wait / 1000);
        limit.tv_usec = static_cast<long>(wait % 1000 * 1000);
        const int ready = select(0, nullptr, &writable, &failed, &limit);
        if (ready == SOCKET_ERROR) {
            error = WSAGetLastError();
        } else if (ready == 0) {
            error = WSAETIMEDOUT;
        } else {
            int length = sizeof error;
            if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
                error = WSAGetLastError();
            } else if (error == 0 && FD_ISSET(Native(socket), &failed)) {
                error = WSAECONNREFUSED;
            }
        }
    }
    // Back to blocking: sends and receives are bounded by the socket's time-outs.
    u_long blocking = 0;
    if (ioctlsocket(Native(socket), FIONBIO, &blocking) != 0 && error == 0) {
        error = WSAGetLastError();
    }
    return error;
}

long SendSome(SocketHandle socket, const char* bytes, std::size_t length, bool) {
    // Windows raises no signal for a peer that went away, and has no flag to
    // announce more bytes.
    return send(Native(socket), bytes, Clamped(length), 0);
}

bool SendAll(SocketHandle socket, const char* bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const long count = SendSome(socket, bytes + done, length - done);
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

long Receive(SocketHandle socket, char* buffer, std::size_t size) { return Received(socket, buffer, size, 0); }

long Peek(SocketHandle socket, char* buffer, std::size_t size) { return Received(socket, buffer, size, MSG_PEEK); }

long ReceiveWaiting(SocketHandle socket, char* buffer, std::size_t size) {
    // No MSG_DONTWAIT: a receive is made only when it cannot block.
    if (!ReadableNow(socket)) {
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    return Received(socket, buffer, size, 0);
}

namespace {

// Below this, one read and send of the file cost less than setting up
// TransmitFile.
constexpr std::size_t kTransmitAtLeast = 64 * 1024;
// TransmitFile sends at most 2^31 - 2 bytes a call.
constexpr std::size_t kTransmitAtMost = 1u << 30;

// Reads and sends count bytes from *offset; Done at the end of the file.
FileSend SendThroughBuffer(SOCKET socket, HANDLE file, std::int64_t* offset, std::size_t count, uint32_t& sent) {
    std::vector<char> buffer(std::min<std::size_t>(count, kTransmitAtLeast));
    while (count > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(*offset) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(*offset) >> 32);
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(std::min(count, buffer.size())), &read, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                return FileSend::Done;
            }
            // A read error, not the peer's: the caller tells them apart.
            WSASetLastError(static_cast<int>(error));
            return FileSend::Failed;
        }
        if (read == 0) {
            return FileSend::Done;  // the file became shorter while it was sent
        }
        std::size_t done = 0;
        while (done < read) {
            const int result = send(socket, buffer.data() + done, static_cast<int>(read - done), 0);
            if (result <= 0) {
                return FileSend::Failed;
            }
            done += static_cast<std::size_t>(result);
            *offset += result;
            sent += static_cast<uint32_t>(result);
        }
        count -= read;
    }
    return FileSend::Done;
}

// Errors with which TransmitFile refuses before anything went out.
bool TransmitRefused(int error) {
    return error == WSAEOPNOTSUPP || error == WSAEINVAL || error == WSAEFAULT || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

}  // namespace

FileSend SendFileBytes(SocketHandle socket, std::intptr_t file, std::int64_t* offset, std::size_t count,
                       uint32_t& sent) {
    const auto handle = reinterpret_cast<HANDLE>(file);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        return FileSend::Unsupported;  // not a file: the caller sends it itself
    }
    // What the file still holds: TransmitFile is told the exact count.
    const std::int64_t left = std::max<std::int64_t>(size.QuadPart - *offset, 0);
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), left));
    if (count < kTransmitAtLeast) {
        return SendThroughBuffer(Native(socket), handle, offset, count, sent);
    }
    while (count > 0) {
        const std::size_t part = std::min(count, kTransmitAtMost);
        // A blocking socket and no OVERLAPPED: TransmitFile returns when all
        // went, reading from the file's position.
        LARGE_INTEGER position{};
        position.QuadPart = *offset;
        if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
            WSASetLastError(static_cast<int>(GetLastError()));
            return FileSend::Failed;
        }
        if (!TransmitFile(Native(socket), handle, static_cast<DWORD>(part), 0, nullptr, nullptr, 0)) {
            const int error = WSAGetLastError();
            if (TransmitRefused(error)) {
                return SendThroughBuffer(Native(socket), handle, offset, count, sent);
            }
            WSASetLastError(error);
            return FileSend::Failed;
        }
        *offset += static_cast<std::int64_t>(part);
        sent += static_cast<uint32_t>(part);
        count -= part;
    }
    return FileSend::Done;
}

// Windows raises no signal for a write to a closed connection.
void KeepRunningOnBrokenPipes() {}

struct BrokenPipeGuard::State {};

BrokenPipeGuard::BrokenPipeGuard() = default;

BrokenPipeGuard::~BrokenPipeGuard() = default;

}  // namespace platform
