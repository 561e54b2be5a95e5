#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Collects a broker answer chunk by chunk, as the transport receives it. A
// chunk that begins with an HTTP status line is checked for the refusing
// statuses of a proxy or server (407, 403, 502) and loses everything up to
// its first empty line; any other chunk is taken whole. Only the text of a
// chunk counts: it ends at its first NUL byte.
//
// A status chunk whose empty line has not come yet (a proxy that sends its
// status line and headers in pieces) is held and joined with the chunks that
// follow until the empty line arrives, so that the pieces are judged and cut
// as the one chunk they are. What is held never grows past kMaxHeldText: a
// header that long is taken whole, as is one the connection ends in (Finish).
//
// A status chunk's Content-Length is held against the body that follows: an
// answer that ends before it (a broker that died while writing) is cut short,
// and the transport fails the request instead of handing over half a text.
//
// An answer never grows past kMaxAnswerBytes: a broker (or anything in its
// place) that sends more gets the verdict kTooLong, and the request fails
// instead of the agent holding whatever arrives.
class KvAnswerReader {
public:
    enum class Verdict {
        kContinue,             // read on
        kCredentialsRequired,  // "HTTP/1.x 407"
        kForbidden,            // "HTTP/1.x 403"
        kProxyError,           // "HTTP/1.x 502"
        kTooLong,              // the answer passed kMaxAnswerBytes
    };

    // Far beyond any broker answer (a few device messages), far below what
    // would weigh on the agent's memory.
    static constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

    // The longest status chunk held while its empty line is awaited: the
    // transport's receive buffer.
    static constexpr size_t kMaxHeldText = 64000;

    // The body is appended to stream, which the caller owns.
    explicit KvAnswerReader(std::string& stream) : m_stream(stream) {}
    KvAnswerReader(const KvAnswerReader&) = delete;
    KvAnswerReader& operator=(const KvAnswerReader&) = delete;

    // Takes one received chunk. A refusing verdict appends nothing.
    Verdict AddChunk(std::string_view chunk);
    // The answer ended: a status chunk still held is taken whole.
    void Finish();

    // The text of the last chunk taken, held pieces joined (empty before the first).
    [[nodiscard]] const std::string& LastChunk() const { return m_lastChunk; }
    [[nodiscard]] bool ReceivedAny() const { return m_receivedAny; }
    // True when the last status chunk gave a Content-Length that the body
    // taken since has not reached.
    [[nodiscard]] bool CutShort() const;
    // The body bytes taken after the last status chunk, and the length it
    // announced (-1: none).
    [[nodiscard]] size_t BodyReceived() const { return m_stream.size() - m_bodyStart; }
    [[nodiscard]] long long AnnouncedLength() const { return m_announcedLength; }
    // The last chunk taken that began with a status line (held pieces
    // joined): where a proxy's header lines are, whichever chunk came last.
    // Empty when no chunk began with one.
    [[nodiscard]] const std::string& StatusChunk() const { return m_statusChunk; }

private:
    Verdict Append(std::string_view text);

    std::string& m_stream;
    std::string m_lastChunk;
    std::string m_statusChunk;
    std::string m_held;  // a status chunk without its empty line yet
    long long m_announcedLength = -1;
    size_t m_bodyStart = 0;  // where the last status chunk's body begins in m_stream
    bool m_receivedAny = false;
};

}  // namespace kv
