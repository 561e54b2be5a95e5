// Registered numbers kept in the runtime folder, shared by forked processes:
// the Linux back-end's own way.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/RegisteredMessage.h"
#include "platform/RuntimeDir.h"
#include "platform/WindowMessages.h"
#include "support/ChildProcess.h"
#include "support/Environment.h"
#include "support/TempDir.h"

using platform::RegisteredMessage;

namespace {

// Points KV_RUNTIME_DIR at a fresh folder for the object's life.
class ScopedRuntimeDir {
public:
    // m_environment is built before this body runs, so the variable's old value is captured before
    // it is overwritten.
    ScopedRuntimeDir() { m_environment.Set("KV_RUNTIME_DIR", m_dir.Path().string()); }

    [[nodiscard]] const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    kvtest::TempDir m_dir;
    // Declared after m_dir, so it is destroyed first and the variable is restored before the
    // folder goes away.
    kvtest::EnvironmentGuard m_environment{{"KV_RUNTIME_DIR"}};
};

}  // namespace

TEST(RegisteredMessageTest, ProcessesRegisteringAtOnceAgreeOnEveryNumber) {
    constexpr int kChildren = 4;
    const std::vector<std::string> names = {"Kavlane",   "RegTest.a", "RegTest.b", "RegTest.c",
                                            "RegTest.d", "RegTest.e", "RegTest.f", "RegTest.g"};
    kvtest::TempDir dir;
    std::vector<std::unique_ptr<kvtest::ChildProcess>> children;
    for (int c = 0; c < kChildren; ++c) {
        children.push_back(std::make_unique<kvtest::ChildProcess>([&, c] {
            // Each child starts elsewhere in the list, the case of its names changed.
            std::ostringstream out;
            for (size_t i = 0; i < names.size(); ++i) {
                // With eight names, offsets of c * 3 give starting points 0, 3, 6 and 1 for the
                // four children, so they register in different orders at the same time.
                std::string name = names[(i + static_cast<size_t>(c) * 3) % names.size()];
                // Odd children upper-case every name, so registration must ignore case for the
                // numbers to agree.
                if (c % 2 == 1) {
                    for (char& ch : name) {
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    }
                }
                // Each line holds the index in this child's order and the number it got.
                out << i << " " << RegisteredMessage::Register(name) << "\n";
            }
            kvtest::WriteFile(dir.Path() / std::to_string(c), out.str());
            return 0;
        }));
    }
    for (auto& child : children) {
        ASSERT_EQ(child->Wait(), 0);
    }

    std::map<std::string, uint32_t> expected;
    std::set<uint32_t> distinct;
    for (const auto& name : names) {
        // The parent registers last. Names already known return their existing numbers, which
        // every child's numbers must equal.
        expected[name] = RegisteredMessage::Register(name);
        distinct.insert(expected[name]);
    }
    EXPECT_EQ(distinct.size(), names.size());
    // Zero is never handed out as a registered number.
    EXPECT_EQ(distinct.count(0u), 0u);
    for (int c = 0; c < kChildren; ++c) {
        std::istringstream in(kvtest::ReadFile(dir.Path() / std::to_string(c)));
        size_t index = 0;
        uint32_t number = 0;
        int lines = 0;
        while (in >> index >> number) {
            // The index is mapped back through the same rotation to find the name that child
            // registered on that line.
            EXPECT_EQ(number, expected[names[(index + static_cast<size_t>(c) * 3) % names.size()]])
                << "child " << c << " line " << index;
            ++lines;
        }
        EXPECT_EQ(lines, static_cast<int>(names.size())) << "child " << c;
    }
}

TEST(RegisteredMessageTest, NamesAreKeptPerRuntimeFolder) {
    ScopedRuntimeDir runtime;
    // The fresh runtime folder starts empty, so numbering begins at kFirstRegisteredMessage and
    // rises by one for each new name.
    EXPECT_EQ(RegisteredMessage::Register("RegTest.first"), platform::kFirstRegisteredMessage);
    EXPECT_EQ(RegisteredMessage::Register("RegTest.second"), platform::kFirstRegisteredMessage + 1);
}

TEST(RegisteredMessageTest, NameLeftHalfWrittenByADeadProcessNeverCounts) {
    ScopedRuntimeDir runtime;
    // The file holds one lower-case name per line. The last name lacks its newline, as if its
    // writer had died mid-line.
    kvtest::WriteFile(runtime.Path() / "registered-messages", "regtest.kept\nregtest.tor");
    EXPECT_EQ(RegisteredMessage::Register("RegTest.kept"), platform::kFirstRegisteredMessage);
    // regtest.tor gets kFirstRegisteredMessage + 1 like a new name, and the file afterwards holds
    // each name on a whole line of its own.
    EXPECT_EQ(RegisteredMessage::Register("RegTest.tor"), platform::kFirstRegisteredMessage + 1);
    EXPECT_EQ(RegisteredMessage::Register("RegTest.next"), platform::kFirstRegisteredMessage + 2);
    EXPECT_EQ(kvtest::ReadFile(runtime.Path() / "registered-messages"), "regtest.kept\nregtest.tor\nregtest.next\n");
}
