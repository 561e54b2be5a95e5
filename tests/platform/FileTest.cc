// Files read and written at offsets, replaced whole, appended to, and the
// outcomes for files that are not there.
#include "platform/File.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/TempDir.h"

using platform::File;
namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// What ReadAt gives at offset, up to size bytes; "<error>" on a read error.
std::string ReadText(const File& file, int64_t offset, std::size_t size) {
    std::vector<uint8_t> buffer(size);
    std::size_t got = 12345;
    if (!file.ReadAt(offset, buffer, got)) {
        return "<error>";
    }
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

}  // namespace

TEST(FileTest, WritesAndReadsLandAtTheirOffsets) {
    kvtest::TempDir dir;
    const std::string path = (dir.Path() / "records.dat").string();
    File file = File::Open(path, File::Access::ReadWriteCreate);
    ASSERT_TRUE(file.Valid()) << File::LastErrorText();
    EXPECT_EQ(file.Size(), 0);

    ASSERT_TRUE(file.WriteAt(0, Bytes("hello")));
    ASSERT_TRUE(file.WriteAt(10, Bytes("world")));
    ASSERT_TRUE(file.WriteAt(2, Bytes("LL")));
    EXPECT_TRUE(file.SyncData());
    EXPECT_EQ(file.Size(), 15);
    // The gap reads as zeros; the file as written, whatever order it came in.
    EXPECT_EQ(kvtest::ReadFile(path), std::string("heLLo") + std::string(5, '\0') + "world");
}

struct ReadCase {
    const char* what;
    int64_t offset;
    std::size_t size;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.what; }

class FileReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(FileReadTest, AReadGivesWhatTheFileHoldsThere) {
    const ReadCase& c = GetParam();
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.Path() / "data", "0123456789");
    const File file = File::Open((dir.Path() / "data").string(), File::Access::ReadOnly);
    ASSERT_TRUE(file.Valid()) << File::LastErrorText();
    EXPECT_EQ(ReadText(file, c.offset, c.size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Reads, FileReadTest,
                         testing::Values(ReadCase{"from the start", 0, 4, "0123"},
                                         ReadCase{"in the middle", 3, 4, "3456"},
                                         ReadCase{"fewer at the end", 7, 10, "789"},
                                         ReadCase{"nothing at the end", 10, 4, ""},
                                         ReadCase{"nothing past the end", 100, 4, ""}));

TEST(FileTest, AMissingFileIsNotOpenedForReadingButMadeForWriting) {
    kvtest::TempDir dir;
    const std::string path = (dir.Path() / "missing.dat").string();
    const File reading = File::Open(path, File::Access::ReadOnly);
    EXPECT_FALSE(reading.Valid());
    EXPECT_FALSE(File::LastErrorText().empty());
    EXPECT_FALSE(fs::exists(path));

    File writing = File::Open(path, File::Access::ReadWriteCreate);
    ASSERT_TRUE(writing.Valid()) << File::LastErrorText();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(writing.Size(), 0);

    // A file moved away keeps its one owner; closing twice is harmless.
    File moved = std::move(writing);
    EXPECT_FALSE(writing.Valid());
    EXPECT_TRUE(moved.Valid());
    moved.Close();
    moved.Close();
    EXPECT_FALSE(moved.Valid());

    // A folder that is missing makes no file either.
    EXPECT_FALSE(File::Open((dir.Path() / "no" / "such.dat").string(), File::Access::ReadWriteCreate).Valid());
}

TEST(FileTest, ReplaceWholeSwapsTheContentAndLeavesNoTemporary) {
    kvtest::TempDir dir;
    const fs::path target = dir.Path() / "port.js";
    kvtest::WriteFile(target, "an old text that is longer than the new one");
    ASSERT_TRUE(File::ReplaceWhole(target.string(), "new"));
    EXPECT_EQ(kvtest::ReadFile(target), "new");
    EXPECT_FALSE(fs::exists(dir.Path() / "port.js.tmp"));

    // A target that did not exist yet is made.
    ASSERT_TRUE(File::ReplaceWhole((dir.Path() / "fresh.txt").string(), ""));
    EXPECT_TRUE(fs::exists(dir.Path() / "fresh.txt"));
    EXPECT_EQ(kvtest::ReadFile(dir.Path() / "fresh.txt"), "");
}

TEST(FileTest, ReplaceWholeThatCannotFinishKeepsTheOldFile) {
    kvtest::TempDir dir;
    const fs::path target = dir.Path() / "kav.ini";
    kvtest::WriteFile(target, "old");
    // The temporary's name is taken by a folder: the new file cannot be made.
    fs::create_directory(dir.Path() / "kav.ini.tmp");
    EXPECT_FALSE(File::ReplaceWhole(target.string(), "new"));
    EXPECT_EQ(kvtest::ReadFile(target), "old");
    EXPECT_TRUE(fs::is_directory(dir.Path() / "kav.ini.tmp"));

    // The target is a folder: the new file is made but cannot replace it,
    // and is removed again.
    const fs::path folder = dir.Path() / "folder";
    fs::create_directory(folder);
    EXPECT_FALSE(File::ReplaceWhole(folder.string(), "new"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(dir.Path() / "folder.tmp"));
}

// A reader that has the file open while it is replaced reads the old file
// whole. Linux replaces the name under it; Windows may refuse to replace a
// file that is open, and then leaves everything as it was.
TEST(FileTest, AReaderOfTheOldFileSeesItWholeWhileItIsReplaced) {
    kvtest::TempDir dir;
    const fs::path target = dir.Path() / "state.txt";
    kvtest::WriteFile(target, "old text");
    const File reader = File::Open(target.string(), File::Access::ReadOnly);
    ASSERT_TRUE(reader.Valid());
    const bool replaced = File::ReplaceWhole(target.string(), "new text");
    EXPECT_EQ(ReadText(reader, 0, 64), "old text");
    EXPECT_EQ(kvtest::ReadFile(target), replaced ? "new text" : "old text");
    EXPECT_FALSE(fs::exists(dir.Path() / "state.txt.tmp"));
}

TEST(FileTest, AppendAddsToTheEndAndMakesAMissingFile) {
    kvtest::TempDir dir;
    const std::string path = (dir.Path() / "KvCrash.log").string();
    ASSERT_TRUE(File::Append(path.c_str(), "first line\n"));
    ASSERT_TRUE(File::Append(path.c_str(), "second line\n"));
    EXPECT_EQ(kvtest::ReadFile(path), "first line\nsecond line\n");
    EXPECT_FALSE(File::Append((dir.Path() / "no" / "such.log").string().c_str(), "text"));
}

TEST(FileTest, SyncStreamTakesAStreamsFlushedWrites) {
    kvtest::TempDir dir;
    const std::string path = (dir.Path() / "stream.txt").string();
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("entry\n", stream), 0);
    ASSERT_EQ(std::fflush(stream), 0);
    EXPECT_TRUE(File::SyncStream(stream));
    std::fclose(stream);
    EXPECT_EQ(kvtest::ReadFile(path), "entry\n");
    EXPECT_FALSE(File::SyncStream(nullptr));
}

TEST(FileTest, ReadableSaysWhetherAFileOrFolderCanBeRead) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.Path() / "page.html", "<p>");
    EXPECT_TRUE(File::Readable((dir.Path() / "page.html").string()));
    EXPECT_TRUE(File::Readable(dir.Path().string()));
    EXPECT_FALSE(File::Readable((dir.Path() / "missing.html").string()));
    EXPECT_FALSE(File::Readable(""));
}

// What the server serves: a regular file's size, nothing for a folder
// (which Linux opens and Windows does not).
TEST(FileTest, RegularSizeIsAFilesSizeAndNothingForAFolder) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir.Path() / "page.html", "<p>hello</p>");
    const File page = File::Open((dir.Path() / "page.html").string(), File::Access::ReadOnly);
    ASSERT_TRUE(page.Valid());
    EXPECT_EQ(page.RegularSize(), 12);
    const File folder = File::Open(dir.Path().string(), File::Access::ReadOnly);
    EXPECT_TRUE(!folder.Valid() || !folder.RegularSize().has_value());
}
