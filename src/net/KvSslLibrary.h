#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/Socket.h"

namespace kv {

// The TLS library as one secure broker request uses it: the two libraries are
// loaded at run time by the names given, the functions resolved by
// name, and everything (connection object, context, libraries) released when
// the object ends. Nothing is linked, so without the libraries only secure
// requests fail. One object per request; objects on several threads are
// independent.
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

    // Loads both libraries, resolves the functions, runs the library set-up
    // and makes a version-flexible client context (TLS 1.0 up to the newest
    // the library knows, the newest preferred). Without a verified peer the
    // context allows what TLS 1.0 brokers need and the library's security
    // level refuses; a verified one keeps the library's level. False (logged,
    // everything released) when any of that fails, or when the authorities
    // to trust cannot be read.
    bool Prepare();

    // Makes the connection object for a peer named host (a DNS name or an IP
    // address); false when it cannot be made.
    bool CreateConnection(const char* host);
    [[nodiscard]] bool HasConnection() const { return m_ssl != nullptr; }

    int SetFd(platform::SocketHandle socket);
    // What the connection waits for (nothing, reading, writing, ...).
    [[nodiscard]] int Want() const;
    // Whether the connection object was set up with a protocol method.
    [[nodiscard]] bool HasProtocolState() const;
    int Connect();
    int Write(const char* data, int length);
    int Read(char* buffer, int size);
    [[nodiscard]] int GetError(int result) const;

    // After a failed Connect of a verified connection: why the peer's
    // certificate was refused, or empty when it was not.
    [[nodiscard]] std::string RefusedCertificateReason() const;

    // Logs "SSL_write error:" with the text of each error code, starting with
    // result, until the code is 0 (the failure's text, then the text of 0).
    void LogErrors(int result) const;

    // Frees the connection object and the context, then unloads the TLS
    // library and the crypto library. Safe to call more than once.
    void Release();

private:
    struct LibraryCloser {
        void operator()(void* handle) const;
    };
    using Library = std::unique_ptr<void, LibraryCloser>;

    bool Load();
    bool Resolve();
    bool ResolvePeerCheck();
    bool TrustAuthorities();
    bool ExpectHost(const char* host);

    Library m_sslLibrary;
    Library m_cryptoLibrary;

    decltype(&::OPENSSL_init_crypto) m_initCrypto = nullptr;
    decltype(&::OPENSSL_init_ssl) m_initSsl = nullptr;
    decltype(&::TLS_client_method) m_clientMethod = nullptr;
    decltype(&::SSL_CTX_new) m_ctxNew = nullptr;
    decltype(&::SSL_CTX_ctrl) m_ctxCtrl = nullptr;
    decltype(&::SSL_new) m_new = nullptr;
    decltype(&::SSL_set_fd) m_setFd = nullptr;
    decltype(&::SSL_want) m_want = nullptr;
    decltype(&::SSL_get_ssl_method) m_getMethod = nullptr;
    decltype(&::SSL_connect) m_connect = nullptr;
    decltype(&::SSL_write) m_write = nullptr;
    decltype(&::SSL_read) m_read = nullptr;
    decltype(&::SSL_get_error) m_getError = nullptr;
    decltype(&::ERR_error_string) m_errorString = nullptr;
    decltype(&::SSL_free) m_free = nullptr;
    decltype(&::SSL_CTX_free) m_ctxFree = nullptr;
    // Resolved only for a connection that is not verified.
    decltype(&::SSL_CTX_set_security_level) m_ctxSetSecurityLevel = nullptr;
    // Resolved only for a verified connection.
    decltype(&::SSL_CTX_set_verify) m_ctxSetVerify = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) m_ctxDefaultPaths = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) m_ctxLoadLocations = nullptr;
    decltype(&::SSL_set1_host) m_setHost = nullptr;
    decltype(&::SSL_get0_param) m_getParam = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) m_setIp = nullptr;
    decltype(&::SSL_ctrl) m_ctrl = nullptr;
    decltype(&::SSL_get_verify_result) m_verifyResult = nullptr;
    decltype(&::X509_verify_cert_error_string) m_verifyErrorString = nullptr;

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    const std::string m_sslLibraryName;
    const std::string m_cryptoLibraryName;
    bool m_verifyPeer = false;
    std::string m_caFile;
};

}  // namespace kv
