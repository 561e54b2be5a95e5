#include "net/KvSslLibrary.h"

#include <utility>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "log/KvLog.h"

// OpenSSL, loaded at run time: the two libraries are opened by the names
// given, the functions resolved by name. Nothing is linked, so without the
// libraries only secure requests fail.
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

struct LibraryCloser {
    void operator()(void* handle) const {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};
using Library = std::unique_ptr<void, LibraryCloser>;

}  // namespace

struct KvSslLibrary::State {
    State(std::string sslLibrary, std::string cryptoLibrary)
        : sslLibraryName(std::move(sslLibrary)), cryptoLibraryName(std::move(cryptoLibrary)) {}

    bool Load();
    bool Resolve();
    bool ResolvePeerCheck();
    bool TrustAuthorities();
    bool ExpectHost(const char* host);
    void Release();

    Library sslLibrary;
    Library cryptoLibrary;

    decltype(&::OPENSSL_init_crypto) initCrypto = nullptr;
    decltype(&::OPENSSL_init_ssl) initSsl = nullptr;
    decltype(&::TLS_client_method) clientMethod = nullptr;
    decltype(&::SSL_CTX_new) ctxNew = nullptr;
    decltype(&::SSL_CTX_ctrl) ctxCtrl = nullptr;
    decltype(&::SSL_new) sslNew = nullptr;
    decltype(&::SSL_set_fd) setFd = nullptr;
    decltype(&::SSL_want) want = nullptr;
    decltype(&::SSL_get_ssl_method) getMethod = nullptr;
    decltype(&::SSL_connect) connect = nullptr;
    decltype(&::SSL_write) write = nullptr;
    decltype(&::SSL_read) read = nullptr;
    decltype(&::SSL_get_error) getError = nullptr;
    decltype(&::ERR_error_string) errorString = nullptr;
    decltype(&::SSL_free) sslFree = nullptr;
    decltype(&::SSL_CTX_free) ctxFree = nullptr;
    // Resolved only for a connection that is not verified.
    decltype(&::SSL_CTX_set_security_level) ctxSetSecurityLevel = nullptr;
    // Resolved only for a verified connection.
    decltype(&::SSL_CTX_set_verify) ctxSetVerify = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) ctxDefaultPaths = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) ctxLoadLocations = nullptr;
    decltype(&::SSL_set1_host) setHost = nullptr;
    decltype(&::SSL_get0_param) getParam = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) setIp = nullptr;
    decltype(&::SSL_ctrl) ctrl = nullptr;
    decltype(&::SSL_get_verify_result) verifyResult = nullptr;
    decltype(&::X509_verify_cert_error_string) verifyErrorString = nullptr;

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    const std::string sslLibraryName;
    const std::string cryptoLibraryName;
    bool verifyPeer = false;
    std::string caFile;
};

KvSslLibrary::KvSslLibrary(std::string sslLibrary, std::string cryptoLibrary)
    : m_state(std::make_unique<State>(std::move(sslLibrary), std::move(cryptoLibrary))) {}

KvSslLibrary::~KvSslLibrary() { Release(); }

bool KvSslLibrary::State::Load() {
    // Both are tried, so a missing installation shows both failures in the log.
    sslLibrary.reset(OpenLibrary(sslLibraryName));
    cryptoLibrary.reset(OpenLibrary(cryptoLibraryName));
    return sslLibrary && cryptoLibrary;
}

bool KvSslLibrary::State::Resolve() {
    void* ssl = sslLibrary.get();
    void* crypto = cryptoLibrary.get();
    return Find(crypto, "OPENSSL_init_crypto", initCrypto) && Find(ssl, "OPENSSL_init_ssl", initSsl) &&
           Find(ssl, "TLS_client_method", clientMethod) && Find(ssl, "SSL_CTX_new", ctxNew) &&
           Find(ssl, "SSL_CTX_ctrl", ctxCtrl) && Find(ssl, "SSL_new", sslNew) && Find(ssl, "SSL_set_fd", setFd) &&
           Find(ssl, "SSL_want", want) && Find(ssl, "SSL_get_ssl_method", getMethod) &&
           Find(ssl, "SSL_connect", connect) && Find(ssl, "SSL_write", write) && Find(ssl, "SSL_read", read) &&
           Find(ssl, "SSL_get_error", getError) && Find(crypto, "ERR_error_string", errorString) &&
           Find(ssl, "SSL_free", sslFree) && Find(ssl, "SSL_CTX_free", ctxFree) &&
           (verifyPeer ? ResolvePeerCheck() : Find(ssl, "SSL_CTX_set_security_level", ctxSetSecurityLevel));
}

bool KvSslLibrary::State::ResolvePeerCheck() {
    void* ssl = sslLibrary.get();
    void* crypto = cryptoLibrary.get();
    return Find(ssl, "SSL_CTX_set_verify", ctxSetVerify) &&
           Find(ssl, "SSL_CTX_set_default_verify_paths", ctxDefaultPaths) &&
           Find(ssl, "SSL_CTX_load_verify_locations", ctxLoadLocations) && Find(ssl, "SSL_set1_host", setHost) &&
           Find(ssl, "SSL_get0_param", getParam) && Find(crypto, "X509_VERIFY_PARAM_set1_ip_asc", setIp) &&
           Find(ssl, "SSL_ctrl", ctrl) && Find(ssl, "SSL_get_verify_result", verifyResult) &&
           Find(crypto, "X509_verify_cert_error_string", verifyErrorString);
}

void KvSslLibrary::RequireVerifiedPeer(std::string caFile) {
    m_state->verifyPeer = true;
    m_state->caFile = std::move(caFile);
}

bool KvSslLibrary::State::TrustAuthorities() {
    const bool loaded = caFile.empty() ? ctxDefaultPaths(ctx) == 1
                                       : ctxLoadLocations(ctx, caFile.c_str(), nullptr) == 1;
    if (!loaded) {
        // Never a fall-back to an unchecked connection.
        const std::string source = caFile.empty() ? "the system's trust store" : caFile;
        KvLog::GetInstance()->Log(("ConnectRequest() cannot read the certificate authorities: " + source).c_str(), 1);
        return false;
    }
    ctxSetVerify(ctx, SSL_VERIFY_PEER, nullptr);
    return true;
}

bool KvSslLibrary::State::ExpectHost(const char* host) {
    if (host == nullptr || *host == '\0') {
        return false;
    }
    in_addr ipv4{};
    in6_addr ipv6{};
    if (inet_pton(AF_INET, host, &ipv4) == 1 || inet_pton(AF_INET6, host, &ipv6) == 1) {
        // An address is matched against the certificate's IP address entries.
        return setIp(getParam(ssl), host) == 1;
    }
    // A name is matched against its DNS entries, and sent (SNI) so that a
    // server with several names presents the right certificate.
    return setHost(ssl, host) == 1 &&
           ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host)) == 1;
}

std::string KvSslLibrary::RefusedCertificateReason() const {
    const State& state = *m_state;
    if (!state.verifyPeer || state.ssl == nullptr) {
        return {};
    }
    const long result = state.verifyResult(state.ssl);
    if (result == X509_V_OK) {
        return {};
    }
    const char* text = state.verifyErrorString(result);
    return text != nullptr ? text : "unknown reason " + std::to_string(result);
}

bool KvSslLibrary::Prepare() {
    State& state = *m_state;
    if (!state.Load() || !state.Resolve()) {
        Release();
        return false;
    }
    // The library's global set-up: all algorithms, then the error texts.
    state.initCrypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    state.initSsl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Version-flexible: a TLS 1.0-only method no longer connects anywhere.
    const SSL_METHOD* method = state.clientMethod();
    state.ctx = method != nullptr ? state.ctxNew(method) : nullptr;
    if (state.ctx == nullptr) {
        KvLog* log = KvLog::GetInstance();
        log->Log("ConnectRequest() SSL context fail", 3);
        log->Log("ConnectRequest() SSL context fail", 1);
        Release();
        return false;
    }
    // Old brokers that speak TLS 1.0 alone stay reachable; the newest
    // version both sides speak is still the one negotiated.
    state.ctxCtrl(state.ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_VERSION, nullptr);
    if (!state.verifyPeer) {
        // The certificate is not checked, so the security level guards
        // nothing here, and at its default it refuses the SHA-1 signatures
        // and old cipher suites a TLS 1.0 broker needs.
        state.ctxSetSecurityLevel(state.ctx, 0);
    } else if (!state.TrustAuthorities()) {
        // A checked connection keeps the library's level: a broker it refuses
        // fails here rather than with a weakly signed handshake.
        Release();
        return false;
    }
    return true;
}

bool KvSslLibrary::CreateConnection(const char* host) {
    State& state = *m_state;
    if (state.ctx == nullptr) {
        return false;
    }
    state.ssl = state.sslNew(state.ctx);
    if (state.ssl != nullptr && state.verifyPeer && !state.ExpectHost(host)) {
        KvLog::GetInstance()->Log(("ConnectRequest() cannot check the certificate against the host: " +
                                   std::string(host != nullptr ? host : ""))
                                      .c_str(),
                                  1);
        state.sslFree(state.ssl);
        state.ssl = nullptr;
    }
    return state.ssl != nullptr;
}

bool KvSslLibrary::HasConnection() const { return m_state->ssl != nullptr; }

int KvSslLibrary::SetFd(platform::SocketHandle socket) {
    return m_state->setFd(m_state->ssl, static_cast<int>(socket));
}

int KvSslLibrary::Want() const { return m_state->want(m_state->ssl); }

bool KvSslLibrary::HasProtocolState() const { return m_state->getMethod(m_state->ssl) != nullptr; }

int KvSslLibrary::Connect() { return m_state->connect(m_state->ssl); }

int KvSslLibrary::Write(const char* data, int length) { return m_state->write(m_state->ssl, data, length); }

int KvSslLibrary::Read(char* buffer, int size) { return m_state->read(m_state->ssl, buffer, size); }

KvSslFailure KvSslLibrary::FailureOf(int result) const {
    const int code = m_state->getError(m_state->ssl, result);
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_SYSCALL ? KvSslFailure::kSocket : KvSslFailure::kProtocol;
}

void KvSslLibrary::LogErrors(int result) const {
    const State& state = *m_state;
    if (state.ssl == nullptr) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    // The library writes at most 256 bytes into a caller's buffer.
    char text[256] = {};
    int value = result;
    // A code is at most a small number, and the code of a positive value is
    // 0, so this ends after the second round; the bound only guards it.
    for (int round = 0; round < 8; ++round) {
        const int code = state.getError(state.ssl, value);
        log->LogString("SSL_write error:", state.errorString(static_cast<unsigned long>(code), text), 3);
        value = code;
        if (code == 0) {
            break;
        }
    }
}

// The OpenSSL path ends the session with the socket, as it always has: the
// brokers it serves close the connection themselves after the answer.
void KvSslLibrary::Close() {}

void KvSslLibrary::State::Release() {
    if (ssl != nullptr) {
        sslFree(ssl);
        ssl = nullptr;
    }
    if (ctx != nullptr) {
        ctxFree(ctx);
        ctx = nullptr;
    }
    sslLibrary.reset();
    cryptoLibrary.reset();
}

void KvSslLibrary::Release() { m_state->Release(); }

}  // namespace kv
