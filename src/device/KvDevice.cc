#include "device/KvDevice.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "device/KvAllowList.h"
#include "device/KvBase64.h"
#include "device/KvBrokerAddress.h"
#include "device/KvIdentity.h"
#include "device/KvModuleList.h"
#include "device/KvProxySetting.h"
#include "device/KvSettings.h"
#include "device/KvSystemProxy.h"
#include "device/KvWorkingDirectory.h"
#include "log/KvLog.h"

namespace {

// Sizes of the device's stored texts (each holds one character less).
constexpr size_t kTextSize = 256;
constexpr size_t kShortTextSize = 128;
constexpr size_t kBrokerSeenSize = 50;
constexpr size_t kProxySettingSize = 1024;
constexpr size_t kDeviceKeySize = 2048;
constexpr int kListTextSize = 1024;

std::string Bounded(std::string_view text, size_t bufferSize) { return std::string(text.substr(0, bufferSize - 1)); }

std::string Bounded(const char* text, size_t bufferSize) {
    return text != nullptr ? Bounded(std::string_view(text), bufferSize) : std::string();
}

// Reads a key through the buffer form of the settings store.
std::string Read(const char* key, int size) { return KvSettings::Instance()->GetSettingText(key, size); }

bool ReadFlag(const char* key, int size) { return std::atol(Read(key, size).c_str()) > 0; }

}  // namespace

KvDevice::KvDevice() = default;

KvDevice::~KvDevice() = default;

KvModuleList::~KvModuleList() = default;

static_assert(KvDevice::kMaxListEntries == kv::KvAllowList::kMaxEntries);

int KvDevice::LoadConfiguration() {
    KvLog* log = KvLog::GetInstance();
    log->Log("KvDevice::LoadConfiguration()", 3);
    // One load at a time; readers keep seeing the previous values until the
    // new ones replace them whole, so a reload never shows empty lists.
    std::lock_guard loading(m_loadLock);
    if (!kv::KvCheckWorkingDirectory()) {
        return -1;
    }

    char mac[kv::kIdentityTextSize] = {};
    char ip[kv::kIdentityTextSize] = {};
    kv::GetMacUID(mac);
    kv::GetIP(ip);

    m_nBadResponseThreshold = std::atoi(Read("BadResponseThreshold", 16).c_str());
    m_bDeleteCompleteXfers = ReadFlag("DeleteCompleteXfers", 32);
    m_bHungryXPeer = ReadFlag("HungryXPeer", 32);
    m_bAutoLogin = ReadFlag("AutoLogin", 16);

    const std::string deviceSID = Read("DeviceSID", kTextSize);
    const std::string deviceUID = Read("DeviceUID", kTextSize);
    std::string deviceKey;
    if (deviceSID != "None") {
        std::vector<char> key(kDeviceKeySize, '\0');
        KvSettings::Instance()->GetDeviceKey(key.data(), static_cast<int>(key.size()));
        deviceKey = key.data();
        explicit_bzero(key.data(), key.size());
    }
    const std::string loadedSID = Read("DeviceSID", kTextSize);
    const std::string loadedUID = Read("DeviceUID", kTextSize);
    const std::string appPort = Read("AppPort", kTextSize);
    std::string appHost = Read("AppIP", kTextSize);
    const std::string jyPort = Read("jyport", kTextSize);
    m_bHasUser = Read("UserSID", 32) != "0";
    if (appHost == "0") {
        appHost = "localhost";
    }
    const std::string lineSpeed = Read("LineSpeed", kTextSize);
    const std::string firewall = Read("Firewall", kTextSize);
    const std::string downloadDir = Read("PeerDownloadDir", kTextSize);
    {
        std::lock_guard lock(m_lock);
        m_szMacUID = mac;
        m_szIPAddress = ip;
        m_szDeviceSID = deviceSID;
        m_szDeviceUID = deviceUID;
        if (deviceSID != "None") {
            m_szDeviceKey = deviceKey;
        }
        m_szLoadedDeviceSID = loadedSID;
        m_szLoadedDeviceUID = loadedUID;
        m_szAppPort = appPort;
        m_szAppHost = appHost;
        m_szJyPort = jyPort;
        m_szLineSpeed = lineSpeed;
        m_szFirewall = firewall;
        m_szPeerDownloadDir = downloadDir;
    }
    explicit_bzero(deviceKey.data(), deviceKey.size());
    if (mac[0] == '\0') {
        std::lock_guard lock(m_lock);
        m_allowedHosts.clear();
        m_allowedFiles.clear();
        return -1;
    }

    auto hosts = kv::KvAllowList::Split(Read("AllowHosts", kListTextSize), "host i ");
    auto files = kv::KvAllowList::Split(Read("AllowFiles", kListTextSize), "file i ");
    m_bIPVerifyOff = ReadFlag("IPVerifyOff", 31);

    auto brokerAddress = std::make_shared<KvBrokerAddress>();
    brokerAddress->Init();
    {
        std::lock_guard lock(m_lock);
        m_allowedHosts = std::move(hosts);
        m_allowedFiles = std::move(files);
        m_brokerAddress = std::move(brokerAddress);
    }
    m_bConfigurationLoaded = true;
    m_bProxyConfirmed = false;
    return 0;
}

void KvDevice::InitProxyVars(const KvSystemProxy& proxy) {
    {
        std::lock_guard lock(m_lock);
        m_szProxySetting.clear();
        m_szBrokerHost.clear();
        m_szHttpProxyHost.clear();
        m_szHttpsProxyHost.clear();
        m_szEncodedProxyCredentials.clear();
        m_szProxyCredentials.clear();
        m_szProxyIdentity.clear();
        m_nHttpProxyPort = 0;
        m_nHttpsProxyPort = 0;
        m_szBrokerHost = Bounded(proxy.brokerHost, kShortTextSize);
    }
    m_bProxyCredentialsNeeded = false;
    m_bProxyEnabled = false;
    m_bProxyIsSocks = false;

    if (!proxy.enabled) {
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_szProxySetting = Bounded(proxy.setting, kProxySettingSize);
    }
    m_bProxyEnabled = true;
    SetProxyCredentials(proxy.credentials.c_str());

    char host[kProxySettingSize] = {};
    int port = 0;
    if (ParseProxySetting("socks", host, &port) == 1) {
        SetProxy(host, port, host, port);
        m_bProxyIsSocks = true;
    } else if (const int result = ParseProxySetting("http", host, &port); result < 0) {
        KvLog::GetInstance()->Log(
            ("KvDevice::InitProxyVars(): ProxyEnabled but ParseProxySetting returns err; " + GetProxySetting()).c_str(),
            3);
        m_bProxyEnabled = false;
    } else {
        const std::string httpHost = host;
        const int httpPort = port;
        std::string httpsHost = GetHttpsProxyHost();
        int httpsPort = GetHttpsProxyPort();
        if (ParseProxySetting("https", host, &port) >= 0) {
            httpsHost = host;
            httpsPort = port;
        }
        SetProxy(httpHost, httpPort, httpsHost, httpsPort);
    }
    KvLog::GetInstance()->Log("KvDevice::InitProxyVars() performed", 3);
}

void KvDevice::SetProxy(const std::string& httpHost, int httpPort, const std::string& httpsHost, int httpsPort) {
    std::lock_guard lock(m_lock);
    m_szHttpProxyHost = Bounded(httpHost, kShortTextSize);
    m_nHttpProxyPort = httpPort;
    m_szHttpsProxyHost = Bounded(httpsHost, kShortTextSize);
    m_nHttpsProxyPort = httpsPort;
}

int KvDevice::ParseProxySetting(const char* scheme, char* host, int* port) {
    return kv::KvParseProxySetting(GetProxySetting(), scheme, host, kProxyHostSize, port);
}

int KvDevice::SetBrokerKey(const char* key) {
    KvLog* log = KvLog::GetInstance();
    if (key == nullptr) {
        // An answer without a key keeps the one the device has.
        log->Log("ERROR: KvDevice::SetBrokerKey - no key given", 3);
        return -1;
    }
    const size_t length = std::strlen(key);
    if (length >= static_cast<size_t>(kBrokerKeySize)) {
        log->Log(
            ("ERROR: KvDevice::SetBrokerKey - strlen(szBrokerKey) > BROKER_KEY_BUFFER_SIZE: " + std::to_string(length))
                .c_str(),
            3);
        return -1;
    }
    {
        std::lock_guard lock(m_lock);
        if (!m_szBrokerKey.empty() && m_szBrokerKey != key) {
            m_previousBrokerKeys.insert(m_previousBrokerKeys.begin(), m_szBrokerKey);
            if (m_previousBrokerKeys.size() > kPreviousBrokerKeys) {
                m_previousBrokerKeys.pop_back();
            }
        }
        m_szBrokerKey = key;
    }
    log->Log((std::string("KvDevice::SetBrokerKey ") + key).c_str(), 3);
    return 0;
}

std::string KvDevice::GetBrokerKey() const {
    std::lock_guard lock(m_lock);
    return m_szBrokerKey;
}

std::vector<std::string> KvDevice::GetPreviousBrokerKeys() const {
    std::lock_guard lock(m_lock);
    return m_previousBrokerKeys;
}

bool KvDevice::SetOnlineState(bool online) {
    m_bOnline = online;
    if (!online) {
        KvLog::GetInstance()->Log("SetOnlineState to offline", 3);
    }
    return online;
}

bool KvDevice::GetOnlineState() {
    const bool online = m_bOnline;
    if (!online) {
        KvLog::GetInstance()->Log("GetOnlineState returns offline", 3);
    }
    return online;
}

bool KvDevice::HasDeviceSID() const {
    std::lock_guard lock(m_lock);
    return m_szDeviceSID != "None";
}

void KvDevice::SetDeviceUID(const char* uid) {
    const std::string value = Bounded(uid, kTextSize);
    {
        std::lock_guard lock(m_lock);
        m_szDeviceUID = value;
    }
    KvSettings::Instance()->SetDeviceUID(value.c_str());
}

void KvDevice::MakeDeviceUID(const char* suffix) {
    std::string uid;
    {
        std::lock_guard lock(m_lock);
        uid = m_szIPAddress + "-" + m_szMacUID + "-" + (suffix != nullptr ? suffix : "");
    }
    KvLog::GetInstance()->Log(("new deviceUID: " + uid).c_str(), 3);
    SetDeviceUID(uid.c_str());
}

void KvDevice::SetProxyCredentials(const char* credentials) {
    if (credentials == nullptr || *credentials == '\0') {
        return;
    }
    const std::string plain = Bounded(credentials, kShortTextSize);
    char encoded[kShortTextSize];
    unsigned int encodedLength = 0;
    const bool fits = kv::KvEncode64(reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<unsigned int>(plain.size()), encoded, sizeof encoded,
                                     &encodedLength) == 0;
    std::lock_guard lock(m_lock);
    m_szProxyCredentials = plain;
    // Credentials too long to encode are not sent half-encoded or stale.
    m_szEncodedProxyCredentials = fits ? std::string(encoded, encodedLength) : std::string();
}

std::string KvDevice::GetProxyCredentials() const {
    std::lock_guard lock(m_lock);
    return m_szProxyCredentials;
}

std::string KvDevice::GetEncodedProxyCredentials() const {
    std::lock_guard lock(m_lock);
    return m_szEncodedProxyCredentials;
}

bool KvDevice::IsAllowedHost(const char* host) const {
    std::lock_guard lock(m_lock);
    return kv::KvAllowList::MatchesHost(m_allowedHosts, host);
}

bool KvDevice::IsAllowedFile(const char* path) const {
    std::lock_guard lock(m_lock);
    return kv::KvAllowList::MatchesFile(m_allowedFiles, path);
}

std::vector<std::string> KvDevice::GetAllowedHosts() const {
    std::lock_guard lock(m_lock);
    return m_allowedHosts;
}

std::vector<std::string> KvDevice::GetAllowedFiles() const {
    std::lock_guard lock(m_lock);
    return m_allowedFiles;
}

void KvDevice::SaveBadResponseNumber() {
    KvSettings::Instance()->SetSetting("BadResponseNumber", std::to_string(m_nBadResponses.load()).c_str());
}

void KvDevice::SetUser(std::shared_ptr<const KvUser> user) {
    std::lock_guard lock(m_lock);
    m_user = std::move(user);
}

bool KvDevice::HasUserObject() const {
    std::lock_guard lock(m_lock);
    return m_user != nullptr;
}

std::shared_ptr<const KvUser> KvDevice::GetUser() const {
    std::lock_guard lock(m_lock);
    return m_user;
}

std::shared_ptr<KvBrokerAddress> KvDevice::GetBrokerAddress() const {
    std::lock_guard lock(m_lock);
    return m_brokerAddress;
}

#define KV_DEVICE_TEXT_GETTER(Name, field)    \
    std::string KvDevice::Get##Name() const { \
        std::lock_guard lock(m_lock);         \
        return field;                         \
    }
KV_DEVICE_TEXT_GETTER(DeviceUID, m_szDeviceUID)
KV_DEVICE_TEXT_GETTER(DeviceSID, m_szDeviceSID)
KV_DEVICE_TEXT_GETTER(LoadedDeviceUID, m_szLoadedDeviceUID)
KV_DEVICE_TEXT_GETTER(LoadedDeviceSID, m_szLoadedDeviceSID)
KV_DEVICE_TEXT_GETTER(DeviceKey, m_szDeviceKey)
KV_DEVICE_TEXT_GETTER(MacUID, m_szMacUID)
KV_DEVICE_TEXT_GETTER(IPAddress, m_szIPAddress)
KV_DEVICE_TEXT_GETTER(LineSpeed, m_szLineSpeed)
KV_DEVICE_TEXT_GETTER(Firewall, m_szFirewall)
KV_DEVICE_TEXT_GETTER(PeerDownloadDir, m_szPeerDownloadDir)
KV_DEVICE_TEXT_GETTER(AppPort, m_szAppPort)
KV_DEVICE_TEXT_GETTER(AppHost, m_szAppHost)
KV_DEVICE_TEXT_GETTER(JyPort, m_szJyPort)
KV_DEVICE_TEXT_GETTER(BrokerSeenAddress, m_szBrokerSeenAddress)
KV_DEVICE_TEXT_GETTER(BrokerSeenRemoteAddress, m_szBrokerSeenRemoteAddress)
KV_DEVICE_TEXT_GETTER(BrokerHost, m_szBrokerHost)
KV_DEVICE_TEXT_GETTER(ProxySetting, m_szProxySetting)
KV_DEVICE_TEXT_GETTER(ProxyIdentity, m_szProxyIdentity)
KV_DEVICE_TEXT_GETTER(HttpProxyHost, m_szHttpProxyHost)
KV_DEVICE_TEXT_GETTER(HttpsProxyHost, m_szHttpsProxyHost)
#undef KV_DEVICE_TEXT_GETTER

#define KV_DEVICE_TEXT_SETTER(Name, field, size)  \
    void KvDevice::Set##Name(const char* value) { \
        std::string text = Bounded(value, size);  \
        std::lock_guard lock(m_lock);             \
        field = std::move(text);                  \
    }
KV_DEVICE_TEXT_SETTER(AppPort, m_szAppPort, kTextSize)
KV_DEVICE_TEXT_SETTER(BrokerSeenAddress, m_szBrokerSeenAddress, kBrokerSeenSize)
KV_DEVICE_TEXT_SETTER(BrokerSeenRemoteAddress, m_szBrokerSeenRemoteAddress, kBrokerSeenSize)
KV_DEVICE_TEXT_SETTER(ProxyIdentity, m_szProxyIdentity, kTextSize)
KV_DEVICE_TEXT_SETTER(ProxySetting, m_szProxySetting, kProxySettingSize)
#undef KV_DEVICE_TEXT_SETTER

int KvDevice::GetHttpProxyPort() const {
    std::lock_guard lock(m_lock);
    return m_nHttpProxyPort;
}

int KvDevice::GetHttpsProxyPort() const {
    std::lock_guard lock(m_lock);
    return m_nHttpsProxyPort;
}

void KvDevice::AddBadResponse() { ++m_nBadResponses; }
int KvDevice::GetBadResponseCount() const { return m_nBadResponses.load(); }
int KvDevice::GetBadResponseThreshold() const { return m_nBadResponseThreshold.load(); }

#define KV_DEVICE_FLAG(Name, field)                           \
    bool KvDevice::Get##Name() const { return field.load(); } \
    void KvDevice::Set##Name(bool value) { field.store(value); }
KV_DEVICE_FLAG(BehindFirewall, m_bBehindFirewall)
KV_DEVICE_FLAG(ProxyConfirmed, m_bProxyConfirmed)
KV_DEVICE_FLAG(ProxyEnabled, m_bProxyEnabled)
KV_DEVICE_FLAG(ProxyIsSocks, m_bProxyIsSocks)
KV_DEVICE_FLAG(ProxyCredentialsNeeded, m_bProxyCredentialsNeeded)
KV_DEVICE_FLAG(ConfigurationLoaded, m_bConfigurationLoaded)
KV_DEVICE_FLAG(HasUser, m_bHasUser)
#undef KV_DEVICE_FLAG

bool KvDevice::GetDeleteCompleteXfers() const { return m_bDeleteCompleteXfers.load(); }
bool KvDevice::GetIPVerifyOff() const { return m_bIPVerifyOff.load(); }
bool KvDevice::GetHungryXPeer() const { return m_bHungryXPeer.load(); }
bool KvDevice::GetAutoLogin() const { return m_bAutoLogin.load(); }

void KvDevice::SetModuleList(const KvModuleList* modules) { m_modules.store(modules); }

const KvModuleList* KvDevice::GetModuleList() const { return m_modules.load(); }

void KvDevice::SetActivityRecord(const KvActivityRecord* record) { m_activity.store(record); }

const KvActivityRecord* KvDevice::GetActivityRecord() const { return m_activity.load(); }
