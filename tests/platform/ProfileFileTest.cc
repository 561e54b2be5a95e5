/*
 * Tests the portable GetPrivateProfileString and WritePrivateProfileString against tables of
 * cases, each run in its own temporary folder holding kav.ini. Reads come from the shared
 * ReadCases table and also check the returned length and that the byte just past the allowed size
 * stays untouched. Writes compare the whole file afterwards, read the key back through Get, and
 * check that the folder holds no stray entry. Refused arguments must leave an existing file byte
 * for byte and create nothing. Two thread cases check that concurrent writers lose no key and that
 * a reader never sees a half-written file.
 */
#include "platform/ProfileFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ProfileFiles.h"
#include "ProfileReadCases.h"
#include "platform/AtomicFile.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::WriteFile;
using kvtest::profile::Entries;
using kvtest::profile::Get;
using kvtest::profile::Key;

namespace {

// ---- reads ------------------------------------------------------------------

using kvtest::profile::ReadCase;

class ProfileRead : public testing::TestWithParam<ReadCase> {};

// The cases are the ones the system's own reader is checked against on
// Windows (win32/ProfileReferenceWin32Test.cc).
TEST_P(ProfileRead, ReturnsWhatTheSystemReaderReturns) {
    const ReadCase& c = GetParam();
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    if (c.content) {
        WriteFile(file, *c.content);
    }
    // Four spare bytes filled with '#' sit past the size that is passed, so any write beyond the
    // allowed size shows up at index size.
    std::vector<char> buffer(static_cast<std::size_t>(c.size) + 4, '#');
    const int n = platform::GetPrivateProfileString(c.section, c.key, c.defaultValue, buffer.data(), c.size,
                                                    file.string().c_str());
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    // The result is the length of the copied text without its terminator; for ValueCutToBuffer,
    // size 5 gives "10.0" and 4.
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    // Nothing is written past the buffer's end.
    EXPECT_EQ(buffer[static_cast<std::size_t>(c.size)], '#');
}

// Each case's name becomes the test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ProfileRead, testing::ValuesIn(kvtest::profile::ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ProfileReadArgs, NoBufferOrNoRoomWritesNothing) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    WriteFile(file, "[S]\nk=value\n");
    char buffer[4] = {'#', '#', '#', '#'};
    // A size of zero or less, or a null buffer, makes the call return 0 and write nothing, so all
    // four '#' bytes survive.
    EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "d", buffer, 0, file.string().c_str()), 0);
    EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "d", buffer, -5, file.string().c_str()), 0);
    EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "d", nullptr, 4, file.string().c_str()), 0);
    EXPECT_EQ(std::string(buffer, 4), "####");
    // Null names or path read as missing.
    EXPECT_EQ(platform::GetPrivateProfileString(nullptr, "k", "d", buffer, 4, file.string().c_str()), 1);
    EXPECT_STREQ(buffer, "d");
    EXPECT_EQ(platform::GetPrivateProfileString("S", nullptr, "e", buffer, 4, file.string().c_str()), 1);
    EXPECT_STREQ(buffer, "e");
    EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "f", buffer, 4, nullptr), 1);
    EXPECT_STREQ(buffer, "f");
}

// ---- writes -----------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    const char* section;
    const char* key;
    // A null value asks for removal. Other values are wrapped in double quotes when the reader
    // would otherwise trim or unquote them; for example 'q' is written as "'q'", so reading it
    // back gives 'q'.
    const char* value;
    std::optional<std::string> after;  // nullopt: still no file
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ProfileWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyWhatItMust) {
    const WriteCase& c = GetParam();
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    if (c.before) {
        WriteFile(file, *c.before);
    }
    ASSERT_TRUE(platform::WritePrivateProfileString(c.section, c.key, c.value, file.string().c_str()));
    if (c.after) {
        EXPECT_EQ(ReadFile(file), *c.after);
        // A null value removes every matching line, ignoring case, in every copy of the section
        // (RemoveDuplicates also drops a=3 under the second [S]). A non-null value changes only
        // the first copy. Either way the key must then read as the value, or as the "<missing>"
        // sentinel.
        EXPECT_EQ(Get(c.section, c.key, file), c.value != nullptr ? c.value : "<missing>");
    } else {
        EXPECT_FALSE(fs::exists(file));
    }
    // Only kav.ini may remain, or nothing when after is nullopt; any temporary the writer left
    // would appear here.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>(c.after ? 1 : 0, "kav.ini"));
}

// Holds ';' and '#' comments, an indented comment, a trailing tab after a value, blank lines, and
// a second section that reuses a key name, so each write case can show which bytes stay untouched.
const std::string kCommented =
    "; agent settings -- keep this comment\n"
    "[Kavlane]\n"
    "BrokerIP = 10.0.0.1\t\n"
    "  ; a note inside the section\n"
    "DeviceUID=old value\n"
    "\n"
    "# another comment\n"
    "AppPort=8080\n"
    "\n"
    "[Other]\n"
    "DeviceUID=untouched\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileWrite,
    testing::Values(
        WriteCase{"ReplaceKeepsEveryOtherByte", kCommented, "Kavlane", "deviceuid", "new",
                  "; agent settings -- keep this comment\n"
                  "[Kavlane]\n"
                  "BrokerIP = 10.0.0.1\t\n"
                  "  ; a note inside the section\n"
                  "DeviceUID=new\n"
                  "\n"
                  "# another comment\n"
                  "AppPort=8080\n"
                  "\n"
                  "[Other]\n"
                  "DeviceUID=untouched\n"},
        WriteCase{"ReplaceKeepsKeySpelling", kCommented, "KAVLANE", "brokerip", "10.0.0.2",
                  "; agent settings -- keep this comment\n"
                  "[Kavlane]\n"
                  "BrokerIP =10.0.0.2\n"
                  "  ; a note inside the section\n"
                  "DeviceUID=old value\n"
                  "\n"
                  "# another comment\n"
                  "AppPort=8080\n"
                  "\n"
                  "[Other]\n"
                  "DeviceUID=untouched\n"},
        WriteCase{"AppendAfterLastNonBlankLine", kCommented, "Kavlane", "UserSID", "u1",
                  "; agent settings -- keep this comment\n"
                  "[Kavlane]\n"
                  "BrokerIP = 10.0.0.1\t\n"
                  "  ; a note inside the section\n"
                  "DeviceUID=old value\n"
                  "\n"
                  "# another comment\n"
                  "AppPort=8080\n"
                  "UserSID=u1\n"
                  "\n"
                  "[Other]\n"
                  "DeviceUID=untouched\n"},
        WriteCase{"NewSectionAtEnd", kCommented, "Third", "Key", "v", kCommented + "[Third]\nKey=v\n"},
        WriteCase{"NewFile", std::nullopt, "Kavlane", "DeviceUID", "abc", "[Kavlane]\nDeviceUID=abc\n"},
        WriteCase{"EmptyFile", "", "Kavlane", "DeviceUID", "abc", "[Kavlane]\nDeviceUID=abc\n"},
        WriteCase{"HeaderOnly", "[Kavlane]\n", "kavlane", "A", "1", "[Kavlane]\nA=1\n"},
        WriteCase{"LastLineWithoutBreak", "[S]\na=1", "S", "b", "2", "[S]\na=1\nb=2\n"},
        WriteCase{"NewSectionAfterLineWithoutBreak", "[S]\na=1", "T", "b", "2", "[S]\na=1\n[T]\nb=2\n"},
        WriteCase{"ReplaceLastLineWithoutBreak", "[S]\na=1", "S", "a", "22", "[S]\na=22"},
        WriteCase{"AppendWithoutTouchingUnterminatedEnd", "[S]\na=1\n[T]\nz=9", "S", "b", "2",
                  "[S]\na=1\nb=2\n[T]\nz=9"},
        WriteCase{"CrLfReplaceKeepsEnding", "[S]\r\n  Key = old\r\nx=1\r\n", "S", "key", "new",
                  "[S]\r\n  Key =new\r\nx=1\r\n"},
        WriteCase{"CrLfAppend", "[S]\r\na=1\r\n\r\n[T]\r\n", "S", "b", "2", "[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\n"},
        WriteCase{"CrLfNewSection", "[S]\r\na=1\r\n", "T", "b", "2", "[S]\r\na=1\r\n[T]\r\nb=2\r\n"},
        WriteCase{"EmptyValue", "[S]\na=1\n", "S", "a", "", "[S]\na=\n"},
        WriteCase{"ValueWithEqualsAndQuotes", "[S]\n", "S", "a", "x=\"y\"", "[S]\na=x=\"y\"\n"},
        // Values the reader would trim or unquote are written in quotes.
        WriteCase{"SingleBlankValueQuoted", "[S]\na=1\n", "S", "a", " ", "[S]\na=\" \"\n"},
        WriteCase{"BlanksAroundValueQuoted", "[S]\n", "S", "a", "\"x=y\" ", "[S]\na=\"\"x=y\" \"\n"},
        WriteCase{"QuotedValueQuotedAgain", "[S]\n", "S", "a", "'q'", "[S]\na=\"'q'\"\n"},
        WriteCase{"LoneQuoteAsIs", "[S]\n", "S", "a", "\"", "[S]\na=\"\n"},
        WriteCase{"RepeatedSectionWritesTheFirst", "[S]\na=1\n[T]\n[S]\nb=2\n", "S", "b", "3",
                  "[S]\na=1\nb=3\n[T]\n[S]\nb=2\n"},
        WriteCase{"RemoveKey", "[S]\na=1\nb=2\n[T]\na=1\n", "S", "A", nullptr, "[S]\nb=2\n[T]\na=1\n"},
        WriteCase{"RemoveDuplicates", "[S]\na=1\nA=2\n[T]\n[S]\na=3\nb=4\n", "S", "a", nullptr, "[S]\n[T]\n[S]\nb=4\n"},
        WriteCase{"RemoveMissingKeyKeepsFile", "[S]\r\nb=2", "S", "a", nullptr, "[S]\r\nb=2"},
        WriteCase{"RemoveFromMissingFileCreatesNothing", std::nullopt, "S", "a", nullptr, std::nullopt}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ProfileWriteRefused : public testing::TestWithParam<RefusedCase> {};

// The same arguments are tried against an existing file and an absent one; the first must keep its
// bytes and the second must not be created.
TEST_P(ProfileWriteRefused, WritesNothing) {
    const RefusedCase& c = GetParam();
    kvtest::TempDir dir;
    const fs::path existing = dir.Path() / "kav.ini";
    const fs::path absent = dir.Path() / "new.ini";
    const std::string content = "[S]\nk=v\n";
    WriteFile(existing, content);

    EXPECT_FALSE(platform::WritePrivateProfileString(c.section, c.key, c.value, existing.string().c_str()));
    EXPECT_FALSE(platform::WritePrivateProfileString(c.section, c.key, c.value, absent.string().c_str()));
    EXPECT_EQ(ReadFile(existing), content);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}

// Section names must be non-blank and contain no ']', CR or LF. Keys must be non-blank, contain no
// '=', CR or LF, and not look like a header or comment line such as "[T]" or ";k". Values must
// contain no CR or LF.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileWriteRefused,
    testing::Values(RefusedCase{"NullSection", nullptr, "k", "v"}, RefusedCase{"EmptySection", "", "k", "v"},
                    RefusedCase{"BlankSection", "  ", "k", "v"}, RefusedCase{"SectionWithBracket", "S]", "k", "v"},
                    RefusedCase{"SectionWithLf", "S\nT", "k", "v"}, RefusedCase{"SectionWithCr", "S\r", "k", "v"},
                    RefusedCase{"NullKey", "S", nullptr, "v"}, RefusedCase{"EmptyKey", "S", "", "v"},
                    RefusedCase{"BlankKey", "S", " \t", "v"}, RefusedCase{"KeyWithEquals", "S", "k=x", "v"},
                    RefusedCase{"KeyWithLf", "S", "k\n", "v"}, RefusedCase{"KeyWithCr", "S", "a\rb", "v"},
                    RefusedCase{"KeyLikeHeader", "S", "[T]", "v"}, RefusedCase{"KeyLikeComment", "S", ";k", "v"},
                    RefusedCase{"ValueWithLf", "S", "k", "v\nw"}, RefusedCase{"ValueWithCrLf", "S", "k", "v\r\n"},
                    RefusedCase{"ValueWithCr", "S", "k", "\r"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(ProfileWriteArgs, NullOrEmptyPathRefused) {
    EXPECT_FALSE(platform::WritePrivateProfileString("S", "k", "v", nullptr));
    EXPECT_FALSE(platform::WritePrivateProfileString("S", "k", "v", ""));
}

TEST(ProfileWriteArgs, MissingDirectoryRefused) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "absent" / "kav.ini";
    // The writer does not create parent folders: the call fails and the folder stays absent.
    EXPECT_FALSE(platform::WritePrivateProfileString("S", "k", "v", file.string().c_str()));
    EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
}

TEST(ProfileWriteFile, RelativePathsAreFromCurrentDirectory) {
    kvtest::ScopedWorkDir work;
    // "./kav.ini" and "kav.ini" name the same file in the working directory, so the second write
    // appends B to the file the first one created.
    ASSERT_TRUE(platform::WritePrivateProfileString("Kavlane", "A", "1", "./kav.ini"));
    ASSERT_TRUE(platform::WritePrivateProfileString("Kavlane", "B", "2", "kav.ini"));
    EXPECT_EQ(ReadFile(work.Path() / "kav.ini"), "[Kavlane]\nA=1\nB=2\n");
    char buffer[8];
    EXPECT_EQ(platform::GetPrivateProfileString("Kavlane", "B", "", buffer, sizeof buffer, "./kav.ini"), 1);
    EXPECT_STREQ(buffer, "2");
    EXPECT_EQ(Entries(work.Path()), std::vector<std::string>{"kav.ini"});
}

TEST(ProfileWriteFile, ReadErrorOnTargetRefusesWithoutReplacing) {
    kvtest::TempDir dir;
    // A folder where the file should be cannot be read as one; it must stay.
    const fs::path target = dir.Path() / "kav.ini";
    fs::create_directory(target);
    WriteFile(target / "inside", "x");
    // Reading a directory as the file fails, so the write is refused instead of putting a new file
    // in its place.
    EXPECT_FALSE(platform::WritePrivateProfileString("S", "k", "v", target.string().c_str()));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}

TEST(ProfileWriteFile, RemovesTemporariesOfAKilledWriter) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    WriteFile(file, "[S]\nk=v\n");
    // A leftover made of a dot, the target's name, ".tmp-" and a suffix is removed by the next
    // successful write to that target; the other two entries must survive.
    WriteFile(dir.Path() / ".kav.ini.tmp-Ab12Cd", "[S]\nk=");  // as a writer killed mid-write leaves it
    WriteFile(dir.Path() / ".other.ini.tmp-Ab12Cd", "keep");   // another file's: not ours to remove
    WriteFile(dir.Path() / "notes.txt", "keep");
    ASSERT_TRUE(platform::WritePrivateProfileString("S", "k", "w", file.string().c_str()));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".other.ini.tmp-Ab12Cd", "kav.ini", "notes.txt"}));
    EXPECT_EQ(ReadFile(file), "[S]\nk=w\n");
}

// ---- concurrency ------------------------------------------------------------

TEST(ProfileConcurrency, ThreadsWritingDifferentKeysLoseNone) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    // Eight threads each write 25 distinct keys to one section of the same file, 200 writes in
    // all.
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::atomic<int> failures{0};
    {
        // The jthreads join when this block ends, so every write has finished before the checks
        // below run.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kKeys; ++i) {
                    const std::string value = "value " + std::to_string(t * 1000 + i);
                    if (!platform::WritePrivateProfileString("Kavlane", Key(t, i).c_str(), value.c_str(),
                                                             file.string().c_str())) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeys; ++i) {
            EXPECT_EQ(Get("Kavlane", Key(t, i).c_str(), file), "value " + std::to_string(t * 1000 + i));
        }
    }
    // One section, one line per key.
    const std::string content = ReadFile(file);
    // One header line plus one line per key gives 1 + 8 * 25 = 201 line breaks, so no key was lost
    // or written twice.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1 + kThreads * kKeys);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"kav.ini"});
}

TEST(ProfileConcurrency, ReaderOnlySeesWholeFiles) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    const std::string head = "[Kavlane]\nFixed=yes\n";
    WriteFile(file, head);

    std::atomic<bool> done{false};
    std::atomic<int> writeFailures{0};
    // Counts the writes begun, so that the reader reads while the writer goes
    // on, and never holds the file so often that the writer's rename starves
    // (a Windows rename waits for the file's readers to close it).
    std::atomic<int> writes{0};
    std::jthread writer([&] {
        const std::string padding(512, 'p');
        // The 200 writes cycle over keys K0 to K49, each value being 512 'p's plus the index, so
        // each write rewrites a file several kilobytes long.
        for (int i = 0; i < 200; ++i) {
            writes.fetch_add(1);
            writes.notify_one();
            if (!platform::WritePrivateProfileString("Kavlane", ("K" + std::to_string(i % 50)).c_str(),
                                                     (padding + std::to_string(i)).c_str(), file.string().c_str())) {
                ++writeFailures;
            }
        }
        // done is set before the final increment, so the reader that this increment wakes sees
        // done and makes its last read after every write.
        done = true;
        writes.fetch_add(1);
        writes.notify_one();
    });
    int reads = 0;
    int missing = 0;
    int partial = 0;
    bool last = false;
    // One more round after the writer ends, so that at least one read follows it.
    int seen = 0;
    while (!last) {
        // wait returns once writes differs from the count seen last. Each read therefore follows a
        // newly begun write, and the first wait blocks until the writer starts.
        writes.wait(seen);
        seen = writes.load();
        last = done.load();
        ++reads;
        if (Get("Kavlane", "Fixed", file) != "yes") {
            ++missing;
        }
        // Read as the profile functions read (on Windows a plain open can
        // clash with the rename, which readers must let happen).
        std::string content;
        if (platform::AtomicFile::Read(file.string(), content) != platform::AtomicFile::ReadStatus::kOk ||
            content.compare(0, head.size(), head) != 0 || content.back() != '\n') {
            ++partial;
        }
    }
    writer.join();
    EXPECT_EQ(writeFailures.load(), 0);
    EXPECT_EQ(missing, 0) << "of " << reads << " reads";
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    // The last write, i = 199, went to key 199 % 50 = 49, so K49 must hold that final value.
    EXPECT_EQ(Get("Kavlane", "K49", file), std::string(512, 'p') + "199");
}

}  // namespace
