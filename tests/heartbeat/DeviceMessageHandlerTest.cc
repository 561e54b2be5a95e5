/*
 * Tests how the agent handles device messages. Each message is a run of NUL-separated name and
 * value strings, passed with its type to the fixture's handler through Handle. Each test then
 * checks what the handler did through the fixture's views of stored settings, heartbeat state,
 * module calls, status reports and the log. Report builds the status line a test expects: 3 for a
 * message carried out and 4 for one refused, as the cases here show. ExtensionCall tests follow
 * module calls, which run on threads of their own, so they wait on counts or on idleness before
 * checking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "HeartbeatFixture.h"
#include "datafile/KvDataManager.h"
#include "datafile/KvDataManagerHost.h"
#include "datafile/KvTransfer.h"
#include "heartbeat/KvResumeXfer.h"
#include "heartbeat/KvDeviceMessage.h"
#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "support/WaitUntil.h"

using namespace kv;
using namespace std::string_literals;

namespace {

using Lines = std::vector<std::string>;

class DeviceMessageTest : public kvtest::HeartbeatFixture {
protected:
    // Hands a message, as the answer holds it, to the handler.
    int Handle(const char* type, const std::string& message) {
        // The size is passed explicitly because the message holds embedded NULs. The s literal
        // suffix used by the tests keeps them in the std::string, where a plain C string would end
        // at the first one.
        return m_handler.iDeviceMessageHandler(type, message.data(), static_cast<int>(message.size()));
    }

    // The status line expected for messageSID sid; status is 3 when the message was carried out
    // and 4 when it was refused, in every test below.
    static std::string Report(const char* status, const char* sid) {
        return std::string("type=1&status=") + status + "&messageSID=" + sid;
    }
};

TEST_F(DeviceMessageTest, ConfigSettingLogLevelTakesEffectAtOnceAndIsStored) {
    // Starts below 4 so that the later check shows the handler changed the level, not that it was
    // already 4.
    KvLog::GetInstance()->SetLogLevel(2);
    // The literal is split after "31" and before "4" so that \0 followed by a digit is not read as
    // one longer octal escape.
    EXPECT_EQ(Handle("ConfigSetting",
                     "messageType\0ConfigSetting\0messageSID\0"
                     "31\0key\0LogLevel\0value\0"
                     "4"s),
              message::kConfigSetting);
    EXPECT_EQ(KvLog::GetInstance()->GetLogLevel(), 4);
    EXPECT_EQ(Setting("LogLevel"), "4");
    EXPECT_EQ(Reports(), (Lines{Report("3", "31")}));
}

TEST_F(DeviceMessageTest, ConfigSettingWithoutANameAndValueInOrderReportsFailure) {
    struct Case {
        const char* name;
        std::string message;
    };
    // Each case breaks the name and value order in another way. All four must be reported with
    // status 4, and Colour must never be stored.
    const Case cases[] = {
        {"no pairs",
         "messageType\0ConfigSetting\0messageSID\0"
         "41"s},
        {"no value",
         "messageType\0ConfigSetting\0messageSID\0"
         "42\0key\0Colour"s},
        {"value before name",
         "messageType\0ConfigSetting\0messageSID\0"
         "43\0value\0red\0key\0Colour"s},
        {"key without its value",
         "messageType\0ConfigSetting\0messageSID\0"
         "44\0value"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle("ConfigSetting", c.message);
    }
    EXPECT_EQ(Reports(), (Lines{Report("4", "41"), Report("4", "42"), Report("4", "43"), Report("4", "44")}));
    EXPECT_FALSE(Stored("Colour"));
}

TEST_F(DeviceMessageTest, ConfigSettingTakesTheFirstKAndTheFirstVAfterIt) {
    // kind and keep both start with k, and vote starts with v, so Colour after kind is taken as
    // the name and blue after vote as the first value following it; Other and red are passed over.
    Handle("ConfigSetting",
           "messageType\0ConfigSetting\0messageSID\0"
           "5\0kind\0Colour\0keep\0Other\0vote\0blue\0value\0red"s);
    EXPECT_EQ(Setting("Colour"), "blue");
    EXPECT_FALSE(Stored("Other"));
    EXPECT_EQ(Reports(), (Lines{Report("3", "5")}));
}

TEST_F(DeviceMessageTest, SetHeartbeatLenKeepsTheIntervalWithinItsBounds) {
    struct Case {
        const char* length;
        std::uint32_t interval;
    };
    // Worked bounds: 120000 and 10000 are taken as the interval, while 5000 and 3600001 fall
    // outside and leave it at 90000. Whatever the interval, HeartbeatSleep is still stored with
    // the given length.
    const Case cases[] = {{"120000", 120000}, {"5000", 90000}, {"3600001", 90000}, {"10000", 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Reset before each case so that a refused length shows as 90000, not as the previous
        // case's value.
        m_state.SetInterval(90000);
        Handle("SetHeartbeatLen",
               "messageType\0SetHeartbeatLen\0messageSID\0"
               "7\0HeartbeatLength\0"s +
                   c.length + "\0key\0HeartbeatSleep\0value\0"s + c.length);
        EXPECT_EQ(m_state.GetInterval(), c.interval);
        // Still stored as a configuration message.
        EXPECT_EQ(Setting("HeartbeatSleep"), c.length);
    }
    EXPECT_EQ(Reports().size(), 4u);
    for (const std::string& report : Reports()) {
        EXPECT_EQ(report, Report("3", "7"));
    }
}

TEST_F(DeviceMessageTest, SetHeartbeatLenWithoutALengthReportsFailure) {
    m_state.SetInterval(90000);
    // No HeartbeatLength pair at all, so the interval stays at 90000 and the message is reported
    // with status 4.
    Handle("SetHeartbeatLen",
           "messageType\0SetHeartbeatLen\0messageSID\0"
           "8\0key\0x\0value\0y"s);
    EXPECT_EQ(m_state.GetInterval(), 90000u);
    EXPECT_EQ(Reports(), (Lines{Report("4", "8")}));
}

TEST_F(DeviceMessageTest, DeviceSidSwitchesTheUidPathOnce) {
    m_state.SetPath("/rodo/Heartbeat.jsp?deviceUID=U1&port=8123");
    // The first DeviceSID replaces the whole deviceUID query, port included, with deviceSID=S77.
    // The second, carrying S78, leaves the path unchanged once it uses a SID, yet it is still
    // reported as carried out.
    Handle("DeviceSID",
           "messageType\0DeviceSID\0messageSID\0"
           "11\0deviceSID\0S77"s);
    EXPECT_EQ(m_state.GetPath(), "/rodo/Heartbeat.jsp?deviceSID=S77");
    EXPECT_TRUE(m_state.PathUsesSid());
    Handle("DeviceSID",
           "messageType\0DeviceSID\0messageSID\0"
           "12\0deviceSID\0S78"s);
    EXPECT_EQ(m_state.GetPath(), "/rodo/Heartbeat.jsp?deviceSID=S77");
    EXPECT_EQ(Reports(), (Lines{Report("3", "11"), Report("3", "12")}));
    // The device's own SID is left as it is.
    EXPECT_FALSE(Device().HasDeviceSID());
}

TEST_F(DeviceMessageTest, DeviceSidWithoutASidRestoresTheUidPath) {
    m_state.SetPath("/rodo/Heartbeat.jsp?deviceUID=U1&port=8123");
    // With no deviceSID pair, the path is rebuilt from the fixture's kUid without the port
    // parameter, and the message is refused.
    Handle("DeviceSID",
           "messageType\0DeviceSID\0messageSID\0"
           "13\0other\0S1"s);
    EXPECT_EQ(m_state.GetPath(), std::string("/rodo/Heartbeat.jsp?deviceUID=") + kUid);
    EXPECT_FALSE(m_state.PathUsesSid());
    EXPECT_EQ(Reports(), (Lines{Report("4", "13")}));
}

TEST_F(DeviceMessageTest, DeviceSidOnAProxiedDeviceReportsTheProxy) {
    std::vector<std::string> proxyReports;
    // Records each proxy report as tag|identity|result|socks so that the whole call is compared as
    // one string.
    m_onProxyReport = [&](const char* tag, const char* identity, const char* result, bool socks) {
        proxyReports.push_back(std::string(tag) + "|" + identity + "|" + result + "|" + (socks ? "1" : "0"));
    };
    m_state.SetPath("/rodo/Heartbeat.jsp?deviceUID=U1&port=8123");
    Device().SetProxyEnabled(true);
    Device().SetProxyIsSocks(true);
    Handle("DeviceSID",
           "messageType\0DeviceSID\0messageSID\0"
           "14\0deviceSID\0S9"s);
    EXPECT_EQ(proxyReports, (std::vector<std::string>{"Jynet 3|socks|OK - SID set|1"}));
}

TEST_F(DeviceMessageTest, ModuleTypeBecomesOneCallWithTheMessageAsQuery) {
    EXPECT_EQ(Handle("NewContent",
                     "messageType\0NewContent\0messageSID\0"
                     "17\0asset\0A1"s),
              message::kNewContent);
    // The module gets the message pairs joined as a query string, with socket=-1 recorded after
    // it. No status report goes out, and no client is left counted.
    EXPECT_EQ(ModuleCalls("KvTransferModule"),
              (std::vector<std::string>{"messageType=NewContent&messageSID=17&asset=A1 socket=-1"}));
    // Module types are not reported by the agent.
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(Clients(), 0);
}

TEST_F(DeviceMessageTest, AStretchThatRunsIntoTheNextMessageIsCutAtIt) {
    const std::string first =
        "messageType\0NewContent\0messageSID\0"
        "18\0"s;
    const std::string stretch = first +
                                "messageType\0ConfigSetting\0messageSID\0"
                                "19\0key\0A\0value\0B"s;
    // The stretch runs on into a second message, but the handler stops at the next messageType
    // name. The module therefore sees only the first message, whose empty last value leaves a
    // trailing &.
    Handle("NewContent", stretch);
    EXPECT_EQ(ModuleCalls("KvTransferModule"),
              (std::vector<std::string>{"messageType=NewContent&messageSID=18& socket=-1"}));
}

TEST_F(DeviceMessageTest, DatActionPicksTheModuleOfTheRecordFile) {
    // The file pair picks the module: kvmetaobjects.dat goes to KvShareModule and kvxfer.dat to
    // KvTransferModule, even when a later pair names kvmetaobjects.dat. other.dat is only logged,
    // and none of the three is reported.
    Handle("DATAction",
           "messageType\0DATAction\0messageSID\0"
           "21\0file\0kvmetaobjects.dat"s);
    Handle("DATAction",
           "messageType\0DATAction\0messageSID\0"
           "22\0file\0kvxfer.dat\0other\0kvmetaobjects.dat"s);
    Handle("DATAction",
           "messageType\0DATAction\0messageSID\0"
           "23\0file\0other.dat"s);
    EXPECT_EQ(ModuleCalls("KvShareModule").size(), 1u);
    EXPECT_EQ(ModuleCalls("KvTransferModule").size(), 1u);
    EXPECT_TRUE(LogHas("Received a DATAction message that could not be handled!!!!"));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(DeviceMessageTest, AppUserLogOffCallsTheCompanionModuleForAppThreeOnly) {
    // appSID 2 and a missing appSID both call nothing, and only 3 reaches KvJyModule. The message
    // without appSID gets no report at all, while 31 and 32 are both reported as carried out.
    Handle("AppUserLogOff",
           "messageType\0AppUserLogOff\0messageSID\0"
           "31\0appSID\0"
           "2"s);
    EXPECT_TRUE(ModuleCalls("KvJyModule").empty());
    Handle("AppUserLogOff",
           "messageType\0AppUserLogOff\0messageSID\0"
           "32\0appSID\0"
           "3"s);
    EXPECT_EQ(ModuleCalls("KvJyModule").size(), 1u);
    Handle("AppUserLogOff",
           "messageType\0AppUserLogOff\0messageSID\0"
           "33"s);
    EXPECT_EQ(ModuleCalls("KvJyModule").size(), 1u);
    EXPECT_EQ(Reports(), (Lines{Report("3", "31"), Report("3", "32")}));
}

TEST_F(DeviceMessageTest, DiagnosticCallsItsModuleAndReports) {
    Handle("Diagnostic",
           "messageType\0Diagnostic\0messageSID\0"
           "41\0run\0all"s);
    EXPECT_EQ(ModuleCalls("KvDiagnosticModule"),
              (std::vector<std::string>{"messageType=Diagnostic&messageSID=41&run=all socket=-1"}));
    EXPECT_EQ(Reports(), (Lines{Report("3", "41")}));
}

TEST_F(DeviceMessageTest, IgnoredTypesSendNothing) {
    // The lower-case variants are ignored as well, so type names are matched case-sensitively.
    for (const char* type : {"Test", "NewXferStatus", "test", "configsetting", "Unheard"}) {
        SCOPED_TRACE(type);
        Handle(type, "messageType\0"s + type +
                         "\0messageSID\0"
                         "51\0key\0A\0value\0B"s);
    }
    // A message that holds only messageType, with no SID, makes the handler return
    // message::kUnknown.
    EXPECT_EQ(Handle("configsetting", "messageType\0configsetting"s), message::kUnknown);
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(Stored("A"));
}

TEST_F(DeviceMessageTest, AMessageWithoutSidIsCarriedOutButNotReported) {
    // Without a messageSID the setting is still applied; only a log line notes that no status was
    // reported.
    Handle("ConfigSetting", "messageType\0ConfigSetting\0key\0Colour\0value\0green"s);
    EXPECT_EQ(Setting("Colour"), "green");
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(LogHas("Status not reported, the message has no messageSID: "));
}

TEST_F(DeviceMessageTest, QuitWithInstGoesToTheExit) {
    std::string exitMessage;
    // The message is assigned by its given length, so the exit callback receives the whole
    // message, embedded NULs included.
    m_onExit = [&](const char* message, int length) { exitMessage.assign(message, static_cast<std::size_t>(length)); };
    const std::string quit =
        "messageType\0QuitWithInst\0messageSID\0"
        "61\0instruction\0"
        "2"s;
    Handle("QuitWithInst", quit);
    EXPECT_EQ(exitMessage, quit);
}

// Device-message calls run on threads of their own.
class ExtensionCall : public DeviceMessageTest {};

TEST_F(ExtensionCall, AModuleThatThrowsLeavesNoCountBehind) {
    // After the module throws, its use count and the client count must both be back at 0, and the
    // exception's text is logged.
    Handle("Diagnostic",
           "messageType\0Diagnostic\0messageSID\0"
           "71\0throw\0std"s);
    EXPECT_EQ(ModuleCalls("KvDiagnosticModule").size(), 1u);
    EXPECT_EQ(Clients(), 0);
    const KvModule* entry = m_modules.FindModule("KvDiagnosticModule.dll");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetUseCount(), 0);
    EXPECT_TRUE(LogHas("Module KvDiagnosticModule.dll threw: message module failed"));
}

TEST_F(ExtensionCall, ALockedEntryHoldsTheCallBackUntilUnlocked) {
    KvModule* entry = m_modules.FindModule("KvTransferModule.dll");
    ASSERT_NE(entry, nullptr);
    // While the entry is locked, the call waits, shows up in GetWaitingCount and writes nothing to
    // the calls file. Unlock releases it, after which the call runs and the use count returns to
    // 0.
    ASSERT_TRUE(entry->TryLock());
    Handle("NewContent",
           "messageType\0NewContent\0messageSID\0"
           "81"s);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return entry->GetWaitingCount() == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(kvtest::ReadFile("KvTransferModule.calls").empty());
    ASSERT_TRUE(entry->Unlock());
    EXPECT_EQ(ModuleCalls("KvTransferModule").size(), 1u);
    EXPECT_EQ(entry->GetUseCount(), 0);
}

TEST_F(ExtensionCall, CallsWaitForTheConfiguration) {
    KvDevice fresh;  // not loaded yet
    // The caller holds calls until the device's configuration is loaded. WaitIdle fails after 50
    // ms and succeeds only once LoadConfiguration has run.
    KvExtensionCaller caller(m_modules, fresh, &m_dataLock);
    const std::string message =
        "messageType\0NewContent\0messageSID\0"
        "91"s;
    caller.iInvokeExtensionDll("KvTransferModule.dll", message.data(), static_cast<int>(message.size()));
    EXPECT_FALSE(caller.WaitIdle(std::chrono::milliseconds(50)));
    ASSERT_EQ(fresh.LoadConfiguration(), 0);
    EXPECT_TRUE(caller.WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(ModuleCalls("KvTransferModule").size(), 1u);
}

TEST_F(ExtensionCall, AModuleWithoutDeallocMemIsCalledAndKeepsItsAnswer) {
    const std::string message =
        "messageType\0NewContent\0messageSID\0"
        "93"s;
    // Level 3 makes the module's answer appear in the log. The previous level is restored before
    // the checks so that later tests start from it.
    const int previous = KvLog::GetInstance()->SetLogLevel(3);
    m_extensions.iInvokeExtensionDll("KvNoDeallocModule.dll", message.data(), static_cast<int>(message.size()));
    EXPECT_EQ(ModuleCalls("KvNoDeallocModule").size(), 1u);
    KvLog::GetInstance()->SetLogLevel(previous);
    EXPECT_TRUE(LogHas("Response from module: : kept:"));
    EXPECT_FALSE(LogHas("missing exports"));
    EXPECT_EQ(Clients(), 0);
    EXPECT_EQ(m_modules.FindModule("KvNoDeallocModule.dll")->GetUseCount(), 0);
}

TEST_F(ExtensionCall, AModuleMissingFromTheTableIsNotCalled) {
    const std::string message =
        "messageType\0NewContent\0messageSID\0"
        "92"s;
    // A DLL name that is absent from the module table is logged and never called, and the caller
    // still becomes idle within 20 s.
    m_extensions.iInvokeExtensionDll("KvUnlisted.dll", message.data(), static_cast<int>(message.size()));
    EXPECT_TRUE(m_extensions.WaitIdle(std::chrono::seconds(20)));
    EXPECT_TRUE(LogHas("CallExtensionDll: not in module list: "));
    EXPECT_EQ(Clients(), 0);
}

TEST_F(ExtensionCall, ResumeStartsOneTransferCallPerResumableRecord) {
    KvDataManagerHost files(m_dataLock, ".");
    struct Record {
        const char* uid;
        int32_t state;
        bool resumable;
        bool deleted;
    };
    // Of the five records, only X1 and X5 are to-resume, resumable and not deleted. X2 is only
    // started, X3 is not resumable and X4 is deleted, so ResumeXfer returns 2.
    const Record records[] = {
        {"X1", KvTransfer::kStateToResume, true, false},  {"X2", KvTransfer::kStateStarted, true, false},
        {"X3", KvTransfer::kStateToResume, false, false}, {"X4", KvTransfer::kStateToResume, true, true},
        {"X5", KvTransfer::kStateToResume, true, false},
    };
    {
        // The block limits the manager's lifetime to the writing of the records, ending it before
        // ResumeXfer reads them.
        const std::shared_ptr<KvDataManager> manager = files.Get();
        for (const Record& r : records) {
            KvTransfer transfer;
            transfer.SetXferUID(r.uid);
            transfer.SetState(r.state);
            transfer.SetResumable(r.resumable);
            ASSERT_EQ(manager->Update(transfer), 0);
            if (r.deleted) {
                ASSERT_EQ(manager->DeleteTransfer(transfer), 0);
            }
        }
    }
    EXPECT_EQ(ResumeXfer(m_extensions, files), 2);
    std::vector<std::string> calls = ModuleCalls("KvTransferModule");
    // The calls run on their own threads, so their order is not fixed; sorting makes the
    // comparison independent of it.
    std::sort(calls.begin(), calls.end());  // the calls run on threads of their own
    EXPECT_EQ(calls, (std::vector<std::string>{"type=ResumeXfer&xferUID=X1 socket=-1",
                                               "type=ResumeXfer&xferUID=X5 socket=-1"}));
}

TEST_F(ExtensionCall, ResumeWithoutRecordsCallsNothing) {
    KvDataManagerHost files(m_dataLock, ".");
    // With no records, ResumeXfer returns 0 and makes no call to the transfer module.
    EXPECT_EQ(ResumeXfer(m_extensions, files), 0);
    EXPECT_TRUE(ModuleCalls("KvTransferModule").empty());
}

}  // namespace
