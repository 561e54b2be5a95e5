#include "device/KvSecretMask.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "device/KvDevice.h"
#include "device/KvProxyConfig.h"
#include "device/KvSettings.h"
#include "platform/SecureZero.h"

namespace {

// The size the device reads the stored key with.
constexpr int kStoredKeySize = 2048;

// A setting that is missing reads as this.
constexpr std::string_view kMissingSetting = "0";

}  // namespace

KvSecretMask::KvSecretMask(std::vector<std::string> secrets) : m_secrets(std::move(secrets)) {
    std::erase_if(m_secrets, [](const std::string& secret) { return secret.empty(); });
    // Longest first, so that a secret holding another is masked whole; equal
    // texts next to each other, so that unique drops every copy.
    std::sort(m_secrets.begin(), m_secrets.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    m_secrets.erase(std::unique(m_secrets.begin(), m_secrets.end()), m_secrets.end());
}

KvSecretMask KvSecretMask::ForDevice(const KvDevice& device) {
    std::vector<std::string> secrets;
    secrets.push_back(device.GetDeviceKey());
    secrets.push_back(device.GetBrokerKey());
    for (std::string& previous : device.GetPreviousBrokerKeys()) {
        secrets.push_back(std::move(previous));
    }

    // A device message may have stored a new key since the device loaded its
    // own: both the stored text and its plain form count.
    KvSettings* settings = KvSettings::Instance();
    std::string stored = settings->GetSettingText(kv::key::DeviceKey, kStoredKeySize);
    if (!stored.empty() && stored != kMissingSetting) {
        std::vector<char> plain(kStoredKeySize, '\0');
        settings->GetDeviceKey(plain.data(), static_cast<int>(plain.size()));
        secrets.emplace_back(plain.data());
        platform::SecureZero(plain.data(), plain.size());
        secrets.push_back(std::move(stored));
    }

    // Both forms from one copy: never the plain form of one and the encoded of another.
    KvProxyConfig proxy = device.GetProxyConfig();
    // The user name holds no colon: what follows the first one is the password.
    if (const std::size_t colon = proxy.credentials.find(':'); colon != std::string::npos) {
        secrets.push_back(proxy.credentials.substr(colon + 1));
    }
    secrets.push_back(std::move(proxy.credentials));
    secrets.push_back(std::move(proxy.encodedCredentials));
    return KvSecretMask(std::move(secrets));
}

std::string KvSecretMask::Apply(std::string_view text) const {
    if (m_secrets.empty()) {
        return std::string(text);
    }
    std::string masked;
    masked.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        const auto found = std::find_if(m_secrets.begin(), m_secrets.end(),
                                        [&](const std::string& secret) { return rest.starts_with(secret); });
        if (found != m_secrets.end()) {
            masked += kMask;
            at += found->size();
        } else {
            masked += text[at];
            ++at;
        }
    }
    return masked;
}
