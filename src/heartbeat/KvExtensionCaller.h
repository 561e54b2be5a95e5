#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class KvDataLock;
class KvDevice;

namespace kv {

class KvModuleTable;

// Carries out a device message through the module that owns it: each call
// runs on a thread of its own, so a slow module never holds up the heartbeat.
// The module gets the message as its query and a request record without a
// connection.
class KvExtensionCaller {
public:
    // Raises (true) or lowers (false) the local server's client count; the
    // new count when the log is to show it, none otherwise. Every raise is
    // lowered again.
    using ClientCounter = std::function<std::optional<std::uint32_t>(bool raise)>;
    // Tells the owner window of a call that could not be started.
    using OwnerNotifier = std::function<void(const char* text)>;

    // What the caller reaches beyond the modules (each may be empty).
    struct Hooks {
        ClientCounter countClients;
        OwnerNotifier notifyOwner;
    };

    // modules, device and dataLock must outlive the caller.
    KvExtensionCaller(const KvModuleTable& modules, KvDevice& device, KvDataLock* dataLock, Hooks hooks = {});
    // Calls still waiting for the configuration give up; the destructor waits
    // for the calls that run.
    virtual ~KvExtensionCaller();
    KvExtensionCaller(const KvExtensionCaller&) = delete;
    KvExtensionCaller& operator=(const KvExtensionCaller&) = delete;

    // Starts the call of library with the message (length bytes) turned into
    // a query; returns 0 at once. A call that cannot be started is dropped
    // after the owner was told. Virtual so that a run that must load no
    // module (a fuzz target) can hand the handler a caller of its own.
    virtual int iInvokeExtensionDll(const char* library, const char* message, int length);

    // The body of one call: waits until the device has loaded its
    // configuration, then runs the module once.
    void CallExtensionDll(std::string query, const std::string& library);

    // Waits up to timeout until no call is left running; true when none is.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    // False when the caller is being destroyed first.
    bool WaitForConfiguration();
    void RunModule(std::string& query, const std::string& library);

    const KvModuleTable& m_modules;
    KvDevice& m_device;
    KvDataLock* const m_dataLock;
    const ClientCounter m_countClients;
    const OwnerNotifier m_notifyOwner;

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_running = 0;
    bool m_stopping = false;
};

}  // namespace kv
