/*
 * Implements the boot agreement. One character of bootspec.kxb's first line gives a shift, records
 * are shifted byte by byte with it, and a sequence's bytes are split on zero bytes. Each record is
 * parsed into a Step once RefuseName accepts its names. Decode undoes Encode only with the same
 * shift, so both sides must derive the source from the same first line, cut the same way.
 */
#include "heartbeat/KvBootShift.h"

#include <algorithm>
#include <sstream>

namespace kv::boot {

char ShiftSource(std::string_view firstLine) {
    return firstLine.size() > kShiftSourcePosition ? firstLine[kShiftSourcePosition] : kDefaultShiftSource;
}

std::uint8_t Shift(char source) {
    // Example: a source of byte value 75 gives 75 % 7 = 5, so the shift is kShiftBase + 5; every
    // source lands on one of seven consecutive shifts from the base. The source is made unsigned
    // first, so bytes above 127 cannot give a negative remainder.
    return static_cast<std::uint8_t>(kShiftBase + static_cast<std::uint8_t>(source) % kShiftVariants);
}

std::uint8_t BootSpecShift(std::string_view specBytes) {
    // With no line feed, find gives npos and substr keeps all the bytes; the cut to 255 matches
    // the 255 characters BootSpecFile keeps of a line, so both read the same source character.
    std::string_view firstLine = specBytes.substr(0, specBytes.find('\n'));
    if (firstLine.size() > 255) {
        firstLine = firstLine.substr(0, 255);
    }
    return Shift(ShiftSource(firstLine));
}

const char* RefuseName(std::string_view name) {
    if (name.empty()) {
        return "empty file name";
    }
    if (name.front() == '/') {
        return "absolute file name";
    }
    for (char c : name) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            return "blank or control character in file name";
        }
        if (c == '|') {
            return "instruction separator in file name";  // a "^" was missing before it
        }
    }
    std::size_t start = 0;
    // Using <= visits the empty segment after a trailing slash too; for "a/../b" the segments are
    // "a", "..", "b" and the second is refused.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") {
            return "parent folder in file name";
        }
        start = end + 1;
    }
    return nullptr;
}

std::string Encode(std::string_view text, std::uint8_t shift) {
    std::string bytes(text);
    for (char& c : bytes) {
        // Decode subtracts the same amount, so with the wrap Decode(Encode(t, s), s) gives t back
        // for any shift.
        c = static_cast<char>(static_cast<std::uint8_t>(c) + shift);  // wraps at 256
    }
    return bytes;
}

std::string Decode(std::string_view bytes, std::uint8_t shift) {
    std::string text(bytes);
    for (char& c : text) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) - shift);
    }
    return text;
}

std::vector<std::string_view> SplitSequence(std::string_view bytes, bool& cutShort) {
    std::vector<std::string_view> records;
    cutShort = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // Two zero bytes in a row yield an empty record.
        const std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) {
            cutShort = true;
            break;
        }
        records.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return records;
}

Step ReadStep(std::string_view text) {
    Step step;
    std::istringstream fields{std::string(text)};
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) {
        parts.push_back(part);
    }
    const bool twoNames = !parts.empty() && (parts[0] == "C" || parts[0] == "M");
    // Example: "C a b 1" has four fields with two names and "D a 0" has three; any letter but C
    // and M takes one name, so "D a b 1" is not understood. The flag must be one character, and
    // anything but kReplaceTarget means no replace.
    if (parts.size() != (twoNames ? 4u : 3u) || parts[0].size() != 1 || parts.back().size() != 1) {
        return step;
    }
    // Only the name fields between letter and flag are checked; the first refused name ends the
    // step.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (const char* refusal = RefuseName(parts[i])) {
            step.status = Step::Status::kRefused;
            step.refusal = refusal;
            return step;
        }
    }
    step.status = Step::Status::kReady;
    step.letter = parts[0][0];
    step.first = parts[1];
    if (twoNames) {
        step.second = parts[2];
    }
    step.replace = parts.back()[0] == kReplaceTarget;
    return step;
}

}  // namespace kv::boot
