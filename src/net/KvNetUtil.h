#pragma once

#include <string>
#include <string_view>

class KvAnswerReader;
class KvDevice;
class KvJspResponse;
class KvSslLibrary;

// The agent's version as the broker sees it in every User-Agent line.
inline constexpr const char* kAgentVersion = "3.5.0";
// GetUrlData's result for an answer that is not a broker answer.
inline constexpr int kNotABrokerAnswer = 205;

// The network utility that carries the agent's broker requests, and the
// process-level helpers that go with it. An instance holds no state: callers
// make one where they need it. The process-wide transport state (device,
// user agent, SOCKS set-up) is set through SetTransportDevice and
// InitUserAgent before the first request.
class KvNetUtil {
public:
    // Where one request goes and what its header fields carry.
    struct Route {
        bool viaProxy = false;
        bool socks = false;
        std::string host;  // the socket's target: the broker, or the proxy
        int port = 0;
        std::string prefix;  // "http://<broker host>:<broker port>" through a proxy
        // The encoded proxy credentials, only through an HTTP proxy that has them.
        std::string credentials;
    };

    static constexpr size_t kBufferSize = 64000;  // request text and each received chunk
    static constexpr const char* kPlainAgent = "ZezerEzoz";
    static constexpr const char* kBrowserAgent = "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Jynet)";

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
    // untouched), kNotABrokerAnswer (205) when the answer is not a broker answer.
    int GetUrlData(const char* host, unsigned short port, const char* path, KvJspResponse* response, bool secure);

    // Carries one GET request over a new connection (secure: over TLS) and
    // appends the answer's body to stream. 0 when the answer was read to its
    // end (or a secure read ended with an error); -1 on every failure,
    // including a connect or receive time-out and a 407, 403 or 502 status.
    int ConnectRequest(const char* host, unsigned short port, const char* path, std::string& stream, bool secure);

    // Always true.
    bool IsOnline();

    // Proxy set-up on a connected socket. The tunnel and the SOCKS exchange
    // are not built yet: both report failure.
    bool EstablishProxyConnect(const char* host, unsigned short port, const char* credentials, int socket);
    bool EstablishSocksConnect(const char* host, unsigned short port, int socket);

    // The proxy decision for a request to the broker at host:port: through
    // the device's proxy when it is enabled (null device: direct).
    [[nodiscard]] static Route DecideRoute(const KvDevice* device, const char* host, unsigned short port,
                                           bool secure);
    // The request text: request line ("HTTP/1.0", or "SSL/3.1" when secure),
    // User-Agent, the last header line and the empty line, each ended by a
    // single line feed. Empty when it would not fit kBufferSize.
    [[nodiscard]] static std::string FormatRequest(const Route& route, const char* path, bool secure);
    // The request text with the credentials of a proxy authorization masked, for the log.
    [[nodiscard]] static std::string MaskCredentials(std::string_view request);
    // The User-Agent product: the browser text when "IEAgent" is 1.
    [[nodiscard]] static const char* GetAgentText();
    // The device set by SetTransportDevice; null before.
    [[nodiscard]] static KvDevice* GetTransportDevice();

private:
    int Exchange(const Route& route, const char* host, unsigned short port, const char* path, int socket,
                 bool secure, KvSslLibrary* ssl, KvAnswerReader& reader);
    int SendPlain(const Route& route, const char* host, unsigned short port, const char* path, int socket);
    int SendSecure(const Route& route, const char* host, unsigned short port, const char* path, int socket,
                   KvSslLibrary& ssl);
    int ReadAnswer(const char* host, int socket, KvSslLibrary* ssl, KvAnswerReader& reader);
    void LearnProxyIdentity(const Route& route, const KvAnswerReader& reader);
};

// Gives the transport the process-wide device (its proxy settings, and where
// proxy findings go). The first call counts; later calls are ignored.
void SetTransportDevice(KvDevice& device);
// Reads "IEAgent": exactly "1" selects the browser's User-Agent text.
void InitUserAgent();

inline constexpr const char* kShutdownLogBackupFile = "KvDebugLog.bak";
