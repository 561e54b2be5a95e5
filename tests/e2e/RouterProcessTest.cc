#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/AgentProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;
using kvtest::LiveBroker;

namespace {

// An agent that the broker's heartbeat answers have set offline, driven like
// a browser. Its web root holds recording modules under the names the
// router's rules look for.
class RouterProcessTest : public testing::Test {
protected:
    void SetUp() override {
        m_broker.Admin("/admin/misbehave?mode=status500&page=Heartbeat.jsp&count=-1");
        m_broker.Admin("/admin/config?fw=1");  // the login answer says the device is behind a firewall
        m_agent = std::make_unique<AgentProcess>(
            "Modules=KVLoginModule.dll;KvJyModule.dll;KvProxyModule.dll;KvStatusmodule.dll;KvTransferModule.dll;"
            "KvRecordingModule.dll;\nBrokerPort=" +
            std::to_string(m_broker.PlainPort()) + "\nBrokerSecurePort=" + std::to_string(m_broker.SecurePort()) +
            "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\nAppIP=0\nHeartbeatSleep=3600000\n");
        for (const char* folder : {KV_ROUTED_MODULE_DIR, KV_TEST_MODULE_DIR}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path().extension() == ".dll") {
                    fs::copy_file(entry.path(), m_agent->WorkDir() / entry.path().filename(),
                                  fs::copy_options::overwrite_existing);
                }
            }
        }
        m_agent->Start();
        m_port = m_agent->WaitForPort();
        ASSERT_GT(m_port, 0);
        ASSERT_TRUE(m_agent->WaitForLog("SetOnlineState to offline"));
    }

    void TearDown() override { m_agent->Stop(); }

    std::string Get(const std::string& target) { return m_agent->Request("GET " + target + " HTTP/1.0\r\n\r\n"); }

    [[nodiscard]] std::string Offline(const std::string& page) const {
        return "HTTP/1.0 302 Found\nLocation: http://localhost:" + std::to_string(m_port) + "/vclient/" + page +
               "?kvstatus=-1&details=Device offline&Success=0\n\n";
    }

    LiveBroker m_broker;
    std::unique_ptr<AgentProcess> m_agent;
    int m_port = 0;
};

}  // namespace

// One request for each of the router's own answers, as the browser gets it
// through the server (KvRouteDecisionTest pins which request gets which).
TEST_F(RouterProcessTest, OfflineRequestsGetTheRoutersAnswers) {
    EXPECT_EQ(Get("/KvProxyModule.dll?operation=set"), Offline("kvstatus.html"));
    EXPECT_EQ(Get("/KvTransferModule.dll?type=RequestAsset"), Offline("foot_asset_detail.html"));
    EXPECT_EQ(Get("/KvRecordingModule.dll?a=1"), Offline("foot_myassets.html"));
    EXPECT_EQ(Get("/KvJyModule.dll?operation=init"), "kvstatus=404\n\n");
    // What the start-up login's answer said, without a line feed.
    EXPECT_EQ(Get("/KvJyModule.dll?operation=getnetworksettings"),
              "kvstatus=404&ip=127.0.0.1&requestip=127.0.0.1&fw=1");
    EXPECT_EQ(Get("/KvRecordingModule.dll?operation=register"), "recorded:operation=register");
}

TEST_F(RouterProcessTest, AnOfflineLoginRequestLogsInAndRestartsTheHeartbeat) {
    const int heartbeats = std::stoi(m_broker.Admin("/admin/count?page=Heartbeat.jsp"));
    m_broker.Admin("/admin/misbehave?mode=clear");
    EXPECT_EQ(Get("/KVLoginModule.dll?operation=login"), "recorded:operation=login");
    // The new heartbeat polls at once and finds the broker.
    EXPECT_EQ(
        m_broker.Admin("/admin/wait?count=" + std::to_string(heartbeats + 1) + "&page=Heartbeat.jsp&timeout=20000"),
        std::to_string(heartbeats + 1) + "\n");
    ASSERT_TRUE(m_agent->WaitForLog("HeartbeatThread status is OK"));
    EXPECT_EQ(Get("/KvProxyModule.dll?operation=set"), "recorded:operation=set");
}

TEST_F(RouterProcessTest, AFailedOfflineLoginAnswersRegisterFailed) {
    m_broker.Admin("/admin/misbehave?mode=login500");
    EXPECT_EQ(Get("/KVLoginModule.dll?operation=login"),
              "HTTP/1.0 302 Found\nLocation: http://localhost:" + std::to_string(m_port) +
                  "/vclient/engine.html?kvstatus=-1&details=Device register failed&login=false\n\n");
}
