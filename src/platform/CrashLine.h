#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>

namespace platform {

// The crash reporter's line, written piece by piece into a fixed buffer that
// always stays terminated: made for a crash handler, it allocates nothing,
// takes no lock and calls no library function (no gmtime, no printf).
class CrashLine {
public:
    CrashLine(char* buffer, std::size_t size);

    void Char(char c);
    // Up to limit characters of text (none for null); control characters
    // become "?", so that the line stays one line whatever a name holds.
    void Text(const char* text, std::size_t limit = SIZE_MAX);
    // Decimal, at least width digits (zeros in front).
    void Number(std::int64_t value, int width = 0);
    // "0x" and eight upper-case hexadecimal digits.
    void Hex32(std::uint32_t value);
    // Seconds since the epoch as "YYYY-MM-DD hh:mm:ss UTC".
    void Time(std::int64_t when);
    // Ends the line with its line feed, which a full buffer keeps in place
    // of its last character; the line's length.
    std::size_t Finish();

    [[nodiscard]] std::size_t Length() const { return m_length; }

private:
    char* m_buffer;
    std::size_t m_size;
    std::size_t m_length = 0;
};

// The cause of a crash as the system names it, "signal 11 (SIGSEGV,
// segmentation fault)" or "exception 0xC0000005 (access violation)": each
// back-end writes its own.
void WriteCrashCause(CrashLine& line, std::int64_t cause);

}  // namespace platform
