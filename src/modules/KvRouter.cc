#include "modules/KvRouter.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "broker/KvDeviceLogin.h"
#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "modules/KvModuleCall.h"
#include "modules/KvModuleTable.h"
#include "net/KvTransport.h"
#include "platform/Event.h"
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

bool Has(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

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

    [[nodiscard]] bool PathHas(const char* part) const { return path.find(part) != std::string::npos; }
    [[nodiscard]] bool QueryHas(const char* part) const { return query.find(part) != std::string::npos; }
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
void KvRouter::CallModule(tagREQUEST* request, const KvAnswerSender& send) const {
    KvLog* log = KvLog::GetInstance();
    KvDevice& device = m_device;
    // Bounded copies: the record's buffers are filled by the parser.
    const std::string pathText(request->path, strnlen(request->path, sizeof request->path));
    const std::string resource(request->resource, strnlen(request->resource, sizeof request->resource));
    const char* path = pathText.c_str();
    char* query = request->query;

    KvModule* entry = m_modules.FindModule(resource.c_str());
    if (entry == nullptr) {
        log->LogString("Attempt to access Unknown dll ", resource.c_str(), 1);
        return;
    }

    bool answered = false;
    KvModuleCall call(*entry, pathText, KvModuleCall::LoadFrom::Path, KvModuleCall::AnswerRelease::Required, device,
                      m_dataLock);
    call.SetBeforeCreate([&] {
        // The transfer module's early answers let the browser go on while the
        // module works; its own answer is then not sent.
        if (Has(path, "KvTransferModule")) {
            const char* early = Has(query, "type=RequestAsset") ? kAssetAccepted
                                : Has(query, "type=ResumeXfer") ? kResumeAccepted
                                                                : nullptr;
            if (early != nullptr) {
                send(request, early, static_cast<std::uint32_t>(std::strlen(early)));
                shutdown(request->socket, SHUT_WR);
                answered = true;
            }
        }
    });
    call.SetAfterCreate([&] {
        if (log->GetLogLevel() >= 3) {  // the key is fetched only for an entry that is written
            log->LogString("CALLING with BrokerKEY ", device.GetBrokerKey().c_str(), 3);
        }
    });
    call.SetAnswerHandler([&](char* answer) {
        if (Has(path, "KvLoginModule") || Has(path, "KVLoginModule") || Has(query, "operation=register") ||
            Has(query, "operation=login")) {
            if (call.HasUserObject()) {
                // The device keeps its own copy: the module's user dies with the call.
                const KvUser* user = call.GetUserObject();
                device.SetUser(user != nullptr ? std::make_shared<const KvUser>(*user) : nullptr);
            }
        }
        if (answer == nullptr) {
            return;
        }
        if (Has(query, "operation=displayhelp") && m_hooks.displayHelp) {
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
    shutdown(routed.request->socket, SHUT_WR);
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

void KvRouter::ReportCredentialsNeeded(const char* tag) const {
    const KvSettingText recorded(KvSettings::Instance()->GetSetting("proxyRecorded"));
    if (recorded && std::strcmp(recorded.get(), "1") == 0) {
        return;
    }
    if (m_hooks.reportProxy) {
        m_hooks.reportProxy(tag, m_device.GetProxyIdentity().c_str(), "creds needed", false);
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

bool KvRouter::OfflineLogin(Routed& routed) const {
    KvLog* log = KvLog::GetInstance();
    if (m_device.GetProxyCredentialsNeeded() && !m_device.GetProxyConfirmed()) {
        if (!routed.QueryHas("creds=")) {
            log->Log("======!!!Credentials required for proxy!!!======", 3);
            Answer(routed, Redirect(kCredentialsRedirect, kProxyCredentialsNeeded));
            ReportCredentialsNeeded("Jynet 1");
            return false;
        }
        if (const int code = TryProxyCredentials(routed); code != 0) {
            Answer(routed, Redirect(kEngineRedirect, code,
                                    code == kProxyPassedBrokerUnreachable
                                        ? "Proxy connection established, but unable to reach broker"
                                        : "Proxy credentials needed"));
            return false;
        }
        if (KvDeviceLogin(m_device, m_transport) != 0) {
            Answer(routed, Redirect(kEngineRedirect, kLoginFailed, "Unregistered"));
            return false;
        }
    }
    m_device.SetOnlineState(m_transport.IsOnline());
    if (m_device.GetOnlineState()) {
        log->Log("KvServer was offline; doing DeviceLogin prior to KvLoginModule call", 3);
        if (Login("Error on device login - setting to offline state.") && m_hooks.restartHeartbeat) {
            m_hooks.restartHeartbeat();
        }
        log->LogString("Afer DeviceLogin BrokerKey is ", m_device.GetBrokerKey().c_str(), 3);
    }
    if (m_device.GetOnlineState()) {
        return true;
    }
    Answer(routed, Redirect(kRegisterFailedRedirect, kOffline));
    return false;
}

bool KvRouter::CompanionOffline(Routed& routed) const {
    KvLog* log = KvLog::GetInstance();
    if (m_device.GetProxyCredentialsNeeded() && !m_device.GetProxyConfirmed()) {
        if (routed.QueryHas("creds=")) {
            if (const int code = TryProxyCredentials(routed); code != 0) {
                Answer(routed, "kvstatus=" + std::to_string(code) + "\n\n");
                return false;
            }
            if (!Login("Error on device login - setting to offline state.")) {
                Answer(routed, "kvstatus=" + std::to_string(kLoginFailed) + "\n\n");
                return false;
            }
            return true;
        }
        log->Log("======!!!Credentials required for proxy!!!======", 3);
        ReportCredentialsNeeded("Jynet 2");
        if (routed.QueryHas("operation=getonlinestate")) {
            return true;
        }
        Answer(routed, "kvstatus=456\n\n");
        return false;
    }
    const char* const user = m_device.GetHasUser() ? "200" : "404";
    if (routed.QueryHas("operation=init")) {
        Answer(routed, std::string("kvstatus=") + user + "\n\n");
        return false;
    }
    if (routed.QueryHas("operation=getnetworksettings")) {
        Answer(routed, std::string("kvstatus=") + user + "&ip=" + m_device.GetBrokerSeenAddress() + "&requestip=" +
                           m_device.GetBrokerSeenRemoteAddress() + "&fw=" + (m_device.GetBehindFirewall() ? "1" : "0"));
        return false;
    }
    return true;
}

void KvRouter::RunDll(tagREQUEST* request, const KvAnswerSender& send) const {
    if (request == nullptr) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    Routed routed{request, send, std::string(request->path, strnlen(request->path, sizeof request->path)),
                  request->query != nullptr ? std::string(request->query) : std::string()};
    log->LogString("RunDll: ", routed.path.c_str(), 3);
    if (!WaitForSsl()) {
        return;
    }

    // Modules that run in every state.
    if (routed.PathHas("KvDiagnosticModule") ||
        (routed.PathHas("KvMetaObjectmodule") && !routed.QueryHas("operation=search")) ||
        routed.PathHas("KvStatusmodule")) {
        CallModule(request, send);
        return;
    }
    if (!m_device.GetOnlineState() && routed.PathHas("KVLoginModule")) {
        if (OfflineLogin(routed)) {
            CallModule(request, send);
        }
        return;
    }
    if (m_device.GetOnlineState()) {
        m_device.SetOnlineState(m_transport.IsOnline());
        if (m_device.GetOnlineState()) {
            CallModule(request, send);
            return;
        }
    }

    log->Log("Offline state", 3);
    if (routed.PathHas("KVLoginModule") || routed.QueryHas("operation=login") || routed.QueryHas("operation=startup") ||
        routed.QueryHas("operation=register")) {
        CallModule(request, send);
    } else if (routed.PathHas("KvProxyModule") || routed.QueryHas("operation=search")) {
        Answer(routed, Redirect(kOfflineStatusRedirect, kOffline));
    } else if (routed.PathHas("KvJyModule")) {
        if (CompanionOffline(routed)) {
            CallModule(request, send);
        }
    } else if (routed.PathHas("KvTransferModule")) {
        Answer(routed, Redirect(kOfflineAssetRedirect, kOffline));
    } else {
        Answer(routed, Redirect(kOfflineMyAssetsRedirect, kOffline));
    }
}

}  // namespace kv
