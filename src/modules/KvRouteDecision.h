#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string_view>

namespace kv {

// What the router does with a request that names a listed module: call the
// module, bring an offline device online first, or answer the browser itself.
// Made from what the request asks and the device's state alone, without I/O;
// KvRouter reads those, asks Decide and carries the decision out. Where the
// outcome hangs on I/O (the reachability test, the broker check, the login),
// the action names the follow-up and the router makes it.
class KvRouteDecision {
public:
    // Early answers of the transfer module, sent before it runs.
    enum class EarlyAnswer { kNone, kAssetAccepted, kResumeAccepted };

    // What the path and the query say. The names are looked for anywhere in
    // the text, case-sensitively, as the web interface has always sent them.
    struct RequestFacts {
        // Module names in the path.
        bool diagnosticModule = false;  // "KvDiagnosticModule"
        bool metaObjectModule = false;  // "KvMetaObjectmodule"
        bool statusModule = false;      // "KvStatusmodule", with the small m
        bool loginModule = false;       // "KVLoginModule", the capitals the offline login looks for
        bool anyLoginModule = false;    // "KvLoginModule" or "KVLoginModule"
        bool proxyModule = false;       // "KvProxyModule"
        bool companionModule = false;   // "KvJyModule"
        bool transferModule = false;    // "KvTransferModule"
        // Operations and parameters in the query.
        bool search = false;             // "operation=search"
        bool loginOperation = false;     // "operation=login"
        bool startup = false;            // "operation=startup"
        bool registerOperation = false;  // "operation=register"
        bool init = false;               // "operation=init"
        bool networkSettings = false;    // "operation=getnetworksettings"
        bool onlineState = false;        // "operation=getonlinestate"
        bool displayHelp = false;        // "operation=displayhelp"
        bool credentials = false;        // "creds=": proxy credentials, to the query's end
        EarlyAnswer earlyAnswer = EarlyAnswer::kNone;

        // A module's user object goes to the device after a login call.
        [[nodiscard]] bool HandsUserToDevice() const { return anyLoginModule || registerOperation || loginOperation; }

        // query is empty for a request without one.
        [[nodiscard]] static RequestFacts Read(std::string_view path, std::string_view query);
    };

    // The device's state, read once for the decision.
    struct DeviceFacts {
        bool online = false;
        bool proxyCredentialsNeeded = false;
        bool proxyConfirmed = false;
        bool proxyRecorded = false;  // the "proxyRecorded" setting reads "1"
        bool hasUser = false;
    };

    enum class Action {
        kCall,             // call the module now
        kCallIfReachable,  // reachability test; call, or the offline rules (OfflineRules) when it fails
        // Log the device in, restart the heartbeat and call; the
        // register-failed redirect when the device stays offline.
        kOfflineLogin,
        // Try the credentials the query brings (broker check, login): the
        // engine redirect with the failure's code, or on as kOfflineLogin.
        kOfflineLoginWithCredentials,
        kCredentialsRedirect,  // ask the browser for proxy credentials, then report the proxy
        kOfflineStatusRedirect,
        kOfflineAssetRedirect,
        kOfflineMyAssetsRedirect,
        // Try the credentials the query brings (broker check, login): the
        // status body with the failure's code, or the call.
        kCompanionWithCredentials,
        kCredentialsBody,       // report the proxy, then answer the status body
        kCallAfterProxyReport,  // report the proxy, then call
        kInitBody,
        kNetworkBody,
    };

    Action action = Action::kCall;
    // Made by the rules for an offline device: the router notes "Offline
    // state" before carrying it out.
    bool offlineRules = false;
    // The kvstatus the router's own answer carries; 0 when the action sends
    // none or its code comes from the follow-up.
    int kvstatus = 0;
    // The tag to report the proxy under when the proxy wants credentials the
    // request did not bring; empty when the proxy was reported already.
    std::string_view proxyReportTag;

    bool operator==(const KvRouteDecision&) const = default;

    // First matching rule wins.
    [[nodiscard]] static KvRouteDecision Decide(const RequestFacts& request, const DeviceFacts& device);
    // The rules for a device found offline; Decide ends in them, and the
    // router turns to them when the reachability test fails.
    [[nodiscard]] static KvRouteDecision OfflineRules(const RequestFacts& request, const DeviceFacts& device);
    // Modules that run whatever the device's state: the state is not looked at.
    [[nodiscard]] static bool RunsInEveryState(const RequestFacts& request);

    static constexpr int kProxyCredentialsNeeded = 456;
    static constexpr int kOffline = -1;
    static constexpr int kHasUser = 200;
    static constexpr int kNoUser = 404;
};

}  // namespace kv
