/*
 * Builds a crash line in the caller's buffer. Every writer appends through Char, which drops
 * characters once only the terminator's byte is left, so the buffer is terminated after each step.
 * Finish then adds the line feed, in place of the last character when the buffer is full.
 */
#include "platform/CrashLine.h"

namespace platform {

// A zero-sized buffer is never written; otherwise the line starts empty.
CrashLine::CrashLine(char* buffer, std::size_t size) : m_buffer(buffer), m_size(size) {
    if (m_size > 0) {
        m_buffer[0] = '\0';
    }
}

void CrashLine::Char(char c) {
    // Keeps one byte for the terminator: with size 8 at most seven characters fit, and later ones
    // are dropped.
    if (m_length + 1 < m_size) {
        m_buffer[m_length++] = c;
        m_buffer[m_length] = '\0';
    }
}

void CrashLine::Text(const char* text, std::size_t limit) {
    for (std::size_t i = 0; text != nullptr && text[i] != '\0' && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        Char(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
}

void CrashLine::Number(std::int64_t value, int width) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    // Negates in unsigned arithmetic, so the lowest int64 value still prints its digits.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && count < static_cast<int>(sizeof digits));
    if (negative) {
        Char('-');
    }
    // Zeros go after the sign: -5 with width 2 gives "-05".
    for (int pad = count; pad < width; ++pad) {
        Char('0');
    }
    while (count > 0) {
        Char(digits[--count]);
    }
}

void CrashLine::Hex32(std::uint32_t value) {
    Text("0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        Char("0123456789ABCDEF"[(value >> shift) & 0xfu]);
    }
}

void CrashLine::Time(std::int64_t when) {
    const std::int64_t seconds = when;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Times before the epoch go back to the earlier day: -1 gives day -1 and rest 86399, printed
    // 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days to year, month, day in the proleptic Gregorian calendar.
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // For when 0: era 4, yearOfEra 369, dayOfYear 306, monthIndex 10, which gives 1970-01-01.
    Number(year, 4);
    Char('-');
    Number(month, 2);
    Char('-');
    Number(day, 2);
    Char(' ');
    Number(rest / 3600, 2);
    Char(':');
    Number(rest / 60 % 60, 2);
    Char(':');
    Number(rest % 60, 2);
    Text(" UTC");
}

std::size_t CrashLine::Finish() {
    // A buffer under two bytes gets no line feed and keeps its length.
    if (m_length + 1 >= m_size && m_size >= 2) {
        m_buffer[m_size - 2] = '\n';
        m_buffer[m_size - 1] = '\0';
        m_length = m_size - 1;
        return m_length;
    }
    Char('\n');
    return m_length;
}

}  // namespace platform
