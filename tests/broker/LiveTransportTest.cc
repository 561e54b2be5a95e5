/*
 * Sends real broker requests through KvNetUtil to a reference broker started for each test, over
 * plain TCP and over TLS. Each test checks what the broker recorded and what came back. Get parses
 * the answer into a KvJspResponse, while Raw keeps the stream as received, and both choose the
 * broker's plain or secure port. Before a request, the admin page can set how the broker
 * misbehaves. The tests cover framed and bare answers, proxy-like refusals, answers in several
 * chunks, silence, a missing TLS close alert, answers that are not from a broker, and missing TLS
 * libraries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker/KvJspResponse.h"
#include "device/KvDevice.h"
#include "net/KvTransport.h"
#include "sdk/KvNetUtil.h"
#include "net/KvTransportConfig.h"
#include "support/LiveBroker.h"
#include "support/LiveBrokerFixture.h"
#include "support/TransportFixture.h"

using namespace kv;

namespace {

using kvtest::AgentRequest;
using kvtest::LiveBroker;
using kvtest::TransportFixture;

constexpr const char* kCheck = "/rodo/CheckConnection.jsp?";
// The exact body the broker sends for CheckConnection; Raw must deliver just this, with any header
// block removed.
const std::string kCheckBody = "StatusCode=200\r\nStatusName=OK\r\nStatusDescription=broker reachable\r\nDetails=\r\n";

// Broker requests against the reference broker, plain and over real TLS.
class LiveTransportTest : public kvtest::LiveBrokerFixture {
protected:
    uint16_t Port(bool secure) const { return secure ? m_broker->SecurePort() : m_broker->PlainPort(); }

    // Returns GetUrlData's result. The tests expect 0 for a parsed answer, -1 for a failed
    // exchange, and 205 for an answer that is not a broker answer.
    int Get(bool secure, KvJspResponse& response, const char* path = kCheck) {
        KvNetUtil net;
        return net.GetUrlData("127.0.0.1", Port(secure), path, &response, secure);
    }

    int Raw(bool secure, std::string& stream, const char* path = kCheck) {
        KvNetUtil net;
        return net.ConnectRequest("127.0.0.1", Port(secure), path, stream, secure);
    }
};

TEST_F(LiveTransportTest, PlainRequestArrivesByteForByte) {
    struct Case {
        const char* settings;
        const char* agent;
    };
    // Each case rewrites the settings and then calls InitUserAgent, and the recorded request must
    // carry the agent name that matches the setting.
    const Case cases[] = {{"IEAgent=0\n", "ZezerEzoz"},
                          {"IEAgent=1\n", "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Jynet)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The reset restarts the broker's request numbering, so each round's request is number 1.
        m_broker->Admin("/admin/reset");
        WriteSettings(c.settings);
        Transport().InitUserAgent();
        KvJspResponse response;
        ASSERT_EQ(Get(false, response, "/rodo/Heartbeat.jsp?deviceSID=S1"), 0);
        EXPECT_TRUE(response.IsStatusOK());
        ASSERT_EQ(m_broker->RequestCount(), 1);
        // The record file names the transport each request came in on.
        EXPECT_EQ(m_broker->RequestTransport(1), "plain");
        EXPECT_EQ(m_broker->RequestText(1), AgentRequest("/rodo/Heartbeat.jsp?deviceSID=S1", false, c.agent));
    }
}

TEST_F(LiveTransportTest, SecureRequestGoesOverTls) {
    KvJspResponse response;
    ASSERT_EQ(Get(true, response), 0);
    EXPECT_TRUE(response.IsStatusOK());
    EXPECT_STREQ(response.GetDescription(), "broker reachable");
    ASSERT_EQ(m_broker->RequestCount(), 1);
    EXPECT_EQ(m_broker->RequestTransport(1), "tls");
    EXPECT_EQ(m_broker->RequestText(1), AgentRequest(kCheck, true));
    // These log lines show the request took the secure branch of ConnectRequest.
    EXPECT_TRUE(LogHas("ConnectRequest using SSL"));
    EXPECT_TRUE(LogHas("ConnectRequest--pfnSSL_connect Done"));
    EXPECT_TRUE(LogHas("ConnectRequest --- SSL Cleanup"));
    // The secure path does not log the request it sends.
    EXPECT_FALSE(LogHas("ConnectRequest() sent"));
}

TEST_F(LiveTransportTest, AFramedAnswerDeliversOnlyTheBody) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        // httpheaders forces a header block before the body on both transports, and bare sends the
        // body alone; Raw must give the same stream in every case.
        m_broker->Admin("/admin/misbehave?mode=httpheaders");
        std::string stream;
        ASSERT_EQ(Raw(secure, stream), 0);
        EXPECT_EQ(stream, kCheckBody);
    }
    m_broker->Admin("/admin/misbehave?mode=bare");
    std::string stream;
    ASSERT_EQ(Raw(false, stream), 0);
    EXPECT_EQ(stream, kCheckBody);
}

TEST_F(LiveTransportTest, ProxyLikeFirstChunksFail) {
    struct Case {
        const char* mode;
        const char* version;
        bool credentialsNeeded;
    };
    // Each refusal, in either HTTP version and on either transport, must fail with no status
    // parsed. Only 407 sets the device's proxy-credentials flag, which is cleared before each
    // round.
    const Case cases[] = {{"proxy407", "1.0", true},  {"proxy407", "1.1", true},  {"proxy403", "1.0", false},
                          {"proxy403", "1.1", false}, {"proxy502", "1.0", false}, {"proxy502", "1.1", false}};
    for (const Case& c : cases) {
        for (const bool secure : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + " " + c.version + (secure ? " tls" : " plain"));
            Device().SetProxyCredentialsNeeded(false);
            m_broker->Admin(std::string("/admin/misbehave?mode=") + c.mode + "&version=" + c.version);
            KvJspResponse response;
            EXPECT_EQ(Get(secure, response), -1);
            EXPECT_EQ(response.GetStatus(), nullptr);
            EXPECT_EQ(Device().GetProxyCredentialsNeeded(), c.credentialsNeeded);
        }
    }
}

// The later chunk mentions 403, yet the request must succeed and keep that text in the
// description. The log must hold exactly two nRet lines.
TEST_F(LiveTransportTest, ASecondChunkHolding403IsAppended) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        WriteSettings("");
        m_broker->Admin("/admin/misbehave?mode=chunked403");
        KvJspResponse response;
        ASSERT_EQ(Get(secure, response), 0);
        EXPECT_TRUE(response.IsStatusOK());
        EXPECT_STREQ(response.GetDescription(), "broker reachable (HTTP/1.0 403 Forbidden in a later chunk)");
        EXPECT_EQ(LogCount("\tnRet: "), 2);
    }
}

// Two queued messages arrive in an answer split into four writes 50 ms apart. The 6 details are
// the two pairs of the first message plus the four of the second, and detail 5 is the last pair's
// value.
TEST_F(LiveTransportTest, AnAnswerInSeveralChunksCarriesDeviceMessages) {
    m_broker->Admin("/admin/queue?messageType=Test&messageSID=11");
    m_broker->Admin("/admin/queue?messageType=ConfigSetting&messageSID=12&key=LogLevel&value=4");
    m_broker->Admin("/admin/misbehave?mode=split&parts=4&delay=50");
    KvJspResponse response;
    ASSERT_EQ(Get(false, response, "/rodo/Heartbeat.jsp?deviceSID=S1"), 0);
    EXPECT_GE(LogCount("\tnRet: "), 2);
    ASSERT_EQ(response.GetDetailCount(), 6);
    int length = 0;
    char* first = response.GetMsgPtr(0, &length);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first + 12, "Test");
    char* second = response.GetMsgPtr(1, &length);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second + 12, "ConfigSetting");
    EXPECT_EQ(response.GetMsgPtr(2, &length), nullptr);
    EXPECT_STREQ(response.GetDetailValue(5), "4");
}

TEST_F(LiveTransportTest, ASilentBrokerFailsWithinTheTimeout) {
    // With these timeouts, a broker that accepts but never answers must make the request fail
    // after at least 900 ms and well within 10 s, on each transport.
    SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(1));
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        m_broker->Admin("/admin/misbehave?mode=silent");
        KvJspResponse response;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Get(secure, response), -1);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
}

TEST_F(LiveTransportTest, ATlsAnswerWithoutCloseAlertIsStillRead) {
    // The broker ends the TLS connection without a close alert, and the answer already read must
    // still parse.
    m_broker->Admin("/admin/misbehave?mode=noclosealert&transport=tls");
    KvJspResponse response;
    ASSERT_EQ(Get(true, response), 0);
    EXPECT_TRUE(response.IsStatusOK());
    EXPECT_STREQ(response.GetDescription(), "broker reachable");
}

// A forced notbroker answer and an unknown page, whose body is an HTML 404 page, both give 205.
TEST_F(LiveTransportTest, NotABrokerAnswerGives205) {
    for (const bool secure : {false, true}) {
        m_broker->Admin("/admin/misbehave?mode=notbroker");
        KvJspResponse response;
        EXPECT_EQ(Get(secure, response), 205) << secure;
    }
    KvJspResponse response;
    EXPECT_EQ(Get(false, response, "/rodo/NoSuchPage.jsp?"), 205);
}

TEST_F(LiveTransportTest, WithoutTheTlsLibrariesOnlySecureRequestsFail) {
    // These library names cannot be loaded, so the secure request fails before reaching the broker
    // and two load failures are logged, while a plain request still works.
    SetLibraryNames("libkvtest-missing-ssl.so", "libkvtest-missing-crypto.so");
    KvJspResponse secure;
    EXPECT_EQ(Get(true, secure), -1);
    EXPECT_EQ(LogCount("Unable to load dll"), 2);
    EXPECT_EQ(m_broker->RequestCount(), 0);
    KvJspResponse plain;
    EXPECT_EQ(Get(false, plain), 0);
    EXPECT_TRUE(plain.IsStatusOK());
    EXPECT_EQ(m_broker->RequestCount(), 1);
}

}  // namespace
