#include "modules/KvRouter.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "modules/KvModuleCall.h"
#include "platform/Window.h"
#include "platform/WindowRegistry.h"
#include "platform/WindowMessages.h"

namespace {

constexpr std::uint32_t kSslWaitMs = 30000;
constexpr std::uint16_t kDisplayHelpCommand = 40009;

constexpr const char* kAssetAccepted = "HTTP/1.0 302 Found\nLocation: vclient/foot_asset_detail.html?Success=1\n\n";
constexpr const char* kResumeAccepted = "HTTP/1.0 302 Found\nLocation: vclient/foot_activity.html?Success=1\n\n";

bool Has(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// Waits for SSLWait; false (logged) when the request must end unanswered.
bool WaitForSsl() {
    KvLog* log = KvLog::GetInstance();
    const auto before = std::chrono::system_clock::now();
    const platform::WaitResult result = g_hSSLWait->Wait(kSslWaitMs);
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

// Posts a copy of a module's help answer to the main window, which owns and
// frees it.
void PostDisplayHelp(const char* answer) {
    // Only a window of this process can take over a pointer.
    const platform::WindowHandle window = platform::WindowRegistry::Instance().FindLocal("Jynet", "Jynet");
    if (window == nullptr) {
        return;
    }
    const std::size_t length = std::strlen(answer);
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), answer, length + 1);
    if (platform::Window::Post(window, platform::WM_COMMAND, kDisplayHelpCommand,
                               reinterpret_cast<platform::LPARAM>(copy.get()))) {
        copy.release();
    }
}

// The module call of a routed request, with the router's particulars.
void CallModule(tagREQUEST* request, const KvAnswerSender& send) {
    KvLog* log = KvLog::GetInstance();
    KvDevice& device = KvDevice::Global();
    // Bounded copies: the record's buffers are filled by the parser.
    const std::string pathText(request->path, strnlen(request->path, sizeof request->path));
    const std::string resource(request->resource, strnlen(request->resource, sizeof request->resource));
    const char* path = pathText.c_str();
    char* query = request->query;

    KvModule* entry = device.FindModule(resource.c_str());
    if (entry == nullptr) {
        log->LogString("Attempt to access Unknown dll ", resource.c_str(), 1);
        return;
    }

    bool answered = false;
    KvModuleCall call(*entry, pathText, KvModuleCall::LoadFrom::Path);
    call.SetBeforeCreate([&] {
        // The transfer module's early answers let the browser go on while the
        // module works; its own answer is then not sent.
        if (Has(path, "KvTransferModule")) {
            const char* early = Has(query, "type=RequestAsset") ? kAssetAccepted
                                : Has(query, "type=ResumeXfer")  ? kResumeAccepted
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
                device.SetUser(call.GetUserObject());
            }
        }
        if (answer == nullptr) {
            return;
        }
        if (Has(query, "operation=displayhelp")) {
            PostDisplayHelp(answer);
        }
        if (!answered) {
            const std::uint32_t length =
                request->bytesSent != 0 ? request->bytesSent : static_cast<std::uint32_t>(std::strlen(answer));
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

}  // namespace

void RunDll(tagREQUEST* request, const KvAnswerSender& send) {
    if (request == nullptr) {
        return;
    }
    const std::string path(request->path, strnlen(request->path, sizeof request->path));
    KvLog::GetInstance()->LogString("RunDll: ", path.c_str(), 3);
    if (!WaitForSsl()) {
        return;
    }
    // The online and offline decisions join here; until then every routed
    // request goes to its module.
    CallModule(request, send);
}
