#include "net/KvTransportConfig.h"

namespace kv {

namespace {

std::chrono::milliseconds OrDefault(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
    return value.count() > 0 ? value : fallback;
}

}  // namespace

void KvTransportConfig::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds receive) {
    connectTimeout = OrDefault(connect, kDefaultConnectTimeout);
    receiveTimeout = OrDefault(receive, kDefaultReceiveTimeout);
}

void KvTransportConfig::SetLibraryNames(const std::string& ssl, const std::string& crypto) {
    sslLibrary = ssl.empty() ? kDefaultSslLibrary : ssl;
    cryptoLibrary = crypto.empty() ? kDefaultCryptoLibrary : crypto;
}

}  // namespace kv
