#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>

#include "platform/Socket.h"

namespace kv {

// How a failed Read or Write ended, as far as the caller acts on it.
enum class KvSslFailure {
    // The socket call beneath failed or would have waited: the socket's
    // error tells why (a time-out among the reasons).
    kSocket,
    // The TLS layer itself failed: a bad record, an alert, a closed session.
    kProtocol,
};

// The TLS library as one secure broker request uses it. Two implementations
// are chosen at build time: OpenSSL loaded at run time by the names given
// (openssl/), and the system's SChannel on Windows (schannel/), which has no
// libraries to name. Everything (connection, context or credentials, loaded
// libraries) is released when the object ends. One object per request;
// objects on several threads are independent.
class KvSslLibrary {
public:
    KvSslLibrary(std::string sslLibrary, std::string cryptoLibrary);
    ~KvSslLibrary();
    KvSslLibrary(const KvSslLibrary&) = delete;
    KvSslLibrary& operator=(const KvSslLibrary&) = delete;

    // Before Prepare: the handshake is to succeed only with a peer whose
    // certificate chains to a trusted authority (the system's, or those of
    // caFile alone when it is not empty) and names the host that
    // CreateConnection is given.
    void RequireVerifiedPeer(std::string caFile);

    // Makes the library usable and the client context (TLS 1.0 up to the
    // newest the library knows, the newest preferred). Without a verified
    // peer the context allows what TLS 1.0 brokers need; a verified one keeps
    // the library's own security level. False (logged, everything released)
    // when any of that fails, or when the authorities to trust cannot be read.
    bool Prepare();

    // Makes the connection object for a peer named host (a DNS name or an IP
    // address); false when it cannot be made.
    bool CreateConnection(const char* host);
    [[nodiscard]] bool HasConnection() const;

    // 1 once the connection is bound to the socket.
    int SetFd(platform::SocketHandle socket);
    // What the connection waits for (nothing, reading, writing, ...).
    [[nodiscard]] int Want() const;
    // Whether the connection object was set up with a protocol method.
    [[nodiscard]] bool HasProtocolState() const;
    // The handshake: 1 when it completed.
    int Connect();
    // Bytes written, or below 1 on failure.
    int Write(const char* data, int length);
    // Bytes read, 0 at the peer's orderly close, below 0 on failure.
    int Read(char* buffer, int size);
    // What a failed Read or Write (its result) came from.
    [[nodiscard]] KvSslFailure FailureOf(int result) const;

    // After a failed Connect of a verified connection: why the peer's
    // certificate was refused, or empty when it was not.
    [[nodiscard]] std::string RefusedCertificateReason() const;

    // Logs "SSL_write error:" with the library's text for the failure of
    // result, then with its text for no error.
    void LogErrors(int result) const;

    // Tells the peer that the session ends (a close_notify where the library
    // sends one here), while the socket is still open.
    void Close();

    // Ends the connection and frees what Prepare and CreateConnection made.
    // Safe to call more than once.
    void Release();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace kv
