/*
 * Checks the pieces of a proxy report: UrlEncode and GetHeaderLine, how KvProxyReport judges an
 * answer body, and the RecordHttpProxy query BuildPath makes from the device settings. Against the
 * reference broker, it checks whether KvNetUtil::RecordHttpProxy counts a report as carried and
 * sends exactly the built path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ProxyReportFixture.h"
#include "net/KvProxyReport.h"
#include "net/KvProxyText.h"
#include "sdk/KvNetUtil.h"
#include "support/LiveBroker.h"
#include "support/TransportFixture.h"

using namespace kv;

namespace {

using kvtest::AgentRequest;

TEST(ProxyText, UrlEncode) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Letters, digits and '.' stay; every other byte, '-', '_', '~' and NUL included, becomes %
    // and two upper-case hex digits, so a space gives %20 and a carriage return gives %0D.
    const Case cases[] = {
        {"util conreq", "util%20conreq"},
        {"192.168.1.20", "192.168.1.20"},
        {"\xE9", "%E9"},
        {"Via: 1.1 a-b_c~\r\n", "Via%3A%201.1%20a%2Db%5Fc%7E%0D%0A"},
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
    }
}

TEST(ProxyText, GetHeaderLine) {
    const std::string answer = "HTTP/1.0 200 OK\r\nServer: squid/5.7\r\nX-Via: inner\r\nVia: 1.1 gate\r\n\r\n";
    struct Case {
        std::string text;
        const char* name;
        std::optional<std::string> line;
    };
    // The name is found as text anywhere, then the line runs to the next newline and keeps a
    // carriage return; a name with no match gives nullopt.
    const Case cases[] = {
        {answer, "Server", "Server: squid/5.7\r"},
        {answer, "Via", "Via: inner\r"},   // found anywhere, here inside X-Via
        {answer, "server", std::nullopt},  // case-sensitive
        {answer, "Date", std::nullopt},
        {"Via: 1.0 last line", "Via", "Via: 1.0 last line"},
        {"Server:\n", "Server", "Server:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetHeaderLine(c.text, c.name), c.line) << c.name;
    }
}

TEST(ProxyReportAnswer, JudgedAsTheBrokerAnswerReader) {
    struct Case {
        std::string body;
        KvProxyReport::Answer answer;
    };
    // Only the exact line StatusCode=200 counts as OK: a trailing space makes it another status,
    // and text without a StatusCode line, the empty body included, is no broker answer.
    const Case cases[] = {
        {"StatusCode=200\r\nStatusName=OK\r\nStatusDescription=proxy recorded\r\nDetails=\r\n",
         KvProxyReport::Answer::kStatusOk},
        {"StatusCode=500\r\nStatusName=Status500\r\n", KvProxyReport::Answer::kOtherStatus},
        {"StatusCode=200 \r\n", KvProxyReport::Answer::kOtherStatus},
        {"<html><body>proxy says no</body></html>", KvProxyReport::Answer::kNotBrokerAnswer},
        {"", KvProxyReport::Answer::kNotBrokerAnswer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KvProxyReport::JudgeAnswer(c.body), c.answer) << c.body;
    }
}

class ReportQueryTest : public kvtest::TransportFixture {};

TEST_F(ReportQueryTest, BuildsTheQueryFromTheSettings) {
    const std::string identifiers =
        "DeviceUID=10.0.0.7-001122334455-0\nDomainSID=D1\nVendorSID=V1\nBrokerSID=B1\nBrokerPort=8080\n"
        "BrokerSecurePort=8443\n";
    const std::string common =
        "/rodo/RecordHttpProxy.jsp?deviceUID=10.0.0.7-001122334455-0&domainSID=D1&vendorSID=V1&brokerSID=B1"
        "&port=8080&securePort=8443&ipAddress=10.0.0.7";
    const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
    struct Case {
        const char* name;
        std::string settings;
        const char* tag;
        const char* identity;
        const char* result;
        bool socks;
        std::string path;
    };
    const Case cases[] = {
        {"with a SID", identifiers + "DeviceSID=S1\n", "util estbProxy", "Server: squid/5.7\r", "HTTP/1.0 407 x", false,
         common + "&proxyID=Server%3A%20squid%2F5.7%0D&proxy_is_socks=No&deviceSID=S1&retcode=HTTP%2F1.0%20407%20x"
                  "&credType=util%20estbProxy"},
        {"without a SID, no result text", identifiers + "DeviceSID=None\n", "util estbSocks 2", "socks", nullptr, true,
         common + "&proxyID=socks&proxy_is_socks=Yes&retcode=OK&credType=util%20estbSocks%202"},
        {"a result of 100 characters", identifiers + "DeviceSID=None\n", "Jynet 1", "http", hundred.c_str(), false,
         common + "&proxyID=http&proxy_is_socks=No&retcode=" + std::string(50, 'a').substr(0, 32) +
             "&credType=Jynet%201"},
        {"a UID without a dash, empty and missing values", "DeviceUID=host\nDomainSID=\nDeviceSID=\n", "t", "", "",
         false,
         "/rodo/RecordHttpProxy.jsp?deviceUID=host&domainSID=&vendorSID=0&brokerSID=0&port=0&securePort=0"
         "&ipAddress=host&proxyID=&proxy_is_socks=No&deviceSID=&retcode=&credType=t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.settings);
        // BuildPath reads the settings written just before it, so each case sees only its own.
        EXPECT_EQ(KvProxyReport::BuildPath(c.tag, c.identity, c.result, c.socks), c.path);
    }
}

// The report as the broker receives it, and what its answer makes of the result.
class RecordHttpProxyTest : public kvtest::ProxyReportFixture {};

TEST_F(RecordHttpProxyTest, IsCarriedWhenTheBrokerAnswers) {
    struct Case {
        const char* mode;
        bool carried;
        const char* logged;
    };
    // An answer with a bad status still counts as carried; a body that is not a broker answer, or
    // a proxy error, does not, and each case logs its own code.
    const Case cases[] = {
        {nullptr, true, "RecordHttpProxy sent"},
        {"status500", true, "RecordHttpProxy call failed:0"},  // an answer, not a good one
        {"notbroker", false, "RecordHttpProxy call failed:205"},
        {"proxy502", false, "RecordHttpProxy call failed:-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : "normal");
        m_broker->Admin("/admin/reset");
        if (c.mode != nullptr) {
            m_broker->Admin(std::string("/admin/misbehave?page=RecordHttpProxy.jsp&mode=") + c.mode);
        }
        UseSettings("DeviceSID=S1\n");
        KvNetUtil net;
        // The device's proxy is off, so the report goes straight to the broker as one request.
        EXPECT_EQ(net.RecordHttpProxy("Jynet 3", "Via: 1.1 gate", "OK - SID set", false), c.carried);
        EXPECT_TRUE(LogHas(c.logged));
        ASSERT_EQ(m_broker->RequestCount(), 1);
        EXPECT_EQ(m_broker->RequestText(1),
                  AgentRequest(KvProxyReport::BuildPath("Jynet 3", "Via: 1.1 gate", "OK - SID set", false), false));
    }
}

}  // namespace
