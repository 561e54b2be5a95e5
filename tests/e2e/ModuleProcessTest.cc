#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/AgentProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::AgentProcess;

namespace {

// An agent whose web root holds the sample modules and the test modules.
class ModuleProcessTest : public testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<AgentProcess>(
            "Modules=KvBytesSentModule.dll;KvNoExportModule.dll;KvDiagnosticModule.dll;\nLogLevel=4\n");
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
    }

    void TearDown() override { m_agent->Stop(); }

    std::unique_ptr<AgentProcess> m_agent;
};

}  // namespace

TEST_F(ModuleProcessTest, ListedModuleAnswersTheBrowser) {
    const std::string answer = m_agent->Request("GET /KvStatusModule.dll?operation=getonlinestate HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u) << answer;
    // No broker here: the device is offline.
    EXPECT_NE(answer.find("online=0&"), std::string::npos) << answer;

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
