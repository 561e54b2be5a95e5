#include "modules/KvRouter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ModuleTestSupport.h"
#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "modules/KvModuleCall.h"
#include "modules/KvModuleTable.h"
#include "net/KvTransport.h"
#include "platform/Event.h"
#include "sdk/KvUser.h"
#include "server/KvFileServer.h"
#include "support/WaitUntil.h"

using namespace kv;

namespace {

using kvtest::Connection;
using kvtest::kSampleModuleDir;
using kvtest::kTestModuleDir;
using kvtest::ReadFile;
using kvtest::Request;

constexpr const char* kModules =
    "Modules=KvRecordingModule.dll;KvBytesSentModule.dll;KvNoExportModule.dll;KvDiagnosticModule.dll;"
    "KvMissingModule.dll;KvOtherSdkModule.dll;\n";

// The modules are called from where they were built, as from a web root.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_work.WriteSettings(kModules);
        m_modules.Load("$Revision: 1.160 $");
        // Logged in: every module may run (the offline rules have tests of their own).
        m_device.SetOnlineState(true);
    }

    // One routed request; what the browser receives once the connection closes.
    std::string Call(const std::filesystem::path& folder, const std::string& module, const char* query,
                     const std::string& peer = "127.0.0.1") {
        Connection connection;
        Request request(connection, folder / module, module, query, peer);
        m_router.RunDll(request.Get(), SendBuffer);
        connection.CloseAgent();
        return connection.ReadAll();
    }

    KvModule& Entry(const char* name) {
        KvModule* entry = m_modules.FindModule(name);
        if (entry == nullptr) {
            throw std::runtime_error(std::string("not listed: ") + name);
        }
        return *entry;
    }

    static std::string Address(const void* object) {
        std::ostringstream text;
        text << object;
        return text.str();
    }

    kvtest::ScopedWorkDir m_work;
    KvModuleTable m_modules;
    KvDevice m_device{&m_modules};
    KvDataLock m_dataLock;
    const std::shared_ptr<platform::Event> m_sslWait = platform::Event::Create(true, true);
    std::string m_help;
    KvTransport m_transport{&m_device};
    const KvRouter m_router{m_device,    m_modules,
                            m_transport, m_sslWait,
                            &m_dataLock, KvRouter::Hooks{[this](const char* answer) { m_help = answer; }, {}, {}, {}}};
};

TEST_F(RouterTest, StatusModuleAnswersItsOperations) {
    m_device.SetOnlineState(true);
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

// The live state and the log's last lines are for the person at this
// computer: a peer elsewhere gets 403, even one that AllowHosts lists.
TEST_F(RouterTest, DiagnosticLiveStatusAnswersOnlyLoopbackPeers) {
    m_work.WriteSettings(std::string(kModules) + "AllowHosts=127.0.0.1;192.0.2.7\nLogLevel=1\n");
    struct Case {
        const char* peer;
        bool served;
    };
    const Case cases[] = {{"127.0.0.1", true},  {"127.8.9.10", true}, {"192.0.2.7", false}, {"10.0.0.1", false},
                          {"128.0.0.1", false}, {"0.0.0.0", false},   {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        m_work.RestartLog();
        const std::string answer = Call(kSampleModuleDir, "KvDiagnosticModule.dll", "operation=live&lines=5", c.peer);
        const std::string log = ReadFile(kDebugLogFile);
        if (c.served) {
            EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\nContent-Type: application/json", 0), 0u) << answer;
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(answer,
                      "HTTP/1.0 403 Forbidden\nContent-Type: text/html\nContent-Length: 35\n\n"
                      "<body><h1>403 Forbidden</h1></body>");
            EXPECT_TRUE(
                log.ends_with(std::string(": KvDiagnosticModule: live status refused to peer: ") + c.peer + "\n"))
                << log;
        }
    }
    // Its list of the module table is no secret: every peer gets it.
    EXPECT_NE(Call(kSampleModuleDir, "KvDiagnosticModule.dll", "", "192.0.2.7").find("\nKvDiagnosticModule.dll "),
              std::string::npos);
}

TEST_F(RouterTest, ModuleGetsTheQueryAndTheRecord) {
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "a=1&b=2"), "recorded:a=1&b=2");
    EXPECT_EQ(ReadFile("recorded.txt"), "query=a=1&b=2\npath=" + (kTestModuleDir / "KvRecordingModule.dll").string() +
                                            "\nresource=KvRecordingModule.dll\ndevice=" + Address(&m_device) +
                                            "\ndataLock=" + Address(&m_dataLock) + "\npeer=127.0.0.1\n");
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

TEST_F(RouterTest, TheLengthTheModuleSetIsSentWithTheZeroBytesItCovers) {
    // The module's answer is "0123456789", a zero byte, "ABCDEFGHIJ" and its
    // terminator: a length past the first zero sends binary answers whole.
    const std::string answer("0123456789\0ABCDEFGHIJ", 21);
    struct Case {
        const char* query;
        std::string sent;
    };
    const Case cases[] = {
        {"length=21", answer},
        {"length=15", answer.substr(0, 15)},
        {"length=11", answer.substr(0, 11)},
        {"length=0", "0123456789"},  // 0: the text up to its terminator
    };
    const int previous = KvLog::GetInstance()->SetLogLevel(1);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.query);
        EXPECT_EQ(Call(kTestModuleDir, "KvBytesSentModule.dll", test.query), test.sent);
    }
    // Nothing was wrong, so nothing reaches the operator's log.
    EXPECT_EQ(ReadFile(kDebugLogFile).find("Module answer length"), std::string::npos);
    KvLog::GetInstance()->SetLogLevel(previous);
}

TEST_F(RouterTest, StaleBytesSentIsNotTakenForTheModules) {
    Connection connection;
    Request request(connection, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "x=1");
    request.Get()->bytesSent = 3;
    m_router.RunDll(request.Get(), SendBuffer);
    connection.CloseAgent();
    EXPECT_EQ(connection.ReadAll(), "recorded:x=1");
}

// Module answers leave through the sender the server hands in, with its
// trace entries and, when the browser has gone, its failure entries.
TEST_F(RouterTest, AnswersGoOutThroughTheSenderGiven) {
    const int previous = KvLog::GetInstance()->SetLogLevel(4);
    EXPECT_EQ(Call(kTestModuleDir, "KvBytesSentModule.dll", ""), "0123456789");

    Connection gone;
    gone.StopReading();
    Request request(gone, kTestModuleDir / "KvBytesSentModule.dll", "KvBytesSentModule.dll", "");
    m_router.RunDll(request.Get(), SendBuffer);
    KvLog::GetInstance()->SetLogLevel(previous);

    const std::string log = ReadFile("KvDebug.log");
    const std::string path = (kTestModuleDir / "KvBytesSentModule.dll").string();
    EXPECT_NE(log.find("SendBuffer====>:: " + path + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<===SendBuffer: Total sent: 10\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SendFile SOCKET_ERROR: " + std::to_string(EPIPE) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-------- BytesSent   : 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Want to send: "), std::string::npos) << "the SDK's sender was used";
}

TEST_F(RouterTest, BrokerKeyIsLoggedOnceTheModuleObjectIsMade) {
    const int previous = KvLog::GetInstance()->SetLogLevel(3);
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "order=1"), "recorded:order=1");
    KvLog::GetInstance()->SetLogLevel(previous);
    const std::string log = ReadFile("KvDebug.log");
    const std::size_t made = log.find("KvRecordingModule object made");
    const std::size_t calling = log.find("CALLING with BrokerKEY ");
    ASSERT_NE(made, std::string::npos) << log;
    ASSERT_NE(calling, std::string::npos) << log;
    EXPECT_LT(made, calling) << log;
}

// Texts logged with a value take the log's text-and-value form.
TEST_F(RouterTest, TextAndValueEntriesUseTheCompositeForm) {
    const int previous = KvLog::GetInstance()->SetLogLevel(3);
    m_device.SetBrokerKey("K7");
    Call(kTestModuleDir, "KvRecordingModule.dll", "");
    Call(kTestModuleDir, "KvMissingModule.dll", "");
    Call(kTestModuleDir, "sub/KvRecordingModule.dll", "");
    m_device.SetBrokerKey("");
    KvLog::GetInstance()->SetLogLevel(previous);
    const std::string log = ReadFile("KvDebug.log");
    for (const std::string& entry : {
             "RunDll: : " + (kTestModuleDir / "KvRecordingModule.dll").string() + "\n",
             std::string("CALLING with BrokerKEY : K7\n"),
             std::string("Attempt to access Unknown dll : sub/KvRecordingModule.dll\n"),
             "Error returned by LoadLibrary: : " + (kTestModuleDir / "KvMissingModule.dll").string(),
         }) {
        EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
    }
}

// Why a module did not answer is in the log even at level 1.
TEST_F(RouterTest, ModuleFailuresAreNamedAtLevelOne) {
    m_work.WriteSettings(std::string("LogLevel=1\n") + kModules);
    m_work.RestartLog();
    struct Case {
        const char* module;
        const char* query;
        std::string logged;
    };
    const Case cases[] = {
        {"KvNoExportModule.dll", "",
         "Module " + (kTestModuleDir / "KvNoExportModule.dll").string() + " not called, missing exports: DeallocMem"},
        {"KvMissingModule.dll", "",
         "Module " + (kTestModuleDir / "KvMissingModule.dll").string() +
             " not loaded: " + (kTestModuleDir / "KvMissingModule.dll").string() + ": cannot open shared object file"},
        {"KvOtherSdkModule.dll", "",
         "Module " + (kTestModuleDir / "KvOtherSdkModule.dll").string() + " refused: built with SDK version 2"},
        {"KvRecordingModule.dll", "throw=std",
         "Module " + (kTestModuleDir / "KvRecordingModule.dll").string() + " threw: recording module failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        try {
            EXPECT_EQ(Call(kTestModuleDir, c.module, c.query), "");
        } catch (const std::exception&) {
            // The client thread's part: a throwing module ends the request.
        }
        const std::string log = ReadFile("KvDebug.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_FALSE(std::filesystem::exists("other-sdk-called.txt"));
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
            m_router.RunDll(request.Get(), SendBuffer);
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
    KvDevice& device = m_device;
    // Not a login call: the user object is not taken.
    Call(kTestModuleDir, "KvRecordingModule.dll", "operation=other&uid=bob");
    EXPECT_FALSE(device.HasUserObject());

    Call(kTestModuleDir, "KvRecordingModule.dll", "operation=login&uid=alice");
    const std::shared_ptr<const KvUser> user = device.GetUser();
    ASSERT_NE(user, nullptr);
    ASSERT_NE(user->GetUserUID(), nullptr);
    EXPECT_STREQ(user->GetUserUID(), "alice") << "the device's copy outlives the module";
}

TEST_F(RouterTest, DisplayHelpHandsTheAnswerOn) {
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "operation=other"), "recorded:operation=other");
    EXPECT_EQ(m_help, "");
    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "operation=displayhelp"), "file=help.chm&page=intro&");
    EXPECT_EQ(m_help, "file=help.chm&page=intro&");
}

// A running call keeps the entry from being locked; a call made while it is
// locked waits for the unlock before the module runs.
TEST_F(RouterTest, LockedEntryHoldsCallsBack) {
    KvModule& entry = Entry("KvRecordingModule.dll");

    Connection running;
    Request runningRequest(running, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "wait=1");
    std::thread first([&] { m_router.RunDll(runningRequest.Get(), SendBuffer); });
    while (entry.GetUseCount() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(entry.TryLock());
    ASSERT_TRUE(running.Send("g"));  // lets the module answer
    first.join();
    running.CloseAgent();
    EXPECT_EQ(running.ReadAll(), "recorded:wait=1");

    ASSERT_TRUE(entry.TryLock());
    Connection held;
    Request heldRequest(held, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "held=1");
    std::thread second([&] { m_router.RunDll(heldRequest.Get(), SendBuffer); });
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
    m_sslWait->Reset();
    Connection connection;
    Request request(connection, kTestModuleDir / "KvRecordingModule.dll", "KvRecordingModule.dll", "ssl=1");
    std::thread caller([&] { m_router.RunDll(request.Get(), SendBuffer); });
    // The call has begun (it logs before it waits); while the event stays
    // reset the module does not run and nothing is answered.
    const bool began = kvtest::WaitUntil([] { return ReadFile(kDebugLogFile).find("RunDll: ") != std::string::npos; },
                                         std::chrono::seconds(10));
    const bool answered = began && connection.HasData(std::chrono::milliseconds(300));
    const bool moduleRan = std::filesystem::exists("recorded.txt");
    m_sslWait->Set();
    caller.join();
    EXPECT_TRUE(began);
    EXPECT_FALSE(answered) << "answered before the event was set";
    EXPECT_FALSE(moduleRan);
    connection.CloseAgent();
    EXPECT_EQ(connection.ReadAll(), "recorded:ssl=1");
    EXPECT_NE(ReadFile(kDebugLogFile).find("seconds for ssl connection"), std::string::npos);
}

}  // namespace

namespace {

int IndexOf(const KvModuleTable& modules, const std::string& name) {
    KvModuleInfo info;
    for (int i = 0; modules.GetModuleInfo(i, info); ++i) {
        if (info.name == name) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// Each way a module fails is kept on its table entry with its time, in place
// of the one before, for the status page; a call that runs later is noted.
TEST_F(RouterTest, EachFailureIsKeptOnTheEntryWithItsTime) {
    struct Case {
        const char* module;
        const char* query;
        KvModuleFailure::Kind kind;
        std::string reason;  // how the reason starts
    };
    const Case cases[] = {
        {"KvNoExportModule.dll", "", KvModuleFailure::Kind::kMissingExports, "missing exports: DeallocMem"},
        {"KvMissingModule.dll", "", KvModuleFailure::Kind::kCannotLoad,
         "cannot load: " + (kTestModuleDir / "KvMissingModule.dll").string() + ": cannot open shared object file"},
        {"KvOtherSdkModule.dll", "", KvModuleFailure::Kind::kRefusedSdk,
         "refused: built with SDK version 2, this agent serves 1"},
        {"KvRecordingModule.dll", "throw=std", KvModuleFailure::Kind::kThrew, "threw: recording module failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const auto before = std::chrono::system_clock::now();
        try {
            EXPECT_EQ(Call(kTestModuleDir, c.module, c.query), "");
        } catch (const std::exception&) {
            // The client thread's part: a throwing module ends the request.
        }
        const auto after = std::chrono::system_clock::now();
        KvModuleFailure failure;
        ASSERT_TRUE(m_modules.GetModuleFailure(IndexOf(m_modules, c.module), failure));
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.reason.rfind(c.reason, 0), 0u) << failure.reason;
        EXPECT_GE(failure.when, before);
        EXPECT_LE(failure.when, after);
        EXPECT_FALSE(failure.calledSince);
    }

    EXPECT_EQ(Call(kTestModuleDir, "KvRecordingModule.dll", "ok=1"), "recorded:ok=1");
    KvModuleFailure failure;
    ASSERT_TRUE(m_modules.GetModuleFailure(IndexOf(m_modules, "KvRecordingModule.dll"), failure));
    EXPECT_EQ(failure.kind, KvModuleFailure::Kind::kThrew);
    EXPECT_TRUE(failure.calledSince);

    // A module that never failed has nothing to show; nor has a slot past the table.
    EXPECT_EQ(Call(kTestModuleDir, "KvBytesSentModule.dll", ""), "0123456789");
    EXPECT_FALSE(m_modules.GetModuleFailure(IndexOf(m_modules, "KvBytesSentModule.dll"), failure));
    EXPECT_FALSE(m_modules.GetModuleFailure(m_modules.GetModuleCount(), failure));
}

// A listed library that is not there fails already when its version is read
// at start-up: the page tells it from a module that loads.
TEST_F(RouterTest, AModuleThatCannotBeLoadedAtStartUpShowsWhy) {
    KvModuleFailure failure;
    ASSERT_TRUE(m_modules.GetModuleFailure(IndexOf(m_modules, "KvMissingModule.dll"), failure));
    EXPECT_EQ(failure.kind, KvModuleFailure::Kind::kCannotLoad);
    EXPECT_NE(failure.reason.find("KvMissingModule.dll: cannot open shared object file"), std::string::npos)
        << failure.reason;
    EXPECT_FALSE(m_modules.GetModuleFailure(IndexOf(m_modules, "KvRecordingModule.dll"), failure));
}

// The diagnostic module's live answer (the status page's source) carries
// each entry's last failure, or null.
TEST_F(RouterTest, TheLiveAnswerCarriesEachModulesLastFailure) {
    EXPECT_EQ(Call(kTestModuleDir, "KvNoExportModule.dll", ""), "");
    try {
        (void)Call(kTestModuleDir, "KvRecordingModule.dll", "throw=std");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception&) {
    }
    const std::string live = Call(kSampleModuleDir, "KvDiagnosticModule.dll", "operation=live");
    EXPECT_NE(live.find(R"({"name":"KvNoExportModule.dll","version":"1.0","calls":0,"locked":false,)"
                        R"("failure":{"kind":"missing-exports","reason":"missing exports: DeallocMem","when":)"),
              std::string::npos)
        << live;
    EXPECT_NE(live.find(R"({"name":"KvRecordingModule.dll","version":"2.5","calls":0,"locked":false,)"
                        R"("failure":{"kind":"threw","reason":"threw: recording module failed","when":)"),
              std::string::npos)
        << live;
    EXPECT_NE(live.find(R"("failure":{"kind":"cannot-load","reason":"cannot load: )"), std::string::npos) << live;
    EXPECT_NE(live.find(R"({"name":"KvBytesSentModule.dll","version":"1.0","calls":0,"locked":false,"failure":null})"),
              std::string::npos)
        << live;
}
