/*
 * Logs the device in with the broker over the transport and stores what the broker sends back on
 * the device. If the broker answers 401, it logs out once and tries the login again. The request
 * lists the device's modules and content versions, and it is refused without being sent if it
 * grows past 1023 characters. The result is 0 for success, -2 when there is no DeviceSID, and -1
 * for a failed init, a request that is too long or a failed logout. A nonzero transport error is
 * passed on unchanged; otherwise a non-OK broker status comes back as a number.
 */
#include "broker/KvDeviceLogin.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "broker/KvJspResponse.h"
#include "broker/KvUrlData.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "device/KvIdentity.h"
#include "device/KvModuleList.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"

namespace kv {

namespace {

constexpr const char* kSeparator = "/-----------------------------------------/";
// Longest login request (path and query) that is sent.
constexpr size_t kMaxLoginRequest = 1023;
// Caps the content part of the request at 255 characters.
constexpr size_t kMaxContentList = 255;

std::string Read(const char* key, int size) { return KvSettings::Instance()->GetSettingText(key, size); }

void Trace(const std::string& text, int level = 3) { KvLog::GetInstance()->Log(text.c_str(), level); }

// A null module list gives an empty vector. Modules whose info can't be read are skipped, and a
// module without a version gets nullopt.
std::vector<KvModuleVersion> ModulesOf(const KvDevice& device) {
    std::vector<KvModuleVersion> modules;
    const KvModuleList* list = device.GetModuleList();
    KvModuleInfo info;
    for (int i = 0; list != nullptr && i < list->GetModuleCount(); ++i) {
        if (list->GetModuleInfo(i, info)) {
            modules.emplace_back(info.name, info.hasVersion ? std::optional<std::string>(info.version) : std::nullopt);
        }
    }
    return modules;
}

// Logged only: a device UID made on another adapter is not an error.
void CheckMac(const KvDevice& device) {
    const std::string uid = device.GetDeviceUID();
    // A UID with no dash has no MAC part to compare.
    const size_t dash = uid.find('-');
    if (dash == std::string::npos) {
        return;
    }
    const std::string oldMac = uid.substr(dash + 1);
    const std::string mac = device.GetMacUID();
    Trace("szOldMAC " + oldMac);
    Trace("szMAC " + mac);
    const std::string part = KvOldMacPart(oldMac);
    Trace("chMacBuff" + part);
    if (part != mac) {
        Trace(bIsAdapterPresent(part.c_str())
                  ? "bIsAdapterPresent() caught multiple adapter mismatch - alternate adaper found"
                  : "!!!MAC addresses don't match!!! .");
    }
}

// The ip and remoteip details are stored only when present. A missing fw detail, or one that is
// not positive, means the device is not behind a firewall.
void StoreLoginDetails(KvDevice& device, KvJspResponse& response) {
    device.SetBrokerKey(response.GetDetails("brokerKey"));
    if (const char* ip = response.GetDetails("ip")) {
        device.SetBrokerSeenAddress(ip);
    }
    if (const char* remote = response.GetDetails("remoteip")) {
        device.SetBrokerSeenRemoteAddress(remote);
    }
    const char* firewall = response.GetDetails("fw");
    device.SetBehindFirewall(firewall != nullptr && std::atol(firewall) > 0);
    device.SetOnlineState(true);
}

// The broker's status as a number for a login that did not succeed. A status
// that is missing or reads as 0 would pass for success with the callers, who
// take 0 for "logged in": it counts as an answer that is not a broker answer.
int StatusNumber(const KvJspResponse& response) {
    // For example, a status of "abc" reads as 0 and becomes kNotABrokerAnswer.
    const int status = response.GetStatus() != nullptr ? std::atoi(response.GetStatus()) : 0;
    return status != 0 ? status : kNotABrokerAnswer;
}

}  // namespace

// For example, "001122334455-loc-7" gives "001122334455-loc", and "001122334455-2" gives
// "001122334455". With "-loc" but no second dash, the whole string is returned.
std::string KvOldMacPart(std::string_view oldMac) {
    const size_t dash = oldMac.find('-');
    if (dash == std::string_view::npos) {
        return std::string(oldMac);
    }
    // A machine-local identifier carries "-loc": it belongs to the MAC part.
    if (oldMac.substr(dash).find("-loc") != std::string_view::npos) {
        return std::string(oldMac.substr(0, oldMac.find('-', dash + 1)));
    }
    return std::string(oldMac.substr(0, dash));
}

// For example, xfer 1.2 and tray with no version give "xfer-1.2|tray-none".
std::string KvFormatModuleList(std::span<const KvModuleVersion> modules) {
    std::string list;
    for (const auto& [name, version] : modules) {
        if (!list.empty()) {
            list += "|";
        }
        list += name + "-" + version.value_or("none");
    }
    return list;
}

// For example, ContentVersions "maps,voices" with maps set to 3 and voices missing gives
// "|maps-3|voices-none". Each entry begins with "|", so the list follows the module list directly.
std::string KvFormatContentList() {
    const std::string items = Read("ContentVersions", 256);
    if (items == "0") {
        return {};
    }
    std::string list;
    size_t start = 0;
    while (start <= items.size()) {
        // When no comma is left, the end falls at the string's end, so the last item is still
        // read.
        const size_t end = std::min(items.find(',', start), items.size());
        const std::string item = items.substr(start, end - start);
        std::string value = Read(item.c_str(), 32);
        // A missing setting reads "0"; one set to nothing is sent as it is.
        if (value == "0") {
            value = "none";
        }
        const std::string entry = "|" + item + "-" + value;
        // An entry that doesn't fit is left out, but shorter entries after it can still be added.
        if (list.size() + entry.size() > kMaxContentList) {
            KvLog::GetInstance()->LogString("KvDeviceLogin(): content list full, left out", item.c_str(), 1);
        } else {
            list += entry;
        }
        // After the last item, start goes past the end and the loop stops.
        start = end + 1;
    }
    return list;
}

int KvDeviceLogin(KvDevice& device, KvTransport& transport) {
    KvLog* log = KvLog::GetInstance();
    log->Log(kSeparator, 3);
    log->Log("KvDeviceLogin()", 3);
    KvBrokerAddress address;

    CheckMac(device);

    // An empty AllowUpgrade is sent as "0".
    std::string allowUpgrade = Read("AllowUpgrade", 32);
    if (allowUpgrade.empty()) {
        allowUpgrade = "0";
    }
    (void)device.LoadConfiguration();

    if (address.Init() != 0) {
        log->Log("Init error", 3);
        return -1;
    }
    if (!device.HasDeviceSID()) {
        log->Log("DeviceSID not set. Skipping DeviceLogin.", 3);
        return -2;
    }

    const std::vector<KvModuleVersion> modules = ModulesOf(device);
    const std::string request = "/rodo/DeviceLogin.jsp?deviceUID=" + device.GetDeviceUID() +
                                "&allowUpgrade=" + allowUpgrade + "&port=" + device.GetAppPort() +
                                "&ip=" + device.GetIPAddress() + "&jyport=" + device.GetJyPort() +
                                "&modules=" + KvFormatModuleList(modules) + KvFormatContentList();
    // An overlong request is refused and nothing is sent.
    if (request.size() > kMaxLoginRequest) {
        // A cut request would list modules or content the broker then misreads.
        log->LogNumber("KvDeviceLogin(): login request too long, not sent: ", static_cast<int32_t>(request.size()), 1);
        return -1;
    }

    const std::string host = address.GetBrokerHost();
    const auto securePort = static_cast<unsigned short>(address.GetSecurePort());
    KvJspResponse response;
    // Any nonzero transport result is returned as it is, without reading the response.
    int result = KvGetUrlData(transport, host.c_str(), securePort, request.c_str(), &response, true);
    if (result != 0) {
        log->Log("RunJsp returned an error. Returning.", 4);
        return result;
    }
    response.DumpResponse();

    if (response.IsStatusOK()) {
        StoreLoginDetails(device, response);
        log->Log("login OK.", 3);
        result = 0;
    } else if (response.GetStatus() != nullptr && std::string_view(response.GetStatus()) == "401") {
        log->Log("Device already logged-in. Trying to log it out.", 3);
        // KvDeviceLogout returns the transport result or -1, so any result of zero or more counts
        // as logged out.
        if (KvDeviceLogout(transport) >= 0) {
            log->Log("DeviceLogout successful. Trying to login again.", 3);
            KvJspResponse second;
            // The retry sends the same request. If it fails in transport, that error becomes the
            // result.
            result = KvGetUrlData(transport, host.c_str(), securePort, request.c_str(), &second, true);
            if (result == 0) {
                if (second.IsStatusOK()) {
                    StoreLoginDetails(device, second);
                    Trace("no login error on 2nd try. broker key " + device.GetBrokerKey());
                } else {
                    result = StatusNumber(second);
                }
            }
        } else {
            // Still logged in elsewhere and not logged out: not a login.
            log->Log("KvDeviceLogin(): logout after 401 failed", 1);
            result = -1;
        }
    } else {
        result = StatusNumber(response);
    }

    log->Log(("end KvDeviceLogin() returning " + std::to_string(result)).c_str(), 3);
    log->Log(kSeparator, 3);
    return result;
}

// Loads its own KvDevice from the configuration instead of using the caller's. It returns -1 when
// init fails or there is no DeviceSID, and otherwise the transport result; the broker's status is
// not checked.
int KvDeviceLogout(KvTransport& transport) {
    KvLog* log = KvLog::GetInstance();
    log->Log("KvDeviceLogout()", 3);
    KvDevice device;
    KvBrokerAddress address;
    if (device.LoadConfiguration() != 0 || address.Init() != 0) {
        log->Log("Init error", 3);
        return -1;
    }
    if (!device.HasDeviceSID()) {
        log->Log("DeviceSID not set. Skipping DeviceLogout.", 3);
        return -1;
    }
    const std::string request = "/rodo/DeviceLogout.jsp?deviceUID=" + device.GetDeviceUID();
    const std::string host = address.GetBrokerHost();
    KvJspResponse response;
    return KvGetUrlData(transport, host.c_str(), static_cast<unsigned short>(address.GetSecurePort()), request.c_str(),
                        &response, true);
}

}  // namespace kv
