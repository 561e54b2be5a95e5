#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "device/KvSettings.h"
#include "support/LiveBrokerFixture.h"

namespace kvtest {

// A transport test whose settings name the reference broker as the broker:
// the proxy reports (the device's proxy is off) go straight to it, and its
// admin page shows them.
class ProxyReportFixture : public LiveBrokerFixture {
protected:
    void SetUp() override {
        LiveBrokerFixture::SetUp();
        UseSettings("DeviceSID=S1\n");
    }

    // The broker's settings, a device UID and the other identifiers, and the lines of extra.
    void UseSettings(const std::string& extra) {
        WriteSettings("BrokerIP=127.0.0.1\nBrokerPort=" + std::to_string(m_broker->PlainPort()) +
                      "\nBrokerSecurePort=" + std::to_string(m_broker->SecurePort()) +
                      "\nDeviceUID=10.0.0.7-001122334455-0\nDomainSID=D1\nVendorSID=V1\nBrokerSID=B1\n" + extra);
    }

    // The queries of the proxy reports the broker received, in order.
    [[nodiscard]] std::vector<std::string> ProxyReports() const {
        std::vector<std::string> reports;
        std::istringstream state(m_broker->Admin("/admin/state"));
        const std::string marker = "proxyreport ";
        for (std::string line; std::getline(state, line);) {
            if (line.rfind(marker, 0) == 0) {
                reports.push_back(line.substr(marker.size()));
            }
        }
        return reports;
    }

    [[nodiscard]] static std::string Setting(const char* key) {
        return KvSettings::Instance()->GetSettingText(key, KvSettings::kCopySize);
    }
};

}  // namespace kvtest
