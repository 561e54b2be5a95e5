/*
 * Runs the agent against a live broker through a proxy process that demands a user name and
 * password, with the proxy given only through environment variables. StartAgent clears the proxy
 * variables, sets the ones for the proxy kind, copies in the login module and waits for the
 * agent's port. The tests then read the agent log, the broker's admin counters and the proxy log.
 * Each test also checks that the password never shows up in the agent's log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/AgentProcess.h"
#include "support/Environment.h"
#include "support/LiveBroker.h"
#include "support/ProxyProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::LiveBroker;
using kvtest::ProxyProcess;

namespace {

// The agent behind a real proxy that demands credentials: it finds the proxy
// in the environment, as on a company desktop.
class ProxyProcessTest : public testing::Test {
protected:
    std::unique_ptr<AgentProcess> StartAgent(const std::string& proxyUrl) {
        // Clearing every proxy variable first keeps proxies set on the machine running the tests
        // away from the agent.
        m_environment.UnsetAll();
        // A socks5 URL goes in all_proxy; any other URL goes in http_proxy.
        m_environment.Set(proxyUrl.starts_with("socks5") ? "all_proxy" : "http_proxy", proxyUrl);
        // For SOCKS, https_proxy is set empty, so only all_proxy names a proxy.
        m_environment.Set("https_proxy", proxyUrl.starts_with("socks5") ? "" : proxyUrl);
        auto agent = std::make_unique<AgentProcess>(
            "BrokerPort=" + std::to_string(m_broker.PlainPort()) +
            "\nBrokerSecurePort=" + std::to_string(m_broker.SecurePort()) +
            "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nAppIP=0\nModules=KVLoginModule.dll;\n");
        fs::copy_file(fs::path(KV_ROUTED_MODULE_DIR) / "KVLoginModule.dll", agent->WorkDir() / "KVLoginModule.dll");
        agent->Start();
        EXPECT_GT(agent->WaitForPort(), 0);
        return agent;
    }

    // Asks the broker how many requests it recorded for a page; std::stoi throws if the admin
    // answer does not start with a number.
    [[nodiscard]] int Count(const std::string& page) const {
        return std::stoi(m_broker.Admin("/admin/count?page=" + page));
    }

    LiveBroker m_broker;
    kvtest::EnvironmentGuard m_environment{kvtest::kProxyVariables};
};

}  // namespace

TEST_F(ProxyProcessTest, LogsInAndPollsThroughAnHttpProxyWithCredentials) {
    const ProxyProcess proxy(ProxyProcess::Kind::kHttp, "agent", "s3cret");
    auto agent = StartAgent(proxy.Url("agent:s3cret"));
    ASSERT_TRUE(agent->WaitForLog("login OK."));
    // Polling through the proxy is checked as well as the login: the call returns "1\n" once the
    // broker has seen one heartbeat.
    ASSERT_EQ(m_broker.Admin("/admin/wait?count=1&page=Heartbeat.jsp&timeout=20000"), "1\n");
    const std::string log = proxy.Log();
    // An HTTP proxy carries the agent's traffic as a CONNECT tunnel, so the proxy log must show
    // one.
    EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
    EXPECT_EQ(agent->Log().find("s3cret"), std::string::npos);
    EXPECT_EQ(agent->Stop(), 0);
}

TEST_F(ProxyProcessTest, LogsInAndPollsThroughASocksServerWithCredentials) {
    const ProxyProcess proxy(ProxyProcess::Kind::kSocks, "agent", "s3cret");
    auto agent = StartAgent(proxy.Url("agent:s3cret"));
    ASSERT_TRUE(agent->WaitForLog("login OK."));
    ASSERT_EQ(m_broker.Admin("/admin/wait?count=1&page=Heartbeat.jsp&timeout=20000"), "1\n");
    EXPECT_EQ(agent->Log().find("s3cret"), std::string::npos);
    EXPECT_EQ(agent->Stop(), 0);
}

TEST_F(ProxyProcessTest, TheBrowserGivesTheCredentialsTheProxyAsksFor) {
    const ProxyProcess proxy(ProxyProcess::Kind::kHttp, "agent", "s3cret");
    // The URL carries no credentials, so the start-up login fails and the agent waits for the
    // browser to supply them.
    auto agent = StartAgent(proxy.Url());
    ASSERT_TRUE(agent->WaitForLog("Error on device login. Awaiting correction"));
    const std::string engine = "HTTP/1.0 302 Found\nLocation: http://localhost:" + std::to_string(agent->Port()) +
                               "/vclient/engine.html?kvstatus=";
    // With no creds the answer carries kvstatus 456, and with wrong creds 457; neither request
    // reaches DeviceLogin.jsp, as the count of 0 confirms.
    EXPECT_EQ(agent->Request("GET /KVLoginModule.dll?operation=login HTTP/1.0\r\n\r\n"),
              engine + "456&details=Proxy credentials needed&login=false\n\n");
    EXPECT_EQ(agent->Request("GET /KVLoginModule.dll?operation=login&creds=agent:wrong HTTP/1.0\r\n\r\n"),
              engine + "457&details=Proxy credentials needed&login=false\n\n");
    EXPECT_EQ(Count("DeviceLogin.jsp"), 0);
    // With the right creds the request reaches the recording module, whose answer echoes the
    // query, and the broker then counts at least one login.
    EXPECT_EQ(agent->Request("GET /KVLoginModule.dll?operation=login&creds=agent:s3cret HTTP/1.0\r\n\r\n"),
              "recorded:operation=login&creds=agent:s3cret");
    EXPECT_GE(Count("DeviceLogin.jsp"), 1);
    EXPECT_EQ(agent->Log().find("s3cret"), std::string::npos);
    EXPECT_EQ(agent->Stop(), 0);
}
