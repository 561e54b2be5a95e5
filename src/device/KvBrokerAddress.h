#pragma once

#include <array>
#include <mutex>
#include <string>

#include "platform/KvExport.h"

// The broker's host and ports: the configured and current port, the secure
// port and up to eight alternative ports the heartbeat may move to. Read from
// the settings by Init; safe to use from several threads.
class KV_SDK_EXPORT KvBrokerAddress {
public:
    static constexpr int kAlternativeSlots = 8;
    static constexpr int kHostSize = 64;  // buffer size of each host text

    KvBrokerAddress();
    KvBrokerAddress(const KvBrokerAddress&) = delete;
    KvBrokerAddress& operator=(const KvBrokerAddress&) = delete;

    // Reads "BrokerIP", "SearchIP", "BrokerPort", "BrokerSecurePort" and
    // "AlternativeBrokerPorts". Returns 0.
    int Init();

    [[nodiscard]] std::string GetBrokerHost() const;
    [[nodiscard]] std::string GetSearchHost() const;
    [[nodiscard]] int GetBrokerPort() const;
    [[nodiscard]] int GetConfiguredPort() const;
    [[nodiscard]] int GetSecurePort() const;
    // The port in that slot; -1 for a free slot and any index outside 0 to 7.
    [[nodiscard]] int GetAlternativePort(int slot) const;

    // Sets the current port; with save, also writes it to "BrokerPort".
    void SetBrokerPort(int port, bool save);
    // The heartbeat moved from oldPort to newPort: newPort leaves the list,
    // oldPort joins it (first free slot, unless -1 or already there), and the
    // list is written to "AlternativeBrokerPorts".
    void UpdateAlternativePorts(int oldPort, int newPort);

private:
    mutable std::mutex m_lock;
    std::string m_szSearchHost;
    std::string m_szBrokerHost;
    int m_nConfiguredPort = -1;
    int m_nCurrentPort = -1;
    int m_nSecurePort = -1;
    std::array<int, kAlternativeSlots> m_alternativePorts;
};
