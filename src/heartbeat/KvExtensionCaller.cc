#include "heartbeat/KvExtensionCaller.h"

#include <memory>
#include <new>
#include <utility>

#include "device/KvDevice.h"
#include "heartbeat/KvDeviceMessage.h"
#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "modules/KvModuleCall.h"
#include "modules/KvModuleTable.h"
#include "platform/Thread.h"
#include "sdk/KvSocket.h"
#include "sdk/tagREQUEST.h"

namespace kv {

namespace {

constexpr auto kConfigurationPoll = std::chrono::seconds(1);

}  // namespace

KvExtensionCaller::KvExtensionCaller(const KvModuleTable& modules, KvDevice& device, KvDataLock* dataLock, Hooks hooks)
    : m_modules(modules),
      m_device(device),
      m_dataLock(dataLock),
      m_countClients(std::move(hooks.countClients)),
      m_notifyOwner(std::move(hooks.notifyOwner)) {}

KvExtensionCaller::~KvExtensionCaller() {
    std::unique_lock lock(m_lock);
    m_stopping = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_running == 0; });
}

int KvExtensionCaller::iInvokeExtensionDll(const char* library, const char* message, int length) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("iInvokeExtensionDll: ", library, 3);
    std::string query;
    std::string name;
    try {
        query = message::ModuleQuery(message, length);
        name = library != nullptr ? library : "";
    } catch (const std::bad_alloc&) {
        if (m_notifyOwner) {
            m_notifyOwner("No memory for client request");
        }
        return 0;
    }
    log->LogString("iInvokeExtensionDll: ", query.c_str(), 3);

    {
        std::lock_guard lock(m_lock);
        ++m_running;
    }
    // The count is lowered by the thread, or here when there is none.
    auto body = [this, query = std::move(query), name = std::move(name)]() mutable {
        try {
            CallExtensionDll(std::move(query), name);
        } catch (const std::exception& error) {
            // Nothing may leave a detached thread: it would end the agent.
            KvLog::GetInstance()->Log((std::string("CallExtensionDll: ") + error.what()).c_str(), 1);
        }
        std::lock_guard lock(m_lock);
        --m_running;
        m_changed.notify_all();
    };
    if (!platform::Thread::StartDetached(std::move(body))) {
        {
            std::lock_guard lock(m_lock);
            --m_running;
            m_changed.notify_all();
        }
        if (m_notifyOwner) {
            m_notifyOwner("Couldn't start client thread");
        }
    }
    return 0;
}

bool KvExtensionCaller::WaitForConfiguration() {
    std::unique_lock lock(m_lock);
    while (!m_device.GetConfigurationLoaded()) {
        if (m_changed.wait_for(lock, kConfigurationPoll, [this] { return m_stopping; })) {
            return false;
        }
    }
    return true;
}

bool KvExtensionCaller::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return m_running == 0; });
}

void KvExtensionCaller::CallExtensionDll(std::string query, const std::string& library) {
    if (!WaitForConfiguration()) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    // Counted as a client of the server, so that its shutdown waits for the call.
    const std::optional<std::uint32_t> raised = m_countClients ? m_countClients(true) : std::nullopt;
    if (raised) {
        log->LogNumber("CallExtensionDll clientCount:", static_cast<int32_t>(*raised), 3);
    }
    const auto lower = [&] {
        if (!m_countClients) {
            return;
        }
        const std::optional<std::uint32_t> lowered = m_countClients(false);
        if (raised) {
            log->LogNumber("CallExtensionDll clientCount decrement:", static_cast<int32_t>(lowered.value_or(0)), 3);
        }
    };
    try {
        RunModule(query, library);
    } catch (...) {
        lower();
        throw;
    }
    lower();
}

void KvExtensionCaller::RunModule(std::string& query, const std::string& library) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("ClientExtensionDll calling: ", library.c_str(), 3);
    KvModule* entry = m_modules.FindModule(library.c_str());
    if (entry == nullptr) {
        log->Log(("CallExtensionDll: not in module list: " + library).c_str(), 1);
        return;
    }
    KvModuleCall call(*entry, library, KvModuleCall::LoadFrom::SearchOrder, KvModuleCall::AnswerRelease::WhenExported,
                      m_device, m_dataLock);
    call.SetAfterLoad([log] { log->Log("Loaded dll", 3); });
    call.SetBeforeCreate([log] { log->Log("Creating module", 3); });
    call.SetAnswerHandler([log, &query](char* answer) {
        if (answer != nullptr) {
            log->LogString("Response from module: ", answer, 3);
        } else {
            log->LogString("No response from module", query.c_str(), 3);
        }
    });
    // No browser connection: a module that tries to answer one gets a send
    // error, not some other descriptor of the process.
    auto request = std::make_unique<tagREQUEST>();
    request->socket = INVALID_SOCKET;
    try {
        const KvModuleCall::Result result = call.Run(query.data(), request.get());
        if (result == KvModuleCall::Result::LoadFailed) {
            log->LogString("Unable to load dll:", library.c_str(), 3);
        }
        call.LogFailure(result);
    } catch (const KvModuleError& error) {
        call.LogThrow(error);
    }
}

}  // namespace kv
