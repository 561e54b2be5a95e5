#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace kv {

// The HTTP proxy's CONNECT exchange as bytes: the request text, the reading
// of the proxy's answer and its verdict. KvTransport::EstablishProxyConnect
// drives it and keeps the findings.
class KvProxyTunnel {
public:
    // The answer is read into a buffer of this size (one more for the terminator).
    static constexpr size_t kAnswerSize = 1024;

    enum class Verdict {
        kEstablished,          // "HTTP/1.x 200", with one or two blanks
        kCredentialsRequired,  // "HTTP/1.x 407"
        kForbidden,            // "HTTP/1.x 403"
        kProxyError,           // "HTTP/1.x 502"
        kUnrecognised,
    };

    // "CONNECT host:port HTTP/1.0", the User-Agent (the agent text alone, no
    // version) and "Pragma: no-cache", then "Proxy-Authorization: Basic "
    // with the encoded credentials when there are any (null or empty: the
    // line is left out), then the empty line; every line ends with a single
    // line feed.
    [[nodiscard]] static std::string FormatRequest(const char* host, unsigned short port, const char* agent,
                                                   const char* credentials);

    // Receives the proxy's answer into answer: up to and including the empty
    // line that ends its header (CR LF CR LF, or LF LF), however many
    // receives that takes, and never more than kAnswerSize bytes. What
    // follows the header stays on the socket: through an open tunnel it is
    // the broker's. Returns the byte count; 0 when the proxy closed before
    // sending anything; -1 when the first receive failed. A failure after
    // some bytes ends the reading with what came.
    static int ReadAnswer(platform::SocketHandle socket, std::string& answer);

    // Searches the whole answer (its text up to a NUL) for the success
    // texts, then the refusals, in that order.
    [[nodiscard]] static Verdict Judge(std::string_view answer);
};

}  // namespace kv
