#include "net/KvSslLibrary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/KvLog.h"
#include "platform/Socket.h"
#include "platform/SystemError.h"

#include "platform/win32/Win32.h"

#define SECURITY_WIN32
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

// SChannel, the system's own TLS: the client credentials allow TLS 1.0 to 1.2,
// the handshake and the records run over the request's socket through the
// platform's send and receive, and the peer's certificate is checked here
// (never by SChannel itself), so that an unchecked connection accepts any
// certificate and a checked one can trust a file's authorities alone.
namespace kv {

namespace {

// The want-states that OpenSSL reports, so that both libraries log the same.
constexpr int kWantNothing = 1;

// The SSL policy's checks to leave out (wininet.h's SECURITY_FLAG_IGNORE_*,
// which the policy takes though that header is not the policy's).
constexpr DWORD kIgnoreUnknownAuthority = 0x00000100;
constexpr DWORD kIgnoreNameMismatch = 0x00001000;

// The TLS record type of an alert (a closing one among them).
constexpr unsigned char kAlertRecord = 21;

// Bytes asked of the socket at a time while records are incomplete.
constexpr std::size_t kReceiveChunk = 16 * 1024;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// A token SChannel allocated for the caller.
struct ContextBufferFree {
    void operator()(void* buffer) const {
        if (buffer != nullptr) {
            FreeContextBuffer(buffer);
        }
    }
};

struct StoreClose {
    void operator()(HCERTSTORE store) const {
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
    }
};
using Store = std::unique_ptr<void, StoreClose>;

struct CertificateFree {
    void operator()(const CERT_CONTEXT* certificate) const {
        if (certificate != nullptr) {
            CertFreeCertificateContext(certificate);
        }
    }
};

struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const {
        if (chain != nullptr) {
            CertFreeCertificateChain(chain);
        }
    }
};

struct LocalFreeDeleter {
    void operator()(void* memory) const {
        if (memory != nullptr) {
            LocalFree(memory);
        }
    }
};

// Sends a whole token or record; false when the connection failed first.
bool SendToken(platform::SocketHandle socket, const void* bytes, unsigned long length) {
    return length == 0 || platform::SendAll(socket, static_cast<const char*>(bytes), length);
}

std::wstring Widen(const std::string& text) {
    // Host names are ASCII (an international name arrives in its ACE form).
    return {text.begin(), text.end()};
}

// The PEM certificates of a file, in a store of their own; none when the file
// cannot be read or holds no certificate.
Store ReadAuthorities(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) {
        return {};
    }
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string::npos) {
            break;
        }
        const std::string block = text.substr(at, end + kEnd.size() - at);
        at = end + kEnd.size();
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            continue;
        }
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &size, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                             nullptr)) {
            ++added;
        }
    }
    return added > 0 ? std::move(store) : Store{};
}

// Whether the certificate's alternative names hold the IPv4 address
// (network order).
bool NamesAddress(const CERT_CONTEXT* certificate, uint32_t address) {
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr) {
        return false;
    }
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return false;
    }
    const std::unique_ptr<void, LocalFreeDeleter> owner(names);
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == sizeof address &&
            std::memcmp(entry.IPAddress.pbData, &address, sizeof address) == 0) {
            return true;
        }
    }
    return false;
}

// Why the chain's trust status refuses it; empty when it does not. With
// authorities of its own the chain's anchor is checked against them instead.
std::string ChainRefusal(DWORD errors, bool ownAuthorities) {
    if ((errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
        return "a signature of the certificate chain is not valid";
    }
    if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
        return "the certificate has expired or is not yet valid";
    }
    if ((errors & CERT_TRUST_IS_REVOKED) != 0) {
        return "the certificate has been revoked";
    }
    if ((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
        return "the certificate is not for a server";
    }
    if (!ownAuthorities && (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
        return "the certificate does not chain to a trusted authority";
    }
    return {};
}

// The system's text for an SChannel status, or the status itself in the
// hexadecimal form it is documented in when the system has no text.
std::string StatusText(SECURITY_STATUS status) {
    const auto code = static_cast<uint32_t>(status);
    std::string text = platform::SystemErrorText(code);
    if (text == "error " + std::to_string(code)) {
        char hex[32] = {};
        std::snprintf(hex, sizeof hex, "SChannel status 0x%08lX", static_cast<unsigned long>(code));
        text = hex;
    }
    return text;
}

// Why a chain policy refused a certificate, in the words of the refusal.
std::string PolicyRefusal(DWORD error) {
    switch (static_cast<HRESULT>(error)) {
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
            return "the certificate does not chain to a trusted authority";
        case CERT_E_CN_NO_MATCH:
            return "the certificate does not name the host";
        case CERT_E_EXPIRED:
            return "the certificate has expired or is not yet valid";
        case CERT_E_REVOKED:
            return "the certificate has been revoked";
        case CERT_E_WRONG_USAGE:
            return "the certificate is not for a server";
        default:
            return platform::SystemErrorText(error);
    }
}

}  // namespace

struct KvSslLibrary::State {
    bool Handshake();
    bool ReceiveMore();
    bool CheckPeer();
    std::string CheckChain(const CERT_CONTEXT* peer);
    bool Encrypt(const char* data, unsigned long length);
    void Fail(SECURITY_STATUS status, KvSslFailure kind);

    bool verifyPeer = false;
    std::string caFile;
    // The authorities of caFile, when one is given.
    Store authorities;

    CredHandle credentials{};
    bool hasCredentials = false;
    CtxtHandle context{};
    bool hasContext = false;
    bool connection = false;
    bool established = false;
    bool closed = false;
    std::string host;
    // The host as a dotted IPv4 address, matched against the certificate's
    // address entries rather than its names.
    std::optional<uint32_t> address;
    platform::SocketHandle socket = platform::kInvalidSocket;
    SecPkgContext_StreamSizes sizes{};

    // Received from the socket and not yet decrypted (the start of the next
    // record, or what followed the handshake).
    std::vector<char> incoming;
    // Decrypted and not yet handed to the caller.
    std::vector<char> plain;
    std::size_t plainStart = 0;
    bool peerClosed = false;

    // The last failure: its status (for its system text), or a text of its
    // own when no status says it, and what kind of failure it was.
    SECURITY_STATUS status = SEC_E_OK;
    std::string failureText;
    KvSslFailure failure = KvSslFailure::kProtocol;
    std::string refusal;
};

KvSslLibrary::KvSslLibrary(std::string /*sslLibrary*/, std::string /*cryptoLibrary*/)
    : m_state(std::make_unique<State>()) {}

KvSslLibrary::~KvSslLibrary() { Release(); }

void KvSslLibrary::RequireVerifiedPeer(std::string caFile) {
    m_state->verifyPeer = true;
    m_state->caFile = std::move(caFile);
}

bool KvSslLibrary::Prepare() {
    State& state = *m_state;
    if (state.verifyPeer && !state.caFile.empty()) {
        state.authorities = ReadAuthorities(state.caFile);
        if (!state.authorities) {
            // Never a fall-back to an unchecked connection.
            KvLog::GetInstance()->Log(
                ("ConnectRequest() cannot read the certificate authorities: " + state.caFile).c_str(), 1);
            Release();
            return false;
        }
    }
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // Old brokers that speak TLS 1.0 alone stay reachable; the newest
    // version both sides speak is still the one negotiated.
    settings.grbitEnabledProtocols = SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT;
    // The certificate is checked here after the handshake when asked for;
    // SChannel's own check would apply the system's trust alone.
    settings.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_SERVERNAME_CHECK;
    TimeStamp expiry{};
    char package[] = UNISP_NAME_A;
    const SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings,
                                                             nullptr, nullptr, &state.credentials, &expiry);
    if (status != SEC_E_OK) {
        KvLog* log = KvLog::GetInstance();
        log->Log("ConnectRequest() SSL context fail", 3);
        log->Log("ConnectRequest() SSL context fail", 1);
        Release();
        return false;
    }
    state.hasCredentials = true;
    return true;
}

bool KvSslLibrary::CreateConnection(const char* host) {
    State& state = *m_state;
    if (!state.hasCredentials) {
        return false;
    }
    const std::string name = host != nullptr ? host : "";
    state.address = platform::ParseIPv4(name);
    // A checked connection needs a name or an IPv4 address to hold the
    // certificate against.
    if (state.verifyPeer && (name.empty() || (!state.address && platform::IsIPv6Text(name)))) {
        KvLog::GetInstance()->Log(("ConnectRequest() cannot check the certificate against the host: " + name).c_str(),
                                  1);
        return false;
    }
    state.host = name;
    state.connection = true;
    return true;
}

bool KvSslLibrary::HasConnection() const { return m_state->connection; }

int KvSslLibrary::SetFd(platform::SocketHandle socket) {
    if (!m_state->connection || socket == platform::kInvalidSocket) {
        return 0;
    }
    m_state->socket = socket;
    return 1;
}

int KvSslLibrary::Want() const { return kWantNothing; }

bool KvSslLibrary::HasProtocolState() const { return m_state->connection && m_state->hasCredentials; }

void KvSslLibrary::State::Fail(SECURITY_STATUS failed, KvSslFailure kind) {
    status = failed;
    failureText.clear();
    failure = kind;
}

bool KvSslLibrary::State::ReceiveMore() {
    const std::size_t held = incoming.size();
    incoming.resize(held + kReceiveChunk);
    const long received = platform::Receive(socket, incoming.data() + held, kReceiveChunk);
    incoming.resize(held + static_cast<std::size_t>(std::max(received, 0L)));
    if (received < 0) {
        // The socket's error stays the thread's last: the caller reads it.
        failure = KvSslFailure::kSocket;
        status = SEC_E_OK;
        failureText = "the connection failed while receiving";
        return false;
    }
    if (received == 0) {
        failure = KvSslFailure::kProtocol;
        status = SEC_E_OK;
        failureText = "the connection ended without a closing alert";
        return false;
    }
    return true;
}

bool KvSslLibrary::State::Handshake() {
    // SNI and SChannel's session cache go by the name; an address is no name.
    std::string target = address ? std::string() : host;
    char* targetName = target.empty() ? nullptr : target.data();
    bool first = true;
    bool needInput = false;
    for (;;) {
        if (needInput && !ReceiveMore()) {
            return false;
        }
        SecBuffer inBuffers[2] = {};
        inBuffers[0].BufferType = SECBUFFER_TOKEN;
        inBuffers[0].pvBuffer = incoming.data();
        inBuffers[0].cbBuffer = static_cast<unsigned long>(incoming.size());
        inBuffers[1].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc input{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffers[1] = {};
        outBuffers[0].BufferType = SECBUFFER_TOKEN;
        SecBufferDesc output{SECBUFFER_VERSION, 1, outBuffers};
        unsigned long granted = 0;
        const SECURITY_STATUS result = InitializeSecurityContextA(
            &credentials, first ? nullptr : &context, targetName, kContextFlags, 0, 0, first ? nullptr : &input, 0,
            first ? &context : nullptr, &output, &granted, nullptr);
        if (first) {
            hasContext = result == SEC_I_CONTINUE_NEEDED || result == SEC_E_OK;
        }
        first = false;
        const std::unique_ptr<void, ContextBufferFree> token(outBuffers[0].pvBuffer);
        if (result == SEC_E_INCOMPLETE_MESSAGE) {
            needInput = true;
            continue;
        }
        // A token goes out also with a failure: it carries the alert.
        if (outBuffers[0].cbBuffer > 0 && !SendToken(socket, token.get(), outBuffers[0].cbBuffer)) {
            failure = KvSslFailure::kSocket;
            status = SEC_E_OK;
            failureText = "the connection failed while sending";
            return false;
        }
        if (result != SEC_E_OK && result != SEC_I_CONTINUE_NEEDED && result != SEC_I_INCOMPLETE_CREDENTIALS) {
            Fail(result, KvSslFailure::kProtocol);
            return false;
        }
        // What SChannel did not consume belongs to the next message.
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0 &&
            inBuffers[1].cbBuffer <= incoming.size()) {
            incoming.erase(incoming.begin(), incoming.end() - inBuffers[1].cbBuffer);
            needInput = false;
        } else if (result != SEC_I_INCOMPLETE_CREDENTIALS) {
            incoming.clear();
            needInput = true;
        }
        if (result == SEC_E_OK) {
            return true;
        }
        // SEC_I_INCOMPLETE_CREDENTIALS: the server asked for a client
        // certificate; the handshake goes on without one.
    }
}

std::string KvSslLibrary::State::CheckChain(const CERT_CONTEXT* peer) {
    // The certificates the peer sent besides its own, and the file's
    // authorities, help build the chain; the system's stores are searched too.
    Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra) {
        return "the certificate chain cannot be built";
    }
    if (peer->hCertStore != nullptr) {
        CertAddStoreToCollection(extra.get(), peer->hCertStore, 0, 0);
    }
    if (authorities) {
        CertAddStoreToCollection(extra.get(), authorities.get(), 0, 0);
    }
    char serverUsage[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {serverUsage};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(nullptr, peer, nullptr, extra.get(), &chainPara, 0, nullptr, &built)) {
        return "the certificate chain cannot be built";
    }
    const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);
    // The chain's own verdict first: not every SSL policy (Wine's among
    // them) refuses a chain that ends short of a trusted authority.
    if (const std::string refused = ChainRefusal(chain->TrustStatus.dwErrorStatus, authorities != nullptr);
        !refused.empty()) {
        return refused;
    }
    if (authorities) {
        // The file's authorities alone are trusted: the chain must end in one
        // of them, whatever the system trusts.
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
        const CERT_CONTEXT* anchor = simple->rgpElement[simple->cElement - 1]->pCertContext;
        const CERT_CONTEXT* found =
            CertFindCertificateInStore(authorities.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, anchor, nullptr);
        if (found == nullptr) {
            return "the certificate does not chain to an authority of " + caFile;
        }
        CertFreeCertificateContext(found);
    }
    std::wstring serverName = Widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
    sslPara.cbSize = sizeof sslPara;
    sslPara.dwAuthType = AUTHTYPE_SERVER;
    // The file's anchor is checked above; an address is matched below.
    sslPara.fdwChecks = (authorities ? kIgnoreUnknownAuthority : 0U) | (address ? kIgnoreNameMismatch : 0U);
    sslPara.pwszServerName = address ? nullptr : serverName.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &sslPara;
    CERT_CHAIN_POLICY_STATUS policy{};
    policy.cbSize = sizeof policy;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &policy)) {
        return "the certificate chain cannot be checked";
    }
    if (policy.dwError != 0) {
        return PolicyRefusal(policy.dwError);
    }
    if (address && !NamesAddress(peer, *address)) {
        return "the certificate does not name the host";
    }
    return {};
}

bool KvSslLibrary::State::CheckPeer() {
    const CERT_CONTEXT* received = nullptr;
    const SECURITY_STATUS result = QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
    const std::unique_ptr<const CERT_CONTEXT, CertificateFree> peer(received);
    refusal = result == SEC_E_OK && peer ? CheckChain(peer.get()) : "the peer sent no certificate";
    if (refusal.empty()) {
        return true;
    }
    Fail(SEC_E_CERT_UNKNOWN, KvSslFailure::kProtocol);
    return false;
}

int KvSslLibrary::Connect() {
    State& state = *m_state;
    state.refusal.clear();
    if (!state.connection || state.socket == platform::kInvalidSocket) {
        state.Fail(SEC_E_INVALID_HANDLE, KvSslFailure::kProtocol);
        return -1;
    }
    if (!state.Handshake()) {
        return -1;
    }
    const SECURITY_STATUS sized = QueryContextAttributesA(&state.context, SECPKG_ATTR_STREAM_SIZES, &state.sizes);
    if (sized != SEC_E_OK) {
        state.Fail(sized, KvSslFailure::kProtocol);
        return -1;
    }
    state.established = true;
    if (state.verifyPeer && !state.CheckPeer()) {
        return -1;
    }
    return 1;
}

bool KvSslLibrary::State::Encrypt(const char* data, unsigned long length) {
    std::vector<char> record(sizes.cbHeader + length + sizes.cbTrailer);
    std::memcpy(record.data() + sizes.cbHeader, data, length);
    SecBuffer buffers[4] = {};
    buffers[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
    buffers[1] = {length, SECBUFFER_DATA, record.data() + sizes.cbHeader};
    buffers[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + length};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS result = EncryptMessage(&context, 0, &message, 0);
    if (result != SEC_E_OK) {
        Fail(result, KvSslFailure::kProtocol);
        return false;
    }
    // The trailer may come out shorter than its room.
    const unsigned long total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (!SendToken(socket, record.data(), total)) {
        failure = KvSslFailure::kSocket;
        status = SEC_E_OK;
        failureText = "the connection failed while sending";
        return false;
    }
    return true;
}

int KvSslLibrary::Write(const char* data, int length) {
    State& state = *m_state;
    if (!state.established || state.closed || length <= 0) {
        state.Fail(SEC_E_INVALID_HANDLE, KvSslFailure::kProtocol);
        return -1;
    }
    for (int done = 0; done < length;) {
        const unsigned long part = std::min(static_cast<unsigned long>(length - done),
                                            static_cast<unsigned long>(state.sizes.cbMaximumMessage));
        if (!state.Encrypt(data + done, part)) {
            return -1;
        }
        done += static_cast<int>(part);
    }
    return length;
}

int KvSslLibrary::Read(char* buffer, int size) {
    State& state = *m_state;
    if (!state.established || size <= 0) {
        state.Fail(SEC_E_INVALID_HANDLE, KvSslFailure::kProtocol);
        return -1;
    }
    for (;;) {
        if (state.plainStart < state.plain.size()) {
            const std::size_t count = std::min(state.plain.size() - state.plainStart, static_cast<std::size_t>(size));
            std::memcpy(buffer, state.plain.data() + state.plainStart, count);
            state.plainStart += count;
            return static_cast<int>(count);
        }
        state.plain.clear();
        state.plainStart = 0;
        if (state.peerClosed) {
            return 0;
        }
        if (state.incoming.empty() && !state.ReceiveMore()) {
            return -1;
        }
        SecBuffer buffers[4] = {};
        buffers[0] = {static_cast<unsigned long>(state.incoming.size()), SECBUFFER_DATA, state.incoming.data()};
        buffers[1].BufferType = SECBUFFER_EMPTY;
        buffers[2].BufferType = SECBUFFER_EMPTY;
        buffers[3].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        // The record's content type is in the clear before TLS 1.3.
        const bool alert = static_cast<unsigned char>(state.incoming.front()) == kAlertRecord;
        const SECURITY_STATUS result = DecryptMessage(&state.context, &message, 0, nullptr);
        if (result == SEC_E_INCOMPLETE_MESSAGE) {
            if (!state.ReceiveMore()) {
                return -1;
            }
            continue;
        }
        if (result != SEC_E_OK && result != SEC_I_CONTEXT_EXPIRED) {
            // Renegotiation included: a broker has no reason to ask for it.
            state.Fail(result, KvSslFailure::kProtocol);
            return -1;
        }
        // The decrypted bytes lie inside incoming: copied out before the
        // extra bytes move to its front.
        std::vector<char> extra;
        for (const SecBuffer& part : buffers) {
            if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0) {
                const char* bytes = static_cast<const char*>(part.pvBuffer);
                state.plain.insert(state.plain.end(), bytes, bytes + part.cbBuffer);
            } else if (part.BufferType == SECBUFFER_EXTRA && part.cbBuffer > 0) {
                const char* bytes = static_cast<const char*>(part.pvBuffer);
                extra.assign(bytes, bytes + part.cbBuffer);
            }
        }
        state.incoming = std::move(extra);
        // The peer's closing alert: what came before it is still handed out.
        // Some SChannels (Wine's) decrypt it as an empty record and say
        // nothing; an alert that ends in SEC_E_OK holds no data either way.
        if (result == SEC_I_CONTEXT_EXPIRED || (alert && state.plain.empty())) {
            state.peerClosed = true;
        }
    }
}

KvSslFailure KvSslLibrary::FailureOf(int /*result*/) const { return m_state->failure; }

std::string KvSslLibrary::RefusedCertificateReason() const { return m_state->verifyPeer ? m_state->refusal : ""; }

void KvSslLibrary::LogErrors(int result) const {
    const State& state = *m_state;
    if (!state.connection) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    // As the OpenSSL path does: the failure's text, then the text of no error.
    if (result < 1) {
        const std::string text = !state.failureText.empty() ? state.failureText : StatusText(state.status);
        log->LogString("SSL_write error:", text.c_str(), 3);
    }
    log->LogString("SSL_write error:", platform::SystemErrorText(0).c_str(), 3);
}

void KvSslLibrary::Close() {
    State& state = *m_state;
    if (!state.established || state.closed || !state.hasContext) {
        return;
    }
    state.closed = true;
    DWORD kind = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof kind, SECBUFFER_TOKEN, &kind};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&state.context, &controlDesc) != SEC_E_OK) {
        return;
    }
    SecBuffer outBuffers[1] = {};
    outBuffers[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc output{SECBUFFER_VERSION, 1, outBuffers};
    unsigned long granted = 0;
    const SECURITY_STATUS result = InitializeSecurityContextA(&state.credentials, &state.context, nullptr,
                                                              kContextFlags, 0, 0, nullptr, 0, nullptr, &output,
                                                              &granted, nullptr);
    const std::unique_ptr<void, ContextBufferFree> token(outBuffers[0].pvBuffer);
    // The alert is a courtesy: a peer that went away already changes nothing.
    if ((result == SEC_E_OK || result == SEC_I_CONTEXT_EXPIRED) && outBuffers[0].cbBuffer > 0) {
        SendToken(state.socket, token.get(), outBuffers[0].cbBuffer);
    }
}

void KvSslLibrary::Release() {
    State& state = *m_state;
    if (state.hasContext) {
        DeleteSecurityContext(&state.context);
        state.hasContext = false;
    }
    if (state.hasCredentials) {
        FreeCredentialsHandle(&state.credentials);
        state.hasCredentials = false;
    }
    state.authorities.reset();
    state.connection = false;
    state.established = false;
    state.socket = platform::kInvalidSocket;
    state.incoming.clear();
    state.plain.clear();
    state.plainStart = 0;
}

}  // namespace kv
