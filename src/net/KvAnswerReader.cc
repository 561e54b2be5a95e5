#include "net/KvAnswerReader.h"

namespace kv {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

KvAnswerReader::Verdict KvAnswerReader::AddChunk(std::string_view chunk) {
    const std::string_view text = chunk.substr(0, chunk.find('\0'));
    m_lastChunk.assign(text);
    m_receivedAny = true;
    if (!text.starts_with("HTTP/1")) {
        m_stream.append(text);
        return Verdict::kContinue;
    }
    // Searched anywhere in the chunk, in this order.
    if (Contains(text, "HTTP/1.0 407") || Contains(text, "HTTP/1.1 407")) {
        return Verdict::kCredentialsRequired;
    }
    if (Contains(text, "HTTP/1.0 403") || Contains(text, "HTTP/1.1 403")) {
        return Verdict::kForbidden;
    }
    if (Contains(text, "HTTP/1.0 502") || Contains(text, "HTTP/1.1 502")) {
        return Verdict::kProxyError;
    }
    const size_t blank = text.find("\r\n\r\n");
    m_stream.append(blank == std::string_view::npos ? text : text.substr(blank + 4));
    return Verdict::kContinue;
}

}  // namespace kv
