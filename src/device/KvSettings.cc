#include "device/KvSettings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "device/KvDeviceKeyPhrase.h"
#include "log/KvLog.h"
#include "platform/KeyLibrary.h"
#include "platform/ProfileFile.h"
#include "platform/SecureZero.h"

// The log reads its own keys from the same file without going through here.
static_assert(std::string_view(KvSettings::kFileName) == kLogSettingsFile);
static_assert(std::string_view(KvSettings::kSection) == kLogSettingsSection);

namespace {

// Standard decimal conversion (leading blanks, a sign, leading digits; 0 when
// none), kept inside the range of the result type.
long ToLong(const char* text) { return std::strtol(text, nullptr, 10); }  // clamps on overflow

int ToInt(const char* text) { return static_cast<int>(std::clamp<long>(ToLong(text), INT_MIN, INT_MAX)); }

void CopyBounded(char* buffer, int size, const char* text) {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    const size_t length = std::min(std::strlen(text), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Detail trace of a read: the label directly followed by the text, at level 4.
void LogTrace(const char* label, const char* text) {
    KvLog* log = KvLog::GetInstance();
    if (log->GetLogLevel() >= 4) {
        log->Log((std::string(label) + (text != nullptr ? text : "")).c_str(), 4);
    }
}

}  // namespace

KvSettings::KvSettings() { CopyBounded(m_szPath, sizeof m_szPath, kFileName); }

KvSettings::KvSettings(const char* path) { CopyBounded(m_szPath, sizeof m_szPath, path != nullptr ? path : ""); }

KvSettings* KvSettings::Instance() {
    static KvSettings* settings = new KvSettings();
    return settings;
}

int KvSettings::ReadSetting(const char* key, const char* defaultValue, char* buffer, int size, bool logKey) {
    if (logKey) {
        LogTrace("GetSetting, Key   = ", key);
    }
    return platform::GetPrivateProfileString(kSection, key, defaultValue, buffer, size, m_szPath);
}

char* KvSettings::GetSetting(const char* key) {
    KvSettingText value(new char[kCopySize]);
    const int copied = ReadSetting(key, "0", value.get(), kCopySize, false);
    LogTrace("GetSetting, Value = ", value.get());
    if (copied == 0 || std::strcmp(value.get(), " ") == 0) {
        return nullptr;
    }
    return value.release();
}

int KvSettings::GetSetting(const char* key, char* buffer, int size) {
    return ReadSetting(key, "0", buffer, size, false);
}

std::string KvSettings::GetSettingText(const char* key, int size) {
    std::vector<char> buffer(static_cast<std::size_t>(std::max(size, 1)), '\0');
    GetSetting(key, buffer.data(), size);
    return buffer.data();
}

int KvSettings::GetSettingInt(const char* key, int defaultValue, bool logKey) {
    const std::string defaultText = std::to_string(defaultValue);
    char value[16];
    ReadSetting(key, defaultText.c_str(), value, sizeof value, logKey);
    return ToInt(value);
}

int KvSettings::SetSetting(const char* key, const char* value) {
    // Callers are not told (they never were), but the failure is not silent.
    switch (platform::WriteProfileEntry(kSection, key, value, m_szPath)) {
        case platform::ProfileWrite::kWritten:
            break;
        case platform::ProfileWrite::kNotSettings:
            // Garbage stays garbage: a section appended to it would hide
            // what the file was and make it no better a settings file.
            KvLog::GetInstance()->Log((std::string("KvSettings::SetSetting() refused: ") + m_szPath +
                                       " is not a settings file; not written: " + (key != nullptr ? key : ""))
                                          .c_str(),
                                      1);
            break;
        case platform::ProfileWrite::kFailed:
            KvLog::GetInstance()->LogString("KvSettings::SetSetting() could not write", key, 1);
            break;
    }
    return 0;
}

// Each through its entry of the key table, so an accessor's key is one of them.
#define KV_DEFINE_BUFFER_READER(Key) \
    int KvSettings::Get##Key(char* buffer, int size) { return GetSetting(kv::key::Key, buffer, size); }
#define KV_DEFINE_COPYING_READER(Key) \
    char* KvSettings::Get##Key() { return GetSetting(kv::key::Key); }
#define KV_DEFINE_WRITER(Key) \
    int KvSettings::Set##Key(const char* value) { return SetSetting(kv::key::Key, value); }
KV_BUFFER_READ_KEYS(KV_DEFINE_BUFFER_READER)
KV_COPYING_READ_KEYS(KV_DEFINE_COPYING_READER)
KV_WRITE_KEYS(KV_DEFINE_WRITER)
#undef KV_DEFINE_BUFFER_READER
#undef KV_DEFINE_COPYING_READER
#undef KV_DEFINE_WRITER

int KvSettings::GetXferRetryInterval() {
    const KvSettingText value(GetSetting(kv::key::XferRetryInterval));
    return value ? ToInt(value.get()) : 0;
}

long KvSettings::GetHeartbeatSleep(long defaultValue) {
    const std::string defaultText = std::to_string(defaultValue);
    char value[16];
    ReadSetting(kv::key::HeartbeatSleep, defaultText.c_str(), value, sizeof value, false);
    return ToLong(value);
}

int KvSettings::GetTransactionFilter() {
    char value[16];
    ReadSetting(kv::key::TransactionFilter, "all", value, sizeof value, false);
    // The two words are compared, exactly, before any number is read.
    if (value[0] == '\0' || std::strcmp(value, "all") == 0) {
        return -2;
    }
    if (std::strcmp(value, "session") == 0) {
        return -1;
    }
    return ToInt(value);
}

int KvSettings::GetDeviceKey(char* buffer, int size) {
    DecryptSetting(kv::key::DeviceKey, buffer, size);
    return 1;
}

void KvSettings::DecryptSetting(const char* key, char* buffer, int size) {
    char enciphered[platform::kDecryptBufferSize] = {};
    GetSetting(key, enciphered, sizeof enciphered);

    auto plain = std::make_unique<char[]>(platform::kDecryptBufferSize);
    plain[0] = '\0';
    try {
        const char* result = platform::DecryptString(enciphered, plain.get(), kv::kDeviceKeyPassPhrase);
        CopyBounded(buffer, size, result != nullptr ? result : "");
    } catch (const std::exception& error) {
        const std::string entry = std::string("error decrypting Setting!  Reason: ") + error.what();
        KvLog::GetInstance()->Log(entry.c_str(), 1);
    }
    // The plain key lives on only in the caller's buffer.
    platform::SecureZero(plain.get(), platform::kDecryptBufferSize);
}
