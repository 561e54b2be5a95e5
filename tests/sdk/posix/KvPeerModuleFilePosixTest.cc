// A module's file helpers given a file descriptor, and a modification time
// set with utimensat.
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestModule.h"
#include "sdk/KvPeerModule.h"
#include "support/SdkTestFixture.h"

namespace {

using kvtest::TestModule;

class UtilitiesTest : public kvtest::SdkTestFixture {};

// KvGetFileSize by path returns 0 for an empty file, a missing file and a null path alike, so 0
// alone does not tell these apart. The descriptor overload instead returns -1 once the descriptor
// is closed.
TEST_F(UtilitiesTest, FileSizeByPathAndDescriptor) {
    kvtest::WriteFile("data.txt", std::string(1234, 'd'));
    kvtest::WriteFile("empty.txt", "");
    TestModule module;
    EXPECT_EQ(module.KvGetFileSize("data.txt"), 1234);
    EXPECT_EQ(module.KvGetFileSize("empty.txt"), 0);
    EXPECT_EQ(module.KvGetFileSize("missing.txt"), 0);
    EXPECT_EQ(module.KvGetFileSize(static_cast<const char*>(nullptr)), 0);
    // The path overload logs the size it found; other calls may log as well, so the check asks
    // only for at least one such line.
    EXPECT_GE(CountLogLines("file size= 1234"), 1);

    const int fd = ::open("data.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(module.KvGetFileSize(fd), 1234);
    ::close(fd);
    EXPECT_EQ(module.KvGetFileSize(fd), -1);  // no longer open
}

// The path is percent-decoded before lookup, as the logged "no such.txt" shows. On success it
// writes the size and the modification time as decimal seconds, then returns 0. On failure it
// returns the errno value and leaves both outputs as they were.
TEST_F(UtilitiesTest, FileModifyDateAndSizeOfAnEncodedPath) {
    kvtest::WriteFile("my file.txt", "12345");
    // Access and modification times are set to the same whole second, with no nanoseconds, so the
    // expected text is exact.
    const struct timespec times[2] = {{1070634600, 0}, {1070634600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "my file.txt", times, 0), 0);
    TestModule module;
    int size = -1;
    char timeText[KvPeerModule::kTimeTextSize] = "unchanged";
    EXPECT_EQ(module.KvGetFileModifyDateAndSize("my%20file.txt", size, timeText), 0);
    EXPECT_EQ(size, 5);
    EXPECT_STREQ(timeText, "1070634600");

    size = -1;
    std::snprintf(timeText, sizeof timeText, "%s", "unchanged");
    EXPECT_EQ(module.KvGetFileModifyDateAndSize("no%20such.txt", size, timeText), ENOENT);
    EXPECT_EQ(size, -1);
    EXPECT_STREQ(timeText, "unchanged");
    // The error code is appended straight after "is", with no blank between them.
    EXPECT_EQ(CountLogLines("Error getting modified date! Error is" + std::to_string(ENOENT)), 1);
    EXPECT_EQ(CountLogLines("Path = : no such.txt"), 1);
}

}  // namespace
