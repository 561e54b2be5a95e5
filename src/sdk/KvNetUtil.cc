/*
 * Forwards each KvNetUtil member, with its arguments unchanged, to the part of the agent that does
 * the work: the logger, the working-directory check, the Base64 encoder or the process-wide
 * transport from kv::KvTransport::Process(). Each result is returned as that part gives it.
 */
#include "sdk/KvNetUtil.h"

#include "broker/KvUrlData.h"
#include "device/KvBase64.h"
#include "device/KvWorkingDirectory.h"
#include "log/KvLog.h"
#include "net/KvTransport.h"

void KvNetUtil::MoveDebugLog() { KvLog::MoveDebugLog(); }

bool KvNetUtil::CheckWorkingDirectory() { return kv::KvCheckWorkingDirectory(); }

int KvNetUtil::Encode64(const unsigned char* input, unsigned int length, char* output, unsigned int outputSize,
                        unsigned int* encodedLength) {
    return kv::KvEncode64(input, length, output, outputSize, encodedLength);
}

int KvNetUtil::GetUrlData(const char* host, unsigned short port, const char* path, KvJspResponse* response,
                          bool secure) {
    // The process transport is handed in explicitly, so broker requests use its proxy and TLS
    // set-up.
    return kv::KvGetUrlData(kv::KvTransport::Process(), host, port, path, response, secure);
}

int KvNetUtil::ConnectRequest(const char* host, unsigned short port, const char* path, std::string& stream,
                              bool secure) {
    return kv::KvTransport::Process().ConnectRequest(host, port, path, stream, secure);
}

bool KvNetUtil::IsOnline() { return kv::KvTransport::Process().IsOnline(); }

bool KvNetUtil::EstablishProxyConnect(const char* host, unsigned short port, const char* credentials, int socket) {
    return kv::KvTransport::Process().EstablishProxyConnect(host, port, credentials, socket);
}

bool KvNetUtil::EstablishSocksConnect(const char* host, unsigned short port, int socket) {
    return kv::KvTransport::Process().EstablishSocksConnect(host, port, socket);
}

int KvNetUtil::SendRecvBuffer(int socket, char* buffer, int length, int receiveSize) {
    // Called through the class rather than the process transport object, so the transport's
    // settings play no part in this exchange.
    return kv::KvTransport::SendRecvBuffer(socket, buffer, length, receiveSize);
}

bool KvNetUtil::RecordHttpProxy(const char* tag, const char* proxyIdentity, const char* result, bool socks) {
    return kv::KvTransport::Process().RecordHttpProxy(tag, proxyIdentity, result, socks);
}
