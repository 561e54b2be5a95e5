#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modules/KvRouteDecision.h"
#include "sdk/tagREQUEST.h"

class KvDataLock;
class KvDevice;
namespace platform {
class Event;
}

namespace kv {

class KvModuleTable;
class KvTransport;

// Sends length bytes on request->socket: 1 when all went out, 0 on a socket
// error. The server hands in its own sender, so that module answers get the
// server's trace and failure entries.
using KvAnswerSender = std::function<int(tagREQUEST* request, const char* bytes, std::uint32_t length)>;

// Carries out what KvRouteDecision makes of a browser request that names a
// module: brings an offline device online (logging it in, collecting proxy
// credentials from the user) when the request calls for it; answers the
// browser itself with a redirect or a short status body when the module may
// not run; otherwise runs the module and sends its answer on the request's
// socket through the sender it is given. The application makes one for the
// process and hands it what it needs.
class KvRouter {
public:
    // Takes over a module's help answer (key=value pairs naming the help
    // file and page); called on the client thread while the answer lives.
    using HelpHandler = std::function<void(const char* answer)>;
    // Reports the device's proxy to the broker: tag, proxy identity, result
    // text, SOCKS flag.
    using ProxyReporter =
        std::function<void(const char* tag, const char* proxyIdentity, const char* result, bool socks)>;

    // What the router reaches in the services above it. Each may be empty:
    // no help, a broker that is never reachable, no heartbeat, no report.
    struct Hooks {
        HelpHandler displayHelp;
        // Whether the broker answers ("/rodo/CheckConnection.jsp?").
        std::function<bool()> checkConnection;
        // Ends the running heartbeat and starts a new one.
        std::function<void()> restartHeartbeat;
        ProxyReporter reportProxy;
    };

    // The codes the follow-ups of a decision answer with in "kvstatus";
    // KvRouteDecision holds those the decision fixes itself.
    static constexpr int kProxyPassedBrokerUnreachable = 450;
    static constexpr int kProxyCredentialsRefused = 457;
    static constexpr int kLoginFailed = 500;

    KvRouter(KvDevice& device, KvModuleTable& modules, KvTransport& transport, std::shared_ptr<platform::Event> sslWait,
             KvDataLock* dataLock, Hooks hooks);
    KvRouter(const KvRouter&) = delete;
    KvRouter& operator=(const KvRouter&) = delete;

    // Called on the connection's client thread once isDLL has accepted the
    // request; the caller closes the connection afterwards. A standard
    // exception thrown by the module passes to the caller.
    void RunDll(tagREQUEST* request, const KvAnswerSender& send) const;

private:
    struct Routed;

    // False (logged) when the request must end unanswered.
    bool WaitForSsl() const;
    // What the decision looks at, read from the device once; what it will
    // not look at is not read.
    [[nodiscard]] KvRouteDecision::DeviceFacts ReadDevice(const KvRouteDecision::RequestFacts& asked) const;
    // All but the online state.
    [[nodiscard]] KvRouteDecision::DeviceFacts ReadProxyAndUser() const;
    void CarryOut(const KvRouteDecision& decision, Routed& routed) const;
    // The offline login of a login-module request: true when the device is
    // online after it and the module is to run.
    bool OfflineLogin() const;
    // The follow-ups of the credentials a request brings: true when the
    // broker answered through the proxy and the device is logged in, false
    // when the browser has been answered.
    bool LoginWithCredentials(Routed& routed) const;
    bool CompanionWithCredentials(Routed& routed) const;
    // Takes the credentials that follow "creds=" and asks the broker through
    // the proxy: the kvstatus to answer, or 0 when the broker answered.
    int TryProxyCredentials(Routed& routed) const;
    // Logs the device in; a failure sets it offline (logged).
    bool Login(const char* failureText) const;
    // Reports that the proxy wants credentials, under tag; an empty tag: it
    // was reported already.
    void ReportCredentialsNeeded(std::string_view tag) const;
    void Answer(Routed& routed, const std::string& text) const;
    [[nodiscard]] std::string Redirect(const char* format, int code, const char* details = "") const;
    void CallModule(Routed& routed) const;

    KvDevice& m_device;
    KvModuleTable& m_modules;
    KvTransport& m_transport;
    const std::shared_ptr<platform::Event> m_sslWait;
    KvDataLock* const m_dataLock;
    const Hooks m_hooks;
};

}  // namespace kv
