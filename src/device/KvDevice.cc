/*
 * Keeps the process's view of this installation, filled from the settings store by
 * LoadConfiguration and from the system proxy by InitProxyVars. Identity, proxy configuration and
 * proxy findings are immutable shared values: Snapshot copies the pointer under m_lock and Change
 * installs an edited copy, so readers hold a consistent value without the lock. Plain texts,
 * lists, the user and the broker address are guarded by the same lock and returned as copies.
 * Flags and counters are atomics read without it, and settings writes happen after the lock is
 * released.
 */
#include "device/KvDevice.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "device/KvAllowList.h"
#include "device/KvBase64.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDeviceIdentity.h"
#include "device/KvIdentity.h"
#include "device/KvModuleList.h"
#include "device/KvProxyConfig.h"
#include "device/KvProxyFindings.h"
#include "device/KvProxySetting.h"
#include "device/KvSettings.h"
#include "device/KvSystemProxy.h"
#include "device/KvWorkingDirectory.h"
#include "log/KvLog.h"
#include "platform/SecureZero.h"

namespace {

// Sizes of the device's stored texts (each holds one character less).
constexpr size_t kTextSize = 256;
// Each size is a buffer size, so the kept text is one shorter: a seen address keeps 49 characters,
// and the device key is read through a 2048-byte buffer.
constexpr size_t kBrokerSeenSize = 50;
constexpr size_t kDeviceKeySize = 2048;
// Buffer size for reading the AllowHosts and AllowFiles texts.
constexpr int kListTextSize = 1024;

// Keeps the first bufferSize - 1 characters: with 256, a 300-character text keeps 255.
std::string Bounded(std::string_view text, size_t bufferSize) { return std::string(text.substr(0, bufferSize - 1)); }

// A null text becomes empty.
std::string Bounded(const char* text, size_t bufferSize) {
    return text != nullptr ? Bounded(std::string_view(text), bufferSize) : std::string();
}

// Reads a key through the buffer form of the settings store.
std::string Read(const char* key, int size) { return KvSettings::Instance()->GetSettingText(key, size); }

// True only for a text that parses to a positive number: "1" is true, while "0", "-1" or a word
// are false.
bool ReadFlag(const char* key, int size) { return std::atol(Read(key, size).c_str()) > 0; }

// The current value, shared with no writer: a change installs a new one.
template <class Value>
std::shared_ptr<const Value> Snapshot(std::mutex& lock, const std::shared_ptr<const Value>& current) {
    // Only the pointer copy needs the lock; the value it points to is const and is never changed
    // afterwards.
    std::lock_guard guard(lock);
    return current;
}

// Installs a changed copy of the current value; returns the new value.
template <class Value, class Edit>
std::shared_ptr<const Value> Change(std::mutex& lock, std::shared_ptr<const Value>& current, Edit&& edit) {
    std::lock_guard guard(lock);
    // The edit works on a fresh copy, so a reader holding the old pointer keeps the old value
    // unchanged. The lock is held through the edit, which makes read-modify-write one step.
    auto next = std::make_shared<Value>(*current);
    edit(*next);
    current = next;
    return next;
}

// Finds scheme's proxy in setting (see KvDevice::ParseProxySetting).
int ParseProxy(const std::string& setting, const char* scheme, char* host, int* port) {
    // Passes kProxyHostSize as the capacity of host.
    return kv::KvParseProxySetting(setting, scheme, host, KvDevice::kProxyHostSize, port);
}

}  // namespace

// Each shared value starts as a default one, so Snapshot never returns null.
KvDevice::KvDevice(const KvModuleList* modules, const KvActivityRecord* activity)
    : m_identity(std::make_shared<const KvDeviceIdentity>()),
      m_proxy(std::make_shared<const KvProxyConfig>()),
      m_proxyFindings(std::make_shared<const KvProxyFindings>()),
      m_modules(modules),
      m_activity(activity) {}

KvDevice::~KvDevice() = default;

KvModuleList::~KvModuleList() = default;

// Reports no failure for any index and leaves failure untouched.
bool KvModuleList::GetModuleFailure(int /*index*/, KvModuleFailure& /*failure*/) const { return false; }

// Keeps the device's public cap equal to the cap Split applies.
static_assert(KvDevice::kMaxListEntries == kv::KvAllowList::kMaxEntries);

int KvDevice::LoadConfiguration() {
    KvLog* log = KvLog::GetInstance();
    log->Log("KvDevice::LoadConfiguration()", 3);
    // One load at a time; readers keep seeing the previous values until the
    // new ones replace them whole, so a reload never shows empty lists.
    std::lock_guard loading(m_loadLock);
    // Failing here returns before anything is read, leaving every earlier value in place.
    if (!kv::KvCheckWorkingDirectory()) {
        return -1;
    }

    char mac[kv::kIdentityTextSize] = {};
    char ip[kv::kIdentityTextSize] = {};
    kv::GetMacUID(mac);
    kv::GetIP(ip);

    // A missing or non-numeric threshold gives 0.
    m_nBadResponseThreshold = std::atoi(Read(kv::key::BadResponseThreshold, 16).c_str());
    m_bDeleteCompleteXfers = ReadFlag(kv::key::DeleteCompleteXfers, 32);
    m_bHungryXPeer = ReadFlag(kv::key::HungryXPeer, 32);
    m_bAutoLogin = ReadFlag(kv::key::AutoLogin, 16);

    const std::string deviceSID = Read(kv::key::DeviceSID, kTextSize);
    const std::string deviceUID = Read(kv::key::DeviceUID, kTextSize);
    std::string deviceKey;
    // The key is read only for a device that has an SID, and the local buffer and later the local
    // string are zeroed once copied. Without an SID, m_szDeviceKey keeps its previous value.
    if (deviceSID != KvDeviceIdentity::kNoSid) {
        std::vector<char> key(kDeviceKeySize, '\0');
        KvSettings::Instance()->GetDeviceKey(key.data(), static_cast<int>(key.size()));
        deviceKey = key.data();
        platform::SecureZero(key.data(), key.size());
    }
    // The same keys are read again and kept as the loaded pair: SetDeviceUID later changes uid but
    // not loadedUid, so comparing them shows whether the UID changed since the load.
    const std::string loadedSID = Read(kv::key::DeviceSID, kTextSize);
    const std::string loadedUID = Read(kv::key::DeviceUID, kTextSize);
    const std::string appPort = Read(kv::key::AppPort, kTextSize);
    std::string appHost = Read(kv::key::AppIP, kTextSize);
    const std::string jyPort = Read(kv::key::jyport, kTextSize);
    // A UserSID of "0" means no user.
    m_bHasUser = Read(kv::key::UserSID, 32) != "0";
    // An AppIP of "0" is taken as unset and becomes "localhost".
    if (appHost == "0") {
        appHost = "localhost";
    }
    const std::string lineSpeed = Read(kv::key::LineSpeed, kTextSize);
    const std::string firewall = Read(kv::key::Firewall, kTextSize);
    const std::string downloadDir = Read(kv::key::PeerDownloadDir, kTextSize);
    auto identity = std::make_shared<const KvDeviceIdentity>(
        KvDeviceIdentity{deviceUID, deviceSID, loadedUID, loadedSID, std::string(mac), std::string(ip)});
    {
        // Identity and texts change together under one lock, so a reader sees either all the old
        // or all the new values.
        std::lock_guard lock(m_lock);
        m_identity = std::move(identity);
        if (deviceSID != KvDeviceIdentity::kNoSid) {
            m_szDeviceKey = deviceKey;
        }
        m_szAppPort = appPort;
        m_szAppHost = appHost;
        m_szJyPort = jyPort;
        m_szLineSpeed = lineSpeed;
        m_szFirewall = firewall;
        m_szPeerDownloadDir = downloadDir;
    }
    platform::SecureZero(deviceKey.data(), deviceKey.size());
    // Without a MAC identifier the load stops with -1 after the identity and texts are already
    // installed. The allow lists are emptied, so nothing is allowed, the broker address is not
    // rebuilt and ConfigurationLoaded is not set.
    if (mac[0] == '\0') {
        std::lock_guard lock(m_lock);
        m_allowedHosts.clear();
        m_allowedFiles.clear();
        return -1;
    }

    // Lists are read and split before the lock, then replace the old ones in one step.
    auto hosts = kv::KvAllowList::Split(Read(kv::key::AllowHosts, kListTextSize), "host i ");
    auto files = kv::KvAllowList::Split(Read(kv::key::AllowFiles, kListTextSize), "file i ");
    m_bIPVerifyOff = ReadFlag(kv::key::IPVerifyOff, 31);

    // Built and read from the settings outside the lock; callers still holding the old address
    // keep using it.
    auto brokerAddress = std::make_shared<KvBrokerAddress>();
    brokerAddress->Init();
    {
        std::lock_guard lock(m_lock);
        m_allowedHosts = std::move(hosts);
        m_allowedFiles = std::move(files);
        m_brokerAddress = std::move(brokerAddress);
    }
    // A fresh load clears any earlier proxy confirmation.
    m_bConfigurationLoaded = true;
    SetProxyConfirmed(false);
    return 0;
}

void KvDevice::InitProxyVars(const KvSystemProxy& proxy) {
    // Made aside and installed in one step: no reader sees a proxy half set up.
    KvProxyConfig config;
    // The broker host is taken even when the proxy is off.
    config.brokerHost = Bounded(proxy.brokerHost, KvProxyConfig::kHostSize);
    if (proxy.enabled) {
        config.enabled = true;
        config.setting = Bounded(proxy.setting, KvProxyConfig::kSettingSize);
        if (const std::string_view credentials = proxy.credentials.c_str(); !credentials.empty()) {
            config.SetCredentials(credentials);
        }
        char host[kProxyHostSize] = {};
        int port = 0;
        // Only a per-scheme "socks" entry (result 1) makes a SOCKS proxy, with one host and port
        // used for both HTTP and HTTPS. A single proxy for all (result 0) falls through to the
        // HTTP parse.
        if (ParseProxy(config.setting, "socks", host, &port) == 1) {
            config.httpHost = Bounded(host, KvProxyConfig::kHostSize);
            config.httpsHost = config.httpHost;
            config.httpPort = port;
            config.httpsPort = port;
            config.socks = true;
        } else if (const int result = ParseProxy(config.setting, "http", host, &port); result < 0) {
            KvLog::GetInstance()->Log(
                ("KvDevice::InitProxyVars(): ProxyEnabled but ParseProxySetting returns err; " + config.setting)
                    .c_str(),
                3);
            config.enabled = false;
        } else {
            config.httpHost = Bounded(host, KvProxyConfig::kHostSize);
            config.httpPort = port;
            // An HTTPS result below 0 leaves the HTTPS host and port at KvProxyConfig's defaults.
            if (ParseProxy(config.setting, "https", host, &port) >= 0) {
                config.httpsHost = Bounded(host, KvProxyConfig::kHostSize);
                config.httpsPort = port;
            }
        }
    }
    auto installed = std::make_shared<const KvProxyConfig>(std::move(config));
    {
        std::lock_guard lock(m_lock);
        m_proxy = std::move(installed);
    }
    // Whether the proxy was confirmed is left to the next load.
    UpdateProxyFindings([](KvProxyFindings& findings) {
        findings.identity.clear();
        findings.credentialsNeeded = false;
    });
    if (proxy.enabled) {
        KvLog::GetInstance()->Log("KvDevice::InitProxyVars() performed", 3);
    }
}

// Returns a copy of the whole value, so fields read from it always belong together.
KvProxyConfig KvDevice::GetProxyConfig() const { return *Snapshot(m_lock, m_proxy); }

void KvDevice::SetProxyConfig(const KvProxyConfig& config) {
    // The copy is made before locking, which keeps the lock short.
    auto installed = std::make_shared<const KvProxyConfig>(config);
    std::lock_guard lock(m_lock);
    m_proxy = std::move(installed);
}

KvProxyFindings KvDevice::GetProxyFindings() const { return *Snapshot(m_lock, m_proxyFindings); }

// change runs while m_lock is held. Because that mutex is not recursive, change must not call any
// KvDevice method that takes it, or the thread blocks on itself.
KvProxyFindings KvDevice::UpdateProxyFindings(const std::function<void(KvProxyFindings&)>& change) {
    return *Change(m_lock, m_proxyFindings, change);
}

KvDeviceIdentity KvDevice::GetIdentity() const { return *Snapshot(m_lock, m_identity); }

int KvDevice::ParseProxySetting(const char* scheme, char* host, int* port) {
    // Parses a snapshot of the setting, so a concurrent SetProxySetting cannot change it midway.
    return ParseProxy(GetProxySetting(), scheme, host, port);
}

int KvDevice::SetBrokerKey(const char* key) {
    KvLog* log = KvLog::GetInstance();
    if (key == nullptr) {
        // An answer without a key keeps the one the device has.
        log->Log("ERROR: KvDevice::SetBrokerKey - no key given", 3);
        return -1;
    }
    const size_t length = std::strlen(key);
    // A key must fit kBrokerKeySize with its terminator: 511 characters pass, 512 fail.
    if (length >= static_cast<size_t>(kBrokerKeySize)) {
        log->Log(
            ("ERROR: KvDevice::SetBrokerKey - strlen(szBrokerKey) > BROKER_KEY_BUFFER_SIZE: " + std::to_string(length))
                .c_str(),
            3);
        return -1;
    }
    {
        std::lock_guard lock(m_lock);
        // Only a change to a different key records the old one: it goes to the front, and a fifth
        // entry pushes the oldest out. The first key and a repeat of the same key record nothing.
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
    // Returns its argument, and logs only the change to offline.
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

bool KvDevice::HasDeviceSID() const { return Snapshot(m_lock, m_identity)->HasSid(); }

void KvDevice::SetDeviceUID(const char* uid) {
    // Cut to 255 characters, installed in a new identity, then written to the settings after the
    // lock is released.
    const std::string value = Bounded(uid, kTextSize);
    Change(m_lock, m_identity, [&value](KvDeviceIdentity& identity) { identity.uid = value; });
    KvSettings::Instance()->SetDeviceUID(value.c_str());
}

void KvDevice::MakeDeviceUID(const char* suffix) {
    const auto identity = Snapshot(m_lock, m_identity);
    const std::string uid = identity->ipAddress + "-" + identity->macUid + "-" + (suffix != nullptr ? suffix : "");
    KvLog::GetInstance()->Log(("new deviceUID: " + uid).c_str(), 3);
    SetDeviceUID(uid.c_str());
}

void KvDevice::SetProxyCredentials(const char* credentials) {
    // A null or empty text keeps the present credentials.
    if (credentials == nullptr || *credentials == '\0') {
        return;
    }
    Change(m_lock, m_proxy, [credentials](KvProxyConfig& proxy) { proxy.SetCredentials(credentials); });
}

std::string KvDevice::GetProxyCredentials() const { return Snapshot(m_lock, m_proxy)->credentials; }

std::string KvDevice::GetEncodedProxyCredentials() const { return Snapshot(m_lock, m_proxy)->encodedCredentials; }

bool KvDevice::IsAllowedHost(const char* host) const {
    // The lock is held through the match because a load replaces the lists.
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
    // Stores the counter's current value as decimal text; the count itself is not reset.
    KvSettings::Instance()->SetSetting(kv::key::BadResponseNumber, std::to_string(m_nBadResponses.load()).c_str());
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

// Each generated getter copies its text under the lock.
#define KV_DEVICE_TEXT_GETTER(Name, field)    \
    std::string KvDevice::Get##Name() const { \
        std::lock_guard lock(m_lock);         \
        return field;                         \
    }
KV_DEVICE_TEXT_GETTER(DeviceKey, m_szDeviceKey)
KV_DEVICE_TEXT_GETTER(LineSpeed, m_szLineSpeed)
KV_DEVICE_TEXT_GETTER(Firewall, m_szFirewall)
KV_DEVICE_TEXT_GETTER(PeerDownloadDir, m_szPeerDownloadDir)
KV_DEVICE_TEXT_GETTER(AppPort, m_szAppPort)
KV_DEVICE_TEXT_GETTER(AppHost, m_szAppHost)
KV_DEVICE_TEXT_GETTER(JyPort, m_szJyPort)
KV_DEVICE_TEXT_GETTER(BrokerSeenAddress, m_szBrokerSeenAddress)
KV_DEVICE_TEXT_GETTER(BrokerSeenRemoteAddress, m_szBrokerSeenRemoteAddress)
#undef KV_DEVICE_TEXT_GETTER

// One field of one of the three values, each a one-line read of a snapshot.
#define KV_DEVICE_VALUE_GETTER(Type, Name, value, field) \
    Type KvDevice::Get##Name() const { return Snapshot(m_lock, value)->field; }
KV_DEVICE_VALUE_GETTER(std::string, DeviceUID, m_identity, uid)
KV_DEVICE_VALUE_GETTER(std::string, DeviceSID, m_identity, sid)
KV_DEVICE_VALUE_GETTER(std::string, LoadedDeviceUID, m_identity, loadedUid)
KV_DEVICE_VALUE_GETTER(std::string, LoadedDeviceSID, m_identity, loadedSid)
KV_DEVICE_VALUE_GETTER(std::string, MacUID, m_identity, macUid)
KV_DEVICE_VALUE_GETTER(std::string, IPAddress, m_identity, ipAddress)
KV_DEVICE_VALUE_GETTER(std::string, BrokerHost, m_proxy, brokerHost)
KV_DEVICE_VALUE_GETTER(std::string, ProxySetting, m_proxy, setting)
KV_DEVICE_VALUE_GETTER(std::string, HttpProxyHost, m_proxy, httpHost)
KV_DEVICE_VALUE_GETTER(std::string, HttpsProxyHost, m_proxy, httpsHost)
KV_DEVICE_VALUE_GETTER(int, HttpProxyPort, m_proxy, httpPort)
KV_DEVICE_VALUE_GETTER(int, HttpsProxyPort, m_proxy, httpsPort)
KV_DEVICE_VALUE_GETTER(bool, ProxyEnabled, m_proxy, enabled)
KV_DEVICE_VALUE_GETTER(bool, ProxyIsSocks, m_proxy, socks)
KV_DEVICE_VALUE_GETTER(std::string, ProxyIdentity, m_proxyFindings, identity)
KV_DEVICE_VALUE_GETTER(bool, ProxyConfirmed, m_proxyFindings, confirmed)
KV_DEVICE_VALUE_GETTER(bool, ProxyCredentialsNeeded, m_proxyFindings, credentialsNeeded)
#undef KV_DEVICE_VALUE_GETTER

// One field of one of the values, each a one-line change of a copy.
#define KV_DEVICE_VALUE_SETTER(Type, Name, value, field, make)                              \
    void KvDevice::Set##Name(Type input) {                                                  \
        auto stored = make;                                                                 \
        Change(m_lock, value, [&stored](auto& whole) { whole.field = std::move(stored); }); \
    }
KV_DEVICE_VALUE_SETTER(const char*, ProxySetting, m_proxy, setting, Bounded(input, KvProxyConfig::kSettingSize))
KV_DEVICE_VALUE_SETTER(bool, ProxyEnabled, m_proxy, enabled, input)
KV_DEVICE_VALUE_SETTER(bool, ProxyIsSocks, m_proxy, socks, input)
KV_DEVICE_VALUE_SETTER(const char*, ProxyIdentity, m_proxyFindings, identity,
                       Bounded(input, KvProxyFindings::kIdentitySize))
KV_DEVICE_VALUE_SETTER(bool, ProxyConfirmed, m_proxyFindings, confirmed, input)
KV_DEVICE_VALUE_SETTER(bool, ProxyCredentialsNeeded, m_proxyFindings, credentialsNeeded, input)
#undef KV_DEVICE_VALUE_SETTER

#define KV_DEVICE_TEXT_SETTER(Name, field, size)  \
    void KvDevice::Set##Name(const char* value) { \
        std::string text = Bounded(value, size);  \
        std::lock_guard lock(m_lock);             \
        field = std::move(text);                  \
    }
KV_DEVICE_TEXT_SETTER(AppPort, m_szAppPort, kTextSize)
KV_DEVICE_TEXT_SETTER(BrokerSeenAddress, m_szBrokerSeenAddress, kBrokerSeenSize)
KV_DEVICE_TEXT_SETTER(BrokerSeenRemoteAddress, m_szBrokerSeenRemoteAddress, kBrokerSeenSize)
#undef KV_DEVICE_TEXT_SETTER

void KvDevice::AddBadResponse() { ++m_nBadResponses; }
// The threshold is the one read at the last load, and 0 for a non-numeric setting.
int KvDevice::GetBadResponseCount() const { return m_nBadResponses.load(); }
int KvDevice::GetBadResponseThreshold() const { return m_nBadResponseThreshold.load(); }

#define KV_DEVICE_FLAG(Name, field)                           \
    bool KvDevice::Get##Name() const { return field.load(); } \
    void KvDevice::Set##Name(bool value) { field.store(value); }
// Plain atomic flags: each read or write is a single step with no lock.
KV_DEVICE_FLAG(BehindFirewall, m_bBehindFirewall)
KV_DEVICE_FLAG(ConfigurationLoaded, m_bConfigurationLoaded)
KV_DEVICE_FLAG(HasUser, m_bHasUser)
#undef KV_DEVICE_FLAG

bool KvDevice::GetDeleteCompleteXfers() const { return m_bDeleteCompleteXfers.load(); }
bool KvDevice::GetIPVerifyOff() const { return m_bIPVerifyOff.load(); }
bool KvDevice::GetHungryXPeer() const { return m_bHungryXPeer.load(); }
bool KvDevice::GetAutoLogin() const { return m_bAutoLogin.load(); }

// Both pointers are fixed at construction, so no lock is needed.
const KvModuleList* KvDevice::GetModuleList() const { return m_modules; }

const KvActivityRecord* KvDevice::GetActivityRecord() const { return m_activity; }
