#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "LoopbackServer.h"
#include "broker/KvJspResponse.h"
#include "device/KvDevice.h"
#include "net/KvProxyDiscovery.h"
#include "net/KvTransport.h"
#include "sdk/KvNetUtil.h"
#include "net/KvTransportConfig.h"
#include "platform/UniqueFd.h"
#include "support/TransportFixture.h"
#include "support/WaitUntil.h"

using namespace kv;

namespace {

using kvtest::LoopbackServer;
using kvtest::TransportFixture;
using kvtest::WaitUntil;

constexpr const char* kPath = "/rodo/Heartbeat.jsp?deviceSID=S1";
const std::string kBody = "StatusCode=200\r\nName=OK\r\nDesc=done\r\nDetails=brokerKey=K1&ip=10.0.0.5\r\n";

class ConnectRequestTest : public TransportFixture {
protected:
    int Request(const LoopbackServer& server, std::string& stream, bool secure = false, const char* path = kPath) {
        KvNetUtil net;
        return net.ConnectRequest("127.0.0.1", server.Port(), path, stream, secure);
    }
};

TEST_F(ConnectRequestTest, SendsThePlainRequestByteForByte) {
    struct Case {
        const char* setting;
        std::string request;
    };
    const Case cases[] = {
        {"", "GET /rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\nUser-Agent: ZezerEzoz/3.5.0\n \n\n"},
        {"IEAgent=1\n",
         "GET /rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\n"
         "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Jynet)/3.5.0\n \n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        WriteSettings(c.setting);
        Transport().InitUserAgent();
        LoopbackServer server(LoopbackServer::Script::Answer({kBody}));
        std::string stream;
        EXPECT_EQ(Request(server, stream), 0);
        EXPECT_EQ(server.Request(), c.request);
        EXPECT_EQ(stream, kBody);
        EXPECT_TRUE(LogHas("ConnectRequest() sent: " + c.request));
        EXPECT_TRUE(LogHas("ConnectRequest(): recv returns 0, graceful closure"));
        EXPECT_TRUE(LogHas("ConnectRequest --- Done Cleanup"));
    }
}

TEST_F(ConnectRequestTest, StatusLineAndHeadersLeaveOnlyTheBody) {
    LoopbackServer server(LoopbackServer::Script::Answer(
        {"HTTP/1.0 200 OK\r\nServer: Resin/3.0\r\nContent-Type: text/plain\r\n\r\n" + kBody}));
    std::string stream;
    ASSERT_EQ(Request(server, stream), 0);
    EXPECT_EQ(stream, kBody);
}

TEST_F(ConnectRequestTest, GetUrlDataParsesTheBody) {
    LoopbackServer server(LoopbackServer::Script::Answer({"HTTP/1.0 200 OK\r\n\r\n" + kBody}));
    KvNetUtil net;
    KvJspResponse response;
    ASSERT_EQ(net.GetUrlData("127.0.0.1", server.Port(), kPath, &response, false), 0);
    EXPECT_TRUE(response.IsStatusOK());
    EXPECT_STREQ(response.GetDetails("brokerKey"), "K1");
    EXPECT_STREQ(response.GetDetails("ip"), "10.0.0.5");
    EXPECT_TRUE(LogHas(": GetUrlData returned 0\n"));
}

TEST_F(ConnectRequestTest, GetUrlDataGives205ForAnHtmlPage) {
    LoopbackServer server(
        LoopbackServer::Script::Answer({"HTTP/1.0 200 OK\r\n\r\n<html><body>proxy says no</body></html>"}));
    KvNetUtil net;
    KvJspResponse response;
    EXPECT_EQ(net.GetUrlData("127.0.0.1", server.Port(), kPath, &response, false), 205);
    EXPECT_TRUE(LogHas("Non KV response. Error"));
}

TEST_F(ConnectRequestTest, RefusingFirstChunksFail) {
    struct Case {
        const char* chunk;
        const char* logged;
        bool credentialsNeeded;
    };
    const Case cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "======!!!Credentials required for proxy!!!======", true},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
         "======!!!Credentials required for proxy!!!======", true},
        {"HTTP/1.0 403 Forbidden\r\n\r\nStatusCode=200\r\n", "======!!!Forbidden Server!!!======>: 127.0.0.1", false},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "======!!!Proxy Error !!!======>: 127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        WriteSettings("");
        Device().SetProxyCredentialsNeeded(false);
        LoopbackServer server(LoopbackServer::Script::Answer({c.chunk}));
        std::string stream;
        EXPECT_EQ(Request(server, stream), -1);
        EXPECT_EQ(stream, "");
        EXPECT_TRUE(LogHas(c.logged));
        EXPECT_EQ(Device().GetProxyCredentialsNeeded(), c.credentialsNeeded);
        EXPECT_TRUE(LogHas("ConnectRequest --- Done Cleanup"));
    }
}

TEST_F(ConnectRequestTest, ALaterChunkHolding403IsAppended) {
    const std::string first = "HTTP/1.0 200 OK\r\n\r\nStatusCode=200\r\nN=OK\r\n";
    const std::string second = "D=HTTP/1.0 403 is text here\r\nX=a=1\r\n";
    LoopbackServer server(LoopbackServer::Script::Answer({first, second}, [](size_t) {
        // The second chunk goes out once the first was taken as a chunk of its own.
        EXPECT_TRUE(WaitUntil([] { return LogHas("\tnRet: "); }, std::chrono::seconds(10)));
    }));
    std::string stream;
    EXPECT_EQ(Request(server, stream), 0);
    EXPECT_EQ(LogCount("\tnRet: "), 2);
    EXPECT_EQ(stream, "StatusCode=200\r\nN=OK\r\nD=HTTP/1.0 403 is text here\r\nX=a=1\r\n");
}

TEST_F(ConnectRequestTest, UnresolvableHostFailsBeforeAnySocket) {
    KvNetUtil net;
    std::string stream;
    EXPECT_EQ(net.ConnectRequest("kvtest-no-such-host.invalid", 80, kPath, stream, false), -1);
    EXPECT_TRUE(LogHas("ConnectRequest--in inaddr_none"));
    EXPECT_TRUE(LogHas("gethostbyname error: "));
    EXPECT_FALSE(LogHas("ConnectRequest--Calling Connect"));
    EXPECT_FALSE(LogHas("ConnectRequest--done gethostbyname"));
}

TEST_F(ConnectRequestTest, ARefusedConnectionFails) {
    uint16_t port = 0;
    {
        // A port that was just free: nobody listens on it.
        LoopbackServer gone(LoopbackServer::Script::Answer({}));
        port = gone.Port();
    }
    KvNetUtil net;
    std::string stream;
    EXPECT_EQ(net.ConnectRequest("127.0.0.1", port, kPath, stream, false), -1);
    EXPECT_TRUE(LogHas("ConnectRequest(): connect error"));
    EXPECT_TRUE(LogHas("WSALastError"));
}

TEST_F(ConnectRequestTest, ASilentBrokerFailsWithinTheReceiveTimeout) {
    SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(1));
    LoopbackServer server(LoopbackServer::Script::Silent());
    std::string stream;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(server, stream), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_TRUE(LogHas("ConnectRequest(): recv error, nRet-1"));
    EXPECT_TRUE(LogHas("ConnectRequest(): receive timed out"));
    // The request had gone out whole before the silence.
    EXPECT_EQ(server.Request(), "GET /rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\nUser-Agent: ZezerEzoz/3.5.0\n \n\n");
    EXPECT_TRUE(server.WaitDone(10000));
}

TEST_F(ConnectRequestTest, AConnectionNeverAcceptedFailsWithinTheConnectTimeout) {
    // A listener whose queue is full: the kernel leaves further connection
    // attempts unanswered.
    platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.Get(), 0), 0);
    ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    platform::UniqueFd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    SetTimeouts(std::chrono::milliseconds(500), std::chrono::seconds(5));
    KvNetUtil net;
    std::string stream;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net.ConnectRequest("127.0.0.1", ntohs(address.sin_port), kPath, stream, false), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
    EXPECT_LT(elapsed, std::chrono::seconds(4));
    EXPECT_TRUE(LogHas("ConnectRequest(): connect error"));
    EXPECT_TRUE(LogHas("ConnectRequest(): connect timed out"));
}

TEST_F(ConnectRequestTest, WithoutTheTlsLibrariesOnlySecureRequestsFail) {
    SetLibraryNames("libkvtest-no-such-ssl.so.3", "libkvtest-no-such-crypto.so.3");
    {
        LoopbackServer server(LoopbackServer::Script::Answer({kBody}));
        std::string stream;
        EXPECT_EQ(Request(server, stream, true), -1);
        EXPECT_EQ(LogCount("Unable to load dll"), 2);
        EXPECT_TRUE(LogHas("Error returned by LoadLibrary: : libkvtest-no-such-ssl.so.3"));
        EXPECT_TRUE(LogHas("Error returned by LoadLibrary: : libkvtest-no-such-crypto.so.3"));
        // The request ended before any connection.
        EXPECT_FALSE(LogHas("ConnectRequest--Calling Connect"));
        EXPECT_FALSE(server.WaitDone(0));
    }
    LoopbackServer server(LoopbackServer::Script::Answer({kBody}));
    std::string stream;
    EXPECT_EQ(Request(server, stream, false), 0);
    EXPECT_EQ(stream, kBody);
}

TEST_F(ConnectRequestTest, ASecureRequestToAPlainServerFailsTheHandshake) {
    LoopbackServer::Script script = LoopbackServer::Script::Answer({"HTTP/1.0 200 OK\r\n\r\n" + kBody});
    script.answerFirstBytes = true;
    LoopbackServer server(script);
    std::string stream;
    EXPECT_EQ(Request(server, stream, true), -1);
    EXPECT_TRUE(LogHas("ConnectRequest() SSL_connect fail"));
    EXPECT_TRUE(LogHas("ConnectRequest() SSL_connect establisment fail"));
    EXPECT_EQ(LogCount("SSL_write error:"), 2);
    EXPECT_TRUE(LogHas("ConnectRequest --- SSL Cleanup"));
    EXPECT_EQ(stream, "");
}

// Through an HTTP proxy: the absolute URL, Pragma and the authorization go
// to the proxy, and the credentials never reach the log.
class ProxyRequestTest : public TransportFixture {
protected:
    void UseProxy(uint16_t port) {
        const std::string proxy = "http://alice:secret@127.0.0.1:" + std::to_string(port);
        m_environment.Set("http_proxy", proxy);
        m_environment.Set("https_proxy", proxy);
        KvInitDeviceProxy(Device());
        ASSERT_TRUE(Device().GetProxyEnabled());
        std::filesystem::remove(kDebugLogFile);
    }
};

TEST_F(ProxyRequestTest, PlainRequestGoesToTheProxyWithItsFields) {
    WriteSettings("BrokerIP=broker.example\nBrokerPort=8080\nDeviceUID=10.0.0.7-001122334455-0\nDeviceSID=S1\n");
    // The second connection is the report of the proxy learned from the first answer.
    LoopbackServer::Script script =
        LoopbackServer::Script::Answer({"HTTP/1.0 200 OK\r\nVia: 1.1 corporate-proxy\r\n\r\n" + kBody});
    script.connections = 2;
    LoopbackServer proxy(script);
    UseProxy(proxy.Port());
    KvNetUtil net;
    std::string stream;
    EXPECT_EQ(net.ConnectRequest("broker.example", 8080, kPath, stream, false), 0);
    EXPECT_EQ(proxy.Request(),
              "GET http://broker.example:8080/rodo/Heartbeat.jsp?deviceSID=S1 HTTP/1.0\n"
              "User-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\n\n");
    EXPECT_EQ(stream, kBody);
    EXPECT_TRUE(LogHas("Proxy-Authorization: Basic ********"));
    EXPECT_FALSE(LogHas("YWxpY2U6c2VjcmV0"));
    EXPECT_EQ(Device().GetProxyIdentity(), "Via: 1.1 corporate-proxy\r");
    ASSERT_TRUE(proxy.WaitDone(10000));
    EXPECT_EQ(proxy.Request(1),
              "GET http://broker.example:8080/rodo/RecordHttpProxy.jsp?deviceUID=10.0.0.7-001122334455-0"
              "&domainSID=0&vendorSID=0&brokerSID=0&port=8080&securePort=0&ipAddress=10.0.0.7"
              "&proxyID=Via%3A%201.1%20corporate%2Dproxy%0D&proxy_is_socks=No&deviceSID=S1"
              "&retcode=HTTP%2F1.0%20200%20OK%0D%0AVia%3A%201.1%20corpor&credType=util%20conreq HTTP/1.0\n"
              "User-Agent: ZezerEzoz/3.5.0\nPragma: no-cache\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\n\n");
    EXPECT_EQ(LogCount("RecordHttpProxy sent"), 1);
}

TEST_F(ProxyRequestTest, AResinServerIsNotTakenAsTheProxy) {
    LoopbackServer proxy(
        LoopbackServer::Script::Answer({"HTTP/1.0 200 OK\r\nServer: Resin/3.0\r\nVia: 1.1 other\r\n\r\n" + kBody}));
    UseProxy(proxy.Port());
    KvNetUtil net;
    std::string stream;
    EXPECT_EQ(net.ConnectRequest("broker.example", 8080, kPath, stream, false), 0);
    EXPECT_EQ(Device().GetProxyIdentity(), "");
}

}  // namespace

namespace {

TEST_F(ConnectRequestTest, AStandInAnswersInPlaceOfTheNetworkUntilItIsTakenAway) {
    std::vector<std::string> asked;
    Transport().SetStandIn(
        [&asked](const char* host, unsigned short port, const char* path, std::string& stream, bool secure) {
            asked.push_back(std::string(host) + ":" + std::to_string(port) + path + (secure ? " secure" : ""));
            stream += kBody;
            return 0;
        });
    std::string stream;
    KvNetUtil net;
    EXPECT_EQ(net.ConnectRequest("192.0.2.1", 443, kPath, stream, true), 0);
    EXPECT_EQ(stream, kBody);
    EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.1:443/rodo/Heartbeat.jsp?deviceSID=S1 secure"}));

    Transport().SetStandIn({});
    LoopbackServer server(LoopbackServer::Script::Answer({kBody}));
    stream.clear();
    EXPECT_EQ(Request(server, stream), 0);
    EXPECT_EQ(stream, kBody);
    EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
