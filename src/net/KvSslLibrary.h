#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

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

    // Loads both libraries, resolves the functions, runs the library set-up
    // and makes a version-flexible client context. False (logged, everything
    // released) when any of that fails.
    bool Prepare();

    // Makes the connection object; false when it cannot be made.
    bool CreateConnection();
    [[nodiscard]] bool HasConnection() const { return m_ssl != nullptr; }

    int SetFd(int fd);
    // What the connection waits for (nothing, reading, writing, ...).
    [[nodiscard]] int Want() const;
    // Whether the connection object was set up with a protocol method.
    [[nodiscard]] bool HasProtocolState() const;
    int Connect();
    int Write(const char* data, int length);
    int Read(char* buffer, int size);
    [[nodiscard]] int GetError(int result) const;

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

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    const std::string m_sslLibraryName;
    const std::string m_cryptoLibraryName;
};

}  // namespace kv
