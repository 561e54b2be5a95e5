#include "modules/KvRouter.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "modules/KvModuleCall.h"
#include "modules/KvModuleTable.h"
#include "platform/Event.h"
#include "sdk/KvUser.h"

namespace kv {

namespace {

constexpr std::uint32_t kSslWaitMs = 30000;

constexpr const char* kAssetAccepted = "HTTP/1.0 302 Found\nLocation: vclient/foot_asset_detail.html?Success=1\n\n";
constexpr const char* kResumeAccepted = "HTTP/1.0 302 Found\nLocation: vclient/foot_activity.html?Success=1\n\n";

bool Has(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

}  // namespace

KvRouter::KvRouter(KvDevice& device, KvModuleTable& modules, std::shared_ptr<platform::Event> sslWait,
                   KvDataLock* dataLock, HelpHandler displayHelp)
    : m_device(device),
      m_modules(modules),
      m_sslWait(std::move(sslWait)),
      m_dataLock(dataLock),
      m_displayHelp(std::move(displayHelp)) {}

bool KvRouter::WaitForSsl() const {
    KvLog* log = KvLog::GetInstance();
    const auto before = std::chrono::system_clock::now();
    const platform::WaitResult result = m_sslWait != nullptr ? m_sslWait->Wait(kSslWaitMs)
                                                             : platform::WaitResult::Signaled;
    const auto after = std::chrono::system_clock::now();
    // Whole seconds on both readings, as the log has always shown them.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count() -
                         std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    char waited[64];
    std::snprintf(waited, sizeof waited, "waited %6.0f seconds for ssl connection\n", static_cast<double>(seconds));
    log->Log(waited, 3);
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
    KvModuleCall call(*entry, pathText, KvModuleCall::LoadFrom::Path, device, m_dataLock);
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
    call.SetAfterCreate([&] { log->LogString("CALLING with BrokerKEY ", device.GetBrokerKey().c_str(), 3); });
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
        if (Has(query, "operation=displayhelp") && m_displayHelp) {
            m_displayHelp(answer);
        }
        if (!answered) {
            const std::uint32_t length = request->bytesSent != 0 ? request->bytesSent
                                                                 : static_cast<std::uint32_t>(std::strlen(answer));
            send(request, answer, length);
        }
    });

    // A length left from earlier must not be taken for the module's.
    request->bytesSent = 0;
    if (call.Run(query, request) == KvModuleCall::Result::LoadFailed) {
        log->Log("Unable to load dll", 1);
        log->LogString("Error returned by LoadLibrary: ", call.GetLoadError().c_str(), 1);
    }
}

void KvRouter::RunDll(tagREQUEST* request, const KvAnswerSender& send) const {
    if (request == nullptr) {
        return;
    }
    const std::string path(request->path, strnlen(request->path, sizeof request->path));
    KvLog::GetInstance()->LogString("RunDll: ", path.c_str(), 3);
    if (!WaitForSsl()) {
        return;
    }
    // Every routed request goes to its module: the router does not decide on
    // the device's online state.
    CallModule(request, send);
}

}  // namespace kv
