/*
 * Makes one HTTP or HTTPS request to the broker, directly or through an HTTP proxy or a SOCKS
 * server, and reports what it learns about that proxy back to the broker. ConnectRequest copies
 * the configuration under m_configLock, prepares TLS, resolves and connects, then Exchange sends
 * with SendPlain or SendSecure and reads with ReadAnswer into a KvAnswerReader that fills the
 * caller's stream. Proxy findings are kept on the KvDevice, and RecordHttpProxy reports them by
 * calling ConnectRequest again, so a request can nest inside another on the same thread.
 * m_socksSetupOwner lets one thread at a time negotiate plain SOCKS, and the thread_local
 * t_socksReports stops a SOCKS report from reporting its own negotiation. g_installed picks the
 * transport that Process hands to modules.
 */
#include "net/KvTransport.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/KvDevice.h"
#include "device/KvProxyConfig.h"
#include "device/KvProxyFindings.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "net/KvAnswerReader.h"
#include "net/KvProxyReport.h"
#include "net/KvProxyText.h"
#include "net/KvProxyTunnel.h"
#include "net/KvRoute.h"
#include "net/KvSocksMessage.h"
#include "net/KvSslLibrary.h"
#include "net/KvTransportConfig.h"
#include "platform/Socket.h"

namespace kv {

namespace {

// The transport the application installed for modules' requests.
std::atomic<KvTransport*> g_installed{nullptr};

// A dotted address is taken as it is; a name is looked up (first IPv4
// address), with lookupNote logged before and doneNote (when given) after.
// The address in network order.
std::optional<uint32_t> ResolveHost(const std::string& host, const char* lookupNote, const char* doneNote) {
    KvLog* log = KvLog::GetInstance();
    // A dotted IPv4 text returns at once, so lookupNote is logged, and a lookup made, only for
    // names.
    if (const std::optional<uint32_t> dotted = platform::ParseIPv4(host)) {
        return dotted;
    }
    log->Log(lookupNote, 3);
    const platform::LookupResult found = platform::LookupIPv4(host);
    // A failed lookup logs its error at level 1 and yields no address; every caller then ends its
    // request or negotiation as failed.
    if (found.error != 0) {
        log->LogNumber("gethostbyname error: ", found.error, 1);
        return std::nullopt;
    }
    if (doneNote != nullptr) {
        log->Log(doneNote, 3);
    }
    return found.address;
}

// The identity kept of a header line, as KvDevice::SetProxyIdentity keeps a text.
std::string AsIdentity(const std::string& line) {
    // c_str() makes the view stop at the first NUL; the text is then cut to kIdentitySize - 1
    // characters, leaving room for a terminator. Were the size 64, a 100-character Server line
    // would keep its first 63 characters.
    return std::string(std::string_view(line.c_str()).substr(0, KvProxyFindings::kIdentitySize - 1));
}

// The proxy's identification in an answer: its "Server" line, else its "Via" line.
std::optional<std::string> ProxyHeaderLine(std::string_view answer) {
    // Server wins when both lines are present; Via is consulted only when there is no Server line.
    std::optional<std::string> line = GetHeaderLine(answer, "Server");
    return line ? line : GetHeaderLine(answer, "Via");
}

// A result that ends the request at once, without the clean-up trace.
constexpr int kAbandon = -1000;

// SOCKS negotiations of this thread whose report is in flight. The report's
// own request negotiates with the same SOCKS server; it does not report in
// turn, or a failing server would be reported without end.
thread_local int t_socksReports = 0;

// A scoped counter: the constructor raises t_socksReports and the destructor lowers it, so every
// way out of a report restores the count. ReportSocks returns early while the count is above zero,
// and because the counter is thread_local, a report on another thread does not silence this one.
class SocksReportScope {
public:
    SocksReportScope() { ++t_socksReports; }
    ~SocksReportScope() { --t_socksReports; }
    SocksReportScope(const SocksReportScope&) = delete;
    SocksReportScope& operator=(const SocksReportScope&) = delete;
};

// Sent as the result text of a SOCKS report when the device's findings say credentials are needed;
// it replaces the server's reply text or "OK".
constexpr const char* kCredentialsNeededText = "creds needed";
// GetUrlData's result for an answer that is not a broker answer.
constexpr int kNotABrokerAnswerResult = 205;

}  // namespace

// The device may be null, as with the direct transport from Process; every use of m_device below
// checks for null first.
KvTransport::KvTransport(KvDevice* device) : m_device(device) {}

void KvTransport::InitUserAgent() {
    // The zeroed buffer leaves an empty text when nothing is read, and only exactly "1" selects
    // the browser agent.
    char value[16] = {};
    KvSettings::Instance()->GetIEAgent(value, sizeof value);
    m_browserAgent = std::strcmp(value, "1") == 0;
}

void KvTransport::InitCertificateCheck() {
    KvSettings* settings = KvSettings::Instance();
    // Only an exact "1" turns verification on; any other value, a missing one included, leaves it
    // off.
    const bool verify = settings->GetSettingText(kVerifyBrokerSetting, 16) == "1";
    std::string caFile = settings->GetSettingText(kBrokerCaFileSetting, kCaFileSize);
    if (caFile == "0") {
        caFile.clear();  // what a missing setting reads as
    }
    {
        // Both fields change under one lock, so a request's copy of the configuration never pairs
        // the flag from one call with the file from another.
        std::lock_guard lock(m_configLock);
        m_config.verifyBroker = verify;
        m_config.caFile = caFile;
    }
    if (verify) {
        const std::string source = caFile.empty() ? "the system's trust store" : caFile;
        KvLog::GetInstance()->Log(("Broker certificate checked against: " + source).c_str(), 2);
    }
}

// The transport is not owned here; Process hands it out by reference, so it has to outlive every
// request that may still use it. Storing null brings back the direct transport.
void KvTransport::Install(KvTransport* transport) { g_installed.store(transport); }

KvTransportConfig KvTransport::GetConfig() const {
    // Returns a copy, so the caller reads it without holding the lock.
    std::lock_guard lock(m_configLock);
    return m_config;
}

void KvTransport::SetConfig(const KvTransportConfig& config) {
    std::lock_guard lock(m_configLock);
    m_config = config;
}

void KvTransport::SetStandIn(StandIn standIn) {
    std::lock_guard lock(m_configLock);
    m_standIn = std::move(standIn);
}

KvTransport& KvTransport::Process() {
    // An installed transport is checked on each call, so installing one later takes effect for the
    // next request.
    if (KvTransport* installed = g_installed.load()) {
        return *installed;
    }
    // No application installed one (a module exercised on its own): direct
    // requests with the plain user agent.
    static KvTransport* direct = new KvTransport(nullptr);
    // Built once on first use, through a function-local static, and never deleted.
    return *direct;
}

const char* KvTransport::GetAgentText() const { return m_browserAgent ? kBrowserAgent : kPlainAgent; }

// Logs the call and always reports the device as online.
bool KvTransport::IsOnline() {
    KvLog::GetInstance()->Log("KvNetUtil::IsOnline()", 3);
    return true;
}

KvProxyConfig KvTransport::ProxySnapshot() const {
    // Without a device the route is decided from a default-constructed proxy configuration.
    return m_device != nullptr ? m_device->GetProxyConfig() : KvProxyConfig{};
}

int KvTransport::ConnectRequest(const char* host, unsigned short port, const char* path, std::string& stream,
                                bool secure) {
    KvLog* log = KvLog::GetInstance();
    log->Log("ConnectRequest()", 3);
    if (host == nullptr || path == nullptr) {
        log->Log("ConnectRequest(): no host or no path", 1);
        return -1;
    }
    KvTransportConfig config;
    StandIn standIn;
    {
        std::lock_guard lock(m_configLock);
        config = m_config;
        standIn = m_standIn;
    }
    if (standIn) {
        return standIn(host, port, path, stream, secure);
    }
    std::unique_ptr<KvSslLibrary> ssl;
    // TLS is prepared before a socket is opened, so a library that cannot be loaded fails the
    // request without connecting anywhere.
    if (secure) {
        ssl = std::make_unique<KvSslLibrary>(config.sslLibrary, config.cryptoLibrary);
        // Verification has to be asked for before Prepare, which builds the context from it.
        if (config.verifyBroker) {
            ssl->RequireVerifiedPeer(config.caFile);
        }
        if (!ssl->Prepare()) {
            return -1;
        }
    }
    // One copy for the whole request: a proxy set up again meanwhile is the next request's.
    const KvProxyConfig proxy = ProxySnapshot();
    // The route decides where the socket connects (the broker or a proxy) and whether a SOCKS or
    // HTTP tunnel comes first.
    const KvRoute route = KvRoute::Decide(proxy, host, port, secure);

    const std::optional<uint32_t> address =
        ResolveHost(route.host, "ConnectRequest--in inaddr_none", "ConnectRequest--done gethostbyname");
    if (!address) {
        return -1;
    }

    // UniqueSocket closes the socket on every return below, including the early ones.
    platform::UniqueSocket socket = platform::OpenStreamSocket();
    if (!socket.Valid()) {
        log->LogNumber("ConnectRequest():", platform::LastSocketError(), 3);
        log->Log("ConnectRequest(): unable to get socket", 1);
        return -1;
    }
    // A failure to set lingering is only logged; the request goes on.
    if (!platform::SetLinger(socket.Get(), 30)) {
        log->LogNumber("setsocketopt failed:", -1, 1);
    }
    // A broker that accepts and never answers must not hold the caller for ever.
    if (!platform::SetReceiveTimeout(socket.Get(), config.receiveTimeout) ||
        !platform::SetSendTimeout(socket.Get(), config.receiveTimeout)) {
        log->LogNumber("setsocketopt failed:", -1, 1);
    }

    log->Log("ConnectRequest--Calling Connect", 3);
    // The connect itself is bounded by connectTimeout; a non-zero result is the socket error,
    // logged as a number after the texts.
    if (const int error =
            platform::ConnectWithin(socket.Get(), *address, static_cast<uint16_t>(route.port), config.connectTimeout);
        error != 0) {
        log->Log("ConnectRequest(): connect error", 1);
        if (platform::IsConnectTimeout(error)) {
            log->Log("ConnectRequest(): connect timed out", 1);
        }
        log->LogNumber("WSALastError", error, 3);
        return -1;
    }

    // The reader appends into the caller's stream as chunks arrive.
    KvAnswerReader reader(stream);
    // SOCKS negotiation uses the proxy configuration's credentials, while an HTTP tunnel uses the
    // route's own.
    const int result = Exchange(route, proxy.credentials, host, port, path, socket.Get(), secure, ssl.get(), reader);
    // kAbandon skips identity learning and the orderly close; the socket and the TLS object are
    // still released by their destructors.
    if (result == kAbandon) {
        return -1;
    }

    // Runs whatever the result, so a proxy's Server or Via line is learned even from a refused
    // request.
    LearnProxyIdentity(route, reader);
    log->Log("ConnectRequest --- Cleanup", 3);
    // The order matters: Close sends the TLS close while the socket is still open, then sending is
    // shut down, the socket is closed, and only then are the TLS objects freed.
    if (ssl) {
        ssl->Close();
    }
    platform::ShutdownSending(socket.Get());
    socket.Reset();
    if (ssl) {
        if (ssl->HasConnection()) {
            log->Log("ConnectRequest --- SSL Cleanup", 3);
        }
        ssl->Release();
    }
    log->Log("ConnectRequest --- Done Cleanup", 3);
    return result;
}

// A non-zero result from sending (-1 or kAbandon) is returned without reading. ssl is dereferenced
// only when secure, which is exactly when ConnectRequest has made it.
int KvTransport::Exchange(const KvRoute& route, const std::string& socksCredentials, const char* host,
                          unsigned short port, const char* path, platform::SocketHandle socket, bool secure,
                          KvSslLibrary* ssl, KvAnswerReader& reader) {
    const platform::BrokenPipeGuard noSigpipe;
    const int sent = secure ? SendSecure(route, socksCredentials, host, port, path, socket, *ssl)
                            : SendPlain(route, socksCredentials, host, port, path, socket);
    if (sent != 0) {
        return sent;
    }
    KvLog::GetInstance()->Log("Entering ConnectRequest read", 3);
    return ReadAnswer(host, socket, ssl, reader);
}

// Negotiates SOCKS first on the same socket when the route says so, then sends the request in one
// go. Returns 0, -1 when negotiation fails or the text is too long, or kAbandon when sending
// fails.
int KvTransport::SendPlain(const KvRoute& route, const std::string& socksCredentials, const char* host,
                           unsigned short port, const char* path, platform::SocketHandle socket) {
    KvLog* log = KvLog::GetInstance();
    if (route.socks) {
        if (const int negotiated = NegotiatePlainSocks(host, port, socket, socksCredentials); negotiated != 0) {
            return negotiated;
        }
    }
    // Through an HTTP proxy there is no tunnel: the proxy gets the absolute URL.
    log->Log("ConnectRequest-- Formatting HTTP request.", 3);
    // An empty text means the request did not fit and is treated as too long.
    const std::string request = route.RequestText(path, false, GetAgentText());
    if (request.empty()) {
        log->Log("ConnectRequest(): request too long", 1);
        return -1;
    }
    log->Log("ConnectRequest-- Done Formatting HTTP request.", 3);
    log->Log("ConnectRequest-- Calling  send", 3);
    // kAbandon here makes ConnectRequest return -1 without the clean-up trace.
    if (!platform::SendAll(socket, request.data(), request.size())) {
        log->Log("ConnectRequest(): error on GET send", 1);
        return kAbandon;
    }
    // Through a proxy the request carries credentials: they stay out of the log.
    log->LogString("ConnectRequest() sent", KvRoute::MaskCredentials(request).c_str(), 3);
    log->Log("ConnectRequest-- Done Calling  send", 3);
    return 0;
}

// Opens a tunnel first: SOCKS, or an HTTP CONNECT through the proxy. TLS is then started over the
// same socket and the request written. Returns 0 once the write was tried, and -1 when any earlier
// step fails.
int KvTransport::SendSecure(const KvRoute& route, const std::string& socksCredentials, const char* host,
                            unsigned short port, const char* path, platform::SocketHandle socket, KvSslLibrary& ssl) {
    KvLog* log = KvLog::GetInstance();
    log->Log("ConnectRequest using SSL", 3);
    if (route.viaProxy && route.socks) {
        if (!EstablishSocksConnect(host, port, socket, socksCredentials)) {
            log->Log("EstablishSocksConnect failed", 3);
            return -1;
        }
        log->Log("EstablishSocksConnect succeeded", 3);
    } else if (route.viaProxy) {
        // Empty credentials are passed as null, so the CONNECT request carries none.
        if (!EstablishProxyConnect(host, port, route.credentials.empty() ? nullptr : route.credentials.c_str(),
                                   socket)) {
            log->Log("EstablishProxyConnect failed", 3);
            return -1;
        }
        log->Log("EstablishProxyConnect succeeded", 3);
    }
    // The connection is made for the broker's own host, not the route's, so a verified peer has to
    // name the broker even through a proxy.
    if (!ssl.CreateConnection(host)) {
        log->Log("ConnectRequest() SSL establishment fail", 3);
        log->Log("ConnectRequest() SSL establishment fail", 1);
        return -1;
    }
    if (ssl.SetFd(socket) != 1) {
        log->Log("ConnectRequest() SSL_set_fd fail", 3);
        log->Log("ConnectRequest() SSL_set_fd establisment fail", 1);
        return -1;
    }
    log->Log("ConnectRequest--pfnSSL_set_fd Done", 3);
    log->LogNumber("ConnectRequest--- ssl rwstate = ", ssl.Want(), 3);
    // Checked before the handshake; a connection without protocol state ends the request instead
    // of calling Connect.
    if (!ssl.HasProtocolState()) {
        log->Log("***********ssl-s3 is null!!!! returning*********", 3);
        return -1;
    }
    const int handshake = ssl.Connect();
    log->Log("ConnectRequest--pfnSSL_connect Done", 3);
    if (handshake != 1) {
        log->Log("ConnectRequest() SSL_connect fail", 3);
        log->Log("ConnectRequest() SSL_connect establisment fail", 1);
        // A reason exists only when verification refused the certificate; other handshake failures
        // log just the library's errors.
        if (const std::string reason = ssl.RefusedCertificateReason(); !reason.empty()) {
            log->Log(("ConnectRequest() broker certificate refused: " + reason).c_str(), 1);
        }
        ssl.LogErrors(handshake);
        return -1;
    }
    log->Log("ConnectRequest--After pfnSSL_connect if block", 3);
    log->Log("ConnectRequest--Formatting SSL HTTPS request.", 3);
    const std::string request = route.RequestText(path, true, GetAgentText());
    if (request.empty()) {
        log->Log("ConnectRequest(): request too long", 1);
        return -1;
    }
    log->Log("ConnectRequest-- Done Formatting SSL HTTPS request.", 3);
    log->Log("ConnectRequest-- Calling  pfnSSL_write", 3);
    // A failed write is logged; the read that follows ends the request.
    if (const int written = ssl.Write(request.data(), static_cast<int>(request.size())); written < 1) {
        ssl.LogErrors(written);
    }
    log->Log("ConnectRequest-- Done Calling  pfnSSL_write", 3);
    return 0;
}

namespace {

// The connection ended: 0 when the answer is whole, -1 (logged) when it ended
// before the length its header announced.
int FinishAnswer(KvAnswerReader& reader) {
    // Finish has to come before CutShort so the reader can compare what it received with the
    // announced length. With 1000 bytes announced and 600 received, this logs "answer ended after
    // 600 of its 1000 bytes" and returns -1.
    reader.Finish();
    if (!reader.CutShort()) {
        return 0;
    }
    KvLog::GetInstance()->Log(("ConnectRequest(): answer ended after " + std::to_string(reader.BodyReceived()) +
                               " of its " + std::to_string(reader.AnnouncedLength()) + " bytes")
                                  .c_str(),
                              1);
    return -1;
}

}  // namespace

// Reads chunks of up to kBufferSize bytes until the peer closes, an error occurs, or the reader's
// verdict ends the request. Returns 0 when the answer is whole, and -1 otherwise.
int KvTransport::ReadAnswer(const char* host, platform::SocketHandle socket, KvSslLibrary* ssl,
                            KvAnswerReader& reader) {
    KvLog* log = KvLog::GetInstance();
    // One extra byte leaves room for the NUL written after each chunk, so the chunk can be logged
    // as C text.
    std::vector<char> buffer(kBufferSize + 1);
    for (;;) {
        long received = 0;
        int error = 0;
        bool timedOut = false;
        if (ssl != nullptr) {
            // Clearing first means the error read after the TLS read belongs to this read, not to
            // an earlier socket call.
            platform::ClearSocketError();
            received = ssl->Read(buffer.data(), static_cast<int>(kBufferSize));
            error = platform::LastSocketError();
            if (received < 0) {
                // A time-out counts only when the TLS failure came from the socket and the
                // socket's error is a time-out; a protocol failure never does.
                timedOut = ssl->FailureOf(static_cast<int>(received)) == KvSslFailure::kSocket &&
                           platform::IsTimeoutError(error);
            }
        } else {
            received = platform::Receive(socket, buffer.data(), kBufferSize);
            error = platform::LastSocketError();
            timedOut = received < 0 && platform::IsTimeoutError(error);
        }
        if (received < 0) {
            // The logged number is always -1, not the actual result.
            log->LogNumber("ConnectRequest(): recv error, nRet", -1, 1);
            if (ssl != nullptr) {
                ssl->LogErrors(-1);
            }
            if (timedOut) {
                // A silent broker is a failed request, plain or secure.
                log->Log("ConnectRequest(): receive timed out", 1);
                return -1;
            }
            // A secure read that ends in an error (often a missing close
            // alert) hands over what was received.
            if (ssl != nullptr) {
                return FinishAnswer(reader);
            }
            return -1;
        }
        if (received == 0) {
            log->Log("ConnectRequest(): recv returns 0, graceful closure", 3);
            return FinishAnswer(reader);
        }
        // The terminator lets the chunk be logged as C text; the reader still gets exactly
        // received bytes through the view.
        buffer[static_cast<size_t>(received)] = '\0';
        const std::string_view chunk(buffer.data(), static_cast<size_t>(received));
        log->LogString("ConnectRequest(): received szBuffer", buffer.data(), 3);
        log->LogNumber("\tnRet: ", static_cast<int32_t>(received), 3);
        // Every verdict other than kContinue ends the request with -1; kCredentialsRequired also
        // marks the device as needing proxy credentials.
        switch (reader.AddChunk(chunk)) {
            case KvAnswerReader::Verdict::kContinue:
                break;
            case KvAnswerReader::Verdict::kCredentialsRequired:
                log->Log("======!!!Credentials required for proxy!!!======", 3);
                if (KvDevice* device = m_device) {
                    device->SetProxyCredentialsNeeded(true);
                }
                return -1;
            case KvAnswerReader::Verdict::kForbidden:
                log->LogString("======!!!Forbidden Server!!!======>", host, 3);
                return -1;
            case KvAnswerReader::Verdict::kProxyError:
                log->LogString("======!!!Proxy Error !!!======>", host, 3);
                return -1;
            case KvAnswerReader::Verdict::kTooLong:
                log->Log(("ConnectRequest(): answer longer than " + std::to_string(KvAnswerReader::kMaxAnswerBytes) +
                          " bytes, dropped")
                             .c_str(),
                         1);
                return -1;
        }
    }
}

// Learns nothing unless the route went through a proxy and no plain SOCKS negotiation is running
// on any thread. Something must also have been received, and there must be a device with no
// identity kept yet.
void KvTransport::LearnProxyIdentity(const KvRoute& route, const KvAnswerReader& reader) {
    KvDevice* device = m_device;
    if (!route.viaProxy || m_socksSetupOwner.load() != std::thread::id() || !reader.ReceivedAny() ||
        device == nullptr || !device->GetProxyFindings().identity.empty()) {
        return;
    }
    // The header lines are in the chunk that began with the status line; a
    // proxy that sends its header and the body apart leaves them out of the
    // last chunk.
    const std::string& answer = reader.StatusChunk().empty() ? reader.LastChunk() : reader.StatusChunk();
    const std::optional<std::string> line = ProxyHeaderLine(answer);
    // The broker's own server (Resin) is no proxy.
    if (!line || line->find("Resin") != std::string::npos) {
        return;
    }
    // Stored before the report, so the report's own request does not report
    // again; only the request that stores it reports, should two learn it at once.
    bool learned = false;
    // The emptiness test is repeated inside the update, so of two requests learning at once, only
    // the one that stores the identity has learned set.
    device->UpdateProxyFindings([&line, &learned](KvProxyFindings& findings) {
        if (findings.identity.empty()) {
            findings.identity = AsIdentity(*line);
            learned = true;
        }
    });
    if (learned) {
        // The report is itself a ConnectRequest; when it goes through the proxy, it finds the
        // identity already stored and returns at the first test.
        RecordHttpProxy("util conreq", line->c_str(), answer.c_str(), route.socks);
    }
}

std::string KvTransport::FormatConnectRequest(const char* host, unsigned short port, const char* credentials) const {
    return KvProxyTunnel::FormatRequest(host, port, GetAgentText(), credentials);
}

// Sends an HTTP CONNECT, reads the proxy's answer and judges it, and keeps what the answer tells
// on the device. Returns true only for kEstablished; an unrecognised answer still marks a proxy as
// confirmed but returns false.
bool KvTransport::EstablishProxyConnect(const char* host, unsigned short port, const char* credentials,
                                        platform::SocketHandle socket) {
    KvLog* log = KvLog::GetInstance();
    const std::string request = FormatConnectRequest(host, port, credentials);
    if (!platform::SendAll(socket, request.data(), request.size())) {
        log->Log("ConnectRequest(): error on GET send", 1);
        return false;
    }
    // The credentials stay out of the log.
    log->LogString("EstablishProxyConnect() sent", KvRoute::MaskCredentials(request).c_str(), 3);
    log->Log("EstablishProxyConnect read", 3);

    std::string answer;
    // The result is only logged; the verdict is drawn from whatever text was read, which can be
    // empty.
    const int received = KvProxyTunnel::ReadAnswer(socket, answer);
    if (received < 0) {
        log->LogNumber("EstablishProxyConnect(): recv error, nRet", -1, 3);
    } else if (received == 0) {
        log->Log("EstablishProxyConnect(): recv returns 0, graceful closure", 3);
    } else {
        log->LogNumber("EstablishProxyConnect(): nRet: ", received, 3);
        log->LogString("Buffer: ", answer.c_str(), 3);
    }

    // No Resin test here: a tunnel's answer comes from the proxy itself.
    const std::optional<std::string> line = ProxyHeaderLine(answer);
    const KvProxyTunnel::Verdict verdict = KvProxyTunnel::Judge(answer);
    const bool established = verdict == KvProxyTunnel::Verdict::kEstablished;
    // What the answer tells is kept in one step, and the identity reported is the one kept.
    std::string identity;
    if (KvDevice* device = m_device) {
        // Identity, confirmation and the need for credentials are set in one update, so the
        // findings never mix two answers.
        const auto keep = [&line, verdict, established](KvProxyFindings& findings) {
            if (line) {
                findings.identity = AsIdentity(*line);
            }
            // Something answered as a proxy would not: still a proxy is there.
            if (established || verdict == KvProxyTunnel::Verdict::kUnrecognised) {
                findings.confirmed = true;
            }
            if (verdict == KvProxyTunnel::Verdict::kCredentialsRequired) {
                findings.credentialsNeeded = true;
            }
        };
        // The identity read back after the update is the one kept, which can be an earlier one
        // when this answer had no Server or Via line.
        identity = device->UpdateProxyFindings(keep).identity;
    }

    switch (verdict) {
        case KvProxyTunnel::Verdict::kEstablished:
        case KvProxyTunnel::Verdict::kUnrecognised:
            break;
        case KvProxyTunnel::Verdict::kCredentialsRequired:
            log->Log("!!!>>>EstablishProxyConnect(): Creds needed<<<!!!", 3);
            break;
        case KvProxyTunnel::Verdict::kForbidden:
            log->LogString("======!!!Forbidden Server!!!======>", host != nullptr ? host : "", 3);
            break;
        case KvProxyTunnel::Verdict::kProxyError:
            log->LogString("======!!!Proxy Error !!!======>", host != nullptr ? host : "", 3);
            break;
    }

    // Once per installation: a failure, or a working tunnel of a device the
    // broker does not know yet.
    if (!KvProxyReport::IsRecorded() && (!established || KvProxyReport::DeviceHasNoSid())) {
        // Without any kept identity the report names the proxy "http".
        if (identity.empty()) {
            identity = "http";
        }
        // Marked only when the report went through, so a failed report is tried again by the next
        // request.
        if (RecordHttpProxy("util estbProxy", identity.c_str(), answer.c_str(), false)) {
            KvProxyReport::MarkRecorded();
        }
    }
    return established;
}

// m_socksSetupOwner holds the id of the thread negotiating: a second thread finds it taken and
// gives up with -1 instead of waiting. When a thread's negotiation reports and the report's own
// request negotiates again, the nested call sees its own id and goes ahead without taking or
// clearing the owner.
int KvTransport::NegotiatePlainSocks(const char* host, unsigned short port, platform::SocketHandle socket,
                                     const std::string& credentials) {
    KvLog* log = KvLog::GetInstance();
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread stores its own id, so seeing it means this request is
    // nested in this thread's negotiation (its report), not a concurrent one.
    const bool nested = m_socksSetupOwner.load() == self;
    std::thread::id none;
    if (!nested && !m_socksSetupOwner.compare_exchange_strong(none, self)) {
        log->Log("Establishing Socks already - skipping connect", 3);
        return -1;
    }
    const bool established = EstablishSocksConnect(host, port, socket, credentials);
    if (!nested) {
        // Only the call that took ownership gives it back, so the outer negotiation keeps it until
        // its own report has finished.
        m_socksSetupOwner.store(std::thread::id());
    }
    if (!established) {
        log->Log("EstablishSocksConnect failed", 3);
        return -1;
    }
    log->Log("EstablishSocksConnect succeeded", 3);
    return 0;
}

// Sends length bytes from buffer and reads the reply into the same buffer with one receive of at
// most receiveSize bytes, so the reply can be shorter than the message the server sent. Returns
// the count received, 0 at an orderly close, and -1 on a send or receive error.
int KvTransport::SendRecvBuffer(platform::SocketHandle socket, char* buffer, int length, int receiveSize) {
    KvLog* log = KvLog::GetInstance();
    if (buffer == nullptr || length < 0 || receiveSize < 0 ||
        !platform::SendAll(socket, buffer, static_cast<size_t>(length))) {
        log->Log("SendRecvBuffer(): error on send", 1);
        return -1;
    }
    // Never the bytes as text: the authentication message holds the user name and password.
    log->LogString("SendRecvBuffer() sent", KvSocksMessage::Describe(buffer, length).c_str(), 3);
    log->Log("SendRecvBuffer read", 3);
    const long received = platform::Receive(socket, buffer, static_cast<size_t>(receiveSize));
    if (received < 0) {
        log->LogNumber("SendRecvBuffer(): recv error, nRet", -1, 1);
        return -1;
    }
    return static_cast<int>(received);
}

// This overload takes its credentials from the current proxy configuration.
bool KvTransport::EstablishSocksConnect(const char* host, unsigned short port, platform::SocketHandle socket) {
    return EstablishSocksConnect(host, port, socket, ProxySnapshot().credentials);
}

// Failures before the server could answer the connect step are not reported; a refused or an
// established connection is reported through ReportSocks.
bool KvTransport::EstablishSocksConnect(const char* host, unsigned short port, platform::SocketHandle socket,
                                        const std::string& credentials) {
    std::string replyText;
    switch (NegotiateSocks(host, port, socket, credentials, replyText)) {
        case SocksOutcome::kFailedEarly:
            return false;
        case SocksOutcome::kRefused:
            ReportSocks(false, replyText);
            return false;
        case SocksOutcome::kEstablished:
            ReportSocks(true, replyText);
            return true;
    }
    // Reached only for a value outside the three outcomes.
    return false;
}

// Resolves the target host locally, because the connect step names it by IPv4 address. It then
// greets, follows the method the server picks, authenticates with user name and password when
// asked, and connects. replyText is filled only on kRefused.
KvTransport::SocksOutcome KvTransport::NegotiateSocks(const char* host, unsigned short port,
                                                      platform::SocketHandle socket, const std::string& credentials,
                                                      std::string& replyText) {
    KvLog* log = KvLog::GetInstance();
    KvDevice* device = m_device;
    const std::optional<uint32_t> address = ResolveHost(host != nullptr ? host : "", "in inaddr_none", nullptr);
    if (!address) {
        return SocksOutcome::kFailedEarly;
    }
    KvSocksMessage message;
    using Socks = KvSocksMessage;
    const auto exchange = [&message, socket] {
        return SendRecvBuffer(socket, message.Data(), message.Size(), static_cast<int>(Socks::kBufferSize));
    };

    // The user-and-password method is offered only when credentials are configured.
    message.Greeting(!credentials.empty());
    int received = exchange();
    if (received <= 0) {
        return SocksOutcome::kFailedEarly;
    }
    // The server has to pick either user-and-password or no authentication; any other reply fails
    // early with its first byte logged.
    const bool wantsCredentials = message.ReplyIs(received, Socks::kVersion, Socks::kMethodUserPassword);
    if (!wantsCredentials && !message.ReplyIs(received, Socks::kVersion, Socks::kMethodNone)) {
        log->LogNumber(
            "EstablishSocksConnect got nak from proxy on connect: ", static_cast<signed char>(message.ReplyByte(0)), 3);
        return SocksOutcome::kFailedEarly;
    }
    if (wantsCredentials) {
        // Credentials are split at the first colon, so "u:p:q" gives the user "u" and the password
        // "p:q". Credentials without a colon fail early.
        const size_t colon = credentials.find(':');
        if (colon == std::string::npos) {
            log->Log("EstablishSocksConnect: Creds null", 3);
            return SocksOutcome::kFailedEarly;
        }
        // False when the message cannot be built from these two parts; nothing is sent then.
        if (!message.Authentication(std::string_view(credentials).substr(0, colon),
                                    std::string_view(credentials).substr(colon + 1))) {
            return SocksOutcome::kFailedEarly;
        }
        received = exchange();
        if (received <= 0) {
            return SocksOutcome::kFailedEarly;
        }
        // A reply too short to hold a status byte fails early.
        if (!Socks::HasStatus(received)) {
            log->Log("EstablishSocksConnect: short reply to the authentication", 3);
            return SocksOutcome::kFailedEarly;
        }
        // Any other answer is no error here: the connect step tells.
        if (message.ReplyIs(received, Socks::kAuthenticationVersion, Socks::kSucceeded)) {
            log->Log("EstablishSocksConnect: authed username/password", 3);
        }
    }

    // The connect step names the target's resolved address and the requested port.
    message.Connect(*address, port);
    received = exchange();
    if (message.ReplyIs(received, Socks::kVersion, Socks::kSucceeded)) {
        // The rest of the connect reply has to be read from the socket before the tunnel counts as
        // established; a reply cut short is refused.
        if (message.ReadRestOfConnectReply(socket, received)) {
            log->Log("EstablishSocksConnect(): ack", 3);
            if (device != nullptr) {
                device->SetProxyConfirmed(true);
            }
            return SocksOutcome::kEstablished;
        }
        log->Log("EstablishSocksConnect(): connect reply cut short", 3);
    } else if (received > 0) {
        log->Log("!!!>>>EstablishSocksConnect(): nak<<<!!!", 3);
        if (!Socks::HasStatus(received)) {
            log->Log("\tshort reply", 3);
        } else if (message.ReplyByte(1) == Socks::kGssapiRequired) {
            log->Log("\tGSSAPI auth required", 3);
        } else if (message.ReplyByte(1) == Socks::kUserPasswordRequired) {
            log->Log("\tUsernamePassword auth required", 3);
            // Marking credentials as needed here also changes the result text that ReportSocks
            // sends for this failure.
            if (device != nullptr) {
                device->SetProxyCredentialsNeeded(true);
            }
        } else {
            log->LogNumber("\treply: ", message.ReplyByte(1), 3);
        }
    }
    replyText = message.ReplyText(received);
    return SocksOutcome::kRefused;
}

void KvTransport::ReportSocks(bool established, const std::string& replyText) {
    // Inside a report's own request on this thread, nothing is reported, so a failing server is
    // not reported without end.
    if (t_socksReports > 0) {
        KvLog::GetInstance()->Log("EstablishSocksConnect: inside its own report, not reported again", 4);
        return;
    }
    const KvDevice* device = m_device;
    // The findings are read after negotiating, so they include a need for credentials just
    // learned.
    const bool credentialsNeeded = device != nullptr && device->GetProxyFindings().credentialsNeeded;
    if (!established) {
        // A failure is reported every time, with no once-per-installation check. The scope is held
        // across the report's own request.
        const SocksReportScope reporting;
        RecordHttpProxy("util estbSocks", "socks", credentialsNeeded ? kCredentialsNeededText : replyText.c_str(),
                        false);
        return;
    }
    // The success report goes ahead while "proxyRecorded" is not exactly "1",
    // the rule of the tunnel's report: once any report went through, a working
    // proxy is not reported again. Only a device without a SID reports it.
    if (KvProxyReport::IsRecorded() || !KvProxyReport::DeviceHasNoSid()) {
        return;
    }
    const SocksReportScope reporting;
    if (RecordHttpProxy("util estbSocks 2", "socks", credentialsNeeded ? kCredentialsNeededText : "OK", false)) {
        KvProxyReport::MarkRecorded();
    }
}

// Builds the report path and sends it as a plain GET to the broker address and port from the
// settings, through ConnectRequest and so through the same proxy route. Returns true when the
// request succeeded and the answer was a broker answer, even when its status was not OK, in which
// case the call is still logged as failed with outcome 0.
bool KvTransport::RecordHttpProxy(const char* tag, const char* proxyIdentity, const char* result, bool socks) {
    KvLog* log = KvLog::GetInstance();
    const std::string path = KvProxyReport::BuildPath(tag, proxyIdentity, result, socks);
    KvSettings* settings = KvSettings::Instance();
    const KvSettingText host(settings->GetSetting(kv::key::BrokerIP));
    const KvSettingText port(settings->GetSetting(kv::key::BrokerPort));
    std::string stream;
    // A missing broker address gives an empty host, and a missing or non-numeric port gives port
    // 0.
    int outcome = ConnectRequest(host ? host.get() : "", static_cast<unsigned short>(port ? std::atoi(port.get()) : 0),
                                 path.c_str(), stream, false);
    // GetUrlData's result, judged here: the broker exchange sits above the transport.
    const KvProxyReport::Answer answer = KvProxyReport::JudgeAnswer(stream);
    // A completed request whose answer is not a broker answer counts as failed, with result 205.
    if (outcome == 0 && answer == KvProxyReport::Answer::kNotBrokerAnswer) {
        outcome = kNotABrokerAnswerResult;
    }
    if (outcome == 0 && answer == KvProxyReport::Answer::kStatusOk) {
        log->Log("RecordHttpProxy sent", 3);
    } else {
        log->LogNumber("RecordHttpProxy call failed:", outcome, 3);
    }
    return outcome == 0;
}

}  // namespace kv
