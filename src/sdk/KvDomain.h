#pragma once

#include "device/KvSettings.h"
#include "platform/KvExport.h"

// The device's domain: the domain, broker and vendor identifiers from the
// settings. Copying is deleted; the texts are owned.
class KV_SDK_EXPORT KvDomain {
public:
    KvDomain() = default;
    ~KvDomain() = default;
    KvDomain(const KvDomain&) = delete;
    KvDomain& operator=(const KvDomain&) = delete;

    // Reads "DomainSID", "BrokerSID" and "VendorSID"; -1 when any has no value, else 0.
    int Load();

    // Null when the setting had no value (or before Load).
    [[nodiscard]] const char* GetDomainSID() const { return m_szDomainSID.get(); }
    [[nodiscard]] const char* GetBrokerSID() const { return m_szBrokerSID.get(); }
    [[nodiscard]] const char* GetVendorSID() const { return m_szVendorSID.get(); }

private:
    KvSettingText m_szDomainSID;
    KvSettingText m_szBrokerSID;
    KvSettingText m_szVendorSID;
};
