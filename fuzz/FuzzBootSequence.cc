// The instruction list of a "QuitWithInst" message comes from the broker, and
// boot/bootspec.kxb and boot/bootseq.kxb lie on disk: reading the list,
// writing the sequence and the launcher's reading of it must keep to their
// bytes, and the launcher must read back exactly the instructions the agent
// wrote. Nothing leaves the target's own folder and the process never ends.
//
// Input: one byte gives the length of the bootspec.kxb bytes that follow (0:
// no bootspec.kxb); the rest is the instruction list, and is also read as the
// bytes of a boot sequence.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "heartbeat/KvBootShift.h"
#include "heartbeat/KvExitWithInstructions.h"

using namespace kv;

namespace {

using Instruction = KvExitWithInstructions::Instruction;

bool IsCopyOrMove(char letter) { return letter == 'C' || letter == 'M'; }

// A parsed instruction is one the launcher may carry out.
void CheckAccepted(const Instruction& instruction) {
    if (boot::RefuseName(instruction.first) != nullptr ||
        (IsCopyOrMove(instruction.letter) && boot::RefuseName(instruction.second) != nullptr) ||
        static_cast<unsigned char>(instruction.letter) <= ' ' || static_cast<unsigned char>(instruction.flag) <= ' ') {
        __builtin_trap();
    }
}

// The record text the agent writes for an instruction ("L first [second] F").
std::string RecordText(const Instruction& instruction) {
    std::string text = std::string(1, instruction.letter) + ' ' + instruction.first;
    if (IsCopyOrMove(instruction.letter)) {
        text += ' ' + instruction.second;
    }
    return text + ' ' + instruction.flag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kvfuzz::WorkDir dir("");
    kvfuzz::Input input(data, size);
    const std::string_view bootSpec = input.Take(input.Byte());
    const std::string_view list = input.Rest();
    const std::uint8_t shift = boot::BootSpecShift(bootSpec);

    // The list as the agent parses it.
    for (const Instruction& instruction : KvExitWithInstructions::ParseInstructions(list)) {
        CheckAccepted(instruction);
    }

    // The input as the launcher reads a sequence.
    bool cutShort = false;
    for (const std::string_view record : boot::SplitSequence(list, cutShort)) {
        const boot::Step step = boot::ReadStep(boot::Decode(record, shift));
        if (step.status == boot::Step::Status::kReady &&
            (boot::RefuseName(step.first) != nullptr ||
             (IsCopyOrMove(step.letter) && boot::RefuseName(step.second) != nullptr))) {
            __builtin_trap();
        }
    }
    const std::string text(list);
    if (boot::Decode(boot::Encode(text, shift), shift) != text) {
        __builtin_trap();
    }

    // The agent writes the message's list; the launcher reads back the same.
    std::error_code error;
    std::filesystem::create_directories(boot::kFolder, error);
    if (!bootSpec.empty()) {
        kvfuzz::WorkDir::WriteFile(boot::kBootSpecFile, bootSpec);
    }
    const std::string_view listItem = list.substr(0, list.find('\0'));
    static constexpr char kHead[] =
        "messageType\0QuitWithInst\0messageSID\0"
        "7\0instructions\0";
    std::string message(kHead, sizeof kHead - 1);
    message.append(listItem);
    const int written = KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size()));

    std::vector<Instruction> expected;
    for (Instruction& instruction : KvExitWithInstructions::ParseInstructions(listItem)) {
        // Written unless too long, or a byte would shift to the record's end.
        const std::string record = RecordText(instruction);
        if (record.size() < 256 && boot::Encode(record, shift).find('\0') == std::string::npos) {
            expected.push_back(std::move(instruction));
        }
    }
    const std::string sequence = kvfuzz::WorkDir::ReadFile(boot::kSequenceFile);
    if (written != static_cast<int>(sequence.size())) {
        __builtin_trap();
    }
    const std::vector<std::string_view> records = boot::SplitSequence(sequence, cutShort);
    if (cutShort || records.size() != expected.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const boot::Step step = boot::ReadStep(boot::Decode(records[i], shift));
        const Instruction& wrote = expected[i];
        if (step.status != boot::Step::Status::kReady || step.letter != wrote.letter || step.first != wrote.first ||
            step.second != (IsCopyOrMove(wrote.letter) ? wrote.second : std::string()) ||
            step.replace != (wrote.flag == boot::kReplaceTarget)) {
            __builtin_trap();
        }
    }
    std::filesystem::remove_all(boot::kFolder, error);
    return 0;
}
