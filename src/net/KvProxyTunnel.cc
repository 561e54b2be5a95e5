#include "net/KvProxyTunnel.h"

#include <algorithm>
#include <array>

namespace kv {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The end of the header block within text (just past its empty line), or 0.
size_t HeaderEnd(std::string_view text) {
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    const size_t crlfEnd = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
    const size_t lfEnd = lf == std::string_view::npos ? std::string_view::npos : lf + 2;
    const size_t end = std::min(crlfEnd, lfEnd);
    return end == std::string_view::npos ? 0 : end;
}

}  // namespace

std::string KvProxyTunnel::FormatRequest(const char* host, unsigned short port, const char* agent,
                                         const char* credentials) {
    // "CONNECT %s:%d HTTP/1.0\nUser-Agent: %s\nPragma: no-cache\n%s%s\n\n",
    // the authorization line only with credentials.
    std::string text = "CONNECT ";
    text += host != nullptr ? host : "";
    text += ":" + std::to_string(port) + " HTTP/1.0\n";
    text += "User-Agent: ";
    text += agent != nullptr ? agent : "";
    text += "\nPragma: no-cache\n";
    if (credentials != nullptr && *credentials != '\0') {
        text += "Proxy-Authorization: Basic ";
        text += credentials;
        text += "\n";
    }
    text += "\n";
    return text;
}

int KvProxyTunnel::ReadAnswer(platform::SocketHandle socket, std::string& answer) {
    answer.clear();
    std::array<char, kAnswerSize + 1> buffer{};
    size_t have = 0;
    while (have < kAnswerSize) {
        // Peek first, so that only the header's bytes are taken off the socket.
        const long peeked = platform::Peek(socket, buffer.data() + have, kAnswerSize - have);
        if (peeked <= 0) {
            if (have == 0) {
                return peeked < 0 ? -1 : 0;
            }
            break;
        }
        // The empty line may straddle two receives: search from a little before the new bytes.
        const size_t from = have >= 3 ? have - 3 : 0;
        const size_t end = HeaderEnd(std::string_view(buffer.data() + from, have + static_cast<size_t>(peeked) - from));
        const size_t take = end != 0 ? from + end - have : static_cast<size_t>(peeked);
        size_t taken = 0;
        while (taken < take) {
            const long count = platform::Receive(socket, buffer.data() + have + taken, take - taken);
            if (count <= 0) {
                break;
            }
            taken += static_cast<size_t>(count);
        }
        have += taken;
        if (taken < take || end != 0) {
            break;
        }
    }
    buffer[have] = '\0';
    answer.assign(buffer.data(), have);
    return static_cast<int>(have);
}

KvProxyTunnel::Verdict KvProxyTunnel::Judge(std::string_view answer) {
    const std::string_view text = answer.substr(0, answer.find('\0'));
    if (Contains(text, "HTTP/1.0 200") || Contains(text, "HTTP/1.1 200") || Contains(text, "HTTP/1.0  200") ||
        Contains(text, "HTTP/1.1  200")) {
        return Verdict::kEstablished;
    }
    // A proxy that refuses the credentials it was given may say 401 rather
    // than 407 (tinyproxy does): before the tunnel stands, nothing but the
    // proxy can answer, so either asks for credentials.
    if (Contains(text, "HTTP/1.0 407") || Contains(text, "HTTP/1.1 407") || Contains(text, "HTTP/1.0 401") ||
        Contains(text, "HTTP/1.1 401")) {
        return Verdict::kCredentialsRequired;
    }
    if (Contains(text, "HTTP/1.0 403") || Contains(text, "HTTP/1.1 403")) {
        return Verdict::kForbidden;
    }
    if (Contains(text, "HTTP/1.0 502") || Contains(text, "HTTP/1.1 502")) {
        return Verdict::kProxyError;
    }
    return Verdict::kUnrecognised;
}

}  // namespace kv
