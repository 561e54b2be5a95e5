#pragma once

#include <memory>
#include <string>

#include "platform/KvExport.h"

// Owned copy of a setting, as the copying readers return it.
struct KvSettingDeleter {
    void operator()(char* text) const { delete[] text; }
};
using KvSettingText = std::unique_ptr<char[], KvSettingDeleter>;

// Every key the agent reads or writes, each spelled once here: code names
// kv::key::<Key> (whose text is the key's own), so a misspelt key does not
// compile, and the settings check (KvSettingsCheck) knows each of them. The
// log reads its own three (LogLevel, LogLimit, LogReset) below this table.
// clang-format off
#define KV_SETTING_KEYS(X)                                                                          \
    X(AllowCrossSite) X(AllowFiles) X(AllowHostNames) X(AllowHosts) X(AllowUpgrade)              \
    X(AlternativeBrokerPorts) X(AppIP) X(AppPath) X(AppPort) X(AutoLogin) X(BadResponseNumber)    \
    X(BadResponseThreshold) X(BrokerCAFile) X(BrokerIP) X(BrokerPort) X(BrokerSecurePort)         \
    X(BrokerSID) X(ContentVersions) X(DefaultPage) X(DeleteCompleteXfers) X(DeviceKey)            \
    X(DeviceSID) X(DeviceUID) X(DomainSID) X(Firewall) X(HeartbeatSleep) X(HungryXPeer)           \
    X(IEAgent) X(IPVerifyOff) X(LineSpeed) X(LogLevel) X(LogLimit) X(LogReset) X(Modules)         \
    X(PeerDownloadDir) X(SearchIP) X(TransactionFilter) X(TrayLimited) X(UserSID) X(UserUID)      \
    X(VendorSID) X(VerifyBrokerCertificate) X(XferRetryInterval) X(jyport) X(proxyRecorded)
// clang-format on
namespace kv::key {
#define KV_DECLARE_SETTING_KEY(Key) inline constexpr const char* Key = #Key;
KV_SETTING_KEYS(KV_DECLARE_SETTING_KEY)
#undef KV_DECLARE_SETTING_KEY
}  // namespace kv::key

// The well-known keys that have typed accessors, each one of the keys above.
// clang-format off
#define KV_BUFFER_READ_KEYS(X)                                                                    \
    X(BrokerIP) X(BrokerPort) X(AlternativeBrokerPorts) X(BrokerSecurePort) X(AppPort) X(AppIP) \
    X(DefaultPage) X(DeviceUID) X(DeviceSID) X(UserUID) X(UserSID) X(LineSpeed) X(Firewall)     \
    X(PeerDownloadDir) X(Modules) X(AllowHosts) X(AllowFiles) X(SearchIP) X(jyport) X(IEAgent)
#define KV_COPYING_READ_KEYS(X) X(DomainSID) X(VendorSID) X(BrokerSID)
#define KV_WRITE_KEYS(X) \
    X(DeviceUID) X(UserUID) X(UserSID) X(AppPort) X(BrokerPort) X(AlternativeBrokerPorts) X(DefaultPage)
// clang-format on

// The settings store: every value of section "Kavlane" of "./kav.ini". Nothing
// is cached; every read opens the file anew, so a value written by one thread
// is seen by the next read in any thread.
class KV_SDK_EXPORT KvSettings {
public:
    static constexpr int kCopySize = 256;  // size of a copying read's buffer
    static constexpr const char* kSection = "Kavlane";
    static constexpr const char* kFileName = "./kav.ini";

    // The process's store. It holds nothing but the constant path, so one
    // object serves every thread for the whole run and is never released.
    [[nodiscard]] static KvSettings* Instance();
    KvSettings();
    // A store of another file, read as the agent reads ./kav.ini (the
    // settings check); path is cut to the buffer's size.
    explicit KvSettings(const char* path);
    ~KvSettings() = default;

    KvSettings(const KvSettings&) = delete;
    KvSettings& operator=(const KvSettings&) = delete;

    // Primitives.
    int ReadSetting(const char* key, const char* defaultValue, char* buffer, int size, bool logKey);
    // Copying form: a new kCopySize-byte text the caller frees with delete[]
    // (or holds in a KvSettingText), or null for no value (missing, empty, or one blank).
    [[nodiscard]] char* GetSetting(const char* key);
    int GetSetting(const char* key, char* buffer, int size);
    // The buffer form with a buffer of size bytes, as a string.
    [[nodiscard]] std::string GetSettingText(const char* key, int size);
    int GetSettingInt(const char* key, int defaultValue, bool logKey);
    int SetSetting(const char* key, const char* value);

    // Typed accessors, one per well-known key (see the key tables below):
    // Get<Key>(buffer, size) returns the character count; Get<Key>() of a
    // copying key returns an owned text or null, as GetSetting(key);
    // Set<Key>(value) writes the key and returns 0.
#define KV_DECLARE_BUFFER_READER(Key) int Get##Key(char* buffer, int size);
#define KV_DECLARE_COPYING_READER(Key) [[nodiscard]] char* Get##Key();
#define KV_DECLARE_WRITER(Key) int Set##Key(const char* value);
    KV_BUFFER_READ_KEYS(KV_DECLARE_BUFFER_READER)
    KV_COPYING_READ_KEYS(KV_DECLARE_COPYING_READER)
    KV_WRITE_KEYS(KV_DECLARE_WRITER)
#undef KV_DECLARE_BUFFER_READER
#undef KV_DECLARE_COPYING_READER
#undef KV_DECLARE_WRITER

    // Special readers.
    int GetXferRetryInterval();
    long GetHeartbeatSleep(long defaultValue);
    // -2 for "all" or empty, -1 for "session", otherwise the decimal value.
    int GetTransactionFilter();
    // Fills buffer with the deciphered DeviceKey; always 1.
    int GetDeviceKey(char* buffer, int size);
    // Deciphers the value of key into buffer: empty when it does not decipher,
    // unchanged when the key library throws (logged at level 1).
    void DecryptSetting(const char* key, char* buffer, int size);

    [[nodiscard]] const char* GetPath() const { return m_szPath; }

private:
    char m_szPath[256];
};
