/*
 * Reads the platform's system proxy settings and reduces them to a KvSystemProxy for the broker
 * host. The two wrappers take that host from the "BrokerIP" setting: one copies the proxy text
 * out, the other hands the result to the device.
 */
#include "net/KvProxyDiscovery.h"

#include <algorithm>
#include <cstring>

#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "platform/SystemProxySettings.h"

namespace kv {

KvSystemProxy DiscoverSystemProxy(std::string_view brokerHost) {
    KvSystemProxy proxy;
    proxy.brokerHost = std::string(brokerHost);
    KvLog* log = KvLog::GetInstance();

    const platform::SystemProxySettings settings = platform::SystemProxySettings::Read();
    switch (settings.outcome) {
        case platform::SystemProxySettings::Outcome::kNoSettings:
            log->Log("================Could not get registry setting for Internet Explorer Proxy", 3);
            return proxy;
        case platform::SystemProxySettings::Outcome::kEnableUnreadable:
            log->LogString("Error Reading ProxyEnable entry Reason is -", settings.errorText.c_str(), 3);
            // Unlike missing settings, an unreadable enable entry is only logged, and the enabled
            // flag the read returned still decides below.
            break;
        case platform::SystemProxySettings::Outcome::kRead:
            break;
    }
    // A broker the bypass list names is reached directly, as if no proxy were set.
    if (!settings.enabled || settings.Bypasses(brokerHost)) {
        log->Log("Internet Explorer proxy not enabled.", 3);
        return proxy;
    }
    proxy.enabled = true;
    proxy.setting = settings.server;
    proxy.credentials = settings.credentials;

    log->Log("=====================================", 3);
    log->LogString("========================Internet Explorer Proxy is enabled!  ProxyServer=", proxy.setting.c_str(),
                   3);
    log->Log("=====================================", 3);
    return proxy;
}

bool GetIEProxySetting(char* buffer) {
    const KvSettingText brokerHost(KvSettings::Instance()->GetSetting("BrokerIP"));
    // A missing BrokerIP setting is checked against the bypass list as an empty host.
    const KvSystemProxy proxy = DiscoverSystemProxy(brokerHost ? brokerHost.get() : "");
    if (!proxy.enabled) {
        return false;
    }
    if (buffer != nullptr) {
        // Up to 255 characters and a terminator, so the buffer must hold 256 bytes; a null buffer
        // only asks whether a proxy is used.
        const size_t length = std::min<size_t>(proxy.setting.size(), 255);
        std::memcpy(buffer, proxy.setting.data(), length);
        buffer[length] = '\0';
    }
    return true;
}

void KvInitDeviceProxy(KvDevice& device) {
    const KvSettingText brokerHost(KvSettings::Instance()->GetSetting("BrokerIP"));
    device.InitProxyVars(DiscoverSystemProxy(brokerHost ? brokerHost.get() : ""));
}

}  // namespace kv
