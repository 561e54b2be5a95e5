#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <string_view>

namespace kv {

// Collects a broker answer chunk by chunk, as the transport receives it. A
// chunk that begins with an HTTP status line is checked for the refusing
// statuses of a proxy or server (407, 403, 502) and loses everything up to
// its first empty line; any other chunk is taken whole. Only the text of a
// chunk counts: it ends at its first NUL byte.
class KvAnswerReader {
public:
    enum class Verdict {
        kContinue,             // read on
        kCredentialsRequired,  // "HTTP/1.x 407"
        kForbidden,            // "HTTP/1.x 403"
        kProxyError,           // "HTTP/1.x 502"
    };

    // The body is appended to stream, which the caller owns.
    explicit KvAnswerReader(std::string& stream) : m_stream(stream) {}
    KvAnswerReader(const KvAnswerReader&) = delete;
    KvAnswerReader& operator=(const KvAnswerReader&) = delete;

    // Takes one received chunk. A refusing verdict appends nothing.
    Verdict AddChunk(std::string_view chunk);

    // The text of the last chunk taken (empty before the first).
    [[nodiscard]] const std::string& LastChunk() const { return m_lastChunk; }
    [[nodiscard]] bool ReceivedAny() const { return m_receivedAny; }

private:
    std::string& m_stream;
    std::string m_lastChunk;
    bool m_receivedAny = false;
};

}  // namespace kv
