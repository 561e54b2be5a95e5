#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/KvExport.h"

class KvActivityRecord;
class KvBrokerAddress;
class KvModuleList;
class KvUser;
struct KvDeviceIdentity;
struct KvProxyConfig;
struct KvProxyFindings;
struct KvSystemProxy;

// The in-memory picture of this installation: identifiers, the local server's
// address, the hosts and files it may serve, the proxy to the broker, the
// broker key and the online state. The application makes the process's device
// and hands it to every service and, in each request record, to the modules;
// modules and logout build short-lived ones.
//
// Flags are atomic; texts are guarded by one lock and handed out as copies, so
// a reader never sees a text half-replaced. The proxy configuration, the
// proxy findings and the identity are each one value, replaced whole and
// read whole, so a reader never sees half of one and half of another; their
// single getters and setters read or change one field of that value. Texts keep the sizes of their
// stored form: a setter cuts a value to its size minus one. Every member is
// out of line, so modules never depend on the object's layout.
class KV_SDK_EXPORT KvDevice {
public:
    static constexpr int kBrokerKeySize = 512;  // BROKER_KEY_BUFFER_SIZE
    static constexpr int kMaxListEntries = 63;

    // modules: the agent's module table; activity: what the heartbeat did
    // lately. Either may be null (a device without them, as in a tool); both
    // must outlive the device.
    explicit KvDevice(const KvModuleList* modules = nullptr, const KvActivityRecord* activity = nullptr);
    ~KvDevice();
    KvDevice(const KvDevice&) = delete;
    KvDevice& operator=(const KvDevice&) = delete;

    // Checks the working directory and reads the configuration; 0 or -1.
    int LoadConfiguration();
    // Replaces the proxy configuration (broker host included) by the one made
    // from the system proxy as KvInitDeviceProxy discovers it for "BrokerIP",
    // and forgets the proxy's identity and its need for credentials.
    void InitProxyVars(const KvSystemProxy& proxy);

    // The proxy configuration as one copy (core only: KvProxyConfig.h).
    [[nodiscard]] KvProxyConfig GetProxyConfig() const;
    void SetProxyConfig(const KvProxyConfig& config);
    // What the transport learned about the proxy, as one copy
    // (KvProxyFindings.h). UpdateProxyFindings applies change to them under
    // the device's lock, so a test-and-set is one step, and returns the result.
    [[nodiscard]] KvProxyFindings GetProxyFindings() const;
    KvProxyFindings UpdateProxyFindings(const std::function<void(KvProxyFindings&)>& change);
    // The identifiers of the device as one copy (KvDeviceIdentity.h).
    [[nodiscard]] KvDeviceIdentity GetIdentity() const;
    // Finds scheme's proxy in the proxy setting text: 0 (one proxy for all),
    // 1 (per-scheme entry), -1 (empty text, or no port), -2 (no entry for scheme).
    // host must have room for kProxyHostSize bytes.
    static constexpr int kProxyHostSize = 1024;
    int ParseProxySetting(const char* scheme, char* host, int* port);

    // 0, or -1 for a key of kBrokerKeySize characters or more (or none).
    int SetBrokerKey(const char* key);
    [[nodiscard]] std::string GetBrokerKey() const;
    // The keys the current one replaced, newest first (at most
    // kPreviousBrokerKeys): the log still holds them, so pages mask them too.
    static constexpr std::size_t kPreviousBrokerKeys = 4;
    [[nodiscard]] std::vector<std::string> GetPreviousBrokerKeys() const;

    bool SetOnlineState(bool online);
    bool GetOnlineState();

    [[nodiscard]] bool HasDeviceSID() const;
    void SetDeviceUID(const char* uid);
    // IP address, "-", MAC identifier, "-", suffix, stored with SetDeviceUID.
    void MakeDeviceUID(const char* suffix);

    // The longest credentials text whose Base64 form fits the device's 128 bytes.
    static constexpr std::size_t kMaxProxyCredentials = 96;
    // An empty text changes nothing; otherwise stores it and its Base64 form.
    void SetProxyCredentials(const char* credentials);
    // Empty when there are none.
    [[nodiscard]] std::string GetProxyCredentials() const;
    [[nodiscard]] std::string GetEncodedProxyCredentials() const;

    [[nodiscard]] bool IsAllowedHost(const char* host) const;
    [[nodiscard]] bool IsAllowedFile(const char* path) const;
    [[nodiscard]] std::vector<std::string> GetAllowedHosts() const;
    [[nodiscard]] std::vector<std::string> GetAllowedFiles() const;

    void SaveBadResponseNumber();
    void AddBadResponse();
    [[nodiscard]] int GetBadResponseCount() const;
    [[nodiscard]] int GetBadResponseThreshold() const;

    // Replaces the user (null: no user). The caller makes the device's own
    // copy (a deep copy of a module's user); readers share it until the next
    // replacement, so a user never changes under a reader.
    void SetUser(std::shared_ptr<const KvUser> user);
    [[nodiscard]] bool HasUserObject() const;
    [[nodiscard]] std::shared_ptr<const KvUser> GetUser() const;

    // The broker address made by the last load (null before one).
    [[nodiscard]] std::shared_ptr<KvBrokerAddress> GetBrokerAddress() const;

    // Texts.
    [[nodiscard]] std::string GetDeviceUID() const;
    [[nodiscard]] std::string GetDeviceSID() const;
    [[nodiscard]] std::string GetLoadedDeviceUID() const;
    [[nodiscard]] std::string GetLoadedDeviceSID() const;
    [[nodiscard]] std::string GetDeviceKey() const;
    [[nodiscard]] std::string GetMacUID() const;
    [[nodiscard]] std::string GetIPAddress() const;
    [[nodiscard]] std::string GetLineSpeed() const;
    [[nodiscard]] std::string GetFirewall() const;
    [[nodiscard]] std::string GetPeerDownloadDir() const;
    [[nodiscard]] std::string GetAppPort() const;
    void SetAppPort(const char* port);
    [[nodiscard]] std::string GetAppHost() const;
    [[nodiscard]] std::string GetJyPort() const;
    [[nodiscard]] std::string GetBrokerSeenAddress() const;
    void SetBrokerSeenAddress(const char* address);
    [[nodiscard]] std::string GetBrokerSeenRemoteAddress() const;
    void SetBrokerSeenRemoteAddress(const char* address);
    [[nodiscard]] std::string GetBrokerHost() const;
    [[nodiscard]] std::string GetProxySetting() const;
    // Replaces the proxy text that ParseProxySetting reads (cut to 1023 characters).
    void SetProxySetting(const char* setting);
    [[nodiscard]] std::string GetProxyIdentity() const;
    void SetProxyIdentity(const char* identity);
    [[nodiscard]] std::string GetHttpProxyHost() const;
    [[nodiscard]] std::string GetHttpsProxyHost() const;
    [[nodiscard]] int GetHttpProxyPort() const;
    [[nodiscard]] int GetHttpsProxyPort() const;

    // Flags.
    [[nodiscard]] bool GetBehindFirewall() const;
    void SetBehindFirewall(bool value);
    [[nodiscard]] bool GetProxyConfirmed() const;
    void SetProxyConfirmed(bool value);
    [[nodiscard]] bool GetProxyEnabled() const;
    void SetProxyEnabled(bool value);
    [[nodiscard]] bool GetProxyIsSocks() const;
    void SetProxyIsSocks(bool value);
    [[nodiscard]] bool GetProxyCredentialsNeeded() const;
    void SetProxyCredentialsNeeded(bool value);
    [[nodiscard]] bool GetConfigurationLoaded() const;
    void SetConfigurationLoaded(bool value);
    [[nodiscard]] bool GetHasUser() const;
    void SetHasUser(bool value);
    [[nodiscard]] bool GetDeleteCompleteXfers() const;
    [[nodiscard]] bool GetIPVerifyOff() const;
    [[nodiscard]] bool GetHungryXPeer() const;
    [[nodiscard]] bool GetAutoLogin() const;

    // The agent's module table (null without one).
    [[nodiscard]] const KvModuleList* GetModuleList() const;

    // What the heartbeat did lately (null without it): read-only here, the
    // heartbeat holds the writable record.
    [[nodiscard]] const KvActivityRecord* GetActivityRecord() const;

private:
    mutable std::mutex m_lock;  // guards every text, the three values, the lists, the user and the broker address
    std::mutex m_loadLock;      // serialises LoadConfiguration

    std::atomic<int> m_nBadResponses{0};
    std::atomic<int> m_nBadResponseThreshold{0};

    std::string m_szDeviceKey;
    std::string m_szBrokerKey;
    std::vector<std::string> m_previousBrokerKeys;
    std::string m_szLineSpeed;
    std::string m_szFirewall;
    std::string m_szPeerDownloadDir;
    std::string m_szAppPort;
    std::string m_szAppHost;
    std::string m_szJyPort;
    std::string m_szBrokerSeenAddress;
    std::string m_szBrokerSeenRemoteAddress;
    // Never null; a change installs a new value, so a copy of the pointer is a
    // snapshot that no writer touches.
    std::shared_ptr<const KvDeviceIdentity> m_identity;
    std::shared_ptr<const KvProxyConfig> m_proxy;
    std::shared_ptr<const KvProxyFindings> m_proxyFindings;
    std::vector<std::string> m_allowedHosts;
    std::vector<std::string> m_allowedFiles;
    std::shared_ptr<const KvUser> m_user;
    std::shared_ptr<KvBrokerAddress> m_brokerAddress;

    std::atomic<bool> m_bBehindFirewall{false};
    std::atomic<bool> m_bDeleteCompleteXfers{false};
    std::atomic<bool> m_bIPVerifyOff{false};
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bHungryXPeer{false};
    std::atomic<bool> m_bAutoLogin{false};
    std::atomic<bool> m_bConfigurationLoaded{false};
    std::atomic<bool> m_bHasUser{false};

    const KvModuleList* const m_modules;
    const KvActivityRecord* const m_activity;
};
