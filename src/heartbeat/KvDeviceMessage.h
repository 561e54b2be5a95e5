#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A device message as a heartbeat answer holds it: items ended by zero bytes,
// "messageType", the type, then key, value, key, value. Every function here
// reads only the length it is given; none needs a terminator inside it.
namespace kv::message {

inline constexpr const char* kTypeKey = "messageType";
inline constexpr const char* kSidKey = "messageSID";

// The message types in the broker's numbering (position from 1).
enum Type : int {
    kTest = 1,
    kConfigSetting,
    kPushToPeer,
    kPushToXPeer,
    kNewComponent,
    kNewContent,
    kPullFromXPeer,
    kDeviceSID,
    kSetHeartbeatLen,
    kUpgradeContent,
    kUpgradeComponent,
    kVerifyAsset,
    kPrepareXPeerXfer,
    kPullXPeerAsset,
    kSyncMetaObjects,
    kTransferFailure,
    kDATAction,
    kBootPackage,
    kQuitWithInst,
    kNewXferStatus,
    kAppUserLogOff,
    kDiagnostic,
    kUnknown,  // any type not in the table
};

// The type's number; kUnknown for a type not in the table (names compare
// exactly, letter case included) and for null.
[[nodiscard]] Type TypeNumber(const char* type);
// The module library that carries out a type handed to a module as it is;
// null for the types the agent handles itself or ignores.
[[nodiscard]] const char* ModuleOf(Type type);

// The length of the message proper: the stretch the answer hands over may
// run on into the messages after it, so it ends where a later "messageType"
// item begins (the zero byte before it stays part of the message).
[[nodiscard]] int Extent(const char* message, int length);

// The items: the first at the start, then one after every zero byte that is
// not the last byte.
[[nodiscard]] std::vector<std::string_view> Items(const char* message, int length);

// The item after the first item equal to key (exactly) that follows a zero
// byte; the first item is never matched. None when there is no such item or
// nothing follows it.
[[nodiscard]] std::optional<std::string_view> GetMessageValue(const char* message, int length, const char* key);
[[nodiscard]] std::optional<std::string_view> GetMessageSID(const char* message, int length);

// The query a module gets: the message with its zero bytes replaced by "="
// and "&" in turn, starting with "=".
[[nodiscard]] std::string ModuleQuery(const char* message, int length);

}  // namespace kv::message
