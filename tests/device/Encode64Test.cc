/*
 * Runs KvEncode64 over a table of inputs and output limits, checking the return code, the length
 * stored through the last argument and the exact bytes written. The output buffer is four bytes
 * longer than the limit passed and filled with '#', so any byte written past the expected text
 * shows up in the last check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/KvBase64.h"

using namespace kv;

namespace {

struct EncodeCase {
    std::string input;
    unsigned int outputSize;
    int result;
    unsigned int needed;
    std::string written;  // what the output holds afterwards, up to the sentinel
};

}  // namespace

TEST(Encode64Test, EncodesWithPaddingAndTheTerminatorRule) {
    const std::vector<EncodeCase> cases = {
        {"", 4, 0, 0, std::string("\0", 1)},
        {"a", 8, 0, 4, std::string("YQ==\0", 5)},
        {"ab", 8, 0, 4, std::string("YWI=\0", 5)},
        {"abc", 8, 0, 4, std::string("YWJj\0", 5)},
        {"user:pass", 16, 0, 12, std::string("dXNlcjpwYXNz\0", 13)},
        {std::string("\xff\xfe\x00", 3), 8, 0, 4, std::string("//4A\0", 5)},
        {"hello", 8, 0, 8, "aGVsbG8="},  // exactly the needed length: no terminator
        {"hello", 7, -2, 8, ""},         // too small: nothing written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " into " + std::to_string(c.outputSize));
        std::vector<char> output(c.outputSize + 4, '#');
        // Preset to 12345, so a call that never stores the needed length fails the check even when
        // the expected length is 0.
        unsigned int needed = 12345;
        EXPECT_EQ(KvEncode64(reinterpret_cast<const unsigned char*>(c.input.data()),
                             static_cast<unsigned int>(c.input.size()), output.data(), c.outputSize, &needed),
                  c.result);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(std::string(output.data(), c.written.size()), c.written);
        EXPECT_EQ(output[c.written.size()], '#') << "nothing written past what was expected";
    }
}
