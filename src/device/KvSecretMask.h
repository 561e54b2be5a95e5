#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/KvExport.h"

class KvDevice;

// Hides secrets in texts that leave the agent for a page: every occurrence of
// a secret becomes kMask. ForDevice gathers the device's secrets (the device
// key as loaded, as stored in "DeviceKey" and as that deciphers, the broker
// key and those it replaced, and the proxy credentials plain, Base64 and their password alone), so
// that a log line or a device message that carries one shows the mask.
class KV_SDK_EXPORT KvSecretMask {
public:
    static constexpr const char* kMask = "********";

    // Empty secrets are dropped.
    explicit KvSecretMask(std::vector<std::string> secrets);
    [[nodiscard]] static KvSecretMask ForDevice(const KvDevice& device);

    // text with each secret masked; where two secrets start at the same
    // place, the longer one is masked whole.
    [[nodiscard]] std::string Apply(std::string_view text) const;

    [[nodiscard]] std::size_t SecretCount() const { return m_secrets.size(); }

private:
    std::vector<std::string> m_secrets;  // longest first
};
