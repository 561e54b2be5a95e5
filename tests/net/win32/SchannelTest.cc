// KvSslLibrary over SChannel against openssl s_server on 127.0.0.1. The
// servers run on the build machine, started and stopped around the tests by
// a CTest fixture (tls_servers.sh): a Windows program under Wine can start a
// Linux one, but gets no handle to wait for it or end it. The fixture's
// folder holds the servers' ports, their certificates and the file they serve.
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log/KvLog.h"
#include "net/KvSslLibrary.h"
#include "platform/Socket.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kServersDir = KV_TLS_SERVERS_DIR;
// What the servers serve: -WWW, a file of their folder, ended with a closing
// alert; the one-connection server sends it unasked and closes without one.
constexpr const char* kAnswerFile = "answer.txt";

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture's servers by name ("tls12", "tls10"), with their ports.
std::map<std::string, int> ServerPorts() {
    std::map<std::string, int> ports;
    std::istringstream lines(ReadWhole(std::string(kServersDir) + "/servers.txt"));
    std::string name;
    int port = 0;
    while (lines >> name >> port) {
        ports[name] = port;
    }
    return ports;
}

class SchannelTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::StartSockets());
        m_ports = ServerPorts();
        // Without its servers the test fails: the fixture did not start them.
        ASSERT_TRUE(m_ports.count("tls12") == 1 && m_ports.count("tls10") == 1)
            << "no TLS servers listed in " << kServersDir << "/servers.txt (the tls_servers fixture)";
        m_answer = ReadWhole(std::string(kServersDir) + "/" + kAnswerFile);
        ASSERT_GT(m_answer.size(), 64U * 1024U) << "the served file is missing";
    }

    // A socket connected to the named server.
    platform::UniqueSocket ConnectTo(const std::string& server) {
        platform::UniqueSocket socket = platform::OpenStreamSocket();
        EXPECT_TRUE(socket.Valid());
        const std::optional<uint32_t> loopback = platform::ParseIPv4("127.0.0.1");
        EXPECT_TRUE(loopback.has_value());
        if (socket.Valid() && loopback) {
            EXPECT_EQ(platform::ConnectWithin(socket.Get(), *loopback, static_cast<uint16_t>(m_ports.at(server)),
                                              std::chrono::seconds(10)),
                      0)
                << server;
            EXPECT_TRUE(platform::SetReceiveTimeout(socket.Get(), std::chrono::seconds(30)));
        }
        return socket;
    }

    // Asks for the served file and reads until the connection ends, in
    // pieces of readSize bytes; the end's result goes to lastRead.
    static std::string Fetch(kv::KvSslLibrary& ssl, int readSize, int& lastRead) {
        const std::string request = std::string("GET /") + kAnswerFile + " HTTP/1.0\r\n\r\n";
        EXPECT_EQ(ssl.Write(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
        std::string answer;
        std::string buffer(static_cast<std::size_t>(readSize), '\0');
        for (;;) {
            lastRead = ssl.Read(buffer.data(), readSize);
            if (lastRead <= 0) {
                return answer;
            }
            EXPECT_LE(lastRead, readSize);
            answer.append(buffer.data(), static_cast<std::size_t>(lastRead));
        }
    }

    std::map<std::string, int> m_ports;
    std::string m_answer;
    kvtest::ScopedWorkDir m_workDir;
};

struct RoundTripCase {
    const char* server;
    int readSize;
};

class SchannelRoundTrip : public SchannelTest, public testing::WithParamInterface<RoundTripCase> {};

// Unchecked, as a broker's certificate is by default: the servers' authority
// is none the system knows. Each server speaks one version alone. The answer
// spans many records, read whole and in small pieces; the server's closing
// alert then ends the reading in order (0).
TEST_P(SchannelRoundTrip, RequestAndAnswerCrossAServerOfOneVersion) {
    const RoundTripCase& param = GetParam();
    platform::UniqueSocket socket = ConnectTo(param.server);
    ASSERT_TRUE(socket.Valid());
    kv::KvSslLibrary ssl("", "");
    ASSERT_TRUE(ssl.Prepare());
    ASSERT_TRUE(ssl.CreateConnection("127.0.0.1"));
    EXPECT_TRUE(ssl.HasConnection());
    ASSERT_EQ(ssl.SetFd(socket.Get()), 1);
    EXPECT_TRUE(ssl.HasProtocolState());
    ASSERT_EQ(ssl.Connect(), 1) << param.server;
    EXPECT_EQ(ssl.RefusedCertificateReason(), "");

    int lastRead = 0;
    const std::string answer = Fetch(ssl, param.readSize, lastRead);
    EXPECT_EQ(lastRead, 0);
    ASSERT_GE(answer.size(), m_answer.size());
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ok", 0), 0U) << answer.substr(0, 40);
    EXPECT_EQ(answer.substr(answer.size() - m_answer.size()), m_answer);
    ssl.Close();
    ssl.Release();
    EXPECT_FALSE(ssl.HasConnection());
}

INSTANTIATE_TEST_SUITE_P(Servers, SchannelRoundTrip,
                         testing::Values(RoundTripCase{"tls12", 64000}, RoundTripCase{"tls12", 7},
                                         RoundTripCase{"tls10", 64000}, RoundTripCase{"tls10", 7}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.server) + "_reads_of_" + std::to_string(info.param.readSize);
                         });

// A server that closes without a closing alert: every byte it sent is
// handed out, then the reading fails in the TLS layer, not the socket (a
// time-out would be the socket's), so that the caller keeps what came.
TEST_F(SchannelTest, AServerThatClosesWithoutAnAlertEndsTheReadingInAFailureAfterItsData) {
    ASSERT_EQ(m_ports.count("closer"), 1U);
    platform::UniqueSocket socket = ConnectTo("closer");
    ASSERT_TRUE(socket.Valid());
    kv::KvSslLibrary ssl("", "");
    ASSERT_TRUE(ssl.Prepare());
    ASSERT_TRUE(ssl.CreateConnection("127.0.0.1"));
    ASSERT_EQ(ssl.SetFd(socket.Get()), 1);
    ASSERT_EQ(ssl.Connect(), 1);
    std::string answer;
    std::string buffer(64000, '\0');
    int lastRead = 0;
    while ((lastRead = ssl.Read(buffer.data(), static_cast<int>(buffer.size()))) > 0) {
        answer.append(buffer.data(), static_cast<std::size_t>(lastRead));
    }
    EXPECT_LT(lastRead, 0);
    EXPECT_EQ(ssl.FailureOf(lastRead), kv::KvSslFailure::kProtocol);
    EXPECT_EQ(answer, m_answer);
}

struct VerifyCase {
    const char* name;
    const char* caFile;  // in the fixture's folder; empty: the system's authorities
    const char* host;
    bool accepted;
};

class SchannelVerify : public SchannelTest, public testing::WithParamInterface<VerifyCase> {};

// Checked: the right authority file and a host the certificate names are
// accepted; another authority, the system's store (which knows none of the
// fixture's) and a host the certificate does not name are refused, with a
// reason, and the failure's texts logged.
TEST_P(SchannelVerify, ThePeerIsHeldAgainstTheAuthoritiesAndTheHost) {
    const VerifyCase& param = GetParam();
    KvLog::GetInstance()->SetLogLevel(3);
    platform::UniqueSocket socket = ConnectTo("tls12");
    ASSERT_TRUE(socket.Valid());
    kv::KvSslLibrary ssl("", "");
    ssl.RequireVerifiedPeer(*param.caFile == '\0' ? "" : std::string(kServersDir) + "/" + param.caFile);
    ASSERT_TRUE(ssl.Prepare());
    ASSERT_TRUE(ssl.CreateConnection(param.host));
    ASSERT_EQ(ssl.SetFd(socket.Get()), 1);
    const int handshake = ssl.Connect();
    if (param.accepted) {
        EXPECT_EQ(handshake, 1);
        EXPECT_EQ(ssl.RefusedCertificateReason(), "");
        int lastRead = 0;
        const std::string answer = Fetch(ssl, 64000, lastRead);
        EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), m_answer.size())), m_answer);
        return;
    }
    EXPECT_NE(handshake, 1);
    EXPECT_NE(ssl.RefusedCertificateReason(), "");
    ssl.LogErrors(handshake);
    const std::string log = ReadWhole("KvDebug.log");
    std::size_t entries = 0;
    for (std::size_t at = log.find("SSL_write error:"); at != std::string::npos;
         at = log.find("SSL_write error:", at + 1)) {
        ++entries;
    }
    // The failure's text, then the text of no error.
    EXPECT_EQ(entries, 2U) << log;
}

INSTANTIATE_TEST_SUITE_P(Peers, SchannelVerify,
                         testing::Values(VerifyCase{"RightAuthority", "ca.pem", "127.0.0.1", true},
                                         VerifyCase{"RightAuthorityByName", "ca.pem", "localhost", true},
                                         VerifyCase{"OtherAuthority", "other.pem", "127.0.0.1", false},
                                         VerifyCase{"SystemAuthorities", "", "127.0.0.1", false},
                                         VerifyCase{"HostNotNamed", "ca.pem", "elsewhere.example", false}),
                         [](const testing::TestParamInfo<VerifyCase>& info) { return info.param.name; });

// Authorities that cannot be read make no connection at all, never an
// unchecked one.
TEST_F(SchannelTest, AnUnreadableAuthorityFileFailsThePreparation) {
    kv::KvSslLibrary ssl("", "");
    ssl.RequireVerifiedPeer(std::string(kServersDir) + "/missing.pem");
    EXPECT_FALSE(ssl.Prepare());
    EXPECT_FALSE(ssl.CreateConnection("127.0.0.1"));
}

}  // namespace
