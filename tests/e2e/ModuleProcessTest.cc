#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/AgentProcess.h"
#include "support/Environment.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;

namespace {

// An agent whose web root holds the sample modules and the test modules, and
// whose PATH finds a help viewer that writes the address it is given into
// <root>/help-opened.
class ModuleProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // Logged in with the reference broker: every module may run.
        m_agent = std::make_unique<AgentProcess>(
            "Modules=KvBytesSentModule.dll;KvNoExportModule.dll;KvDiagnosticModule.dll;KvRecordingModule.dll;\n"
            "LogLevel=4\nBrokerPort=" +
            std::to_string(m_broker.PlainPort()) + "\nBrokerSecurePort=" + std::to_string(m_broker.SecurePort()) +
            "\nDeviceSID=sid-e2e\nDeviceUID=uid-e2e\n");
        const fs::path bin = m_agent->Root() / "bin";
        fs::create_directories(bin);
        kvtest::WriteFile(bin / "xchm", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + HelpOpened().string() + "'\n");
        fs::permissions(bin / "xchm", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_path.Set("PATH", bin.string() + ":" + (path != nullptr ? path : ""));
        for (const char* folder : {KV_SAMPLE_MODULE_DIR, KV_TEST_MODULE_DIR}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (name.ends_with(".dll") || name.ends_with(".htx")) {
                    fs::copy_file(entry.path(), m_agent->WorkDir() / name, fs::copy_options::overwrite_existing);
                }
            }
        }
        m_agent->Start();
        ASSERT_GT(m_agent->WaitForPort(), 0);
        ASSERT_TRUE(m_agent->WaitForLog("HeartbeatThread status is OK"));
    }

    void TearDown() override { m_agent->Stop(); }

    [[nodiscard]] fs::path HelpOpened() const { return m_agent->Root() / "help-opened"; }

    kvtest::LiveBroker m_broker;
    kvtest::EnvironmentGuard m_path{{"PATH"}};
    std::unique_ptr<AgentProcess> m_agent;
};

}  // namespace

TEST_F(ModuleProcessTest, ListedModuleAnswersTheBrowser) {
    const std::string answer = m_agent->Request("GET /KvStatusModule.dll?operation=getonlinestate HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u) << answer;
    // The broker answers the heartbeat: the device is online.
    EXPECT_NE(answer.find("online=1&"), std::string::npos) << answer;

    const std::string modules = m_agent->Request("GET /KvDiagnosticModule.dll HTTP/1.0\r\n\r\n");
    EXPECT_NE(modules.find("KvStatusModule.dll"), std::string::npos) << modules;
    EXPECT_NE(modules.find("KvBytesSentModule.dll"), std::string::npos) << modules;
}

// The server sends module answers itself, with its trace entries.
TEST_F(ModuleProcessTest, ModuleAnswerIsSentByTheServer) {
    EXPECT_EQ(m_agent->Request("GET /KvBytesSentModule.dll HTTP/1.0\r\n\r\n"), "0123456789");
    ASSERT_TRUE(m_agent->WaitForLog("KvServer done calling RunDLL"));
    const std::string log = m_agent->Log();
    EXPECT_NE(log.find("SendBuffer====>:: " + (m_agent->WorkDir() / "KvBytesSentModule.dll").string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<===SendBuffer: Total sent: 10\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Want to send: "), std::string::npos) << "the SDK's sender was used";
}

TEST_F(ModuleProcessTest, ModuleMissingAnExportGivesNoAnswerAndTheAgentServesOn) {
    EXPECT_EQ(m_agent->Request("GET /KvNoExportModule.dll HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(m_agent->Request("GET /index.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
}

TEST_F(ModuleProcessTest, UnlistedLibraryIsServedAsAFileOrRefused) {
    // Not in the module table: the file rules apply, and they do not allow .dll files.
    fs::copy_file(m_agent->WorkDir() / "KvBytesSentModule.dll", m_agent->WorkDir() / "KvOther.dll");
    EXPECT_EQ(m_agent->Request("GET /KvOther.dll HTTP/1.0\r\n\r\n"), "");
}

// A module's help answer goes from the client thread to the main window,
// which opens the help viewer on the file and page the answer names.
TEST_F(ModuleProcessTest, DisplayHelpOpensTheViewerFromTheMainWindow) {
    EXPECT_EQ(m_agent->Request("GET /KvRecordingModule.dll?operation=displayhelp HTTP/1.0\r\n\r\n"),
              "file=help.chm&page=intro&");
    EXPECT_TRUE(
        kvtest::WaitUntil([&] { return kvtest::ReadFile(HelpOpened()).ends_with("\n"); }, std::chrono::seconds(10)))
        << m_agent->Log();
    EXPECT_EQ(kvtest::ReadFile(HelpOpened()), "mk:@MSITStore:help.chm::/intro\n");
}

// Why a module failed, and when, reaches the status page's source: the
// diagnostic module's live answer.
TEST_F(ModuleProcessTest, AFailingModulesReasonIsInTheLiveAnswer) {
    EXPECT_EQ(m_agent->Request("GET /KvNoExportModule.dll HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(m_agent->Request("GET /KvRecordingModule.dll?throw=std HTTP/1.0\r\n\r\n"), "");
    const std::string live = m_agent->Request("GET /KvDiagnosticModule.dll?operation=live HTTP/1.0\r\n\r\n");
    EXPECT_EQ(live.rfind("HTTP/1.0 200 OK\n", 0), 0u) << live;
    EXPECT_NE(live.find(R"("name":"KvNoExportModule.dll","version":"1.0","calls":0,"locked":false,)"
                        R"("failure":{"kind":"missing-exports","reason":"missing exports: DeallocMem","when":)"),
              std::string::npos)
        << live;
    EXPECT_NE(live.find(R"("name":"KvRecordingModule.dll","version":"2.5","calls":0,"locked":false,)"
                        R"("failure":{"kind":"threw","reason":"threw: recording module failed","when":)"),
              std::string::npos)
        << live;
    // A built-in name without a file says that it cannot be loaded, and why.
    EXPECT_NE(live.find(R"("name":"KvLoginModule.dll","version":null,"calls":0,"locked":false,)"
                        R"("failure":{"kind":"cannot-load","reason":"cannot load: KvLoginModule.dll: cannot open )"
                        R"(shared object file: No such file or directory")"),
              std::string::npos)
        << live;
    EXPECT_NE(live.find(R"("name":"KvBytesSentModule.dll","version":"1.0","calls":0,"locked":false,"failure":null})"),
              std::string::npos)
        << live;
}
