// The proxy the agent uses comes from its environment (http_proxy,
// https_proxy, all_proxy, no_proxy and their upper-case names), which another
// program sets: reading the addresses, their credentials and the no_proxy
// list, then the device's proxy text made from them and read back per scheme,
// must stay within the agent's own texts and buffers.
//
// Input: the values of http_proxy, https_proxy, all_proxy and no_proxy and the
// broker host, separated by zero bytes; a last piece, when there is one, is
// read as a proxy setting text of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "device/KvDevice.h"
#include "device/KvProxySetting.h"
#include "device/KvSystemProxy.h"
#include "net/KvProxyDiscovery.h"

using namespace kv;

namespace {

constexpr const char* kVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
constexpr const char* kUpperVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
constexpr const char* kSchemes[] = {"http", "https", "socks", "ftp", ""};

// Reads the setting for every scheme into a buffer with a guard behind its
// end: the text must end within the size it was given.
void ReadPerScheme(std::string_view setting) {
    constexpr std::size_t kSize = KvDevice::kProxyHostSize;
    char host[kSize + 8];
    for (const char* scheme : kSchemes) {
        std::memset(host, 'G', sizeof host);
        host[0] = '\0';
        int port = -7;
        const int result = KvParseProxySetting(setting, scheme, host, kSize, &port);
        if (result < -2 || result > 1 || std::memchr(host, '\0', kSize) == nullptr ||
            std::memcmp(host + kSize, "GGGGGGGG", 8) != 0) {
            std::abort();
        }
        if (result == -2 && port != -7) {
            std::abort();  // an entry that is not there changes nothing
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kvfuzz::WorkDir dir(
        "BrokerIP=127.0.0.1\nBrokerPort=80\nDeviceUID=10.1.2.3-001122334455-0\nDeviceSID=None\n");
    kvfuzz::Input input(data, size);
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
        const std::string value(input.Until('\0'));
        setenv(kVariables[i], value.c_str(), 1);
        unsetenv(kUpperVariables[i]);
    }
    const std::string brokerHost(input.Until('\0'));
    const std::string_view ownSetting = input.Rest();

    const KvSystemProxy proxy = DiscoverSystemProxy(brokerHost);
    if (!proxy.enabled && !proxy.setting.empty()) {
        std::abort();  // a proxy text without a proxy
    }
    ReadPerScheme(proxy.setting);
    ReadPerScheme(ownSetting);

    // What the device makes of it: its fields, and the credentials' encoding.
    KvDevice device;
    device.InitProxyVars(proxy);
    device.SetProxyCredentials(proxy.credentials.c_str());
    char host[KvDevice::kProxyHostSize];
    int port = 0;
    (void)device.ParseProxySetting("https", host, &port);
    (void)device.GetHttpProxyHost();
    (void)device.GetEncodedProxyCredentials();
    return 0;
}
