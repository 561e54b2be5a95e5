#include "net/KvSslLibrary.h"

#include <utility>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string>

#include "log/KvLog.h"

namespace kv {

namespace {

// Opens one library by name; on failure logs it with the loader's reason.
void* OpenLibrary(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        KvLog* log = KvLog::GetInstance();
        log->Log("Unable to load dll", 1);
        const char* reason = dlerror();
        log->LogString("Error returned by LoadLibrary: ", reason != nullptr ? reason : "", 1);
    }
    return handle;
}

template <typename Function>
bool Find(void* library, const char* name, Function& target) {
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        KvLog::GetInstance()->LogString("Unable to find SSL function ", name, 1);
        return false;
    }
    target = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

void KvSslLibrary::LibraryCloser::operator()(void* handle) const {
    if (handle != nullptr) {
        dlclose(handle);
    }
}

KvSslLibrary::KvSslLibrary(std::string sslLibrary, std::string cryptoLibrary)
    : m_sslLibraryName(std::move(sslLibrary)), m_cryptoLibraryName(std::move(cryptoLibrary)) {}

KvSslLibrary::~KvSslLibrary() { Release(); }

bool KvSslLibrary::Load() {
    // Both are tried, so a missing installation shows both failures in the log.
    m_sslLibrary.reset(OpenLibrary(m_sslLibraryName));
    m_cryptoLibrary.reset(OpenLibrary(m_cryptoLibraryName));
    return m_sslLibrary && m_cryptoLibrary;
}

bool KvSslLibrary::Resolve() {
    void* ssl = m_sslLibrary.get();
    void* crypto = m_cryptoLibrary.get();
    return Find(crypto, "OPENSSL_init_crypto", m_initCrypto) && Find(ssl, "OPENSSL_init_ssl", m_initSsl) &&
           Find(ssl, "TLS_client_method", m_clientMethod) && Find(ssl, "SSL_CTX_new", m_ctxNew) &&
           Find(ssl, "SSL_CTX_ctrl", m_ctxCtrl) && Find(ssl, "SSL_new", m_new) && Find(ssl, "SSL_set_fd", m_setFd) &&
           Find(ssl, "SSL_want", m_want) && Find(ssl, "SSL_get_ssl_method", m_getMethod) &&
           Find(ssl, "SSL_connect", m_connect) && Find(ssl, "SSL_write", m_write) && Find(ssl, "SSL_read", m_read) &&
           Find(ssl, "SSL_get_error", m_getError) && Find(crypto, "ERR_error_string", m_errorString) &&
           Find(ssl, "SSL_free", m_free) && Find(ssl, "SSL_CTX_free", m_ctxFree) &&
           (m_verifyPeer ? ResolvePeerCheck() : Find(ssl, "SSL_CTX_set_security_level", m_ctxSetSecurityLevel));
}

bool KvSslLibrary::ResolvePeerCheck() {
    void* ssl = m_sslLibrary.get();
    void* crypto = m_cryptoLibrary.get();
    return Find(ssl, "SSL_CTX_set_verify", m_ctxSetVerify) &&
           Find(ssl, "SSL_CTX_set_default_verify_paths", m_ctxDefaultPaths) &&
           Find(ssl, "SSL_CTX_load_verify_locations", m_ctxLoadLocations) && Find(ssl, "SSL_set1_host", m_setHost) &&
           Find(ssl, "SSL_get0_param", m_getParam) && Find(crypto, "X509_VERIFY_PARAM_set1_ip_asc", m_setIp) &&
           Find(ssl, "SSL_ctrl", m_ctrl) && Find(ssl, "SSL_get_verify_result", m_verifyResult) &&
           Find(crypto, "X509_verify_cert_error_string", m_verifyErrorString);
}

void KvSslLibrary::RequireVerifiedPeer(std::string caFile) {
    m_verifyPeer = true;
    m_caFile = std::move(caFile);
}

bool KvSslLibrary::TrustAuthorities() {
    const bool loaded = m_caFile.empty() ? m_ctxDefaultPaths(m_ctx) == 1
                                         : m_ctxLoadLocations(m_ctx, m_caFile.c_str(), nullptr) == 1;
    if (!loaded) {
        // Never a fall-back to an unchecked connection.
        const std::string source = m_caFile.empty() ? "the system's trust store" : m_caFile;
        KvLog::GetInstance()->Log(("ConnectRequest() cannot read the certificate authorities: " + source).c_str(), 1);
        return false;
    }
    m_ctxSetVerify(m_ctx, SSL_VERIFY_PEER, nullptr);
    return true;
}

bool KvSslLibrary::ExpectHost(const char* host) {
    if (host == nullptr || *host == '\0') {
        return false;
    }
    in_addr ipv4{};
    in6_addr ipv6{};
    if (inet_pton(AF_INET, host, &ipv4) == 1 || inet_pton(AF_INET6, host, &ipv6) == 1) {
        // An address is matched against the certificate's IP address entries.
        return m_setIp(m_getParam(m_ssl), host) == 1;
    }
    // A name is matched against its DNS entries, and sent (SNI) so that a
    // server with several names presents the right certificate.
    return m_setHost(m_ssl, host) == 1 &&
           m_ctrl(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host)) == 1;
}

std::string KvSslLibrary::RefusedCertificateReason() const {
    if (!m_verifyPeer || m_ssl == nullptr) {
        return {};
    }
    const long result = m_verifyResult(m_ssl);
    if (result == X509_V_OK) {
        return {};
    }
    const char* text = m_verifyErrorString(result);
    return text != nullptr ? text : "unknown reason " + std::to_string(result);
}

bool KvSslLibrary::Prepare() {
    if (!Load() || !Resolve()) {
        Release();
        return false;
    }
    // The library's global set-up: all algorithms, then the error texts.
    m_initCrypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    m_initSsl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Version-flexible: a TLS 1.0-only method no longer connects anywhere.
    const SSL_METHOD* method = m_clientMethod();
    m_ctx = method != nullptr ? m_ctxNew(method) : nullptr;
    if (m_ctx == nullptr) {
        KvLog* log = KvLog::GetInstance();
        log->Log("ConnectRequest() SSL context fail", 3);
        log->Log("ConnectRequest() SSL context fail", 1);
        Release();
        return false;
    }
    // Old brokers that speak TLS 1.0 alone stay reachable; the newest
    // version both sides speak is still the one negotiated.
    m_ctxCtrl(m_ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_VERSION, nullptr);
    if (!m_verifyPeer) {
        // The certificate is not checked, so the security level guards
        // nothing here, and at its default it refuses the SHA-1 signatures
        // and old cipher suites a TLS 1.0 broker needs.
        m_ctxSetSecurityLevel(m_ctx, 0);
    } else if (!TrustAuthorities()) {
        // A checked connection keeps the library's level: a broker it refuses
        // fails here rather than with a weakly signed handshake.
        Release();
        return false;
    }
    return true;
}

bool KvSslLibrary::CreateConnection(const char* host) {
    if (m_ctx == nullptr) {
        return false;
    }
    m_ssl = m_new(m_ctx);
    if (m_ssl != nullptr && m_verifyPeer && !ExpectHost(host)) {
        KvLog::GetInstance()->Log(("ConnectRequest() cannot check the certificate against the host: " +
                                   std::string(host != nullptr ? host : ""))
                                      .c_str(),
                                  1);
        m_free(m_ssl);
        m_ssl = nullptr;
    }
    return m_ssl != nullptr;
}

int KvSslLibrary::SetFd(platform::SocketHandle socket) { return m_setFd(m_ssl, static_cast<int>(socket)); }

int KvSslLibrary::Want() const { return m_want(m_ssl); }

bool KvSslLibrary::HasProtocolState() const { return m_getMethod(m_ssl) != nullptr; }

int KvSslLibrary::Connect() { return m_connect(m_ssl); }

int KvSslLibrary::Write(const char* data, int length) { return m_write(m_ssl, data, length); }

int KvSslLibrary::Read(char* buffer, int size) { return m_read(m_ssl, buffer, size); }

int KvSslLibrary::GetError(int result) const { return m_getError(m_ssl, result); }

void KvSslLibrary::LogErrors(int result) const {
    if (m_ssl == nullptr) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    // The library writes at most 256 bytes into a caller's buffer.
    char text[256] = {};
    int value = result;
    // A code is at most a small number, and the code of a positive value is
    // 0, so this ends after the second round; the bound only guards it.
    for (int round = 0; round < 8; ++round) {
        const int code = m_getError(m_ssl, value);
        log->LogString("SSL_write error:", m_errorString(static_cast<unsigned long>(code), text), 3);
        value = code;
        if (code == 0) {
            break;
        }
    }
}

void KvSslLibrary::Release() {
    if (m_ssl != nullptr) {
        m_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ctx != nullptr) {
        m_ctxFree(m_ctx);
        m_ctx = nullptr;
    }
    m_sslLibrary.reset();
    m_cryptoLibrary.reset();
}

}  // namespace kv
