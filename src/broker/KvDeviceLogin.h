#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

class KvDevice;

namespace kv {

class KvTransport;

// The line of marks that frames a failed login in the log.
inline constexpr const char* kLoginFailureMarks = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!.";
static_assert(std::string_view(kLoginFailureMarks).size() == 59);

// One module as the login request lists it: its name and its version (none
// when the module has no version).
using KvModuleVersion = std::pair<std::string, std::optional<std::string>>;

// Logs the device in at the broker ("/rodo/DeviceLogin.jsp", secure port,
// TLS) through transport and keeps the broker key and addresses of the
// answer; the module list comes from the device's module table. An answer 401
// (logged in already) logs the device out and tries once more. Returns 0
// when logged in; -1 when the broker address failed, the request was too
// long or failed in transport, or the logout after a 401 failed; -2 when the
// device has no SID; 205 for an answer that is not a broker answer;
// otherwise the broker's status as a number.
int KvDeviceLogin(KvDevice& device, KvTransport& transport);

// Logs the device out ("/rodo/DeviceLogout.jsp", secure port, TLS) with the
// configuration read afresh. 0 for any broker answer; -1 when the
// configuration or the broker address failed, the device has no SID, or the
// request failed in transport; 205 for an answer that is not a broker answer.
int KvDeviceLogout(KvTransport& transport);

// "name-version" per module ("none" for a missing version), joined by "|".
[[nodiscard]] std::string KvFormatModuleList(std::span<const KvModuleVersion> modules);

// For each item of "ContentVersions" (separated by ","): "|item-value", the
// value being the setting named by the item (empty when it is set empty), or
// "none" when it is missing or 0. Empty when "ContentVersions" is missing. At most 255 characters: items
// that would pass that are left out whole.
[[nodiscard]] std::string KvFormatContentList();

// The MAC part of a device UID's old MAC text (what follows its first "-").
[[nodiscard]] std::string KvOldMacPart(std::string_view oldMac);

}  // namespace kv
