// TLS server context of the reference broker: a certificate and key from PEM
// files, or a self-signed certificate made in memory at start.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace kvbroker {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Null with a reason in error on failure. Empty file names: self-signed
// certificate (ECDSA P-256, CN "kvbroker", valid for a year). tlsOnly: the one
// protocol version spoken (TLS1_VERSION ... TLS1_3_VERSION), or 0 for every
// version from TLS 1.0 up.
[[nodiscard]] SslCtxPtr MakeServerContext(const std::string& certFile, const std::string& keyFile, int tlsOnly,
                                          std::string& error);

// The protocol version of "1.0" ... "1.3", or 0 for any other text.
[[nodiscard]] int TlsVersionNamed(const std::string& name);

// Text of OpenSSL's error queue (emptied), for log lines.
[[nodiscard]] std::string DrainSslErrors();

}  // namespace kvbroker
