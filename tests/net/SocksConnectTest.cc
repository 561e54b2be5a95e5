/*
 * Tests the SOCKS 5 negotiation of EstablishSocksConnect byte by byte: greeting, optional user
 * name and password, connect message and reply. It then checks the device flags, the masked log
 * and the broker reports each outcome produces. A refusal before the connect step is not reported,
 * a refused connect is reported every time, and a working proxy is reported once for a device
 * without a SID. The file also tests the size limit of the authentication message. Last, it checks
 * that plain requests from other threads fail at once while one negotiation holds the SOCKS setup
 * flag.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "LoopbackServer.h"
#include "ProxyReportFixture.h"
#include "SocketPeer.h"
#include "device/KvDevice.h"
#include "net/KvProxyDiscovery.h"
#include "net/KvSocksMessage.h"
#include "net/KvTransport.h"
#include "sdk/KvNetUtil.h"
#include "support/WaitUntil.h"

using namespace kv;

namespace {

using kvtest::LoopbackServer;
using kvtest::SocketPeer;
using kvtest::WaitUntil;

using namespace std::string_literals;

// Version 5 with one method offered: 00 for no authentication, 02 for user name and password.
const std::string kNoAuthGreeting = "\x05\x01\x00"s;
const std::string kAuthGreeting = "\x05\x01\x02"s;
// A connect reply for an IPv4 address: 05 00 00 01, address, port.
const std::string kConnected = "\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50"s;

// The SOCKS 5 negotiation against a scripted server on the other end of a
// socket pair, run on a thread of its own while the test answers; its
// reports go to the reference broker.
class SocksConnectTest : public kvtest::ProxyReportFixture {
protected:
    // The negotiation blocks on each reply, so it runs apart while the test reads and answers;
    // peer is captured by reference and must outlive the future.
    std::future<bool> Negotiate(SocketPeer& peer, const char* host = "10.1.2.3", unsigned short port = 8080) {
        return std::async(std::launch::async, [this, &peer, host, port] {
            return Transport().EstablishSocksConnect(host, port, peer.AgentEnd());
        });
    }
};

TEST_F(SocksConnectTest, NegotiatesWithUserNameAndPassword) {
    // Credentials switch the greeting to method 02.
    Device().SetProxyCredentials("alice:secret");
    SocketPeer peer;
    std::future<bool> established = Negotiate(peer);
    EXPECT_EQ(peer.Read(3), kAuthGreeting);
    // The server picks method 02, so the authentication message comes next.
    peer.Send("\x05\x02"s);
    // 01, 05, the five bytes of the user name, 06, the six of the password:
    // 3 + 5 + 6 bytes (RFC 1929).
    EXPECT_EQ(peer.Read(14), "\x01\x05"s + "alice" + "\x06" + "secret");
    // Status 00: authentication accepted.
    peer.Send("\x01\x00"s);
    // 10.1.2.3, port 8080 high byte first.
    EXPECT_EQ(peer.Read(10), "\x05\x01\x00\x01\x0A\x01\x02\x03\x1F\x90"s);
    // The reply comes in two pieces; what follows it is the broker's.
    peer.Send("\x05\x00\x00\x01"s);
    // The agent must take the first four bytes on their own before the rest is sent.
    ASSERT_TRUE(peer.WaitTaken());
    peer.Send("\x0A\x01\x02\x03\x1F\x90"s + "broker bytes");
    EXPECT_TRUE(established.get());
    // The agent took exactly the reply's 10 bytes.
    EXPECT_EQ(peer.Leftover(), "broker bytes");
    EXPECT_TRUE(Device().GetProxyConfirmed());
    EXPECT_TRUE(LogHas("EstablishSocksConnect: authed username/password"));
    EXPECT_TRUE(LogHas("EstablishSocksConnect(): ack"));
    // The log shows the messages, never the credentials.
    EXPECT_TRUE(LogHas("SendRecvBuffer() sent: 05 01 02\n"));
    // The authentication message is logged as its first byte and its length only.
    EXPECT_TRUE(LogHas("SendRecvBuffer() sent: 01 ******** (14 bytes)\n"));
    EXPECT_TRUE(LogHas("SendRecvBuffer() sent: 05 01 00 01 0A 01 02 03 1F 90\n"));
    EXPECT_FALSE(LogHas("alice"));
    EXPECT_FALSE(LogHas("secret"));
    // A device with a SID does not report a working proxy.
    EXPECT_TRUE(ProxyReports().empty());
}

TEST_F(SocksConnectTest, TheConnectMessageCarriesTheBrokersIPv4Address) {
    struct Case {
        const char* host;
        unsigned short port;
        std::string tail;
    };
    // 0x1F90 is 8080 (31 × 256 + 144) and 0x01BB is 443 (256 + 187).
    const Case cases[] = {
        {"10.1.2.3", 8080, "\x0A\x01\x02\x03\x1F\x90"s},
        {"localhost", 443, "\x7F\x00\x00\x01\x01\xBB"s},  // a name is resolved here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        SocketPeer peer;
        std::future<bool> established = Negotiate(peer, c.host, c.port);
        EXPECT_EQ(peer.Read(3), kNoAuthGreeting);
        peer.Send("\x05\x00"s);
        EXPECT_EQ(peer.Read(10), "\x05\x01\x00\x01"s + c.tail);
        peer.Send(kConnected);
        EXPECT_TRUE(established.get());
    }
    // Checked once after both cases, so it only shows that one of them logged the line.
    EXPECT_TRUE(LogHas("in inaddr_none"));
}

TEST_F(SocksConnectTest, RefusalsBeforeTheConnectStepAreNotReported) {
    struct Case {
        const char* name;
        const char* credentials;
        std::string greetingReply;
        const char* logged;
    };
    // The nak log shows the reply's first byte, the version, which gives 4 for the SOCKS 4 reply.
    // Credentials without ':' end at the "Creds null" log, before any connect step.
    const Case cases[] = {
        {"no acceptable method", "", "\x05\xFF"s, "EstablishSocksConnect got nak from proxy on connect: 5"},
        {"a reply of one byte", "", "\x05"s, "EstablishSocksConnect got nak from proxy on connect: 5"},
        {"not SOCKS 5", "", "\x04\x00"s, "EstablishSocksConnect got nak from proxy on connect: 4"},
        {"credentials without a colon", "alice", "\x05\x02"s, "EstablishSocksConnect: Creds null"},
        {"closed", "", "", "SendRecvBuffer read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseSettings("DeviceSID=S1\n");
        ResetDevice();
        Device().SetProxyCredentials(c.credentials);
        SocketPeer peer;
        std::future<bool> established = Negotiate(peer);
        // The greeting is read without a check: it is 05 01 02 or 05 01 00, depending on the
        // credentials.
        peer.Read(3);
        peer.Send(c.greetingReply);
        // End of stream makes a short or missing reply fail instead of waiting for more.
        peer.EndSending();
        EXPECT_FALSE(established.get());
        EXPECT_TRUE(LogHas(c.logged));
        EXPECT_FALSE(LogHas("SendRecvBuffer() sent: 05 01 00 01"));  // no connect step
        EXPECT_FALSE(Device().GetProxyCredentialsNeeded());
    }
    // No case reaches the broker, whatever the refusal.
    EXPECT_TRUE(ProxyReports().empty());
}

TEST_F(SocksConnectTest, ARefusedConnectIsReportedEveryTime) {
    struct Case {
        const char* name;
        std::string reply;
        const char* logged;
        bool credentialsNeeded;
        const char* retcode;
    };
    // The second reply byte decides the outcome: 02 sets the credentials flag and reports "creds
    // needed"; 01 logs the GSSAPI line; any other value is logged as its number. In every case but
    // 02 the retcode carries the reply's first two bytes percent-encoded, as many as there are,
    // and nothing when the connection closed.
    const Case cases[] = {
        {"user name and password required", "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s,
         "\tUsernamePassword auth required", true, "creds%20needed"},
        {"GSSAPI required", "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s, "\tGSSAPI auth required", false, "%05%01"},
        {"connection refused", "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, "\treply: 5", false, "%05%05"},
        // The byte behind it is left over from the connect message: not read as the reply's.
        {"a reply of one byte", "\x05"s, "\tshort reply", false, "%05"},
        {"closed", "", "SendRecvBuffer read", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that each case must send exactly its own report.
        m_broker->Admin("/admin/reset");
        UseSettings("DeviceSID=S1\n");
        ResetDevice();
        SocketPeer peer;
        std::future<bool> established = Negotiate(peer);
        EXPECT_EQ(peer.Read(3), kNoAuthGreeting);
        peer.Send("\x05\x00"s);
        // The connect message is taken off first, so the reply that follows answers the connect
        // step.
        EXPECT_EQ(peer.Read(10).size(), 10u);
        peer.Send(c.reply);
        peer.EndSending();
        EXPECT_FALSE(established.get());
        EXPECT_TRUE(LogHas(c.logged));
        // The GSSAPI line appears only when the reply has a second byte and that byte is 1.
        EXPECT_EQ(LogHas("\tGSSAPI auth required"), c.reply.size() > 1 && c.reply[1] == 1);
        EXPECT_EQ(Device().GetProxyCredentialsNeeded(), c.credentialsNeeded);
        // Every refused connect leaves the proxy unconfirmed, even with a SID set.
        EXPECT_FALSE(Device().GetProxyConfirmed());
        const std::vector<std::string> reports = ProxyReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("&proxyID=socks&proxy_is_socks=No&deviceSID=S1&retcode="s + c.retcode +
                                  "&credType=util%20estbSocks"),
                  std::string::npos)
            << reports[0];
    }
}

TEST_F(SocksConnectTest, AWorkingProxyIsReportedOnceForADeviceWithoutSid) {
    UseSettings("DeviceSID=None\n");
    struct Step {
        const char* name;
        const char* recorded;
    };
    // The second success finds proxyRecorded already set to 1 and sends nothing.
    for (const Step& step : {Step{"first success", "1"}, Step{"recorded: no report", "1"}}) {
        SCOPED_TRACE(step.name);
        SocketPeer peer;
        std::future<bool> established = Negotiate(peer);
        peer.Read(3);
        peer.Send("\x05\x00"s);
        peer.Read(10);
        peer.Send(kConnected);
        EXPECT_TRUE(established.get());
        EXPECT_EQ(Setting("proxyRecorded"), step.recorded);
    }
    const std::vector<std::string> reports = ProxyReports();
    ASSERT_EQ(reports.size(), 1u);
    // A success reports retcode OK, with a credType ending in " 2" unlike that of the refused
    // connects.
    EXPECT_NE(reports[0].find("&proxyID=socks&proxy_is_socks=No&retcode=OK&credType=util%20estbSocks%202"),
              std::string::npos)
        << reports[0];
}

class SocksMessageTest : public kvtest::TransportFixture {};

TEST_F(SocksMessageTest, CredentialsLongerThan255BytesCannotBeSent) {
    struct Case {
        size_t user;
        size_t password;
        bool sendable;
    };
    // Each length must fit in one byte: 255 is the most, 256 is refused in either field, and empty
    // strings are allowed. A sendable pair replaces the greeting with the authentication message:
    // version byte, user length, user, password length, password, so 513 bytes for 255/255 and 3
    // for 0/0.
    const Case cases[] = {{255, 255, true}, {256, 1, false}, {1, 256, false}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.user) + "/" + std::to_string(c.password));
        KvSocksMessage message;
        message.Greeting(true);
        ASSERT_EQ(message.Authentication(std::string(c.user, 'u'), std::string(c.password, 'p')), c.sendable);
        if (c.sendable) {
            EXPECT_EQ(message.Size(), static_cast<int>(3 + c.user + c.password));
            // Data()[1] and Data()[2 + user] are the two length bytes.
            EXPECT_EQ(static_cast<unsigned char>(message.Data()[1]), c.user);
            EXPECT_EQ(static_cast<unsigned char>(message.Data()[2 + c.user]), c.password);
        } else {
            EXPECT_EQ(message.Size(), 3);  // the greeting, untouched
        }
    }
    // One log line for each of the two refused cases.
    EXPECT_EQ(LogCount("EstablishSocksConnect: user name or password longer than 255 bytes, not sendable in SOCKS 5"),
              2);
}

// While one plain request negotiates with the SOCKS server, plain requests of
// other threads fail at once.
class SocksSetupFlagTest : public kvtest::TransportFixture {};

TEST_F(SocksSetupFlagTest, APlainRequestDuringAnotherThreadsNegotiationFailsAtOnce) {
    // A SOCKS server that takes the greeting and never answers.
    LoopbackServer::Script holding = LoopbackServer::Script::Silent();
    holding.answerFirstBytes = true;
    auto server = std::make_unique<LoopbackServer>(holding);
    // The device takes its SOCKS proxy from the all_proxy environment variable, which points at
    // the holding server.
    m_environment.Set("all_proxy", "socks5://127.0.0.1:" + std::to_string(server->Port()));
    KvInitDeviceProxy(Device());
    ASSERT_TRUE(Device().GetProxyIsSocks());
    // The first request runs apart because it stays blocked on the silent server.
    std::future<int> first = std::async(std::launch::async, [] {
        KvNetUtil net;
        std::string stream;
        return net.ConnectRequest("10.1.2.3", 8080, "/rodo/Heartbeat.jsp?deviceSID=S1", stream, false);
    });
    // The second request starts only after the first has logged its exchange with the server.
    ASSERT_TRUE(WaitUntil([] { return LogHas("SendRecvBuffer read"); }, std::chrono::seconds(10)));

    KvNetUtil net;
    std::string stream;
    const auto start = std::chrono::steady_clock::now();
    // While the first negotiation holds the flag, a second plain request returns -1 without
    // contacting the server, well within 5 seconds.
    EXPECT_EQ(net.ConnectRequest("10.1.2.3", 8080, "/rodo/Heartbeat.jsp?deviceSID=S1", stream, false), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(LogHas("Establishing Socks already - skipping connect"));
    // The first request is still pending at this point.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The server goes: the first negotiation ends, failed, and the flag is free again.
    server.reset();
    // Closing the server ends the first negotiation with -1.
    EXPECT_EQ(first.get(), -1);
    // Only the second request was skipped; the first never saw the flag set.
    EXPECT_EQ(LogCount("Establishing Socks already - skipping connect"), 1);
}

}  // namespace
