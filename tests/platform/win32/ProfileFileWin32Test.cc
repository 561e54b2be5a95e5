// Profile files written by other processes at once, and by a writer ended in
// the middle of its work (TerminateProcess, as a crash would end it).
#include "platform/ProfileFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ProfileFiles.h"
#include "TestHelper.h"
#include "platform/Event.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::profile::Entries;
using kvtest::profile::Get;
using kvtest::profile::Key;

TEST(ProfileConcurrency, ProcessesWritingDifferentKeysLoseNone) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    constexpr int kKeys = 40;
    auto first = kvtest::StartHelper({"profile-writer", file.string(), "1", std::to_string(kKeys)});
    auto second = kvtest::StartHelper({"profile-writer", file.string(), "2", std::to_string(kKeys)});
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    for (int w = 1; w <= 2; ++w) {
        for (int i = 0; i < kKeys; ++i) {
            EXPECT_EQ(Get("Kavlane", Key(w, i).c_str(), file), std::to_string(i));
        }
    }
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}

TEST(ProfileConcurrency, KilledWriterLeavesAWholeFile) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    const std::string padding(8192, 'p');
    const std::string name = kvtest::UniqueName("ProfileConcurrency.started");
    const auto started = platform::Event::Create(true, false, name);
    ASSERT_NE(started, nullptr);
    // The child writes without end and reports its tenth write; it is ended
    // while writing further ones.
    auto child = kvtest::StartHelper({"profile-forever", file.string(), name});
    ASSERT_EQ(started->Wait(30000), platform::WaitResult::Signaled);
    EXPECT_EQ(child.Kill(), 137);

    EXPECT_EQ(Get("Kavlane", "Fixed", file), "yes");
    const std::string counter = Get("Kavlane", "Counter", file, 16384);
    ASSERT_GT(counter.size(), padding.size());
    EXPECT_EQ(counter.substr(counter.size() - padding.size()), padding);
    EXPECT_EQ(ReadFile(file), "[Kavlane]\nCounter=" + counter + "\nFixed=yes\n");

    // The next write clears anything the ended writer left.
    ASSERT_TRUE(platform::WritePrivateProfileString("Kavlane", "After", "1", file.string().c_str()));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}
