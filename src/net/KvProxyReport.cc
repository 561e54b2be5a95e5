/*
 * Builds the proxy report's query path from stored settings, judges the broker's answer body, and
 * reads or writes the flag that records a sent report. Every member is static and reads through
 * KvSettings::Instance() on each call. Stored settings go into the path as they are; the
 * identification, result and tag go through UrlEncode first.
 */
#include "net/KvProxyReport.h"

#include "device/KvSettings.h"
#include "net/KvProxyText.h"

namespace kv {

namespace {

constexpr const char* kRecordedKey = key::proxyRecorded;

// A setting as the copying read gives it; empty when it has no value.
std::string Setting(const char* key) {
    const KvSettingText value(KvSettings::Instance()->GetSetting(key));
    return value ? std::string(value.get()) : std::string();
}

}  // namespace

std::string KvProxyReport::BuildPath(const char* tag, const char* proxyIdentity, const char* result, bool socks) {
    const std::string deviceUid = Setting(key::DeviceUID);
    std::string path = kPage;
    path += "deviceUID=" + deviceUid;
    path += "&domainSID=" + Setting(key::DomainSID);
    path += "&vendorSID=" + Setting(key::VendorSID);
    path += "&brokerSID=" + Setting(key::BrokerSID);
    path += "&port=" + Setting(key::BrokerPort);
    path += "&securePort=" + Setting(key::BrokerSecurePort);
    // The device UID begins with the device's address: "<ip>-<mac>-<suffix>".
    path += "&ipAddress=" + deviceUid.substr(0, deviceUid.find('-'));
    path += "&proxyID=" + UrlEncode(proxyIdentity != nullptr ? proxyIdentity : "");
    path += std::string("&proxy_is_socks=") + (socks ? "Yes" : "No");
    if (const KvSettingText sid(KvSettings::Instance()->GetSetting(key::DeviceSID));
        !sid || std::string_view(sid.get()) != "None") {
        path += "&deviceSID=" + std::string(sid ? sid.get() : "");
    }
    if (result != nullptr) {
        path += "&retcode=" + UrlEncode(std::string_view(result).substr(0, kResultLength));
    } else {
        path += "&retcode=OK";
    }
    path += "&credType=" + UrlEncode(tag != nullptr ? tag : "");
    return path;
}

KvProxyReport::Answer KvProxyReport::JudgeAnswer(std::string_view body) {
    // Only the text before a first NUL counts. "StatusCode=200\r\n" gives kStatusOk, but
    // "StatusCode = 200" gives kOtherStatus, because the status must read exactly "200".
    const std::string_view text = body.substr(0, body.find('\0'));
    if (!text.starts_with("StatusCode")) {
        return Answer::kNotBrokerAnswer;
    }
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return Answer::kOtherStatus;
    }
    const std::string_view rest = text.substr(equals + 1);
    return rest.substr(0, rest.find('\r')) == "200" ? Answer::kStatusOk : Answer::kOtherStatus;
}

bool KvProxyReport::IsRecorded() { return Setting(kRecordedKey) == "1"; }

void KvProxyReport::MarkRecorded() { KvSettings::Instance()->SetSetting(kRecordedKey, "1"); }

bool KvProxyReport::DeviceHasNoSid() { return Setting(key::DeviceSID) == "None"; }

}  // namespace kv
