/*
 * Builds the OpenSSL server context for the broker's TLS port. It opens protocols down to TLS 1.0
 * at security level 0, can pin a single version, then installs a certificate and key from PEM
 * files or a self-signed ECDSA certificate made in memory. Failures come back as text drained from
 * OpenSSL's error queue, where each failing call leaves its detail.
 */
#include "Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

namespace kvbroker {

namespace {

// Deleters that let unique_ptr free the key and certificate on every return of UseSelfSigned.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Builds the certificate in one && chain, which stops at the first failing call.
bool UseSelfSigned(SSL_CTX* ctx, std::string& error) {
    // An ECDSA P-256 key takes a millisecond to make where an RSA one takes
    // a good part of a second, and every test's broker makes one.
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        error = "cannot make a key: " + DrainSslErrors();
        return false;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3; validity starts an hour before now and lasts 365 days; the
    // issuer is the subject, so the certificate is signed with its own key using SHA-256.
    const bool ok = X509_set_version(cert.get(), 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
                    X509_set_pubkey(cert.get(), key.get()) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("kvbroker"), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), name) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
                    SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    if (!ok) {
        error = "cannot make a self-signed certificate: " + DrainSslErrors();
    }
    return ok;
}

}  // namespace

std::string DrainSslErrors() {
    std::string text;
    char buffer[256];
    // ERR_get_error pops the oldest entry until the queue is empty, so each call reports only
    // errors since the last drain.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? "no detail" : text;
}

// Exact match only: 1.30 or TLS1.3 gives 0, which the command line treats as a bad value.
int TlsVersionNamed(const std::string& name) {
    if (name == "1.0") {
        return TLS1_VERSION;
    }
    if (name == "1.1") {
        return TLS1_1_VERSION;
    }
    if (name == "1.2") {
        return TLS1_2_VERSION;
    }
    if (name == "1.3") {
        return TLS1_3_VERSION;
    }
    return 0;
}

SslCtxPtr MakeServerContext(const std::string& certFile, const std::string& keyFile, int tlsOnly, std::string& error) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = "SSL_CTX_new: " + DrainSslErrors();
        return nullptr;
    }
    // The agent's client speaks TLS 1.0 with old cipher suites; the system's
    // defaults would refuse it.
    SSL_CTX_set_security_level(ctx.get(), 0);
    // Level 0 is set both on the context and in the cipher string so the old suites and short keys
    // of TLS 1.0 clients are allowed.
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") != 1) {
        error = "cannot allow TLS 1.0: " + DrainSslErrors();
        return nullptr;
    }
    // A broker of one version stands for an old one (TLS 1.0 only) or one
    // that refuses everything older than the newest.
    if (tlsOnly != 0 && (SSL_CTX_set_min_proto_version(ctx.get(), tlsOnly) != 1 ||
                         SSL_CTX_set_max_proto_version(ctx.get(), tlsOnly) != 1)) {
        error = "cannot limit TLS to one version: " + DrainSslErrors();
        return nullptr;
    }
    // With no certificate file the key file is not used; main requires both or neither. With
    // files, the key must match the certificate before the context is returned.
    if (certFile.empty()) {
        if (!UseSelfSigned(ctx.get(), error)) {
            return nullptr;
        }
    } else if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
               SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ctx.get()) != 1) {
        error = "cannot use " + certFile + " and " + keyFile + ": " + DrainSslErrors();
        return nullptr;
    }
    return ctx;
}

}  // namespace kvbroker
