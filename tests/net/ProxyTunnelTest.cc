/*
 * Tests how the transport opens an HTTP CONNECT tunnel through a proxy. Each test scripts the
 * proxy's side of a SocketPeer and calls EstablishProxyConnect on the agent's end. It then checks
 * the bytes sent, the device's proxy state, the log and the reports the reference broker received.
 * Settings and device state are reset per case through the fixture, so cases in one loop do not
 * see each other's results. The read tests run the connect on a thread of its own when the answer
 * must be fed in pieces after the request is read.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "ProxyReportFixture.h"
#include "SocketPeer.h"
#include "device/KvDevice.h"
#include "net/KvProxyTunnel.h"
#include "net/KvTransport.h"

using namespace kv;

namespace {

using kvtest::SocketPeer;

constexpr const char* kHost = "10.0.0.1";
constexpr unsigned short kPort = 8443;
// 39 bytes: 35 up to "established", plus two CRLF pairs, so an answer read whole in one receive
// logs "nRet: 39".
constexpr const char* kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

// The CONNECT tunnel against a scripted proxy on the other end of a socket
// pair; its reports go to the reference broker.
class ProxyTunnelTest : public kvtest::ProxyReportFixture {
protected:
    // Credentials pass through unchanged; both null and the empty string are expected to give a
    // request with no Proxy-Authorization line.
    bool Connect(SocketPeer& peer, const char* credentials = nullptr) {
        return Transport().EstablishProxyConnect(kHost, kPort, credentials, peer.AgentEnd());
    }
};

TEST_F(ProxyTunnelTest, SendsTheConnectRequestByteForByte) {
    struct Case {
        const char* name;
        const char* settings;
        const char* credentials;
        std::string request;
        std::string logged;
    };
    // Requests end their lines with a bare "\n", and the logged copy differs from the sent one
    // only in the credentials being replaced by ********.
    const Case cases[] = {
        {"no credentials", "", nullptr, "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: ZezerEzoz\nPragma: no-cache\n\n",
         "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: ZezerEzoz\nPragma: no-cache\n\n"},
        {"empty credentials", "", "", "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: ZezerEzoz\nPragma: no-cache\n\n",
         "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: ZezerEzoz\nPragma: no-cache\n\n"},
        {"credentials", "", "YWxcN1T6w3LerkR7",
         "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: ZezerEzoz\nPragma: no-cache\n"
         "Proxy-Authorization: Basic YWxcN1T6w3LerkR7\n\n",
         "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: ZezerEzoz\nPragma: no-cache\n"
         "Proxy-Authorization: Basic ********\n\n"},
        {"browser agent", "IEAgent=1\n", nullptr,
         "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Jynet)\n"
         "Pragma: no-cache\n\n",
         "CONNECT 10.0.0.1:8443 HTTP/1.0\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Jynet)\n"
         "Pragma: no-cache\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed SID keeps these cases clear of reports. The extra settings line picks the
        // agent text, which only takes effect once InitUserAgent reads the settings again.
        UseSettings(std::string("DeviceSID=S1\n") + c.settings);
        Transport().InitUserAgent();
        SocketPeer peer;
        // The answer is queued before the connect, so the agent finds it waiting right after
        // sending the request.
        peer.Send(kEstablished);
        EXPECT_TRUE(Connect(peer, c.credentials));
        EXPECT_EQ(peer.ReadRequest(), c.request);
        EXPECT_TRUE(LogHas("EstablishProxyConnect() sent: " + c.logged));
        // The credentials may go over the wire but must appear in no log line.
        EXPECT_FALSE(LogHas("YWxcN1T6w3LerkR7"));
        EXPECT_TRUE(LogHas("EstablishProxyConnect read"));
    }
}

TEST_F(ProxyTunnelTest, JudgesTheProxyAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        bool established;
        bool confirmed;
        bool credentialsNeeded;
        const char* logged;
        const char* identity;
    };
    // Per answer: whether the tunnel is up, whether the proxy counts as confirmed, whether
    // credentials are needed, and which header line becomes the identity. Only 200 establishes;
    // 407 and 401 both set the credentials flag; 403 and 502 leave every flag false; an
    // unrecognised answer or a closed connection still confirms the proxy. When Server and Via
    // both appear the Server line is kept, with its trailing "\r" because lines split at "\n".
    const Case cases[] = {
        {"200", kEstablished, true, true, false, "EstablishProxyConnect(): nRet: 39", ""},
        {"two blanks before 200", "HTTP/1.1  200 OK\r\nVia: 1.1 squid\r\n\r\n", true, true, false,
         "Buffer: ", "Via: 1.1 squid\r"},
        {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nServer: tinyproxy/1.11.1\r\n\r\n", false, false, true,
         "!!!>>>EstablishProxyConnect(): Creds needed<<<!!!", "Server: tinyproxy/1.11.1\r"},
        {"401 for refused credentials", "HTTP/1.0 401 Unauthorized\r\nServer: tinyproxy/1.11.1\r\n\r\n", false, false,
         true, "!!!>>>EstablishProxyConnect(): Creds needed<<<!!!", "Server: tinyproxy/1.11.1\r"},
        {"403", "HTTP/1.1 403 Forbidden\r\nVia: 1.0 gate\r\nServer: Resin/3.0\r\n\r\n", false, false, false,
         "======!!!Forbidden Server!!!======>: 10.0.0.1", "Server: Resin/3.0\r"},
        {"502", "HTTP/1.0 502 Bad Gateway\r\n\r\n", false, false, false, "======!!!Proxy Error !!!======>: 10.0.0.1",
         ""},
        {"unrecognised", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, true, false, "Buffer: : SSH-2.0-OpenSSH_9.2", ""},
        {"closed without an answer", "", false, true, false,
         "EstablishProxyConnect(): recv returns 0, graceful closure", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded already: no report interferes.
        UseSettings("DeviceSID=None\nproxyRecorded=1\n");
        // ResetDevice followed by clearing the confirmed flag makes each case's flags its own.
        ResetDevice();
        Device().SetProxyConfirmed(false);
        SocketPeer peer;
        peer.Send(c.answer);
        // Ending the peer's sending lets a short or empty answer finish at end of stream instead
        // of waiting for more bytes.
        peer.EndSending();
        EXPECT_EQ(Connect(peer), c.established);
        EXPECT_EQ(Device().GetProxyConfirmed(), c.confirmed);
        EXPECT_EQ(Device().GetProxyCredentialsNeeded(), c.credentialsNeeded);
        EXPECT_TRUE(LogHas(c.logged)) << Log();
        EXPECT_EQ(Device().GetProxyIdentity(), c.identity);
    }
    // Because every case sets proxyRecorded=1, none of them sends a report.
    EXPECT_TRUE(ProxyReports().empty());
}

TEST_F(ProxyTunnelTest, AnUnrecognisedAnswerIsReportedUntilAReportGoesThrough) {
    const std::string answer = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
    // The retcode field carries the whole answer percent-encoded; '-' and '_' are encoded too,
    // while '.' stays as it is.
    const std::string report = "deviceUID=10.0.0.7-001122334455-0&domainSID=D1&vendorSID=V1&brokerSID=B1&port=" +
                               std::to_string(m_broker->PlainPort()) +
                               "&securePort=" + std::to_string(m_broker->SecurePort()) +
                               "&ipAddress=10.0.0.7&proxyID=http&proxy_is_socks=No&deviceSID=S1"
                               "&retcode=SSH%2D2.0%2DOpenSSH%5F9.2%0D%0A%0D%0A&credType=util%20estbProxy";
    // The first report does not reach the broker: it stays unrecorded.
    m_broker->Admin("/admin/misbehave?mode=proxy502&page=RecordHttpProxy.jsp");
    struct Step {
        const char* name;
        size_t reports;
        const char* recorded;
    };
    // Each step tries the same answer again. The refused report leaves proxyRecorded at 0, so the
    // next failure reports again. Once a report is carried, proxyRecorded turns 1 and the third
    // attempt sends nothing, so the count stays at one.
    const Step steps[] = {{"report refused", 0, "0"}, {"report carried", 1, "1"}, {"recorded: no report", 1, "1"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Device().SetProxyConfirmed(false);
        SocketPeer peer;
        peer.Send(answer);
        EXPECT_FALSE(Connect(peer));
        EXPECT_TRUE(Device().GetProxyConfirmed());
        const std::vector<std::string> reports = ProxyReports();
        ASSERT_EQ(reports.size(), step.reports);
        if (!reports.empty()) {
            EXPECT_EQ(reports[0], report);
        }
        EXPECT_EQ(Setting("proxyRecorded"), step.recorded);
    }
    // Across the three steps, one report was refused and one carried.
    EXPECT_EQ(LogCount("RecordHttpProxy call failed:-1"), 1);
    EXPECT_EQ(LogCount("RecordHttpProxy sent"), 1);
}

TEST_F(ProxyTunnelTest, AWorkingTunnelIsReportedOnlyForADeviceWithoutSid) {
    struct Case {
        const char* settings;
        size_t reports;
        const char* recorded;
    };
    // With DeviceSID=None a working tunnel is reported and recorded; with a SID nothing is sent
    // and proxyRecorded stays 0.
    const Case cases[] = {{"DeviceSID=None\n", 1, "1"}, {"DeviceSID=S1\n", 0, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Clears the previous case's reports so each count is the case's own.
        m_broker->Admin("/admin/reset");
        UseSettings(c.settings);
        Device().SetProxyIdentity("Via: 1.1 squid");
        SocketPeer peer;
        peer.Send(kEstablished);
        EXPECT_TRUE(Connect(peer));
        const std::vector<std::string> reports = ProxyReports();
        ASSERT_EQ(reports.size(), c.reports);
        if (!reports.empty()) {
            EXPECT_NE(reports[0].find("&proxyID=Via%3A%201.1%20squid&"), std::string::npos) << reports[0];
            // The retcode holds only the answer's first 32 bytes: "HTTP/1.0 200 Connection " is 24
            // of them and "establis" the other 8.
            EXPECT_NE(reports[0].find("&retcode=HTTP%2F1.0%20200%20Connection%20establis&credType=util%20estbProxy"),
                      std::string::npos)
                << reports[0];
            // A device without a SID sends no deviceSID field.
            EXPECT_EQ(reports[0].find("deviceSID"), std::string::npos);
        }
        EXPECT_EQ(Setting("proxyRecorded"), c.recorded);
    }
}

// The answer is read up to its empty line however it is cut, and what
// follows it is left for the tunnel.
class ProxyTunnelReadTest : public ProxyTunnelTest {};

TEST_F(ProxyTunnelReadTest, AnAnswerSplitOverReceivesIsReadWhole) {
    // The first split cuts through the status code and the CRLF pairs; the second cuts a header
    // line, so its identity must be joined from two pieces.
    const std::vector<std::vector<std::string>> splits = {
        {"HTTP/1.1 2", "00 Connection established\r", "\n\r", "\nfirst bytes of the tunnel"},
        {"HTTP/1.0 200 OK\r\nVia: 1.1 sq", "uid\r\n", "\r\nfirst bytes of the tunnel"},
    };
    for (const auto& parts : splits) {
        SCOPED_TRACE(parts[0]);
        UseSettings("DeviceSID=S1\nproxyRecorded=1\n");
        ResetDevice();
        SocketPeer peer;
        // Runs on its own thread because the connect blocks reading while the test sends the
        // pieces.
        std::future<bool> established = std::async(std::launch::async, [&] { return Connect(peer); });
        // The request is read off first so the answer pieces come after it.
        EXPECT_FALSE(peer.ReadRequest().empty());
        for (size_t i = 0; i < parts.size(); ++i) {
            peer.Send(parts[i]);
            // Each part is taken before the next comes: every receive sees only a piece.
            if (i + 1 < parts.size()) {
                ASSERT_TRUE(peer.WaitTaken());
            }
        }
        EXPECT_TRUE(established.get());
        // Bytes behind the answer's empty line stay unread, for the tunnel.
        EXPECT_EQ(peer.Leftover(), "first bytes of the tunnel");
    }
    // Checked after the loop, so this is the last split's identity, joined from two receives.
    EXPECT_EQ(Device().GetProxyIdentity(), "Via: 1.1 squid\r");
}

TEST_F(ProxyTunnelReadTest, NoMoreThanTheAnswerBufferIsRead) {
    UseSettings("DeviceSID=S1\nproxyRecorded=1\n");
    // 3024 bytes with no empty line: 17 for the status line, 7 for "X-Pad: " and 3000 of padding.
    const std::string answer = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(3000, 'x');
    SocketPeer peer;
    peer.Send(answer);
    EXPECT_TRUE(Connect(peer));
    // The answer is judged on its first 1024 bytes alone and still counts as established;
    // everything from kAnswerSize on stays queued for the agent.
    EXPECT_TRUE(LogHas("EstablishProxyConnect(): nRet: 1024"));
    EXPECT_EQ(peer.Leftover(), answer.substr(KvProxyTunnel::kAnswerSize));
}

}  // namespace
