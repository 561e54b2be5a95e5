// Profile files and what only Linux has: file modes, file size limits,
// forked writers and writers killed by a signal.
#include "platform/ProfileFile.h"

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProfileFiles.h"
#include "ReadyPipe.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::WriteFile;
using kvtest::profile::Entries;
using kvtest::profile::Get;
using kvtest::profile::Key;

namespace {

// An existing file keeps its 0600 mode after a rewrite, and a new file gets 0644 whatever the
// umask is.
TEST(ProfileWriteFile, KeepsPermissionsAndMakesNewFiles0644) {
    kvtest::TempDir dir;
    const fs::path existing = dir.Path() / "private.ini";
    WriteFile(existing, "[S]\na=1\n");
    ASSERT_EQ(::chmod(existing.string().c_str(), 0600), 0);
    ASSERT_TRUE(platform::WritePrivateProfileString("S", "a", "2", existing.string().c_str()));
    struct stat st {};
    ASSERT_EQ(::stat(existing.string().c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A restrictive umask must not decide the new file's bits.
    const mode_t previous = ::umask(077);
    const fs::path fresh = dir.Path() / "fresh.ini";
    const bool written = platform::WritePrivateProfileString("S", "a", "1", fresh.string().c_str());
    ::umask(previous);
    ASSERT_TRUE(written);
    ASSERT_EQ(::stat(fresh.string().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ProfileWriteFile, FailedWriteLeavesOldFileAndNoTemporary) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    const std::string content = "[S]\nk=v\n";
    WriteFile(file, content);
    // In a child, so that the file size limit stays there: the temporary file
    // cannot grow to the new content, and the write must fail cleanly.
    kvtest::ChildProcess child([&] {
        // Without ignoring SIGXFSZ, exceeding the size limit would kill the child instead of
        // making the write return false.
        std::signal(SIGXFSZ, SIG_IGN);
        // 16 bytes is far below the 4096-byte value. The child returns 0 only if the call reported
        // failure, 1 if it succeeded, and 3 if the limit could not be set.
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 3;
        }
        const std::string big(4096, 'x');
        return platform::WritePrivateProfileString("S", "k", big.c_str(), file.string().c_str()) ? 1 : 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(ReadFile(file), content);
    // Only the original file remains in the folder, so the temporary was removed.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}

TEST(ProfileConcurrency, ProcessesWritingDifferentKeysLoseNone) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    constexpr int kKeys = 40;
    // writer(w) gives a child body that writes kKeys keys of its own, with w choosing the key set.
    // The child returns 1 at the first failed write.
    const auto writer = [&](int w) {
        return [&file, w] {
            for (int i = 0; i < kKeys; ++i) {
                if (!platform::WritePrivateProfileString("Kavlane", Key(w, i).c_str(), std::to_string(i).c_str(),
                                                         file.string().c_str())) {
                    return 1;
                }
            }
            return 0;
        };
    };
    kvtest::ChildProcess first(writer(1));
    kvtest::ChildProcess second(writer(2));
    // Both children run at once, so their read-modify-write cycles overlap. Finding every key
    // afterwards shows that the writes are serialized across processes.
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
    // The padding makes each Counter value more than 8192 bytes long. The checks below use it to
    // spot a value cut short.
    const std::string padding(8192, 'p');
    kvtest::ReadyPipe started;
    // The child writes without end and reports its tenth write; it is killed
    // while writing further ones.
    kvtest::ChildProcess child([&] {
        for (int i = 0;; ++i) {
            const std::string value = std::to_string(i) + padding;
            if (!platform::WritePrivateProfileString("Kavlane", "Counter", value.c_str(), file.string().c_str()) ||
                !platform::WritePrivateProfileString("Kavlane", "Fixed", "yes", file.string().c_str())) {
                return 1;
            }
            // Notifying after ten full writes ensures that a complete file exists before the kill.
            if (i == 10) {
                started.Notify();
            }
        }
    });
    ASSERT_TRUE(started.Wait());
    ::kill(child.Pid(), SIGKILL);
    EXPECT_EQ(child.Wait(), -1);

    EXPECT_EQ(Get("Kavlane", "Fixed", file), "yes");
    // The 16384 buffer is needed because the value is longer than 8192 bytes.
    const std::string counter = Get("Kavlane", "Counter", file, 16384);
    ASSERT_GT(counter.size(), padding.size());
    // The value must end with the whole padding, which shows it came from one complete write and
    // not a mix of two.
    EXPECT_EQ(counter.substr(counter.size() - padding.size()), padding);
    const std::string content = ReadFile(file);
    // The file holds exactly these two keys and nothing else, so no partial line was left behind.
    EXPECT_EQ(content, "[Kavlane]\nCounter=" + counter + "\nFixed=yes\n");

    // The next write clears anything the killed writer left.
    ASSERT_TRUE(platform::WritePrivateProfileString("Kavlane", "After", "1", file.string().c_str()));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}

}  // namespace
