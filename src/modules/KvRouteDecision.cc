/*
 * Turns substrings of a request's path and query, plus a snapshot of the device, into one routing
 * decision without I/O. The router calls Read and then Decide. Decide tries its rules in a fixed
 * order and ends in OfflineRules. The router may call OfflineRules again with fresh device facts
 * when the reachability test fails.
 */
#include "modules/KvRouteDecision.h"

namespace kv {

namespace {

using Action = KvRouteDecision::Action;

// Leaves offlineRules false; only OfflineRules sets it, after its chosen rule has made the
// decision.
KvRouteDecision Made(Action action, int kvstatus = 0, std::string_view proxyReportTag = {}) {
    KvRouteDecision decision;
    decision.action = action;
    decision.kvstatus = kvstatus;
    decision.proxyReportTag = proxyReportTag;
    return decision;
}

bool ProxyWantsCredentials(const KvRouteDecision::DeviceFacts& device) {
    // A proxy confirmed once stops asking, even while credentials are still flagged as needed.
    return device.proxyCredentialsNeeded && !device.proxyConfirmed;
}

// The proxy is reported once per installation.
std::string_view ReportTag(const KvRouteDecision::DeviceFacts& device, std::string_view tag) {
    // An empty tag makes the router skip the report, since ReportCredentialsNeeded ignores empty
    // tags.
    return device.proxyRecorded ? std::string_view() : tag;
}

// The companion application's module while offline: it reads the router's
// short status bodies, and may hand over proxy credentials itself.
KvRouteDecision Companion(const KvRouteDecision::RequestFacts& request, const KvRouteDecision::DeviceFacts& device) {
    // Credentials are tested first: while the proxy wants them, init and network-settings queries
    // never get their status bodies.
    if (ProxyWantsCredentials(device)) {
        if (request.credentials) {
            return Made(Action::kCompanionWithCredentials);
        }
        const std::string_view tag = ReportTag(device, "Jynet 2");
        // An online-state query still reaches the module, after the proxy report; any other query
        // gets kvstatus 456.
        if (request.onlineState) {
            return Made(Action::kCallAfterProxyReport, 0, tag);
        }
        return Made(Action::kCredentialsBody, KvRouteDecision::kProxyCredentialsNeeded, tag);
    }
    const int user = device.hasUser ? KvRouteDecision::kHasUser : KvRouteDecision::kNoUser;
    if (request.init) {
        return Made(Action::kInitBody, user);
    }
    if (request.networkSettings) {
        return Made(Action::kNetworkBody, user);
    }
    return Made(Action::kCall);
}

}  // namespace

KvRouteDecision::RequestFacts KvRouteDecision::RequestFacts::Read(std::string_view path, std::string_view query) {
    // These are plain substring searches, so "operation=searchall" also sets search.
    const auto pathHas = [path](std::string_view part) { return path.find(part) != std::string_view::npos; };
    const auto queryHas = [query](std::string_view part) { return query.find(part) != std::string_view::npos; };
    RequestFacts facts;
    facts.diagnosticModule = pathHas("KvDiagnosticModule");
    facts.metaObjectModule = pathHas("KvMetaObjectmodule");
    facts.statusModule = pathHas("KvStatusmodule");
    facts.loginModule = pathHas("KVLoginModule");
    // loginModule takes only the "KVLoginModule" spelling; anyLoginModule also takes
    // "KvLoginModule", and it is the one HandsUserToDevice uses.
    facts.anyLoginModule = facts.loginModule || pathHas("KvLoginModule");
    facts.proxyModule = pathHas("KvProxyModule");
    facts.companionModule = pathHas("KvJyModule");
    facts.transferModule = pathHas("KvTransferModule");
    facts.search = queryHas("operation=search");
    facts.loginOperation = queryHas("operation=login");
    facts.startup = queryHas("operation=startup");
    facts.registerOperation = queryHas("operation=register");
    facts.init = queryHas("operation=init");
    facts.networkSettings = queryHas("operation=getnetworksettings");
    facts.onlineState = queryHas("operation=getonlinestate");
    facts.displayHelp = queryHas("operation=displayhelp");
    facts.credentials = queryHas("creds=");
    // RequestAsset is tested first, so a query that names both types gets kAssetAccepted.
    if (facts.transferModule) {
        facts.earlyAnswer = queryHas("type=RequestAsset") ? EarlyAnswer::kAssetAccepted
                            : queryHas("type=ResumeXfer") ? EarlyAnswer::kResumeAccepted
                                                          : EarlyAnswer::kNone;
    }
    return facts;
}

bool KvRouteDecision::RunsInEveryState(const RequestFacts& request) {
    // The metadata module with operation=search is left to the later rules, which redirect it
    // while the device is offline.
    return request.diagnosticModule || (request.metaObjectModule && !request.search) || request.statusModule;
}

KvRouteDecision KvRouteDecision::Decide(const RequestFacts& request, const DeviceFacts& device) {
    if (RunsInEveryState(request)) {
        return Made(Action::kCall);
    }
    // Other login spellings reach OfflineRules instead, and are called there only with a login,
    // startup or register operation.
    if (!device.online && request.loginModule) {
        if (!ProxyWantsCredentials(device)) {
            return Made(Action::kOfflineLogin);
        }
        if (request.credentials) {
            return Made(Action::kOfflineLoginWithCredentials);
        }
        return Made(Action::kCredentialsRedirect, kProxyCredentialsNeeded, ReportTag(device, "Jynet 1"));
    }
    // An online device gets the reachability test for every remaining request; the offline rules
    // apply only if that test fails.
    if (device.online) {
        return Made(Action::kCallIfReachable);
    }
    return OfflineRules(request, device);
}

KvRouteDecision KvRouteDecision::OfflineRules(const RequestFacts& request, const DeviceFacts& device) {
    KvRouteDecision decision;
    // Login, startup and register win over every module test: a transfer-module path with
    // operation=login is called, not redirected.
    if (request.loginModule || request.loginOperation || request.startup || request.registerOperation) {
        decision = Made(Action::kCall);
    } else if (request.proxyModule || request.search) {
        decision = Made(Action::kOfflineStatusRedirect, kOffline);
    } else if (request.companionModule) {
        decision = Companion(request, device);
    } else if (request.transferModule) {
        decision = Made(Action::kOfflineAssetRedirect, kOffline);
    } else {
        decision = Made(Action::kOfflineMyAssetsRedirect, kOffline);
    }
    // Set on every outcome, kCall included, so the router logs the offline state before each of
    // them.
    decision.offlineRules = true;
    return decision;
}

}  // namespace kv
