#include "platform/SystemProxySettings.h"

#include "platform/SystemError.h"
#include "platform/win32/RegistryKey.h"

namespace platform {
namespace {

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// ProxyOverride has no size the agent must keep; this bounds what is read.
constexpr std::size_t kBypassBufferSize = 4096;

}  // namespace

SystemProxySettings SystemProxySettings::Read() {
    SystemProxySettings settings;
    const std::optional<RegistryKey> key = RegistryKey::Open(RegistryRoot::kCurrentUser, kInternetSettings);
    if (!key) {
        settings.outcome = Outcome::kNoSettings;
        return settings;
    }
    std::uint32_t error = 0;
    const std::optional<std::uint32_t> enable = key->Number("ProxyEnable", &error);
    if (!enable) {
        settings.outcome = Outcome::kEnableUnreadable;
        settings.errorText = SystemErrorText(error);
        return settings;
    }
    if (*enable == 0) {
        return settings;
    }
    settings.enabled = true;
    // A text that does not fit the buffer reads as none.
    settings.server = key->Text("ProxyServer", kServerBufferSize).value_or(std::string());
    settings.bypass = key->Text("ProxyOverride", kBypassBufferSize).value_or(std::string());
    return settings;
}

}  // namespace platform
