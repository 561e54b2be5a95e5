#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The agreement between the agent, which writes the boot sequence, and its
// boot launcher, which reads it: where the files are, how a record's bytes
// are shifted, and where the full exit code is left. Both programs take it
// from here alone.
namespace kv::boot {

inline constexpr const char* kFolder = "boot";
inline constexpr const char* kBootSpecFile = "boot/bootspec.kxb";
inline constexpr const char* kSequenceFile = "boot/bootseq.kxb";
// The exit code in decimal: an exit status holds only 8 bits.
inline constexpr const char* kExitCodeFile = "boot/exitcode";

// Added to the exit code when the companion's "Jynetwork" window was open.
inline constexpr int kCompanionOpenFlag = 10000;

// The shift source is the character at this position of the first line
// of boot/bootspec.kxb; a shorter line gives the default.
inline constexpr std::size_t kShiftSourcePosition = 7;
inline constexpr char kDefaultShiftSource = 'K';
// The source is reduced to one of kShiftVariants values and added to the base.
inline constexpr std::uint8_t kShiftVariants = 7;
inline constexpr std::uint8_t kShiftBase = 0x2B;

// The shift source that a first line gives.
[[nodiscard]] char ShiftSource(std::string_view firstLine);
// The shift that a source gives.
[[nodiscard]] std::uint8_t Shift(char source);
// The shift that the bytes of boot/bootspec.kxb give: the first line's
// source, the line cut to the 255 characters the agent keeps.
[[nodiscard]] std::uint8_t BootSpecShift(std::string_view specBytes);

// A record's text shifted (the zero byte that ends the record is not part of it).
[[nodiscard]] std::string Encode(std::string_view text, std::uint8_t shift);
[[nodiscard]] std::string Decode(std::string_view bytes, std::uint8_t shift);

// Why a file name may not be in an instruction, or null when it may: the
// launcher works inside the agent's folder only (no absolute name, no ".."
// step), and a record separates its fields by blanks (none in a name, nor any
// control character).
[[nodiscard]] const char* RefuseName(std::string_view name);

// The flag character of an instruction: '1' replaces an existing target of a
// copy or move, '0' leaves it as it is. A delete ignores it.
inline constexpr char kReplaceTarget = '1';

// The records of a boot sequence's bytes, still shifted, each without its
// zero byte. Bytes after the last zero byte are no record: cutShort tells
// whether there were any.
[[nodiscard]] std::vector<std::string_view> SplitSequence(std::string_view bytes, bool& cutShort);

// One record's instruction as the launcher reads it: "L first [second] F",
// fields separated by white space, two names for C and M, one otherwise,
// the letter and the flag one character each.
struct Step {
    enum class Status {
        kReady,
        kNotUnderstood,  // the fields do not make an instruction
        kRefused,        // a name RefuseName refuses; refusal tells why
    };
    Status status = Status::kNotUnderstood;
    const char* refusal = nullptr;
    char letter = 0;
    std::string first;
    std::string second;  // C and M only
    bool replace = false;
};
[[nodiscard]] Step ReadStep(std::string_view text);

}  // namespace kv::boot
