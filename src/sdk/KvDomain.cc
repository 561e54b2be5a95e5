/*
 * Loads the domain, broker and vendor identifiers from the settings singleton into owned texts;
 * Load returns -1 unless all three have values.
 */
#include "sdk/KvDomain.h"

int KvDomain::Load() {
    KvSettings* settings = KvSettings::Instance();
    m_szDomainSID.reset(settings->GetDomainSID());
    m_szBrokerSID.reset(settings->GetBrokerSID());
    m_szVendorSID.reset(settings->GetVendorSID());
    return m_szDomainSID && m_szBrokerSID && m_szVendorSID ? 0 : -1;
}
