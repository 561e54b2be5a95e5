#include "modules/KvRouter.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ModuleTestSupport.h"
#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "modules/KvModuleCall.h"
#include "modules/KvModuleTable.h"
#include "platform/CriticalSection.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "sdk/KvUser.h"
#include "support/WaitUntil.h"

namespace {

using kvtest::Connection;
using kvtest::kSampleModuleDir;
using kvtest::kTestModuleDir;
using kvtest::ReadFile;
using kvtest::Request;

constexpr const char* kModules =
    "Modules=KvRecordingModule.dll;KvBytesSentModule.dll;KvNoExportModule.dll;KvDiagnosticModule.dll;"
    "KvMissingModule.dll;\n";

// The modules are called from where they were built, as from a web root.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_work.WriteSettings(kModules);
        KvDevice::Global().LoadModules("$Revision: 1.160 $");
        g_hSSLWait->Set();
    }
    void TearDown() override { KvModuleCall::SetSharedDataLock(nullptr); }

    // One routed request; what the browser receives once the connection closes.
    static std::string Call(const std::filesystem::path& folder, const std::string& module, const char* query) {
        Connection connection;
        Request request(connection, folder / module, module, query);
        RunDll(request.Get());
        connection.CloseAgent();
        return connection.ReadAll();
    }

    static KvModule& Entry(const char* name) {
        KvModule* entry = KvDevice::Global().FindModule(name);
        if (entry == nullptr) {
            throw std::runtime_error(std::string("not listed: ") + name);
        }
        return *entry;
    }

    kvtest::ScopedWorkDir m_work;
};

TEST_F(RouterTest, StatusModuleAnswersItsOperations) {
    KvDevice::Global().SetOnlineState(true);
    const std::string online = Call(kSampleModuleDir, "KvStatusModule.dll", "operation=getonlinestate");
    EXPECT_EQ(online.rfind("HTTP/1.0 200 OK\n", 0), 0u) << online;
    EXPECT_NE(online.find("<html>online=1&</html>"), std::string::npos) << online;

    const std::string init = Call(kSampleModuleDir, "KvStatusModule.dll", "operation=init");
    EXPECT_NE(init.find("online=1&configured="), std::string::npos) << init;
    EXPECT_NE(init.find("&appport="), std::string::npos) << init;

    const std::string page = Call(kSampleModuleDir, "KvStatusModule.dll", nullptr);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nContent-Type: text/html\n\n", 0), 0u) << page;
    EXPECT_NE(page.find("<tr><td>Online</td><td>yes</td></tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>1.0</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find("[%"), std::string::npos) << page;
}

TEST_F(RouterTest, DiagnosticModuleListsTheTable) {
    const std::string answer = Call(kSampleModuleDir, "KvDiagnosticModule.dll", "");
    EXPECT_NE(answer.find("\nKvServer 1.160 0\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\nKvRecordingModule.dll 2.5 0\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\nKvMissingModule.dll - 0\n"), std::string::npos) << answer;
    // Its own call is running while it writes the list; its version was not
    // read because the bare-name search does not reach the samples' folder.
    EXPECT_NE(answer.find("\nKvDiagnosticModule.dll - 1\n"), std::string::npos) << answer;
}

TEST_F(RouterTest, ModuleGetsTheQueryAndTheRecord) {
    platform::CriticalSection dataLock;
    KvModuleCall::SetSharedDataLock(&dataLock);
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "a=1&b=2"), "recorded:a=1&b=2");
    EXPECT_EQ(ReadFile("recorded.txt"), "query=a=1&b=2\npath=" + (kTestModuleDir / "KvRecordingModule.dll").string() +
                                            "\nresource=KvRecordingModule.dll\ndevice=global\ndataLock=set\n"
                                            "peer=127.0.0.1\n");
    EXPECT_EQ(Entry("KvRecordingModule.dll").GetUseCount(), 0);
}

TEST_F(RouterTest, NullQueryReachesTheModuleAsNull) {
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", nullptr), "recorded:(null)");
    EXPECT_NE(ReadFile("recorded.txt").find("query=(null)\n"), std::string::npos);
}

TEST_F(RouterTest, TransferModuleEarlyAnswers) {
    struct Case {
        const char* query;
        std::string answer;
    };
    const Case cases[] = {
        {"type=RequestAsset&id=7", "HTTP/1.0 302 Found\nLocation: vclient/foot_asset_detail.html?Success=1\n\n"},
        {"type=ResumeXfer", "HTTP/1.0 302 Found\nLocation: vclient/foot_activity.html?Success=1\n\n"},
        {"type=Other", "transfer module text"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.query);
        std::filesystem::remove("transfer.txt");
        EXPECT_EQ(Call(kTestModuleDir, "KvTransferModule.dll", test.query), test.answer);
        // The module runs in every case.
        EXPECT_EQ(ReadFile("transfer.txt"), test.query);
    }
}

TEST_F(RouterTest, BytesSentLimitsTheAnswer) {
    EXPECT_EQ(Call(kTestModuleDir, "KvBytesSentModule.dll", ""), "0123456789");
}

TEST_F(RouterTest, StaleBytesSentIsNotTakenForTheModules) {
    Connection connection;
    Request request(connection, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "x=1");
    request.Get()->bytesSent = 3;
    RunDll(request.Get());
    connection.CloseAgent();
    EXPECT_EQ(connection.ReadAll(), "recorded:x=1");
}

// A library that misses an export is not called and the agent goes on serving.
TEST_F(RouterTest, MissingExportGivesNoAnswer) {
    EXPECT_EQ(Call(kTestModuleDir, "KvNoExportModule.dll", ""), "");
    EXPECT_EQ(Entry("KvNoExportModule.dll").GetUseCount(), 0);
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "after=1"), "recorded:after=1");
}

TEST_F(RouterTest, UnloadableOrUnlistedModulesGiveNoAnswer) {
    // Listed, but no such file.
    EXPECT_EQ(Call(kTestModuleDir, "KvMissingModule.dll", ""), "");
    EXPECT_EQ(Entry("KvMissingModule.dll").GetUseCount(), 0);
    // Requested under a sub-folder: the resource is not a listed name.
    EXPECT_EQ(Call(kTestModuleDir, "sub/KvRecordingModule.dll", ""), "");
    EXPECT_FALSE(std::filesystem::exists("recorded.txt"));
}

// Whatever a module throws reaches the caller as a standard exception with
// its text, after the call is cleaned up, and the next call runs.
TEST_F(RouterTest, ThrowingModuleDoesNotTakeTheAgentDown) {
    const std::pair<const char*, const char*> cases[] = {
        {"throw=std", "recording module failed"},
        {"throw=own", "recording module's own failure"},  // its class lives in the unloaded library
        {"throw=int", "module threw a non-standard exception"},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        Connection connection;
        Request request(connection, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", query);
        try {
            RunDll(request.Get());
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), message);
        }
        connection.CloseAgent();
        EXPECT_EQ(connection.ReadAll(), "");
        EXPECT_EQ(Entry("KvRecordingModule.dll").GetUseCount(), 0);
    }
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "ok=1"), "recorded:ok=1");
}

TEST_F(RouterTest, LoginCallsHandTheModulesUserToTheDevice) {
    KvDevice& device = KvDevice::Global();
    device.SetUser(nullptr);
    // Not a login call: the user object is not taken.
    Call(kTestModuleDir, "KvRecordingModule.dll", "operation=other&uid=bob");
    EXPECT_FALSE(device.HasUserObject());

    Call(kTestModuleDir, "KvRecordingModule.dll", "operation=login&uid=alice");
    std::string uid;
    device.WithUser([&](const KvUser* user) { uid = user != nullptr && user->GetUserUID() ? user->GetUserUID() : ""; });
    EXPECT_EQ(uid, "alice");
    device.SetUser(nullptr);
}

TEST_F(RouterTest, DisplayHelpPostsACopyToTheMainWindow) {
    std::string posted;
    const platform::WindowHandle window = platform::Window::Create(
        "Jynet", "Jynet",
        [&](platform::WindowHandle self, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
            if (message == platform::WM_COMMAND && platform::LowWord(wParam) == 40009) {
                // The window owns the copy.
                const std::unique_ptr<char[]> text(reinterpret_cast<char*>(lParam));
                posted = text.get();
                return platform::LRESULT{0};
            }
            return platform::Window::DefaultProc(self, message, wParam, lParam);
        });
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "operation=displayhelp"), "file=help.chm&page=intro&");
    platform::Message message;
    while (posted.empty() && platform::MessageQueue::Get(message)) {
        platform::MessageQueue::Dispatch(message);
    }
    EXPECT_EQ(posted, "file=help.chm&page=intro&");
    EXPECT_TRUE(platform::Window::Destroy(window));
}

// A running call keeps the entry from being locked; a call made while it is
// locked waits for the unlock before the module runs.
TEST_F(RouterTest, LockedEntryHoldsCallsBack) {
    KvModule& entry = Entry("KvRecordingModule.dll");

    Connection running;
    Request runningRequest(running, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "wait=1");
    std::thread first([&] { RunDll(runningRequest.Get()); });
    while (entry.GetUseCount() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(entry.TryLock());
    ASSERT_EQ(send(running.Browser(), "g", 1, MSG_NOSIGNAL), 1);  // lets the module answer
    first.join();
    running.CloseAgent();
    EXPECT_EQ(running.ReadAll(), "recorded:wait=1");

    ASSERT_TRUE(entry.TryLock());
    Connection held;
    Request heldRequest(held, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "held=1");
    std::thread second([&] { RunDll(heldRequest.Get()); });
    while (entry.GetWaitingCount() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(entry.GetUseCount(), 0);
    EXPECT_FALSE(held.HasData());
    EXPECT_EQ(ReadFile("recorded.txt").find("held=1"), std::string::npos);
    EXPECT_TRUE(entry.Unlock());
    second.join();
    held.CloseAgent();
    EXPECT_EQ(held.ReadAll(), "recorded:held=1");
}

// A request waits for SSLWait and runs its module once it is set.
TEST_F(RouterTest, WaitsForTheSslEvent) {
    m_work.WriteSettings(std::string("LogLevel=3\n") + kModules);
    m_work.RestartLog();
    g_hSSLWait->Reset();
    Connection connection;
    Request request(connection, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "ssl=1");
    std::thread caller([&] { RunDll(request.Get()); });
    // The call has begun (it logs before it waits); while the event stays
    // reset the module does not run and nothing is answered.
    const bool began = kvtest::WaitUntil([] { return ReadFile(kDebugLogFile).find("RunDll: ") != std::string::npos; },
                                         std::chrono::seconds(10));
    pollfd answer{connection.Browser(), POLLIN, 0};
    const int answered = began ? poll(&answer, 1, 300) : -1;
    const bool moduleRan = std::filesystem::exists("recorded.txt");
    g_hSSLWait->Set();
    caller.join();
    EXPECT_TRUE(began);
    EXPECT_EQ(answered, 0) << "answered before the event was set";
    EXPECT_FALSE(moduleRan);
    connection.CloseAgent();
    EXPECT_EQ(connection.ReadAll(), "recorded:ssl=1");
    EXPECT_NE(ReadFile(kDebugLogFile).find("seconds for ssl connection"), std::string::npos);
}

}  // namespace
