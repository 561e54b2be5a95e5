// What the profile functions make of a file's bytes: its lines, and whether
// it is a settings file at all; and that the writer leaves a file alone that
// is none, while the reader takes nothing from bytes that are no text.
#include "platform/ProfileText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ProfileFile.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::ProfileText;
using Kind = ProfileText::Kind;
using LineKind = ProfileText::LineKind;

namespace {

// One file content and the kind ProfileText must give it; firstNonText is the offset of the first
// byte that stops the content from being text, and it is checked only for kNotText.
struct KindCase {
    const char* what;
    std::string content;
    Kind kind;
    std::size_t firstNonText;  // for kNotText
};

std::ostream& operator<<(std::ostream& out, const KindCase& c) { return out << c.what; }

class ProfileTextKind : public testing::TestWithParam<KindCase> {};

}  // namespace

TEST_P(ProfileTextKind, TellsSettingsFromOtherBytes) {
    const KindCase& c = GetParam();
    const ProfileText text(c.content);
    EXPECT_EQ(text.GetKind(), c.kind);
    if (c.kind == Kind::kNotText) {
        EXPECT_EQ(text.FirstNonText(), c.firstNonText);
    }
    // Only kSettings and kEmpty contents may be written to; kNoEntries and kNotText contents are
    // left alone.
    EXPECT_EQ(text.Writable(), c.kind == Kind::kSettings || c.kind == Kind::kEmpty);
}

// In the NUL case the byte follows "[Kavlane]\n" (10 bytes) and "A=1\n" (4), so it sits at 14; the
// escape follows 10 + 2 bytes, so it sits at 12. The explicit lengths keep the embedded NULs in
// the strings. Comments and blank lines alone make kEmpty, not kNoEntries.
INSTANTIATE_TEST_SUITE_P(
    Files, ProfileTextKind,
    testing::Values(KindCase{"a settings file", "[Kavlane]\nAppPort=0\n", Kind::kSettings, 0},
                    KindCase{"CR LF lines, tabs and Latin-1 text", "[Kavlane]\r\nName=\tcaf\xe9\r\n", Kind::kSettings,
                             0},
                    KindCase{"entries without a section", "a=1\n", Kind::kSettings, 0},
                    KindCase{"a section alone", "[Other]\n", Kind::kSettings, 0},
                    KindCase{"nothing", "", Kind::kEmpty, 0},
                    KindCase{"comments and blank lines", "; a comment\n\n# another\n   \n", Kind::kEmpty, 0},
                    KindCase{"prose", "Dear user,\nthis is a letter.\n", Kind::kNoEntries, 0},
                    KindCase{"a NUL byte", std::string("[Kavlane]\nA=1\n\0\n", 16), Kind::kNotText, 14},
                    KindCase{"binary garbage",
                             std::string("\x7f"
                                         "ELF\x02\x01\x01",
                                         7),
                             Kind::kNotText, 0},
                    KindCase{"an escape among entries", "[Kavlane]\nA=\x1b[31m\n", Kind::kNotText, 12}));

TEST(ProfileTextLines, EachLineWithItsKindNameValueAndSection) {
    // Lines are split at LF, and a CR before the LF goes into the ending. Header names and entry
    // names are trimmed, but an entry value keeps its blanks (" 81 ") and may contain '='. The
    // unterminated last line has an empty ending. A header line has an empty section, and each
    // later line carries the name from the most recent header.
    const ProfileText text(" [ Kavlane ] \r\nAppPort = 81 \n; note\n\nnonsense\n[Other]\nk=v=w");
    struct Expected {
        LineKind kind;
        const char* name;
        const char* value;
        const char* section;
        const char* ending;
    };
    const std::vector<Expected> expected = {
        {LineKind::kSection, "Kavlane", "", "", "\r\n"}, {LineKind::kEntry, "AppPort", " 81 ", "Kavlane", "\n"},
        {LineKind::kComment, "", "", "Kavlane", "\n"},   {LineKind::kBlank, "", "", "Kavlane", "\n"},
        {LineKind::kOther, "", "", "Kavlane", "\n"},     {LineKind::kSection, "Other", "", "", "\n"},
        {LineKind::kEntry, "k", "v=w", "Other", ""},
    };
    ASSERT_EQ(text.Lines().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const ProfileText::Line& line = text.Lines()[i];
        // Line numbers start at 1.
        EXPECT_EQ(line.number, static_cast<int>(i) + 1);
        EXPECT_EQ(line.kind, expected[i].kind);
        EXPECT_EQ(line.name, expected[i].name);
        EXPECT_EQ(line.value, expected[i].value);
        EXPECT_EQ(line.section, expected[i].section);
        EXPECT_EQ(line.ending, expected[i].ending);
    }
}

namespace {

struct RefusedFile {
    const char* what;
    std::string content;
};

std::ostream& operator<<(std::ostream& out, const RefusedFile& c) { return out << c.what; }

class ProfileWriteNotSettings : public testing::TestWithParam<RefusedFile> {};

}  // namespace

// A section appended to garbage makes a file that is neither: the writer
// says why it did not write, and the bytes stay as they were.
TEST_P(ProfileWriteNotSettings, LeavesTheFileAsItWas) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    kvtest::WriteFile(file, GetParam().content);
    // WriteProfileEntry names the reason as kNotSettings, and WritePrivateProfileString reports
    // the same refusal as false.
    EXPECT_EQ(platform::WriteProfileEntry("Kavlane", "AppPort", "81", file.string().c_str()),
              platform::ProfileWrite::kNotSettings);
    EXPECT_FALSE(platform::WritePrivateProfileString("Kavlane", "AppPort", "81", file.string().c_str()));
    EXPECT_EQ(kvtest::ReadFile(file), GetParam().content);
    // A single entry means the refused write also left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, ProfileWriteNotSettings,
                         testing::Values(RefusedFile{"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
                                         RefusedFile{"prose", "not a settings file\nat all\n"}));

TEST(ProfileWriteSettings, EmptyAndCommentOnlyFilesAreWrittenTo) {
    kvtest::TempDir dir;
    // Both contents are kEmpty and therefore writable, and the new section is appended after
    // whatever they already held.
    for (const std::string content : {"", "; settings follow\n"}) {
        SCOPED_TRACE(content);
        const fs::path file = dir.Path() / "kav.ini";
        kvtest::WriteFile(file, content);
        EXPECT_EQ(platform::WriteProfileEntry("Kavlane", "AppPort", "81", file.string().c_str()),
                  platform::ProfileWrite::kWritten);
        EXPECT_EQ(kvtest::ReadFile(file), content + "[Kavlane]\nAppPort=81\n");
    }
}

// Bytes that are no text hold no settings, whatever they happen to spell.
TEST(ProfileReadNotText, GivesTheDefault) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "kav.ini";
    // The length 25 keeps the leading NUL, so the whole content is not text, and the read returns
    // the default "0" even though a matching entry follows.
    kvtest::WriteFile(file, std::string("\0\1\2\n[Kavlane]\nAppPort=81\n", 25));
    char buffer[16];
    EXPECT_EQ(
        platform::GetPrivateProfileString("Kavlane", "AppPort", "0", buffer, sizeof buffer, file.string().c_str()), 1);
    EXPECT_STREQ(buffer, "0");
}
