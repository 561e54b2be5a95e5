// The reference broker (kvbroker) as a real process on the loopback
// interface, driven with plain sockets, an OpenSSL client and its admin page.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Bounds the wait for the broker's ready line and the wait for its exit after a signal or a failed
// start.
constexpr auto kStartTimeout = std::chrono::seconds(20);

// The agent's request texts: single line feeds, a blank last header line.
std::string AgentRequest(const std::string& pathAndQuery, bool secure) {
    // The secure form names SSL/3.1 in place of HTTP/1.0. A line holding one blank comes before
    // the empty line that ends the request.
    return "GET " + pathAndQuery + (secure ? " SSL/3.1" : " HTTP/1.0") + "\nUser-Agent: ZezerEzoz/3.5.0\n \n\n";
}

// Returns everything after the first CR LF CR LF. An answer without one, such as a bare body,
// comes back whole, so BodyOf works on both framings.
std::string BodyOf(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
}

// The four CR LF lines that every broker page body is compared against.
std::string FourLines(const std::string& status, const std::string& name, const std::string& description,
                      const std::string& details) {
    return "StatusCode=" + status + "\r\nStatusName=" + name + "\r\nStatusDescription=" + description +
           "\r\nDetails=" + details + "\r\n";
}

// Owns one descriptor and closes it once. A move hands ownership over and leaves -1 behind, so the
// moved-from object closes nothing. Copying and move assignment are deleted, so each descriptor
// has a single owner.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    [[nodiscard]] int Get() const { return m_fd; }

private:
    int m_fd;
};

Socket Connect(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // socket.Get() < 0 covers a failed socket call, and errno then names that failure in the
    // thrown text.
    if (socket.Get() < 0 || connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    // A test never waits forever on a broker that went wrong.
    timeval timeout{20, 0};
    // With SO_RCVTIMEO, a recv that waits 20 s without data fails instead of blocking.
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

void SendAll(int fd, const std::string& data) {
    // A short send fails the test, but an ASSERT in a void function only returns from SendAll, so
    // the caller carries on.
    ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything the peer sends until it closes, one entry per receive.
struct Received {
    // One entry per successful recv, so a test can see an answer that arrived in several pieces.
    std::vector<std::string> chunks;
    int error = 0;  // errno of a failed receive, 0 for a clean end
    [[nodiscard]] std::string Text() const {
        std::string text;
        for (const auto& chunk : chunks) {
            text += chunk;
        }
        return text;
    }
};

Received ReceiveAll(int fd) {
    Received received;
    char buffer[65536];
    for (;;) {
        // recv returns 0 on the peer's orderly close, recorded as error 0. Any other failure
        // except EINTR stores errno, such as ECONNRESET after a reset or EAGAIN once the receive
        // timeout passes.
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            received.error = n < 0 ? errno : 0;
            return received;
        }
        received.chunks.emplace_back(buffer, static_cast<std::size_t>(n));
    }
}

// Sends the whole request and reads until the broker closes; the socket is closed when the
// function returns.
Received PlainExchange(std::uint16_t port, const std::string& request) {
    Socket socket = Connect(port);
    SendAll(socket.Get(), request);
    return ReceiveAll(socket.Get());
}

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// The status is the three digits after HTTP/1.0 and a blank. An answer that starts any other way,
// HTTP/1.1 included, keeps status 0.
HttpAnswer AdminGet(std::uint16_t port, const std::string& target) {
    const std::string text = PlainExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n").Text();
    HttpAnswer answer;
    if (text.rfind("HTTP/1.0 ", 0) == 0) {
        answer.status = std::stoi(text.substr(9, 3));
    }
    answer.body = BodyOf(text);
    return answer;
}

// Deleters that let unique_ptr free OpenSSL objects with their own free functions.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What an OpenSSL client saw of one exchange.
struct TlsResult {
    bool handshake = false;
    // Holds SSL_version's value, such as TLS1_VERSION, so it compares directly with the maxVersion
    // constants.
    int version = 0;
    std::string data;
    int endError = 0;             // SSL_get_error of the read that ended the answer
    unsigned long endReason = 0;  // ERR_GET_REASON of the first queued error then
    std::string peerName;         // subject CN of the broker's certificate
};

// Handshakes as a client, keeps the peer certificate's common name, writes the request, and reads
// until SSL_read fails, recording how it ended. A maxVersion of 0 leaves the upper version bound
// at the library default. A failed handshake returns with handshake false.
TlsResult TlsExchange(std::uint16_t port, const std::string& request, int maxVersion = 0) {
    TlsResult result;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    // Like the agent: TLS 1.0 allowed, old suites allowed, no certificate check.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    if (maxVersion != 0) {
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    }
    Socket socket = Connect(port);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), socket.Get());
    // Clearing the queue first means any queued error belongs to this handshake.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        return result;
    }
    result.handshake = true;
    result.version = SSL_version(ssl.get());
    // SSL_get1_peer_certificate returns a counted reference, freed below. The buffer starts
    // zeroed, so a certificate without a CN leaves an empty name.
    if (X509* cert = SSL_get1_peer_certificate(ssl.get())) {
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        result.peerName = name;
        X509_free(cert);
    }
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        return result;
    }
    char buffer[65536];
    for (;;) {
        // The queue is cleared before each read, so endReason, taken from the first queued error,
        // belongs to the read that ended the answer.
        ERR_clear_error();
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            // SSL_ERROR_ZERO_RETURN means the peer sent its close alert; other values mean the
            // connection ended some other way.
            result.endError = SSL_get_error(ssl.get(), n);
            result.endReason = ERR_GET_REASON(ERR_peek_error());
            ERR_clear_error();
            return result;
        }
        result.data.append(buffer, static_cast<std::size_t>(n));
    }
}

// kvbroker as a child process on ports the system chooses; killed and reaped
// when the object ends.
class Broker {
public:
    // Starts kvbroker with all three ports chosen by the system, a ready file in its own temporary
    // directory, and --quiet; extra arguments go last. Standard error goes to stderr.txt in that
    // directory.
    explicit Broker(std::vector<std::string> extra = {}) : m_dir("kvbroker") {
        std::vector<std::string> args = {
            KVBROKER_PATH,  "--plain-port",       "0",      "--secure-port", "0", "--admin-port", "0",
            "--ready-file", ReadyFile().string(), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        kvtest::SpawnOptions options;
        options.captureOutput = true;
        options.errorFile = m_dir.Path() / "stderr.txt";
        m_process = std::make_unique<kvtest::ChildProcess>(args, options);
        // A failed start does not throw. When the line lacks the expected form, all ports become 0
        // and Ready reports false, so tests can check for a refused start.
        m_readyLine = m_process->ReadLine(kStartTimeout);
        // %hu fills each uint16_t, and sscanf must fill all three: kvbroker plain=4001 secure=4002
        // admin=4003 gives 3.
        if (std::sscanf(m_readyLine.c_str(), "kvbroker plain=%hu secure=%hu admin=%hu", &m_plain, &m_secure,
                        &m_admin) != 3) {
            m_plain = m_secure = m_admin = 0;
        }
    }

    // True only when all three ports were read and none is 0.
    [[nodiscard]] bool Ready() const { return m_plain != 0 && m_secure != 0 && m_admin != 0; }
    [[nodiscard]] std::uint16_t Plain() const { return m_plain; }
    [[nodiscard]] std::uint16_t Secure() const { return m_secure; }
    [[nodiscard]] std::uint16_t Admin() const { return m_admin; }
    [[nodiscard]] const std::string& ReadyLine() const { return m_readyLine; }
    [[nodiscard]] std::filesystem::path ReadyFile() const { return m_dir.Path() / "ready.txt"; }
    [[nodiscard]] const std::filesystem::path& Dir() const { return m_dir.Path(); }

    // Sends the signal and waits for the exit; the exit status, or a negative
    // ChildProcess result when the process did not exit normally in time.
    int Signal(int signal) { return m_process->Stop(signal, kStartTimeout); }

    // Exit status after the broker ended on its own (bad start-up).
    int Wait() { return m_process->Wait(kStartTimeout); }

private:
    // Declared before m_process, so the directory exists before the process starts and is removed
    // only after the process object is destroyed.
    kvtest::TempDir m_dir;
    std::unique_ptr<kvtest::ChildProcess> m_process;
    std::string m_readyLine;
    std::uint16_t m_plain = 0;
    std::uint16_t m_secure = 0;
    std::uint16_t m_admin = 0;
};

const std::string kLoginPath =
    "/rodo/DeviceLogin.jsp?deviceUID=UID-1&allowUpgrade=0&port=8000&ip=127.0.0.1&jyport=8001&modules=KvServer-3.5.0";

// Logs in over TLS and returns only the body; a failed handshake leaves the data empty, so the
// body is empty too.
std::string Login(Broker& broker, const std::string& path = kLoginPath) {
    return BodyOf(TlsExchange(broker.Secure(), AgentRequest(path, true)).data);
}

// Appends the query after Heartbeat.jsp? and sends the request over the plain port.
std::string Heartbeat(Broker& broker, const std::string& query) {
    return BodyOf(PlainExchange(broker.Plain(), AgentRequest("/rodo/Heartbeat.jsp?" + query, false)).Text());
}

class ReferenceBroker : public testing::Test {
protected:
    // A broker that did not report its ports stops the test here, showing the line it did print.
    void SetUp() override { ASSERT_TRUE(m_broker.Ready()) << m_broker.ReadyLine(); }
    // Fails when the admin answer has another status, showing the target and the body.
    void Admin(const std::string& target, int status = 200) {
        const HttpAnswer answer = AdminGet(m_broker.Admin(), target);
        ASSERT_EQ(answer.status, status) << target << ": " << answer.body;
    }

    // gtest builds a new fixture object for each test, so each test gets a fresh broker.
    Broker m_broker;
};

TEST(ReferenceBrokerStart, ReportsItsPortsOnStdoutAndInTheReadyFile) {
    Broker broker;
    ASSERT_TRUE(broker.Ready()) << broker.ReadyLine();
    // The ready line keeps its line feed, and the ready file holds exactly the same text.
    EXPECT_EQ(broker.ReadyLine(), "kvbroker plain=" + std::to_string(broker.Plain()) +
                                      " secure=" + std::to_string(broker.Secure()) +
                                      " admin=" + std::to_string(broker.Admin()) + "\n");
    EXPECT_EQ(kvtest::ReadFile(broker.ReadyFile()), broker.ReadyLine());
    EXPECT_NE(broker.Plain(), broker.Secure());
    EXPECT_NE(broker.Secure(), broker.Admin());
}

TEST(ReferenceBrokerStart, EndsCleanlyOnTermAndInterruptEvenWithAConnectionHeld) {
    // Each signal needs its own broker, since the first signal ends it.
    for (const int signal : {SIGTERM, SIGINT}) {
        Broker broker;
        ASSERT_TRUE(broker.Ready());
        // silent keeps the broker from answering, so the held connection is still open when the
        // signal arrives.
        ASSERT_EQ(AdminGet(broker.Admin(), "/admin/misbehave?mode=silent").status, 200);
        Socket held = Connect(broker.Plain());
        SendAll(held.Get(), AgentRequest("/rodo/CheckConnection.jsp?", false));
        // Waits until the broker has counted one request, so the signal comes after the held
        // request is in.
        ASSERT_EQ(AdminGet(broker.Admin(), "/admin/wait?count=1").status, 200);
        // 0 means the broker exited normally with status 0 within the timeout.
        EXPECT_EQ(broker.Signal(signal), 0) << "signal " << signal;
        // The held connection is ended, without an answer.
        const Received received = ReceiveAll(held.Get());
        EXPECT_EQ(received.Text(), "");
    }
}

// The second line has a key but no messageType, which must stop the start-up: no ready line and
// exit status 1.
TEST(ReferenceBrokerStart, RefusesAMessagesFileWithABadLine) {
    kvtest::TempDir dir("kvbrokermsg");
    kvtest::WriteFile(dir.Path() / "messages.txt", "messageType=Test\nkey=no-type\n");
    Broker broker({"--messages", (dir.Path() / "messages.txt").string()});
    EXPECT_FALSE(broker.Ready());
    EXPECT_EQ(broker.Wait(), 1);
}

TEST_F(ReferenceBroker, LoginAnswersTheFourLinesWithKeyAndAddresses) {
    const TlsResult result = TlsExchange(m_broker.Secure(), AgentRequest(kLoginPath, true));
    ASSERT_TRUE(result.handshake);
    // rfind at position 0 is a prefix test; 0u means the answer starts with that status line.
    EXPECT_EQ(result.data.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << result.data;
    EXPECT_EQ(BodyOf(result.data),
              FourLines("200", "OK", "logged in", "brokerKey=K1&ip=127.0.0.1&remoteip=127.0.0.1&fw=0"));
}

TEST_F(ReferenceBroker, LoginSetsTheFirewallFlagWhenTheReportedAddressDiffers) {
    struct Case {
        const char* reported;
        const char* config;
        const char* fw;
    };
    const Case cases[] = {
        {"127.0.0.1", "auto", "0"}, {"10.1.2.3", "auto", "1"}, {"10.1.2.3", "0", "0"}, {"127.0.0.1", "1", "1"}};
    // Each case logs in a new UID, FW-1 to FW-4, so no login is refused as a repeat, and the
    // broker key counts up with it from K1 to K4.
    int n = 0;
    for (const Case& c : cases) {
        Admin(std::string("/admin/config?fw=") + c.config);
        const std::string uid = "FW-" + std::to_string(++n);
        const std::string body = Login(m_broker, "/rodo/DeviceLogin.jsp?deviceUID=" + uid +
                                                     "&allowUpgrade=0&port=1&ip=" + c.reported + "&jyport=2&modules=");
        EXPECT_EQ(body, FourLines("200", "OK", "logged in",
                                  "brokerKey=K" + std::to_string(n) + "&ip=127.0.0.1&remoteip=127.0.0.1&fw=" + c.fw))
            << c.reported << " " << c.config;
    }
}

// The second login with the same UID gets 401 with empty details. After a logout, the next login
// works and gets the next key, K2.
TEST_F(ReferenceBroker, SecondLoginWithoutLogoutAnswers401UntilTheDeviceLogsOut) {
    EXPECT_EQ(Login(m_broker).substr(0, 16), "StatusCode=200\r\n");
    EXPECT_EQ(Login(m_broker), FourLines("401", "AlreadyLoggedIn", "device is logged in already", ""));
    const std::string logout =
        BodyOf(TlsExchange(m_broker.Secure(), AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=UID-1", true)).data);
    EXPECT_EQ(logout, FourLines("200", "OK", "logged out", ""));
    EXPECT_EQ(Login(m_broker),
              FourLines("200", "OK", "logged in", "brokerKey=K2&ip=127.0.0.1&remoteip=127.0.0.1&fw=0"));
}

TEST_F(ReferenceBroker, HeartbeatDeliversAQueuedMessageOnceAndRecordsTheReport) {
    // This message has no messageSID, so the broker numbers it 1; the second message keeps its 77.
    Admin("/admin/queue?toUID=UID-1&messageType=ConfigSetting&key=LogLevel&value=4");
    Admin(
        "/admin/queue?toUID=UID-1&messageType=SetHeartbeatLen&messageSID=77&key=HeartbeatSleep&"
        "value=120000&HeartbeatLength=120000");
    // UID-2 has nothing addressed to it, so the queued messages stay for UID-1.
    EXPECT_EQ(Heartbeat(m_broker, "deviceUID=UID-2&port=8000"), FourLines("200", "OK", "messages 0", ""));
    // Both messages come in one Details field, separated by a bare line feed. The next heartbeat
    // finds none, so each message is delivered once.
    EXPECT_EQ(Heartbeat(m_broker, "deviceUID=UID-1&port=8000"),
              FourLines("200", "OK", "messages 2",
                        "messageType=ConfigSetting&messageSID=1&key=LogLevel&value=4\n"
                        "messageType=SetHeartbeatLen&messageSID=77&key=HeartbeatSleep&value=120000&"
                        "HeartbeatLength=120000"));
    EXPECT_EQ(Heartbeat(m_broker, "deviceUID=UID-1&port=8000"), FourLines("200", "OK", "messages 0", ""));

    const std::string report =
        PlainExchange(m_broker.Plain(), AgentRequest("/rodo/update.jsp?type=1&status=3&messageSID=1", false)).Text();
    EXPECT_EQ(BodyOf(report), FourLines("200", "OK", "status recorded", ""));
    // Waits until one report is recorded, up to 5000 ms, before the list is read.
    const HttpAnswer wait = AdminGet(m_broker.Admin(), "/admin/wait?reports=1&timeout=5000");
    EXPECT_EQ(wait.status, 200);
    EXPECT_EQ(AdminGet(m_broker.Admin(), "/admin/reports").body, "type=1&status=3&messageSID=1\n");
}

// Messages addressed by SID or UID go only to their device. The one without an address goes to
// whichever device polls first, here S-8.
TEST_F(ReferenceBroker, MessagesGoToTheirDeviceBySidOrUidOrToAnyDevice) {
    Admin("/admin/queue?toSID=S-9&messageType=Test&messageSID=1");
    Admin("/admin/queue?toUID=UID-5&messageType=Test&messageSID=2");
    Admin("/admin/queue?messageType=Test&messageSID=3");
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S-8"),
              FourLines("200", "OK", "messages 1", "messageType=Test&messageSID=3"));
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S-9"),
              FourLines("200", "OK", "messages 1", "messageType=Test&messageSID=1"));
    EXPECT_EQ(Heartbeat(m_broker, "deviceUID=UID-5&port=1"),
              FourLines("200", "OK", "messages 1", "messageType=Test&messageSID=2"));
    // queued=0 with timeout 0 checks at once that all three messages have been delivered.
    EXPECT_EQ(AdminGet(m_broker.Admin(), "/admin/wait?queued=0&timeout=0").status, 200);
}

// With requireLogin set, an unknown UID and an unknown SID both get 404.
TEST_F(ReferenceBroker, ADeviceSidMessageLetsTheDevicePollBySid) {
    Admin("/admin/config?requireLogin=1");
    EXPECT_EQ(Heartbeat(m_broker, "deviceUID=UID-1&port=8000"),
              FourLines("404", "NotLoggedIn", "device must log in", ""));
    EXPECT_EQ(Login(m_broker).substr(0, 16), "StatusCode=200\r\n");
    Admin("/admin/queue?toUID=UID-1&messageType=DeviceSID&messageSID=5&deviceSID=S-1");
    // The DeviceSID message is queued but not yet delivered, so S-1 is still unknown.
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S-1"), FourLines("404", "NotLoggedIn", "device must log in", ""));
    EXPECT_EQ(Heartbeat(m_broker, "deviceUID=UID-1&port=8000"),
              FourLines("200", "OK", "messages 1", "messageType=DeviceSID&messageSID=5&deviceSID=S-1"));
    Admin("/admin/queue?toUID=UID-1&messageType=Test");
    // A message without messageSID is numbered in queue order: Test, the second message queued,
    // gets 2. After the logout below, S-1 is refused again.
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S-1"),
              FourLines("200", "OK", "messages 1", "messageType=Test&messageSID=2"));
    EXPECT_EQ(BodyOf(TlsExchange(m_broker.Secure(), AgentRequest("/rodo/DeviceLogout.jsp?deviceUID=UID-1", true)).data)
                  .substr(0, 16),
              "StatusCode=200\r\n");
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S-1"), FourLines("404", "NotLoggedIn", "device must log in", ""));
}

TEST_F(ReferenceBroker, OtherPagesAnswerOkAndUnknownPagesAreNoBrokerAnswer) {
    struct Case {
        std::string request;
        bool secure;
        std::string body;
    };
    // CheckConnection and UserLogout go over TLS and RecordHttpProxy over plain. The unknown page
    // gets an HTML body instead of the four lines.
    const std::vector<Case> cases = {
        {AgentRequest("/rodo/CheckConnection.jsp?", true), true, FourLines("200", "OK", "broker reachable", "")},
        {AgentRequest("/rodo/UserLogout.jsp?&userSID=1&deviceSID=2&domainSID=3&vendorSID=4&brokerSID=5&appSID=1", true),
         true, FourLines("200", "OK", "user logged out", "")},
        {AgentRequest("/rodo/RecordHttpProxy.jsp?deviceUID=U&proxyID=Via%3A+x", false), false,
         FourLines("200", "OK", "proxy recorded", "")},
        // Through an HTTP proxy the path carries the broker's address.
        {"GET http://127.0.0.1:8080/rodo/CheckConnection.jsp? HTTP/1.0\nUser-Agent: ZezerEzoz/3.5.0\n"
         "Pragma: no-cache\nProxy-Authorization: Basic dTpw\n\n",
         false, FourLines("200", "OK", "broker reachable", "")},
        {AgentRequest("/rodo/NoSuchPage.jsp?", false), false, "<html><body><h1>404 Not Found</h1></body></html>\n"},
    };
    for (const Case& c : cases) {
        const std::string answer = c.secure ? TlsExchange(m_broker.Secure(), c.request).data
                                            : PlainExchange(m_broker.Plain(), c.request).Text();
        EXPECT_EQ(BodyOf(answer), c.body) << c.request;
    }
}

// The record keeps each request exactly as sent, between a === request n transport === line and an
// === end === line, numbered from 1. The admin page gives the same text.
TEST(ReferenceBrokerRecord, KeepsEveryRequestByteForByte) {
    kvtest::TempDir dir("kvbrokerrec");
    const std::filesystem::path record = dir.Path() / "record.txt";
    Broker broker({"--record", record.string()});
    ASSERT_TRUE(broker.Ready());
    const std::string first = AgentRequest(kLoginPath, true);
    const std::string second = AgentRequest("/rodo/Heartbeat.jsp?deviceSID=S-1", false);
    // CR LF line ends and a Host header show that those bytes are kept as sent too.
    const std::string third = "GET /rodo/update.jsp?type=1&status=4&messageSID=9 HTTP/1.0\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(TlsExchange(broker.Secure(), first).handshake);
    PlainExchange(broker.Plain(), second);
    PlainExchange(broker.Plain(), third);
    const std::string expected = "=== request 1 tls ===\n" + first + "\n=== end ===\n" + "=== request 2 plain ===\n" +
                                 second + "\n=== end ===\n" + "=== request 3 plain ===\n" + third + "\n=== end ===\n";
    EXPECT_EQ(kvtest::ReadFile(record), expected);
    EXPECT_EQ(AdminGet(broker.Admin(), "/admin/requests").body, expected);
    EXPECT_EQ(AdminGet(broker.Admin(), "/admin/request?n=2").body, second);
    // Only three requests exist, so n=4 gives 404.
    EXPECT_EQ(AdminGet(broker.Admin(), "/admin/request?n=4").status, 404);
    // The count can be limited to one page; one of the three requests was a heartbeat.
    EXPECT_EQ(AdminGet(broker.Admin(), "/admin/count?page=Heartbeat.jsp").body, "1\n");

    // After a reset, the file keeps its earlier text, gains a reset marker, and numbering starts
    // again at 1.
    ASSERT_EQ(AdminGet(broker.Admin(), "/admin/reset").status, 200);
    PlainExchange(broker.Plain(), second);
    EXPECT_EQ(kvtest::ReadFile(record),
              expected + "=== reset ===\n=== request 1 plain ===\n" + second + "\n=== end ===\n");
}

// The comment line and the blank line are skipped, and a CR LF ending and leading blanks are
// accepted. Messages are queued in file order, and the first, without a messageSID, gets 1.
TEST(ReferenceBrokerRecord, QueuesTheMessagesFileAtStart) {
    kvtest::TempDir dir("kvbrokermsg");
    kvtest::WriteFile(dir.Path() / "messages.txt",
                      "# demo messages\n\ntoUID=UID-1&messageType=ConfigSetting&key=LogLevel&value=3\r\n"
                      "  messageType=Test&messageSID=42\n");
    Broker broker({"--messages", (dir.Path() / "messages.txt").string()});
    ASSERT_TRUE(broker.Ready());
    EXPECT_EQ(Heartbeat(broker, "deviceUID=UID-1&port=1"),
              FourLines("200", "OK", "messages 2",
                        "messageType=ConfigSetting&messageSID=1&key=LogLevel&value=3\nmessageType=Test&messageSID=42"));
}

// One request under each misbehaviour, then a normal answer again.
TEST_F(ReferenceBroker, EachMisbehaviourAppliesToTheNextRequestOnly) {
    const std::string normal = FourLines("200", "OK", "broker reachable", "");
    struct Case {
        std::string mode;
        std::string starts;  // what the whole answer begins with
        std::string body;    // the body after the first empty line, when checked
    };
    // starts is compared with the beginning of the whole answer, and body, when set, with the
    // body. bare is compared whole because it has no header block. empty sends nothing.
    const std::vector<Case> cases = {
        {"notbroker", "HTTP/1.0 200 OK\r\n",
         "<html><body><h1>kvbroker: this is not a broker answer</h1></body></html>\n"},
        {"status404", "HTTP/1.0 200 OK\r\n", FourLines("404", "Status404", "answer set by the admin page", "")},
        {"status500", "HTTP/1.0 200 OK\r\n", FourLines("500", "Status500", "answer set by the admin page", "")},
        {"http404", "HTTP/1.0 404 Not Found\r\n", "<html><body><h1>404 Not Found</h1></body></html>\n"},
        {"http500", "HTTP/1.0 500 Internal Server Error\r\n",
         "<html><body><h1>500 Internal Server Error</h1></body></html>\n"},
        {"proxy407", "HTTP/1.0 407 Proxy Authentication Required\r\n", ""},
        {"proxy403", "HTTP/1.1 403 Forbidden\r\n", ""},
        {"proxy502", "HTTP/1.0 502 Bad Gateway\r\n", ""},
        {"proxy403&version=1.0", "HTTP/1.0 403 Forbidden\r\n", ""},
        {"bare", "StatusCode=200\r\n", normal},
        {"httpheaders", "HTTP/1.0 200 OK\r\n", normal},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        Admin("/admin/misbehave?mode=" + c.mode);
        const Received received = PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false));
        const std::string text = received.Text();
        // Every mode here, empty included, must end with an orderly close rather than a failed
        // receive.
        EXPECT_EQ(received.error, 0) << c.mode;
        EXPECT_EQ(text.substr(0, c.starts.size()), c.starts) << c.mode << ": " << text;
        if (!c.body.empty()) {
            EXPECT_EQ(c.mode == "bare" ? text : BodyOf(text), c.body) << c.mode;
        }
        EXPECT_EQ(BodyOf(PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false)).Text()),
                  normal)
            << "after " << c.mode;
    }
}

// With framing=bare set for the broker, the httpheaders mode brings the header block back for one
// request.
TEST_F(ReferenceBroker, BareFramingSendsTheBodyAloneUntilHeadersAreAskedFor) {
    Admin("/admin/config?framing=bare");
    const std::string normal = FourLines("200", "OK", "broker reachable", "");
    EXPECT_EQ(PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false)).Text(), normal);
    Admin("/admin/misbehave?mode=httpheaders");
    const std::string text = PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false)).Text();
    EXPECT_EQ(text.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(BodyOf(text), normal);
}

TEST_F(ReferenceBroker, ResetModeEndsTheConnectionWithAReset) {
    Admin("/admin/misbehave?mode=reset");
    const Received received = PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false));
    EXPECT_EQ(received.Text(), "");
    // Instead of an orderly close, recv fails with ECONNRESET and no bytes arrive.
    EXPECT_EQ(received.error, ECONNRESET);
}

TEST_F(ReferenceBroker, Chunked403SendsALaterChunkThatMentions403) {
    // The 500 ms delay between writes is why separate receives are expected. The first receive
    // must hold only the header block and the first two body lines.
    Admin("/admin/misbehave?mode=chunked403&delay=500");
    const Received received = PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false));
    ASSERT_GE(received.chunks.size(), 2u);
    EXPECT_EQ(received.chunks[0].rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(BodyOf(received.chunks[0]), "StatusCode=200\r\nStatusName=OK\r\n");
    // The first chunk must not mention 403 at all.
    EXPECT_EQ(received.chunks[0].find("403"), std::string::npos);
    EXPECT_EQ(BodyOf(received.Text()),
              FourLines("200", "OK", "broker reachable (HTTP/1.0 403 Forbidden in a later chunk)", ""));
}

TEST_F(ReferenceBroker, SplitSendsTheAnswerInSeveralWrites) {
    // Three parts 300 ms apart; at least two receives show the answer did not arrive as one piece.
    Admin("/admin/misbehave?mode=split&parts=3&delay=300");
    const Received received = PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false));
    EXPECT_GE(received.chunks.size(), 2u);
    EXPECT_EQ(BodyOf(received.Text()), FourLines("200", "OK", "broker reachable", ""));
}

TEST_F(ReferenceBroker, SlowModeDelaysTheAnswer) {
    Admin("/admin/misbehave?mode=slow&delay=400");
    const auto start = std::chrono::steady_clock::now();
    const std::string text = PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false)).Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(BodyOf(text), FourLines("200", "OK", "broker reachable", ""));
}

TEST_F(ReferenceBroker, SilentModeAnswersNothingWhileTheConnectionLasts) {
    Admin("/admin/misbehave?mode=silent");
    Socket socket = Connect(m_broker.Plain());
    SendAll(socket.Get(), AgentRequest("/rodo/Heartbeat.jsp?deviceSID=S-1", false));
    // Waits until the broker has taken the heartbeat, so an empty poll afterwards means an
    // unanswered request rather than one still in transit.
    Admin("/admin/wait?page=Heartbeat.jsp&count=1&timeout=5000");
    // The request has been handled; nothing may come within a generous window.
    pollfd p{socket.Get(), POLLIN, 0};
    // poll returning 0 after 300 ms means nothing arrived on the socket in that time.
    EXPECT_EQ(poll(&p, 1, 300), 0);
    // Other connections are served meanwhile.
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S-1"), FourLines("200", "OK", "messages 0", ""));
}

TEST_F(ReferenceBroker, LoginCanAnswer401OnceOr500) {
    // login401once applies to the next login only; login500 then forces 500 even for a different
    // device.
    Admin("/admin/misbehave?mode=login401once");
    EXPECT_EQ(Login(m_broker), FourLines("401", "Status401", "answer set by the admin page", ""));
    // The forced answer did not log the device in: the retry succeeds.
    EXPECT_EQ(Login(m_broker),
              FourLines("200", "OK", "logged in", "brokerKey=K1&ip=127.0.0.1&remoteip=127.0.0.1&fw=0"));
    Admin("/admin/misbehave?mode=login500");
    EXPECT_EQ(Login(m_broker, "/rodo/DeviceLogin.jsp?deviceUID=UID-2&ip=127.0.0.1"),
              FourLines("500", "Status500", "answer set by the admin page", ""));
}

TEST_F(ReferenceBroker, RulesCanBeLimitedToAPageATransportAndACount) {
    // The first rule applies only to Heartbeat.jsp, for two requests. The second applies only to
    // TLS requests, and count -1 keeps it until mode=clear. A plain CheckConnection matches
    // neither rule.
    Admin("/admin/misbehave?mode=status500&page=Heartbeat.jsp&count=2");
    Admin("/admin/misbehave?mode=status404&transport=tls&count=-1");
    const std::string forced500 = FourLines("500", "Status500", "answer set by the admin page", "");
    const std::string forced404 = FourLines("404", "Status404", "answer set by the admin page", "");
    EXPECT_EQ(BodyOf(PlainExchange(m_broker.Plain(), AgentRequest("/rodo/CheckConnection.jsp?", false)).Text()),
              FourLines("200", "OK", "broker reachable", ""));
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S"), forced500);
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S"), forced500);
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S"), FourLines("200", "OK", "messages 0", ""));
    // Logins go over TLS, so both get the 404 rule.
    EXPECT_EQ(Login(m_broker), forced404);
    EXPECT_EQ(Login(m_broker), forced404);
    Admin("/admin/misbehave?mode=clear");
    EXPECT_EQ(Login(m_broker).substr(0, 16), "StatusCode=200\r\n");
}

TEST_F(ReferenceBroker, AdminRefusesBadInputAndTimesOutWaits) {
    // An unknown mode, a count of 0, a queue entry without messageType, an escaped & in a value
    // and an unknown framing each give 400. A wait not met within 50 ms gives 504, and an unknown
    // admin page gives 404.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/admin/misbehave?mode=dance", 400},
        {"/admin/misbehave?mode=proxy404", 400},
        {"/admin/misbehave?mode=slow&count=0", 400},
        {"/admin/queue?toUID=U", 400},
        {"/admin/queue?messageType=Test&key=a%26b", 400},
        {"/admin/config?framing=xml", 400},
        {"/admin/wait?count=1&timeout=50", 504},
        {"/admin/nothing", 404},
    };
    for (const auto& [target, status] : cases) {
        Admin(target, status);
    }
}

// After the reset, the same UID can log in again and the key counter restarts at K1. The queued
// message and the heartbeat rule are gone.
TEST_F(ReferenceBroker, ResetForgetsDevicesMessagesAndRules) {
    EXPECT_EQ(Login(m_broker).substr(0, 16), "StatusCode=200\r\n");
    Admin("/admin/queue?messageType=Test");
    Admin("/admin/misbehave?mode=status500&page=Heartbeat.jsp");
    Admin("/admin/reset");
    EXPECT_EQ(Login(m_broker),
              FourLines("200", "OK", "logged in", "brokerKey=K1&ip=127.0.0.1&remoteip=127.0.0.1&fw=0"));
    EXPECT_EQ(Heartbeat(m_broker, "deviceSID=S"), FourLines("200", "OK", "messages 0", ""));
}

TEST_F(ReferenceBroker, TlsHandshakeWorksForTls10AndNewer) {
    // With 0 the upper bound stays at the library default, so the negotiated version is not
    // checked.
    for (const int version : {TLS1_VERSION, TLS1_2_VERSION, 0}) {
        const TlsResult result =
            TlsExchange(m_broker.Secure(), AgentRequest("/rodo/CheckConnection.jsp?", true), version);
        ASSERT_TRUE(result.handshake) << version;
        if (version != 0) {
            EXPECT_EQ(result.version, version);
        }
        // kvbroker is the common name of the certificate the broker uses when none is given.
        EXPECT_EQ(result.peerName, "kvbroker");
        EXPECT_EQ(BodyOf(result.data), FourLines("200", "OK", "broker reachable", ""));
        // A normal answer ends with the TLS closing alert.
        EXPECT_EQ(result.endError, SSL_ERROR_ZERO_RETURN);
    }
}

TEST_F(ReferenceBroker, NoCloseAlertModeEndsTheTlsConnectionWithoutTheAlert) {
    Admin("/admin/misbehave?mode=noclosealert");
    const TlsResult result =
        TlsExchange(m_broker.Secure(), AgentRequest("/rodo/CheckConnection.jsp?", true), TLS1_VERSION);
    ASSERT_TRUE(result.handshake);
    EXPECT_EQ(BodyOf(result.data), FourLines("200", "OK", "broker reachable", ""));
    EXPECT_NE(result.endError, SSL_ERROR_ZERO_RETURN);
    // An end without the alert is reported either as SSL_ERROR_SYSCALL or as SSL_ERROR_SSL with
    // the unexpected-EOF reason; either is accepted.
    EXPECT_TRUE(result.endError == SSL_ERROR_SYSCALL ||
                (result.endError == SSL_ERROR_SSL && result.endReason == SSL_R_UNEXPECTED_EOF_WHILE_READING))
        << result.endError << " " << result.endReason;
}

// A certificate and key written as PEM files, made here so that the test
// needs no tool outside the build.
void WriteCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) {
    // Makes a P-256 key and a self-signed certificate: issuer equals subject, it is signed with
    // its own key, and it is valid from now for 3600 seconds.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    ASSERT_TRUE(key && cert);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 means the text is NUL-terminated; a location of -1 appends the entry.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("given-broker"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> certOut(BIO_new_file(certFile.c_str(), "w"), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyOut(BIO_new_file(keyFile.c_str(), "w"), BIO_free);
    ASSERT_TRUE(certOut && keyOut);
    ASSERT_EQ(PEM_write_bio_X509(certOut.get(), cert.get()), 1);
    // The key is written without encryption: no cipher and no password.
    ASSERT_EQ(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

// The client must see given-broker, the CN of the certificate passed in, rather than the default
// kvbroker.
TEST(ReferenceBrokerTls, UsesACertificateItIsGiven) {
    kvtest::TempDir dir("kvbrokercert");
    ASSERT_NO_FATAL_FAILURE(WriteCertificate(dir.Path() / "cert.pem", dir.Path() / "key.pem"));
    Broker broker({"--cert", (dir.Path() / "cert.pem").string(), "--key", (dir.Path() / "key.pem").string()});
    ASSERT_TRUE(broker.Ready()) << broker.ReadyLine();
    const TlsResult result = TlsExchange(broker.Secure(), AgentRequest("/rodo/CheckConnection.jsp?", true));
    ASSERT_TRUE(result.handshake);
    EXPECT_EQ(result.peerName, "given-broker");
    EXPECT_EQ(BodyOf(result.data), FourLines("200", "OK", "broker reachable", ""));
}

}  // namespace

// Runs kvbroker once per case and checks the exit status and a piece of each output stream: 0 for
// --help, 2 for each refused command line. An empty expected piece is found in any output.
TEST(ReferenceBrokerCommandLine, HelpPrintsTheUsageAndAFaultIsNamed) {
    kvtest::TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // a piece of standard output
        std::string errors;  // a piece of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: ", ""},
        {{"--bogus"}, 2, "", "kvbroker: unknown option: --bogus"},
        {{"--plain-port", "x"}, 2, "", "kvbroker: bad value for --plain-port: x"},
        {{"--cert", "c.pem"}, 2, "", "kvbroker: --cert and --key go together"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        kvtest::SpawnOptions options;
        // Each run gets its own output files, so a case reads only its own output.
        options.outputFile = dir.Path() / ("out" + std::to_string(run));
        options.errorFile = dir.Path() / ("err" + std::to_string(run++));
        std::vector<std::string> command = {KVBROKER_PATH};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        kvtest::ChildProcess broker(command, options);
        EXPECT_EQ(broker.Wait(), c.status);
        EXPECT_NE(kvtest::ReadFile(options.outputFile).find(c.output), std::string::npos);
        EXPECT_NE(kvtest::ReadFile(options.errorFile).find(c.errors), std::string::npos);
    }
}
