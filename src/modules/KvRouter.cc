#include "modules/KvRouter.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "broker/KvDeviceLogin.h"
#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "modules/KvModuleCall.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouteDecision.h"
#include "net/KvProxyReport.h"
#include "net/KvTransport.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "sdk/KvUser.h"

namespace kv {

namespace {

constexpr std::uint32_t kSslWaitMs = 30000;

// Redirects: "%h" is the device's application host, "%p" its port, "%d" the
// code and "%s" the details.
constexpr const char* kEngineRedirect =
    "HTTP/1.0 302 Found\nLocation: http://%h:%p/vclient/engine.html?kvstatus=%d&details=%s&login=false\n\n";
constexpr const char* kCredentialsRedirect =
    "HTTP/1.0 302 Found\nLocation: "
    "http://%h:%p/vclient/engine.html?kvstatus=%d&details=Proxy credentials needed&login=false\n\n";
constexpr const char* kRegisterFailedRedirect =
    "HTTP/1.0 302 Found\nLocation: "
    "http://%h:%p/vclient/engine.html?kvstatus=%d&details=Device register failed&login=false\n\n";
constexpr const char* kOfflineStatusRedirect =
    "HTTP/1.0 302 Found\nLocation: http://%h:%p/vclient/kvstatus.html?kvstatus=%d&details=Device offline&Success=0\n\n";
constexpr const char* kOfflineAssetRedirect =
    "HTTP/1.0 302 Found\nLocation: "
    "http://%h:%p/vclient/foot_asset_detail.html?kvstatus=%d&details=Device offline&Success=0\n\n";
constexpr const char* kOfflineMyAssetsRedirect =
    "HTTP/1.0 302 Found\nLocation: "
    "http://%h:%p/vclient/foot_myassets.html?kvstatus=%d&details=Device offline&Success=0\n\n";

constexpr const char* kAssetAccepted = "HTTP/1.0 302 Found\nLocation: vclient/foot_asset_detail.html?Success=1\n\n";
constexpr const char* kResumeAccepted = "HTTP/1.0 302 Found\nLocation: vclient/foot_activity.html?Success=1\n\n";

constexpr const char* kCredentialsRequired = "======!!!Credentials required for proxy!!!======";
constexpr const char* kLoginFailureText = "Error on device login - setting to offline state.";

std::string StatusBody(int code) { return "kvstatus=" + std::to_string(code) + "\n\n"; }

}  // namespace

KvRouter::KvRouter(KvDevice& device, KvModuleTable& modules, KvTransport& transport,
                   std::shared_ptr<platform::Event> sslWait, KvDataLock* dataLock, Hooks hooks)
    : m_device(device),
      m_modules(modules),
      m_transport(transport),
      m_sslWait(std::move(sslWait)),
      m_dataLock(dataLock),
      m_hooks(std::move(hooks)) {}

// One request on its way through the router.
struct KvRouter::Routed {
    tagREQUEST* request;
    const KvAnswerSender& send;
    std::string path;
    std::string query;  // empty when the request has none
    KvRouteDecision::RequestFacts asked;
};

bool KvRouter::WaitForSsl() const {
    KvLog* log = KvLog::GetInstance();
    // The clock is read, and the text made, only for a log that shows it.
    const bool tracing = log->GetLogLevel() >= 3;
    const auto before = tracing ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point();
    const platform::WaitResult result = m_sslWait != nullptr ? m_sslWait->Wait(kSslWaitMs)
                                                             : platform::WaitResult::Signaled;
    if (tracing) {
        const auto after = std::chrono::system_clock::now();
        // Whole seconds on both readings, as the log has always shown them.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count() -
                             std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        char waited[64];
        std::snprintf(waited, sizeof waited, "waited %6.0f seconds for ssl connection\n", static_cast<double>(seconds));
        log->Log(waited, 3);
    }
    switch (result) {
        case platform::WaitResult::Signaled:
            return true;
        case platform::WaitResult::Abandoned:
            log->Log("*****Wait abandoned on ssl event****", 3);
            return false;
        case platform::WaitResult::Timeout:
            log->Log("*****Wait timed out on sll event****", 3);
            return false;
        case platform::WaitResult::Failed:
            break;
    }
    log->LogString("****Error Wait Failed for ssl event ", std::strerror(errno), 3);
    return false;
}

// The module call of a routed request, with the router's particulars.
void KvRouter::CallModule(Routed& routed) const {
    KvLog* log = KvLog::GetInstance();
    KvDevice& device = m_device;
    tagREQUEST* const request = routed.request;
    const KvAnswerSender& send = routed.send;
    // Bounded copy: the record's buffer is filled by the parser.
    const std::string resource(request->resource, strnlen(request->resource, sizeof request->resource));
    char* query = request->query;

    KvModule* entry = m_modules.FindModule(resource.c_str());
    if (entry == nullptr) {
        log->LogString("Attempt to access Unknown dll ", resource.c_str(), 1);
        return;
    }

    bool answered = false;
    KvModuleCall call(*entry, routed.path, KvModuleCall::LoadFrom::Path, KvModuleCall::AnswerRelease::Required, device,
                      m_dataLock);
    call.SetBeforeCreate([&] {
        // The transfer module's early answers let the browser go on while the
        // module works; its own answer is then not sent.
        const KvRouteDecision::EarlyAnswer early = routed.asked.earlyAnswer;
        if (early != KvRouteDecision::EarlyAnswer::kNone) {
            const char* text = early == KvRouteDecision::EarlyAnswer::kAssetAccepted ? kAssetAccepted : kResumeAccepted;
            send(request, text, static_cast<std::uint32_t>(std::strlen(text)));
            platform::ShutdownSending(request->socket);
            answered = true;
        }
    });
    call.SetAfterCreate([&] {
        if (log->GetLogLevel() >= 3) {  // the key is fetched only for an entry that is written
            log->LogString("CALLING with BrokerKEY ", device.GetBrokerKey().c_str(), 3);
        }
    });
    call.SetAnswerHandler([&](char* answer) {
        // The module may have rewritten its query in place: what it asks now
        // is read from the text as the call left it.
        const KvRouteDecision::RequestFacts after =
            KvRouteDecision::RequestFacts::Read(routed.path, query != nullptr ? query : "");
        if (after.HandsUserToDevice() && call.HasUserObject()) {
            // The device keeps its own copy: the module's user dies with the call.
            const KvUser* user = call.GetUserObject();
            device.SetUser(user != nullptr ? std::make_shared<const KvUser>(*user) : nullptr);
        }
        if (answer == nullptr) {
            return;
        }
        if (after.displayHelp && m_hooks.displayHelp) {
            m_hooks.displayHelp(answer);
        }
        if (!answered) {
            // The module owns its answer's allocation and alone knows its
            // size: a length it set is sent as it stands, zero bytes and
            // all, as the module interface promises.
            const std::uint32_t length = request->bytesSent != 0 ? request->bytesSent
                                                                 : static_cast<std::uint32_t>(std::strlen(answer));
            send(request, answer, length);
        }
    });

    // A length left from earlier must not be taken for the module's.
    request->bytesSent = 0;
    KvModuleCall::Result result = KvModuleCall::Result::Called;
    try {
        result = call.Run(query, request);
    } catch (const KvModuleError& error) {
        call.LogThrow(error);
        throw;  // the client thread ends the request
    }
    if (result == KvModuleCall::Result::LoadFailed) {
        log->Log("Unable to load dll", 1);
        log->LogString("Error returned by LoadLibrary: ", call.GetLoadError().c_str(), 1);
    }
    call.LogFailure(result);
}

void KvRouter::Answer(Routed& routed, const std::string& text) const {
    routed.send(routed.request, text.data(), static_cast<std::uint32_t>(text.size()));
    platform::ShutdownSending(routed.request->socket);
}

std::string KvRouter::Redirect(const char* format, int code, const char* details) const {
    // format holds, in this order, "%h" (host), "%p" (port), "%d" (code) and
    // "%s" (details) where they appear.
    std::string text;
    for (const char* at = format; *at != '\0'; ++at) {
        if (at[0] == '%' && at[1] != '\0') {
            switch (at[1]) {
                case 'h':
                    text += m_device.GetAppHost();
                    break;
                case 'p':
                    text += m_device.GetAppPort();
                    break;
                case 'd':
                    text += std::to_string(code);
                    break;
                case 's':
                    text += details;
                    break;
                default:
                    text += at[1];
                    break;
            }
            ++at;
            continue;
        }
        text += *at;
    }
    return text;
}

void KvRouter::ReportCredentialsNeeded(std::string_view tag) const {
    if (!tag.empty() && m_hooks.reportProxy) {
        m_hooks.reportProxy(std::string(tag).c_str(), m_device.GetProxyIdentity().c_str(), "creds needed", false);
    }
}

int KvRouter::TryProxyCredentials(Routed& routed) const {
    KvLog* log = KvLog::GetInstance();
    log->Log("======!!!Credentials received for proxy!!!======", 3);
    m_device.SetProxyCredentialsNeeded(false);
    // Everything after "creds=" to the query's end, as the browser sent it.
    const std::string credentials = routed.query.substr(routed.query.find("creds=") + std::strlen("creds="));
    bool checked = false;
    if (credentials.size() > KvDevice::kMaxProxyCredentials) {
        log->LogNumber(
            "Proxy credentials refused, longer than the device keeps: ", static_cast<int32_t>(credentials.size()), 1);
    } else {
        m_device.SetProxyCredentials(credentials.c_str());
        checked = m_hooks.checkConnection && m_hooks.checkConnection();
    }
    if (!checked) {
        log->Log("======!!!Bad Credentials likely!!! ======", 3);
        m_device.SetProxyCredentialsNeeded(true);
        return m_device.GetProxyConfirmed() ? kProxyPassedBrokerUnreachable : kProxyCredentialsRefused;
    }
    return 0;
}

bool KvRouter::Login(const char* failureText) const {
    if (KvDeviceLogin(m_device, m_transport) == 0) {
        return true;
    }
    KvLog* log = KvLog::GetInstance();
    log->Log(kLoginFailureMarks, 1);
    log->Log(failureText, 1);
    log->Log(kLoginFailureMarks, 1);
    m_device.SetOnlineState(false);
    return false;
}

bool KvRouter::LoginWithCredentials(Routed& routed) const {
    if (const int code = TryProxyCredentials(routed); code != 0) {
        Answer(routed, Redirect(kEngineRedirect, code,
                                code == kProxyPassedBrokerUnreachable
                                    ? "Proxy connection established, but unable to reach broker"
                                    : "Proxy credentials needed"));
        return false;
    }
    // The device is offline already; the engine page tells the user.
    if (KvDeviceLogin(m_device, m_transport) != 0) {
        Answer(routed, Redirect(kEngineRedirect, kLoginFailed, "Unregistered"));
        return false;
    }
    return true;
}

bool KvRouter::OfflineLogin() const {
    KvLog* log = KvLog::GetInstance();
    m_device.SetOnlineState(m_transport.IsOnline());
    if (m_device.GetOnlineState()) {
        log->Log("KvServer was offline; doing DeviceLogin prior to KvLoginModule call", 3);
        if (Login(kLoginFailureText) && m_hooks.restartHeartbeat) {
            m_hooks.restartHeartbeat();
        }
        log->LogString("Afer DeviceLogin BrokerKey is ", m_device.GetBrokerKey().c_str(), 3);
    }
    return m_device.GetOnlineState();
}

bool KvRouter::CompanionWithCredentials(Routed& routed) const {
    if (const int code = TryProxyCredentials(routed); code != 0) {
        Answer(routed, StatusBody(code));
        return false;
    }
    if (!Login(kLoginFailureText)) {
        Answer(routed, StatusBody(kLoginFailed));
        return false;
    }
    return true;
}

KvRouteDecision::DeviceFacts KvRouter::ReadDevice(const KvRouteDecision::RequestFacts& asked) const {
    if (KvRouteDecision::RunsInEveryState(asked)) {
        return {};
    }
    KvRouteDecision::DeviceFacts facts = ReadProxyAndUser();
    // Each read of an offline state is logged: a request other than the
    // offline login module's has always read it twice (for the login test,
    // then for the online check), and the log shows both.
    facts.online = m_device.GetOnlineState();
    if (facts.online || !asked.loginModule) {
        facts.online = m_device.GetOnlineState();
    }
    return facts;
}

KvRouteDecision::DeviceFacts KvRouter::ReadProxyAndUser() const {
    KvRouteDecision::DeviceFacts facts;
    facts.proxyCredentialsNeeded = m_device.GetProxyCredentialsNeeded();
    facts.proxyConfirmed = m_device.GetProxyConfirmed();
    // The settings file is read only when a proxy report could be due.
    facts.proxyRecorded = facts.proxyCredentialsNeeded && !facts.proxyConfirmed && KvProxyReport::IsRecorded();
    facts.hasUser = m_device.GetHasUser();
    return facts;
}

void KvRouter::CarryOut(const KvRouteDecision& decision, Routed& routed) const {
    using Action = KvRouteDecision::Action;
    KvLog* log = KvLog::GetInstance();
    if (decision.offlineRules) {
        log->Log("Offline state", 3);
    }
    switch (decision.action) {
        case Action::kCall:
            CallModule(routed);
            return;
        case Action::kCallIfReachable:
            m_device.SetOnlineState(m_transport.IsOnline());
            if (m_device.GetOnlineState()) {
                CallModule(routed);
            } else {
                // Unreachable after all: the offline rules, which do not look
                // at the online state, with the device as it is now.
                CarryOut(KvRouteDecision::OfflineRules(routed.asked, ReadProxyAndUser()), routed);
            }
            return;
        case Action::kOfflineLoginWithCredentials:
            if (!LoginWithCredentials(routed)) {
                return;
            }
            [[fallthrough]];
        case Action::kOfflineLogin:
            if (OfflineLogin()) {
                CallModule(routed);
            } else {
                Answer(routed, Redirect(kRegisterFailedRedirect, KvRouteDecision::kOffline));
            }
            return;
        case Action::kCredentialsRedirect:
            log->Log(kCredentialsRequired, 3);
            Answer(routed, Redirect(kCredentialsRedirect, decision.kvstatus));
            ReportCredentialsNeeded(decision.proxyReportTag);
            return;
        case Action::kOfflineStatusRedirect:
            Answer(routed, Redirect(kOfflineStatusRedirect, decision.kvstatus));
            return;
        case Action::kOfflineAssetRedirect:
            Answer(routed, Redirect(kOfflineAssetRedirect, decision.kvstatus));
            return;
        case Action::kOfflineMyAssetsRedirect:
            Answer(routed, Redirect(kOfflineMyAssetsRedirect, decision.kvstatus));
            return;
        case Action::kCompanionWithCredentials:
            if (CompanionWithCredentials(routed)) {
                CallModule(routed);
            }
            return;
        case Action::kCredentialsBody:
            log->Log(kCredentialsRequired, 3);
            ReportCredentialsNeeded(decision.proxyReportTag);
            Answer(routed, StatusBody(decision.kvstatus));
            return;
        case Action::kCallAfterProxyReport:
            log->Log(kCredentialsRequired, 3);
            ReportCredentialsNeeded(decision.proxyReportTag);
            CallModule(routed);
            return;
        case Action::kInitBody:
            Answer(routed, StatusBody(decision.kvstatus));
            return;
        case Action::kNetworkBody:
            Answer(routed, "kvstatus=" + std::to_string(decision.kvstatus) + "&ip=" + m_device.GetBrokerSeenAddress() +
                               "&requestip=" + m_device.GetBrokerSeenRemoteAddress() +
                               "&fw=" + (m_device.GetBehindFirewall() ? "1" : "0"));
            return;
    }
}

void KvRouter::RunDll(tagREQUEST* request, const KvAnswerSender& send) const {
    if (request == nullptr) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    Routed routed{request,
                  send,
                  std::string(request->path, strnlen(request->path, sizeof request->path)),
                  request->query != nullptr ? std::string(request->query) : std::string(),
                  {}};
    log->LogString("RunDll: ", routed.path.c_str(), 3);
    if (!WaitForSsl()) {
        return;
    }
    routed.asked = KvRouteDecision::RequestFacts::Read(routed.path, routed.query);
    CarryOut(KvRouteDecision::Decide(routed.asked, ReadDevice(routed.asked)), routed);
}

}  // namespace kv
