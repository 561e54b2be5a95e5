/*
 * Holds the broker's host and ports read from the settings store, and keeps the list of
 * alternative ports current as the port changes. Init reads every key before taking the lock, then
 * replaces all fields in one locked step. Getters copy one field under the same lock. The setters
 * write back to the settings only after releasing it.
 */
#include "device/KvBrokerAddress.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "device/KvSettings.h"

namespace {

std::string Read(const char* key, int size) { return KvSettings::Instance()->GetSettingText(key, size); }

// Base-10 parse; a text without leading digits gives 0.
int ToPort(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

KvBrokerAddress::KvBrokerAddress() { m_alternativePorts.fill(-1); }

int KvBrokerAddress::Init() {
    const std::string brokerHost = Read(kv::key::BrokerIP, kHostSize);
    const std::string searchHost = Read(kv::key::SearchIP, kHostSize);
    const int port = ToPort(Read(kv::key::BrokerPort, 32));
    const int securePort = ToPort(Read(kv::key::BrokerSecurePort, 32));
    const std::string alternatives = Read(kv::key::AlternativeBrokerPorts, 64);

    std::array<int, kAlternativeSlots> slots;
    slots.fill(-1);
    // The text "0" means no alternative ports. Otherwise "443;8443" fills slots 0 and 1 and leaves
    // the rest at -1; pieces past the eighth are dropped.
    if (alternatives != "0") {
        std::string_view rest = alternatives;
        for (int slot = 0; slot < kAlternativeSlots && !rest.empty(); ++slot) {
            const size_t end = rest.find(';');
            slots[static_cast<size_t>(slot)] = ToPort(std::string(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }

    std::lock_guard lock(m_lock);
    m_szBrokerHost = brokerHost;
    m_szSearchHost = searchHost;
    m_nConfiguredPort = port;
    // Both start equal; SetBrokerPort later moves only the current port.
    m_nCurrentPort = port;
    m_nSecurePort = securePort;
    m_alternativePorts = slots;
    return 0;
}

std::string KvBrokerAddress::GetBrokerHost() const {
    std::lock_guard lock(m_lock);
    return m_szBrokerHost;
}

std::string KvBrokerAddress::GetSearchHost() const {
    std::lock_guard lock(m_lock);
    return m_szSearchHost;
}

int KvBrokerAddress::GetBrokerPort() const {
    std::lock_guard lock(m_lock);
    return m_nCurrentPort;
}

int KvBrokerAddress::GetConfiguredPort() const {
    std::lock_guard lock(m_lock);
    return m_nConfiguredPort;
}

int KvBrokerAddress::GetSecurePort() const {
    std::lock_guard lock(m_lock);
    return m_nSecurePort;
}

int KvBrokerAddress::GetAlternativePort(int slot) const {
    // Checked before locking, so an out-of-range slot never indexes the array.
    if (slot < 0 || slot >= kAlternativeSlots) {
        return -1;
    }
    std::lock_guard lock(m_lock);
    return m_alternativePorts[static_cast<size_t>(slot)];
}

void KvBrokerAddress::SetBrokerPort(int port, bool save) {
    {
        std::lock_guard lock(m_lock);
        m_nCurrentPort = port;
    }
    // The settings write happens after the lock is released.
    if (save) {
        KvSettings::Instance()->SetBrokerPort(std::to_string(port).c_str());
    }
}

void KvBrokerAddress::UpdateAlternativePorts(int oldPort, int newPort) {
    std::string list;
    {
        std::lock_guard lock(m_lock);
        bool oldListed = false;
        // Trace with slots {8080, 9090, -1, ...}, oldPort 80, newPort 9090: 9090 is freed, 80 is
        // not listed, so it takes the first free slot, slot 1, and the stored text is "8080;80".
        for (int& port : m_alternativePorts) {
            if (port == newPort) {
                port = -1;
            }
            oldListed = oldListed || (port == oldPort && port != -1);
        }
        if (!oldListed && oldPort != -1) {
            for (int& port : m_alternativePorts) {
                if (port == -1) {
                    port = oldPort;
                    break;
                }
            }
        }
        for (const int port : m_alternativePorts) {
            if (port == -1) {
                continue;
            }
            const std::string item = (list.empty() ? "" : ";") + std::to_string(port);
            // A port that would push the text past 63 characters ends the list, leaving it and
            // every later slot out of the stored text.
            if (list.size() + item.size() > 63) {
                break;  // the stored list holds at most 63 characters
            }
            list += item;
        }
    }
    KvSettings::Instance()->SetAlternativeBrokerPorts(list.c_str());
}
