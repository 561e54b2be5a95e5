/*
 * Checks both sides of the boot sequence file. The agent side parses an exit message's instruction
 * list, shifts each instruction into a zero-terminated record, and writes the records out. The
 * launcher side splits that file at its zero bytes, reads each record back as a step, and takes
 * the shift from the boot specification's first line. The shift is derived the same way on both
 * sides, so the file tests compare written bytes with records built by Record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeat/BootSeqFile.h"
#include "heartbeat/BootSpecFile.h"
#include "heartbeat/KvBootShift.h"
#include "heartbeat/KvExitWithInstructions.h"
#include "support/TempDir.h"

using namespace kv;
using namespace std::string_literals;

namespace {

using Instruction = KvExitWithInstructions::Instruction;

// Renders each parsed instruction as letter[first][second]flag; so that a whole list compares as
// one string. For example, a delete of c.tmp with flag 0 becomes "D[c.tmp][]0;", and an empty
// parse becomes "".
std::string Describe(const std::vector<Instruction>& instructions) {
    std::string text;
    for (const Instruction& i : instructions) {
        text += std::string(1, i.letter) + "[" + i.first + "][" + i.second + "]" + i.flag + ";";
    }
    return text;
}

// The bytes of one record as the launcher reads them.
std::string Record(const std::string& text, char shiftSource) {
    // Appends the zero byte that SplitSequence cuts at, so the result is the exact bytes
    // WriteInstructions should put in the sequence file for one instruction.
    return boot::Encode(text, boot::Shift(shiftSource)) + '\0';
}

class BootFilesTest : public testing::Test {
protected:
    // Relative paths such as "boot" resolve inside this object's working directory, so each test
    // starts without a boot folder.
    kvtest::ScopedWorkDir m_work;
};

TEST(BootInstructions, ListsAreReadUpToTheirEnd) {
    struct Case {
        const char* name;
        std::string list;
        std::string instructions;
    };
    // Instructions are separated by "|", and after a flag only a bar continues the list. An unsafe
    // name drops just its own instruction and later ones are still read. "ok..name" is kept
    // because ".." there is not a whole path step.
    const Case cases[] = {
        {"copy and delete", "C:a.dll^b.dll^1|D:c.tmp^0", "C[a.dll][b.dll]1;D[c.tmp][]0;"},
        {"move into a folder", "M:new/x.bin^x.bin^1", "M[new/x.bin][x.bin]1;"},
        {"no bar after a flag ends the list", "D:a^0D:b^0", "D[a][]0;"},
        {"absolute name left out", "D:/etc/passwd^0|D:b^0", "D[b][]0;"},
        {"parent step left out", "C:../x^y^1|C:a^sub/../../y^1|D:ok..name^0", "D[ok..name][]0;"},
        {"blank in a name left out", "C:a b^c^1|D:d^0", "D[d][]0;"},
        {"missing caret takes in the next instruction", "C:a.dll^b.dll|D:c^0", ""},
        {"missing caret ends the list", "D:a^0|D:b", "D[a][]0;"},
        {"missing flag ends the list", "D:c^", ""},
        {"empty", "", ""},
        {"letter alone", "D", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(KvExitWithInstructions::ParseInstructions(c.list)), c.instructions);
    }
}

TEST(BootInstructions, TheShiftComesFromTheSpecificationsFirstLine) {
    // The source is the eighth character of the first line: "abcdefgh" gives 'h', and a
    // seven-character line falls back to kDefaultShiftSource.
    EXPECT_EQ(boot::ShiftSource("abcdefgh"), 'h');
    EXPECT_EQ(boot::ShiftSource("abcdefg"), boot::kDefaultShiftSource);
    EXPECT_EQ(boot::Shift('h'), boot::Shift('h'));
    const std::string text = "C a.dll b.dll 1";
    EXPECT_NE(boot::Encode(text, boot::Shift('h')), text);
    EXPECT_EQ(boot::Decode(boot::Encode(text, boot::Shift('h')), boot::Shift('h')), text);
    // Every printable text stays clear of the record's zero byte.
    for (int c = ' '; c <= '~'; ++c) {
        // The zero byte and 0xff sit at the two ends of the char range.
        for (char source : {'\0', 'K', '\xff'}) {
            EXPECT_NE(boot::Encode(std::string(1, static_cast<char>(c)), boot::Shift(source))[0], '\0');
        }
    }
}

TEST(BootInstructions, TheLauncherReadsRecordsUpToTheirZeroByte) {
    bool cutShort = false;
    const std::string bytes = "C a b 1\0\0D x 0\0M y"s;  // the records point into it
    const std::vector<std::string_view> records = boot::SplitSequence(bytes, cutShort);
    // The empty record between two adjacent zero bytes is kept. The trailing "M y" has no
    // terminating zero, so it is left out and reported through cutShort.
    EXPECT_EQ(records, (std::vector<std::string_view>{"C a b 1", "", "D x 0"}));
    EXPECT_TRUE(cutShort);
    const std::string whole = "D x 0\0"s;
    EXPECT_EQ(boot::SplitSequence(whole, cutShort).size(), 1u);
    // cutShort was true from the call before, so SplitSequence sets it on each call rather than
    // only raising it.
    EXPECT_FALSE(cutShort);
    EXPECT_EQ(boot::BootSpecShift("abcdefgh\nsecond"), boot::Shift('h'));
    EXPECT_EQ(boot::BootSpecShift("abcdefg\nsecond"), boot::Shift(boot::kDefaultShiftSource));
    EXPECT_EQ(boot::BootSpecShift(""), boot::Shift(boot::kDefaultShiftSource));
}

TEST(BootInstructions, TheLauncherReadsAStepFromARecord) {
    using Status = boot::Step::Status;
    // Fields are split on any whitespace, including the tab and newline at 102. A flag of 1 reads
    // as replace, 0 as no replace.
    const boot::Step copy = boot::ReadStep("C a.dll sub/b.dll 1");
    EXPECT_EQ(copy.status, Status::kReady);
    EXPECT_EQ(copy.letter, 'C');
    EXPECT_EQ(copy.first, "a.dll");
    EXPECT_EQ(copy.second, "sub/b.dll");
    EXPECT_TRUE(copy.replace);
    const boot::Step remove = boot::ReadStep("D\tx.tmp\n0");
    EXPECT_EQ(remove.status, Status::kReady);
    EXPECT_EQ(remove.first, "x.tmp");
    EXPECT_EQ(remove.second, "");
    EXPECT_FALSE(remove.replace);
    // Each of these is rejected on form. C needs two names and D takes one. The letter must be a
    // single character. The flag must be one character. Empty text or a letter alone has no
    // fields.
    for (const char* text : {"C a 1", "D a b 1", "DD a 1", "D a 10", "", "D"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(boot::ReadStep(text).status, Status::kNotUnderstood);
    }
    // A step that is well formed but names a parent folder is refused with a reason, not reported
    // as not understood.
    const boot::Step refused = boot::ReadStep("M a ../b 1");
    EXPECT_EQ(refused.status, Status::kRefused);
    EXPECT_STREQ(refused.refusal, "parent folder in file name");
}

TEST_F(BootFilesTest, InstructionsBecomeShiftedRecords) {
    std::filesystem::create_directories("boot");
    // The eighth character of the first line, 'Q', is the shift source that the expected records
    // use.
    kvtest::WriteFile(boot::kBootSpecFile, "SPEC-01Q-long first line\nsecond\n");
    // The message is zero-separated key and value pairs, and only the instructions value is
    // parsed.
    const std::string message =
        "messageType\0QuitWithInst\0messageSID\0"
        "9\0instructions\0C:a.dll^b.dll^1|D:c.tmp^0"s;
    const int code = KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size()));
    const std::string expected = Record("C a.dll b.dll 1", 'Q') + Record("D c.tmp 0", 'Q');
    EXPECT_EQ(kvtest::ReadFile(boot::kSequenceFile), expected);
    // The return value is the number of bytes written to the sequence file.
    EXPECT_EQ(code, static_cast<int>(expected.size()));
}

TEST_F(BootFilesTest, AZeroByteInTheFirstLineKeepsTheLaunchersShift) {
    // The launcher takes the shift source from the line's bytes, zero bytes
    // and all: the agent must shift the records the same way.
    std::filesystem::create_directories("boot");
    const std::string bootSpec = "ab\0defgQ-first line\nsecond\n"s;
    kvtest::WriteFile(boot::kBootSpecFile, bootSpec);
    ASSERT_EQ(boot::BootSpecShift(bootSpec), boot::Shift('Q'));
    const std::string message = "messageType\0QuitWithInst\0in\0D:x^0"s;
    EXPECT_GT(KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size())), 0);
    EXPECT_EQ(kvtest::ReadFile(boot::kSequenceFile), Record("D x 0", 'Q'));
}

TEST_F(BootFilesTest, ANameWithAByteThatShiftsToZeroIsNotWritten) {
    // With the default shift 0xD0 (a lead byte of UTF-8) becomes the zero
    // byte that ends a record: the launcher would read "D tgt 1" after it.
    ASSERT_EQ(static_cast<char>(0xD0 + boot::Shift(boot::kDefaultShiftSource)), '\0');
    const std::string message =
        "messageType\0QuitWithInst\0in\0C:x\xD0"
        "D^tgt^1|D:ok^0"s;
    EXPECT_GT(KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size())), 0);
    // Only the instruction with a clean name reaches the file.
    EXPECT_EQ(kvtest::ReadFile(boot::kSequenceFile), Record("D ok 0", boot::kDefaultShiftSource));
}

TEST_F(BootFilesTest, WithoutSpecificationTheDefaultShiftIsUsed) {
    const std::string message = "messageType\0QuitWithInst\0in\0D:x^0"s;
    EXPECT_GT(KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size())), 0);
    EXPECT_EQ(kvtest::ReadFile(boot::kSequenceFile), Record("D x 0", boot::kDefaultShiftSource));
}

TEST_F(BootFilesTest, WithoutInstructionsNoFileIsTouched) {
    const std::string message =
        "messageType\0QuitWithInst\0messageSID\0"
        "9\0other\0C:a^b^1"s;
    // With no instructions key the call returns 0 before any directory or file is made.
    EXPECT_EQ(KvExitWithInstructions::WriteInstructions(message.data(), static_cast<int>(message.size())), 0);
    EXPECT_FALSE(std::filesystem::exists("boot"));
}

TEST_F(BootFilesTest, SpecificationLinesKeep255Characters) {
    std::filesystem::create_directories("boot");
    // A first line of 300 characters is cut to 255, and the second line is still found after it.
    kvtest::WriteFile(boot::kBootSpecFile, std::string(300, 'a') + "\nsecond");
    BootSpecFile bootSpec;
    ASSERT_TRUE(bootSpec.Open(boot::kBootSpecFile));
    EXPECT_EQ(bootSpec.Read(), 0);
    EXPECT_EQ(std::string(bootSpec.GetFirstLine()), std::string(255, 'a'));
    EXPECT_STREQ(bootSpec.GetSecondLine(), "second");
    kvtest::WriteFile(boot::kBootSpecFile, "no line feed");
    ASSERT_TRUE(bootSpec.Open(boot::kBootSpecFile));
    // The file opens, but without a line feed Read fails with -1.
    EXPECT_EQ(bootSpec.Read(), -1);
}

}  // namespace
