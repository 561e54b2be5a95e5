#include "net/KvTransportConfig.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<long long> g_connectTimeoutMs{KvTransportConfig::kDefaultConnectTimeout.count()};
std::atomic<long long> g_receiveTimeoutMs{KvTransportConfig::kDefaultReceiveTimeout.count()};

std::mutex g_namesLock;
std::string g_sslLibrary = KvTransportConfig::kDefaultSslLibrary;
std::string g_cryptoLibrary = KvTransportConfig::kDefaultCryptoLibrary;

long long OrDefault(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
    return value.count() > 0 ? value.count() : fallback.count();
}

}  // namespace

std::chrono::milliseconds KvTransportConfig::GetConnectTimeout() {
    return std::chrono::milliseconds(g_connectTimeoutMs.load());
}

std::chrono::milliseconds KvTransportConfig::GetReceiveTimeout() {
    return std::chrono::milliseconds(g_receiveTimeoutMs.load());
}

void KvTransportConfig::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds receive) {
    g_connectTimeoutMs = OrDefault(connect, kDefaultConnectTimeout);
    g_receiveTimeoutMs = OrDefault(receive, kDefaultReceiveTimeout);
}

std::string KvTransportConfig::GetSslLibrary() {
    std::lock_guard lock(g_namesLock);
    return g_sslLibrary;
}

std::string KvTransportConfig::GetCryptoLibrary() {
    std::lock_guard lock(g_namesLock);
    return g_cryptoLibrary;
}

void KvTransportConfig::SetLibraryNames(const std::string& ssl, const std::string& crypto) {
    std::lock_guard lock(g_namesLock);
    g_sslLibrary = ssl.empty() ? kDefaultSslLibrary : ssl;
    g_cryptoLibrary = crypto.empty() ? kDefaultCryptoLibrary : crypto;
}

void KvTransportConfig::Reset() {
    SetTimeouts(kDefaultConnectTimeout, kDefaultReceiveTimeout);
    SetLibraryNames({}, {});
}
