#pragma once

#include <string>

#include "platform/KvExport.h"

class KvJspResponse;

// The network utility as modules see it: broker requests through the
// agent's transport (its proxy and TLS set-up) and a few process-level
// helpers. An instance holds no state; each member hands the work to the part
// of the agent that owns it.
class KV_SDK_EXPORT KvNetUtil {
public:
    // Moves "KvDebug.log" to "KvDebugLog.bak", replacing an older backup.
    static void MoveDebugLog();

    // Makes sure the current directory holds kav.ini: if it does not, the
    // folder of the running KvServer executable becomes the current directory.
    // False when neither works.
    static bool CheckWorkingDirectory();

    // Base64 of length bytes into output (outputSize bytes). The needed length,
    // ((length + 2) / 3) * 4, is stored in *encodedLength when given. Returns 0,
    // or -2 (nothing written) when the output is too small. A terminator is
    // written only when the output has room for it.
    static int Encode64(const unsigned char* input, unsigned int length, char* output, unsigned int outputSize,
                        unsigned int* encodedLength = nullptr);

    // Sends one request (path with its query) to the broker and parses the
    // answer into response: 0, -1 when the transport failed (response
    // untouched), 205 when the answer is not a broker answer.
    int GetUrlData(const char* host, unsigned short port, const char* path, KvJspResponse* response, bool secure);

    // Carries one GET request over a new connection (secure: over TLS) and
    // appends the answer's body to stream. 0 when the answer was read to its
    // end (or a secure read ended with an error); -1 on every failure,
    // including a connect or receive time-out and a 407, 403 or 502 status.
    int ConnectRequest(const char* host, unsigned short port, const char* path, std::string& stream, bool secure);

    // Always true.
    bool IsOnline();

    // Proxy set-up on a connected socket; true when the proxy let the
    // connection through to host:port: the HTTP proxy's CONNECT tunnel (with
    // the encoded credentials when given), or a SOCKS 5 negotiation.
    bool EstablishProxyConnect(const char* host, unsigned short port, const char* credentials, int socket);
    bool EstablishSocksConnect(const char* host, unsigned short port, int socket);

    // Sends length bytes of buffer and receives once, at most receiveSize
    // bytes, into it: the byte count, 0 when the peer closed, -1 on failure.
    int SendRecvBuffer(int socket, char* buffer, int length, int receiveSize);

    // Reports the device's proxy to the broker ("/rodo/RecordHttpProxy.jsp?"):
    // the sender's tag, the proxy's identification, the result text (null:
    // "OK") and whether it is a SOCKS proxy. True when the broker answered.
    bool RecordHttpProxy(const char* tag, const char* proxyIdentity, const char* result, bool socks);
};
