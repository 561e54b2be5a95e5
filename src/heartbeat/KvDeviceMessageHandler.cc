/*
 * Carries out the device messages a heartbeat answer brings. iDeviceMessageHandler cuts the
 * message to its extent, records it, and dispatches by type number to a handler here or to the
 * module ModuleOf names. The handlers change a setting, or change the heartbeat path or interval
 * in the shared KvHeartbeatState. Others pass the message on through KvExtensionCaller, and most
 * tell the broker the outcome through SendStatus, which asks /rodo/update.jsp with the message's
 * SID. Quitting and proxy reporting go through the hooks given at construction; an empty hook just
 * skips that step.
 */
#include "heartbeat/KvDeviceMessageHandler.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "broker/KvJspResponse.h"
#include "broker/KvUrlData.h"
#include "device/KvActivityRecord.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "heartbeat/KvDeviceMessage.h"
#include "heartbeat/KvExtensionCaller.h"
#include "heartbeat/KvHeartbeatState.h"
#include "log/KvLog.h"

namespace kv {

namespace {

constexpr std::size_t kReportPathSize = 2048;

// The same libraries as in the type table of KvDeviceMessage.cc; here DATAction picks between them
// by the file an item names, not by type.
constexpr const char* kTransferModule = "KvTransferModule.dll";
constexpr const char* kShareModule = "KvShareModule.dll";

// A decimal number at the start of text, as atol reads it.
long long DecimalValue(std::string_view text) { return std::atoll(std::string(text).c_str()); }

// The message's first item (its "messageType" key), as the log shows a message.
std::string FirstItem(const char* message, int length) {
    // Items is empty only for a null message or a length of zero or less, and the log then shows
    // an empty string.
    const std::vector<std::string_view> items = message::Items(message, length);
    return items.empty() ? std::string() : std::string(items.front());
}

}  // namespace

KvDeviceMessageHandler::KvDeviceMessageHandler(KvHeartbeatState& state, KvDevice& device, KvTransport& transport,
                                               const KvBrokerAddress& address, KvExtensionCaller& extensions,
                                               KvActivityRecord* activity, Hooks hooks)
    : m_state(state),
      m_device(device),
      m_transport(transport),
      m_address(address),
      m_extensions(extensions),
      m_activity(activity),
      m_exitWithInstructions(std::move(hooks.exitWithInstructions)),
      m_reportProxy(std::move(hooks.reportProxy)) {}

int KvDeviceMessageHandler::iDeviceMessageHandler(const char* type, const char* message, int length) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("iDeviceMessageHandler: ", type != nullptr ? type : "", 3);
    log->LogString("iDeviceMessageHandler Message String: ", FirstItem(message, length).c_str(), 3);
    // The stretch handed over may run on into the messages that follow.
    length = message::Extent(message, length);
    // With no activity record only the recording is skipped; status reports still reach the
    // broker.
    if (m_activity != nullptr) {
        // Recorded before it is carried out, so that its report finds it.
        (void)m_activity->RecordMessage(type != nullptr ? type : "", message::GetMessageSID(message, length));
    }

    const message::Type number = message::TypeNumber(type);
    switch (number) {
        case message::kConfigSetting:
            ConfigSetting(message, length);
            break;
        case message::kDeviceSID:
            DeviceSID(message, length);
            break;
        case message::kSetHeartbeatLen:
            SetHeartbeatLen(message, length);
            break;
        case message::kDATAction:
            DATAction(message, length);
            break;
        case message::kQuitWithInst:
            if (m_exitWithInstructions) {
                m_exitWithInstructions(message, length);
            }
            break;
        case message::kAppUserLogOff:
            AppUserLogOff(message, length);
            break;
        case message::kDiagnostic:
            Diagnostic(message, length);
            break;
        default:
            // Types that the table ties to a module are passed on whole, with the length cut to
            // the extent.
            if (const char* module = message::ModuleOf(number)) {
                m_extensions.iInvokeExtensionDll(module, message, length);
            }
            break;  // Test, NewXferStatus and unknown types are ignored
    }
    // The type number is returned, kUnknown included, whatever the handler did; it says nothing of
    // success.
    return number;
}

void KvDeviceMessageHandler::ConfigSetting(const char* message, int length) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("ConfigSetting device message ", FirstItem(message, length).c_str(), 3);
    const std::vector<std::string_view> items = message::Items(message, length);
    std::optional<std::string> name;
    std::optional<std::string> value;
    // Keys and values alternate from the first item; only a key's first
    // letter counts. A "v" key before any "k" key ends the walk.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const std::string_view key = items[i];
        // Example: items "messageType", "ConfigSetting", "kName", "X", "vVal", "7" are walked as
        // pairs, so name is X and value is 7. Once a name is set, later k keys are passed over
        // until a v key.
        if (!name) {
            if (key.starts_with('v')) {
                break;
            }
            if (key.starts_with('k')) {
                name = std::string(items[i + 1]);
                log->LogString("szKey ", name->c_str(), 3);
            }
        } else if (key.starts_with('v')) {
            value = std::string(items[i + 1]);
            log->LogString("szValue ", value->c_str(), 3);
            break;
        }
    }
    const std::optional<std::string_view> sid = message::GetMessageSID(message, length);
    if (!name || !value) {
        SendStatus(sid, kFailed, "ConfigSetting");
        return;
    }
    // Any key holding "LogLevel" also changes the running log level at once, from the value's
    // leading decimal digits (0 when there are none), before the setting is stored.
    if (name->find("LogLevel") != std::string::npos) {
        log->SetLogLevel(static_cast<int>(DecimalValue(*value)));
    }
    KvSettings::Instance()->SetSetting(name->c_str(), value->c_str());
    SendStatus(sid, kDone, "ConfigSetting");
}

void KvDeviceMessageHandler::DeviceSID(const char* message, int length) {
    KvLog* log = KvLog::GetInstance();
    const std::optional<std::string_view> sid = message::GetMessageSID(message, length);
    const std::vector<std::string_view> items = message::Items(message, length);
    enum class Outcome { AlreadySid, Switched, NoSid } outcome = Outcome::NoSid;
    const std::string uid = m_device.GetDeviceUID();
    // The callback gets both the path and its SID flag; outcome is set inside it and read once
    // EditPath returns.
    m_state.EditPath([&](std::string& path, bool& usesSid) {
        // A path without the UID key already uses a SID, which is reported as done.
        const std::size_t uidAt = path.find(KvHeartbeatState::kUidKey);
        if (uidAt == std::string::npos) {
            outcome = Outcome::AlreadySid;
            return;
        }
        // The path is cut at the UID key, and the value of the message's deviceSID item is
        // appended in its place.
        path.resize(uidAt);
        for (std::size_t i = 1; i + 1 < items.size(); ++i) {
            if (items[i] == "deviceSID") {
                path.append("deviceSID=").append(items[i + 1]);
                usesSid = true;
                outcome = Outcome::Switched;
                log->Log("New Device SID set!!!!!", 3);
            }
        }
        // Without a deviceSID item, the cut path gets the UID key and the device's UID back, and
        // the broker is told the message failed.
        if (outcome == Outcome::NoSid) {
            // The port part comes back with the next heartbeat cycle.
            path.append(KvHeartbeatState::kUidKey).append(uid);
        }
    });
    switch (outcome) {
        case Outcome::AlreadySid:
            SendStatus(sid, kDone, "DeviceSID");
            return;
        case Outcome::NoSid:
            SendStatus(sid, kFailed, "DeviceSID");
            return;
        case Outcome::Switched:
            SendStatus(sid, kDone, "DeviceSID");
            break;
    }
    // Only a switch to a SID reports the proxy, and only when one is enabled and a reportProxy
    // hook was given; a SOCKS proxy is reported as "socks", not by its identity.
    if (m_device.GetProxyEnabled() && m_reportProxy) {
        const bool socks = m_device.GetProxyIsSocks();
        const std::string identity = socks ? std::string("socks") : m_device.GetProxyIdentity();
        m_reportProxy("Jynet 3", identity.c_str(), "OK - SID set", socks);
    }
}

void KvDeviceMessageHandler::SetHeartbeatLen(const char* message, int length) {
    // The interval before this message; a value out of bounds puts it back unchanged.
    const std::uint32_t remembered = m_state.GetInterval();
    const std::vector<std::string_view> items = message::Items(message, length);
    std::optional<std::string_view> sid;
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i] == "HeartbeatLength") {
            // A HeartbeatLength key in last place gives 0, which goes through the same bounds
            // check. ConfigSetting then runs on the same message and sends the status report.
            const long long interval = i + 1 < items.size() ? DecimalValue(items[i + 1]) : 0;
            m_state.SetInterval(KvHeartbeatState::IntervalInBounds(interval) ? static_cast<std::uint32_t>(interval)
                                                                             : remembered);
            ConfigSetting(message, length);
            return;
        }
        // The SID gathered here is used only for the failure report when no HeartbeatLength item
        // is found.
        if (items[i] == message::kSidKey && i + 1 < items.size()) {
            sid = items[i + 1];
        }
    }
    SendStatus(sid, kFailed, "SetHeartbeatLen");
}

void KvDeviceMessageHandler::DATAction(const char* message, int length) {
    KvLog* log = KvLog::GetInstance();
    const std::vector<std::string_view> items = message::Items(message, length);
    // The first item naming either file picks the module, the search starting after the first
    // item; no status is reported either way.
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i] == "kvxfer.dat") {
            log->Log("Handling DATAction message for kvxfer.dat!!!", 3);
            m_extensions.iInvokeExtensionDll(kTransferModule, message, length);
            return;
        }
        if (items[i] == "kvmetaobjects.dat") {
            log->Log("Handling DATAction message for kvmetaobjects.dat!!!!", 3);
            m_extensions.iInvokeExtensionDll(kShareModule, message, length);
            return;
        }
    }
    log->Log("Received a DATAction message that could not be handled!!!!", 3);
}

void KvDeviceMessageHandler::AppUserLogOff(const char* message, int length) {
    const std::optional<std::string_view> appSid = message::GetMessageValue(message, length, "appSID");
    const std::optional<std::string_view> sid = message::GetMessageSID(message, length);
    // Without an appSID item neither the module call nor the report happens.
    if (!appSid) {
        return;
    }
    // Only an appSID whose leading number is 3 is handed to the module; any other is still
    // reported as done.
    if (DecimalValue(*appSid) == 3) {
        m_extensions.iInvokeExtensionDll("KvJyModule.dll", message, length);
    }
    SendStatus(sid, kDone, "AppUserLogOff");
}

void KvDeviceMessageHandler::Diagnostic(const char* message, int length) {
    const std::optional<std::string_view> sid = message::GetMessageSID(message, length);
    // Reported as done right after the module call, whatever the module did.
    m_extensions.iInvokeExtensionDll("KvDiagnosticModule.dll", message, length);
    SendStatus(sid, kDone, "Diagnostic");
}

void KvDeviceMessageHandler::SendStatus(std::optional<std::string_view> messageSid, const char* status,
                                        const char* type) {
    KvLog* log = KvLog::GetInstance();
    // Without a SID there is nothing to put in the report, so nothing is sent; a level-1 log line
    // names the type that went unreported.
    if (!messageSid) {
        log->Log((std::string("Status not reported, the message has no messageSID: ") + type).c_str(), 1);
        return;
    }
    std::string path = "/rodo/update.jsp?type=1&status=";
    path.append(status).append("&messageSID=").append(*messageSid);
    // The fixed part, the status and the SID together must stay under 2048 characters; a SID that
    // brings the path to 2048 or more is logged and not sent.
    if (path.size() >= kReportPathSize) {
        log->Log((std::string("Status not reported, the messageSID is too long: ") + type).c_str(), 1);
        return;
    }
    KvJspResponse response;
    // The broker port is narrowed to unsigned short. The report counts as delivered for the
    // activity record only when the call returns 0 and the response status is OK; a failure is not
    // retried here.
    const int result = KvGetUrlData(m_transport, m_address.GetBrokerHost().c_str(),
                                    static_cast<unsigned short>(m_address.GetBrokerPort()), path.c_str(), &response,
                                    false);
    if (m_activity != nullptr) {
        (void)m_activity->RecordReport(*messageSid, status, result == 0 && response.IsStatusOK());
    }
}

}  // namespace kv
