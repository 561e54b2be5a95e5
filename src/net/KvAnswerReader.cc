#include "net/KvAnswerReader.h"

namespace kv {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

KvAnswerReader::Verdict KvAnswerReader::AddChunk(std::string_view chunk) {
    const std::string_view piece = chunk.substr(0, chunk.find('\0'));
    m_receivedAny = true;
    if (m_held.empty()) {
        m_lastChunk.assign(piece);
    } else {
        m_lastChunk = m_held + std::string(piece);
        m_held.clear();
    }
    const std::string_view text = m_lastChunk;
    if (!text.starts_with("HTTP/1")) {
        m_stream.append(text);
        return Verdict::kContinue;
    }
    m_statusChunk = m_lastChunk;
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
    if (blank != std::string_view::npos) {
        m_stream.append(text.substr(blank + 4));
    } else if (text.size() < kMaxHeldText) {
        // The rest of the header is still on its way.
        m_held = m_lastChunk;
    } else {
        m_stream.append(text);
    }
    return Verdict::kContinue;
}

void KvAnswerReader::Finish() {
    m_stream.append(m_held);
    m_held.clear();
}

}  // namespace kv
