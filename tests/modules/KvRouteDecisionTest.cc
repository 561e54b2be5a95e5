/*
 * Checks KvRouteDecision. RequestFacts::Read pulls facts from a request's path and query, and
 * Decide combines them with the device's state (DeviceFacts) into an action, a kvstatus number, a
 * proxy report tag and a flag for decisions made by the offline rules. One table pins every rule
 * in the order the rules are tried, a second test calls OfflineRules directly, and a third checks
 * the per-request facts. PrintTo is declared in namespace kv so gtest finds it by
 * argument-dependent lookup and prints whole decisions on failure.
 */
#include "modules/KvRouteDecision.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace kv {

// Failures name the decision in full.
void PrintTo(const KvRouteDecision& decision, std::ostream* out) {
    *out << "{action " << static_cast<int>(decision.action) << (decision.offlineRules ? ", offline rules" : "")
         << ", kvstatus " << decision.kvstatus << ", report \"" << decision.proxyReportTag << "\"}";
}

}  // namespace kv

using namespace kv;

namespace {

using Action = KvRouteDecision::Action;
using DeviceFacts = KvRouteDecision::DeviceFacts;
using EarlyAnswer = KvRouteDecision::EarlyAnswer;
using RequestFacts = KvRouteDecision::RequestFacts;

// Device states: online, proxy credentials needed, proxy confirmed, proxy
// recorded, has user.
const DeviceFacts kOnline{true, false, false, false, false};
const DeviceFacts kOnlineProxyWantsCredentials{true, true, false, false, false};
const DeviceFacts kOffline{false, false, false, false, false};
const DeviceFacts kOfflineWithUser{false, false, false, false, true};
const DeviceFacts kProxyWantsCredentials{false, true, false, false, false};
// The fourth flag set: the rows below expect the same actions as with kProxyWantsCredentials but
// an empty report tag.
const DeviceFacts kProxyWantsCredentialsReported{false, true, false, true, false};
// Credentials needed and confirmed both set: the rows treat this like no proxy in the way, giving
// kOfflineLogin and a 404 init body.
const DeviceFacts kProxyPassedAfterAsking{false, true, true, false, false};

// Builds an expected decision with the offline flag cleared; kvstatus defaults to 0 and the tag to
// empty.
KvRouteDecision Made(Action action, int kvstatus = 0, std::string_view tag = {}) {
    KvRouteDecision decision;
    decision.action = action;
    decision.kvstatus = kvstatus;
    decision.proxyReportTag = tag;
    return decision;
}

// Made by the rules for an offline device.
KvRouteDecision Offline(Action action, int kvstatus = 0, std::string_view tag = {}) {
    // Same as Made but also sets the flag, so a row fails if the right action comes from the wrong
    // group of rules.
    KvRouteDecision decision = Made(action, kvstatus, tag);
    decision.offlineRules = true;
    return decision;
}

// One request and device state with the decision Decide must return; name is shown by
// SCOPED_TRACE.
struct Row {
    const char* name;
    // Module names are matched with exact case and anywhere in the path. "KvMetaObjectmodule" and
    // "KvStatusmodule" with a small m run in every state, "/sub/KvStatusmodule/x.dll" counts as
    // well, and the capital-M spellings fall to the offline rules.
    const char* path;
    // The rules read "operation" and "creds". A login with "creds" but no proxy asking for them is
    // a plain kOfflineLogin.
    const char* query;
    DeviceFacts device;
    // The offline login branch answers to "KVLoginModule.dll" with a capital V.
    // "KvLoginModule.dll" with a small v goes through the offline rules instead, where only
    // operation=login is called.
    KvRouteDecision decision;
};

// The rows in the order the rules are tried: each group begins with the rule
// it pins and goes on with the cases an earlier rule takes first.
const Row kRows[] = {
    // Modules that run in every state.
    {"diagnostics while offline", "/KvDiagnosticModule.dll", "", kOffline, Made(Action::kCall)},
    {"diagnostics while the proxy wants credentials", "/KvDiagnosticModule.dll", "operation=search",
     kProxyWantsCredentials, Made(Action::kCall)},
    {"diagnostics while online, no reachability test", "/KvDiagnosticModule.dll", "", kOnline, Made(Action::kCall)},
    {"meta objects while offline", "/KvMetaObjectmodule.dll", "operation=list", kOffline, Made(Action::kCall)},
    {"meta-object search while offline", "/KvMetaObjectmodule.dll", "operation=search", kOffline,
     Offline(Action::kOfflineStatusRedirect, -1)},
    {"meta-object search while online", "/KvMetaObjectmodule.dll", "operation=search", kOnline,
     Made(Action::kCallIfReachable)},
    {"meta objects with a capital M", "/KvMetaObjectModule.dll", "operation=list", kOffline,
     Offline(Action::kOfflineMyAssetsRedirect, -1)},
    {"status with a small m", "/KvStatusmodule.dll", "operation=getonlinestate", kOffline, Made(Action::kCall)},
    {"status with a capital M", "/KvStatusModule.dll", "operation=getonlinestate", kOffline,
     Offline(Action::kOfflineMyAssetsRedirect, -1)},
    {"names anywhere in the path", "/sub/KvStatusmodule/x.dll", "", kOffline, Made(Action::kCall)},

    // The login module while offline.
    {"login with credentials for the proxy", "/KVLoginModule.dll", "operation=login&creds=bob:pw",
     kProxyWantsCredentials, Made(Action::kOfflineLoginWithCredentials)},
    {"login, the proxy wants credentials", "/KVLoginModule.dll", "operation=login", kProxyWantsCredentials,
     Made(Action::kCredentialsRedirect, 456, "Jynet 1")},
    {"login, the proxy wants credentials, reported already", "/KVLoginModule.dll", "operation=login",
     kProxyWantsCredentialsReported, Made(Action::kCredentialsRedirect, 456)},
    {"login, no proxy in the way", "/KVLoginModule.dll", "operation=login", kOffline, Made(Action::kOfflineLogin)},
    {"login, credentials the proxy did not ask for", "/KVLoginModule.dll", "creds=bob:pw", kOffline,
     Made(Action::kOfflineLogin)},
    {"login, the proxy was passed", "/KVLoginModule.dll", "operation=login", kProxyPassedAfterAsking,
     Made(Action::kOfflineLogin)},

    // Online.
    {"online, the login module", "/KVLoginModule.dll", "operation=login", kOnline, Made(Action::kCallIfReachable)},
    {"online, the proxy module", "/KvProxyModule.dll", "operation=set", kOnline, Made(Action::kCallIfReachable)},
    {"online, the proxy wants credentials", "/KvJyModule.dll", "operation=init", kOnlineProxyWantsCredentials,
     Made(Action::kCallIfReachable)},

    // Offline: logins and registrations run.
    {"login module with a small v", "/KvLoginModule.dll", "operation=login", kOffline, Offline(Action::kCall)},
    {"login module with a small v, no login asked", "/KvLoginModule.dll", "operation=other", kOffline,
     Offline(Action::kOfflineMyAssetsRedirect, -1)},
    {"start-up", "/KvRecordingModule.dll", "operation=startup", kOffline, Offline(Action::kCall)},
    {"register", "/KvRecordingModule.dll", "operation=register", kOffline, Offline(Action::kCall)},
    {"the companion logging in", "/KvJyModule.dll", "operation=login", kProxyWantsCredentials, Offline(Action::kCall)},

    // Offline: the status page.
    {"proxy module", "/KvProxyModule.dll", "operation=set", kOffline, Offline(Action::kOfflineStatusRedirect, -1)},
    {"any module searching", "/KvRecordingModule.dll", "operation=search", kOffline,
     Offline(Action::kOfflineStatusRedirect, -1)},
    {"the companion searching", "/KvJyModule.dll", "operation=search", kOffline,
     Offline(Action::kOfflineStatusRedirect, -1)},
    {"the transfer module searching", "/KvTransferModule.dll", "operation=search", kOffline,
     Offline(Action::kOfflineStatusRedirect, -1)},

    // Offline: the companion application's module.
    {"companion with credentials for the proxy", "/KvJyModule.dll", "operation=init&creds=a:b", kProxyWantsCredentials,
     Offline(Action::kCompanionWithCredentials)},
    {"companion, the proxy wants credentials", "/KvJyModule.dll", "operation=init", kProxyWantsCredentials,
     Offline(Action::kCredentialsBody, 456, "Jynet 2")},
    {"companion, the proxy wants credentials, reported already", "/KvJyModule.dll", "operation=init",
     kProxyWantsCredentialsReported, Offline(Action::kCredentialsBody, 456)},
    {"companion asks the online state, the proxy wants credentials", "/KvJyModule.dll", "operation=getonlinestate",
     kProxyWantsCredentials, Offline(Action::kCallAfterProxyReport, 0, "Jynet 2")},
    {"companion asks the online state, reported already", "/KvJyModule.dll", "operation=getonlinestate",
     kProxyWantsCredentialsReported, Offline(Action::kCallAfterProxyReport)},
    {"companion init without a user", "/KvJyModule.dll", "operation=init", kOffline, Offline(Action::kInitBody, 404)},
    {"companion init with a user", "/KvJyModule.dll", "operation=init", kOfflineWithUser,
     Offline(Action::kInitBody, 200)},
    {"companion init, the proxy was passed", "/KvJyModule.dll", "operation=init", kProxyPassedAfterAsking,
     Offline(Action::kInitBody, 404)},
    {"companion network settings without a user", "/KvJyModule.dll", "operation=getnetworksettings", kOffline,
     Offline(Action::kNetworkBody, 404)},
    {"companion network settings with a user", "/KvJyModule.dll", "operation=getnetworksettings", kOfflineWithUser,
     Offline(Action::kNetworkBody, 200)},
    {"companion otherwise", "/KvJyModule.dll", "operation=getonlinestate", kOffline, Offline(Action::kCall)},
    {"companion in small letters", "/kvjymodule.dll", "operation=init", kOffline,
     Offline(Action::kOfflineMyAssetsRedirect, -1)},

    // Offline: the transfer module, and anything else.
    {"transfer module", "/KvTransferModule.dll", "type=RequestAsset", kOffline,
     Offline(Action::kOfflineAssetRedirect, -1)},
    {"anything else", "/KvRecordingModule.dll", "a=1", kOffline, Offline(Action::kOfflineMyAssetsRedirect, -1)},
    {"anything else without a query", "/KvRecordingModule.dll", "", kProxyWantsCredentials,
     Offline(Action::kOfflineMyAssetsRedirect, -1)},
};

// Every row goes through Decide in table order. An earlier rule that takes a case shows up as an
// unexpected decision on that row's trace, not as a stopped loop.
TEST(KvRouteDecisionTest, DecisionTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // The expected decisions also show the online cases. The capital-V login, the proxy module
        // and the companion module all get kCallIfReachable while online, even when the proxy
        // wants credentials.
        EXPECT_EQ(KvRouteDecision::Decide(RequestFacts::Read(row.path, row.query), row.device), row.decision);
    }
}

// An online device that the reachability test finds offline goes to the
// offline rules, past the login module's own offline login.
TEST(KvRouteDecisionTest, OfflineRulesAfterAFailedReachabilityTest) {
    // Each case gives a path, a query and the decision OfflineRules must return.
    const struct {
        const char* path;
        const char* query;
        KvRouteDecision decision;
    } cases[] = {
        {"/KVLoginModule.dll", "operation=login", Offline(Action::kCall)},
        {"/KVLoginModule.dll", "", Offline(Action::kCall)},
        {"/KvProxyModule.dll", "operation=set", Offline(Action::kOfflineStatusRedirect, -1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The device state is the same as in the table's credentials-redirect row. Here the
        // capital-V login, with or without operation=login, is a plain kCall, because OfflineRules
        // starts after the login module's own offline branch. The proxy module still gets the
        // status redirect.
        EXPECT_EQ(KvRouteDecision::OfflineRules(RequestFacts::Read(c.path, c.query), kProxyWantsCredentials),
                  c.decision);
    }
}

// The particulars of a module call: the transfer module's early answers, the
// user object handed to the device, the help answer.
TEST(KvRouteDecisionTest, CallParticulars) {
    // early is the answer given before the module runs, handsUser is whether the user object goes
    // to the device, and displayHelp is the help flag.
    const struct {
        const char* path;
        const char* query;
        EarlyAnswer early;
        bool handsUser;
        bool displayHelp;
    } cases[] = {
        {"/KvTransferModule.dll", "type=RequestAsset&id=7", EarlyAnswer::kAssetAccepted, false, false},
        {"/KvTransferModule.dll", "type=ResumeXfer", EarlyAnswer::kResumeAccepted, false, false},
        {"/KvTransferModule.dll", "type=ResumeXfer&type=RequestAsset", EarlyAnswer::kAssetAccepted, false, false},
        {"/KvTransferModule.dll", "type=requestasset", EarlyAnswer::kNone, false, false},
        {"/KvRecordingModule.dll", "type=RequestAsset", EarlyAnswer::kNone, false, false},
        {"/KvLoginModule.dll", "", EarlyAnswer::kNone, true, false},
        {"/KVLoginModule.dll", "", EarlyAnswer::kNone, true, false},
        {"/KvRecordingModule.dll", "operation=register", EarlyAnswer::kNone, true, false},
        {"/KvRecordingModule.dll", "operation=login&uid=alice", EarlyAnswer::kNone, true, false},
        {"/KvRecordingModule.dll", "operation=startup", EarlyAnswer::kNone, false, false},
        {"/KvRecordingModule.dll", "operation=displayhelp", EarlyAnswer::kNone, false, true},
        {"/KvRecordingModule.dll", "", EarlyAnswer::kNone, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "?" + c.query);
        const RequestFacts facts = RequestFacts::Read(c.path, c.query);
        // Only the transfer module gets an early answer, and only for exact-case "type" values.
        // When both types appear, RequestAsset wins even when it comes second:
        // "type=ResumeXfer&type=RequestAsset" gives kAssetAccepted.
        EXPECT_EQ(facts.earlyAnswer, c.early);
        // The login module hands over the user under either capitalization and with any query.
        // Other modules hand it over only for operation=register or operation=login; startup and
        // an empty query do not.
        EXPECT_EQ(facts.HandsUserToDevice(), c.handsUser);
        // Set only by operation=displayhelp.
        EXPECT_EQ(facts.displayHelp, c.displayHelp);
    }
}

}  // namespace
