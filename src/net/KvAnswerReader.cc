/*
 * Splits received chunks into status headers and body text for the caller's stream: AddChunk joins
 * any held header piece to the new chunk and passes body text to Append, the one place the stream
 * grows and its limit is kept. The last status chunk's announced length and body start feed
 * CutShort, and Finish flushes a held piece once the connection ends.
 */
#include "net/KvAnswerReader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kv {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The value of the header lines' Content-Length (any case), or -1 when there
// is none or it is no plain number.
long long ContentLength(std::string_view header) {
    constexpr std::string_view kName = "content-length:";
    // Walks CRLF-ended lines; a last line without CRLF ends at the header's end, and start then
    // passes the size, ending the loop. The first matching line decides, so a later duplicate is
    // never read.
    for (size_t start = 0; start < header.size();) {
        size_t end = header.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        const std::string_view line = header.substr(start, end - start);
        start = end + 2;
        if (line.size() < kName.size() || !std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        long long length = 0;
        const auto [end_, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        // from_chars accepts a leading minus, hence the sign check; an empty or partly numeric
        // value such as "12 ab" also gives -1.
        if (error != std::errc{} || end_ != value.data() + value.size() || length < 0) {
            return -1;
        }
        return length;
    }
    return -1;
}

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
        return Append(text);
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
        m_announcedLength = ContentLength(text.substr(0, blank));
        // Set before the body is appended: for "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"
        // BodyReceived is 3, and CutShort stays true until two more bytes arrive.
        m_bodyStart = m_stream.size();
        return Append(text.substr(blank + 4));
    }
    if (text.size() < kMaxHeldText) {
        // The rest of the header is still on its way.
        m_held = m_lastChunk;
        return Verdict::kContinue;
    }
    // An overlong header without its empty line goes in whole, status line included, and the
    // announced length and body start keep their earlier values.
    return Append(text);
}

KvAnswerReader::Verdict KvAnswerReader::Append(std::string_view text) {
    // Room is computed without unsigned underflow: with 10 bytes left and a 20-byte text the
    // verdict is kTooLong and nothing is appended.
    if (text.size() > kMaxAnswerBytes - std::min(m_stream.size(), kMaxAnswerBytes)) {
        return Verdict::kTooLong;
    }
    // Grown by doubling up to the limit, never past it.
    if (const std::size_t needed = m_stream.size() + text.size(); needed > m_stream.capacity()) {
        m_stream.reserve(std::min(std::max(needed, 2 * m_stream.capacity()), kMaxAnswerBytes));
    }
    m_stream.append(text);
    return Verdict::kContinue;
}

bool KvAnswerReader::CutShort() const {
    return m_announcedLength >= 0 &&
           static_cast<unsigned long long>(BodyReceived()) < static_cast<unsigned long long>(m_announcedLength);
}

void KvAnswerReader::Finish() {
    m_stream.append(m_held);
    m_held.clear();
}

}  // namespace kv
