#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>

#include "sdk/tagREQUEST.h"

class KvDataLock;
class KvDevice;
namespace platform {
class Event;
}

namespace kv {

class KvModuleTable;

// Sends length bytes on request->socket: 1 when all went out, 0 on a socket
// error. The server hands in its own sender, so that module answers get the
// server's trace and failure entries.
using KvAnswerSender = std::function<int(tagREQUEST* request, const char* bytes, std::uint32_t length)>;

// Runs the module that a browser request names and sends its answer on the
// request's socket through the sender it is given. The application makes one for the process with what it
// needs: the device, the module table, the event that holds module calls
// back ("SSLWait"), the shared data lock and where help answers go.
class KvRouter {
public:
    // Takes over a module's help answer (key=value pairs naming the help
    // file and page); called on the client thread while the answer lives.
    using HelpHandler = std::function<void(const char* answer)>;

    KvRouter(KvDevice& device, KvModuleTable& modules, std::shared_ptr<platform::Event> sslWait, KvDataLock* dataLock,
             HelpHandler displayHelp);
    KvRouter(const KvRouter&) = delete;
    KvRouter& operator=(const KvRouter&) = delete;

    // Called on the connection's client thread once isDLL has accepted the
    // request; the caller closes the connection afterwards. A standard
    // exception thrown by the module passes to the caller.
    void RunDll(tagREQUEST* request, const KvAnswerSender& send) const;

private:
    // False (logged) when the request must end unanswered.
    bool WaitForSsl() const;
    void CallModule(tagREQUEST* request, const KvAnswerSender& send) const;

    KvDevice& m_device;
    KvModuleTable& m_modules;
    const std::shared_ptr<platform::Event> m_sslWait;
    KvDataLock* const m_dataLock;
    const HelpHandler m_displayHelp;
};

}  // namespace kv
