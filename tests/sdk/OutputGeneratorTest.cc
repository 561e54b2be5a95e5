/*
 * Tests OutputGenerator's template filling. setTemplate keeps a copy of a file path, and each
 * ConstructOutputFromTemplate reads that file anew. Every "[%tag%]" place holder is replaced by
 * the value found for the tag in the table set through m_pTable, and the text goes out through the
 * virtual WriteOutput. By default that goes to the socket given to setSocket, and in
 * FileOutputGenerator to a file. With setSendHeaders(true) kHeaders comes first, and
 * RecordingGenerator overrides HandleTag and WriteOutput to capture each tag and piece.
 */
#include "sdk/OutputGenerator.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/FileOutputGenerator.h"
#include "sdk/KvLookupTable.h"
#include "support/SdkTestFixture.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

// A generator cannot be copied or assigned.
static_assert(!std::is_copy_constructible_v<OutputGenerator>);
static_assert(!std::is_copy_assignable_v<OutputGenerator>);

namespace {

// The header is 16 + 23 + 4 = 43 bytes: the status line with its '\n', the content type, and
// "\r\n\r\n".
constexpr const char* kHeaders = "HTTP/1.0 200 OK\nContent-Type: text/html\r\n\r\n";

// Keeps every piece the generator writes, with the length it was given.
class RecordingGenerator final : public OutputGenerator {
public:
    std::vector<std::string> pieces;
    std::vector<std::string> tags;

    // Joins the pieces in write order to give the full output.
    [[nodiscard]] std::string Output() const {
        std::string all;
        for (const auto& piece : pieces) {
            all += piece;
        }
        return all;
    }

protected:
    // Records the tag, then calls the base so the value is still looked up and written.
    void HandleTag(char* tag) override {
        tags.emplace_back(tag);
        OutputGenerator::HandleTag(tag);
    }
    // Builds each piece from the given length, not from a terminator, so empty pieces are captured
    // exactly.
    void WriteOutput(char* text, int length) override { pieces.emplace_back(text, static_cast<std::size_t>(length)); }
};

class OutputGeneratorTest : public kvtest::SdkTestFixture {};

struct TemplateCase {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> values;
    std::string expected;
};

TEST_F(OutputGeneratorTest, FillsPlaceHolders) {
    const std::string tag40 = std::string(32, 'T') + "12345678";
    const std::string longPrefix(250, 'x');
    // A missing value writes nothing, and an unclosed "[%" is written as is. A tag over 32
    // characters is cut to its first 32 for lookup, and tags keep case and blanks. Marks do not
    // nest: the tag runs to the first "%]", so "[%a[%b%]" looks up "a[%b". The template is read in
    // 255-character pieces, and 250 'x' put "[%PORT%]" across a piece boundary, so that mark is
    // written unchanged.
    const TemplateCase cases[] = {
        {"value replaces place holder", "Port is [%PORT%].\n", {{"PORT", "8080"}}, "Port is 8080.\n"},
        {"missing value leaves no trace", "a[%missing%]b\n", {{"PORT", "8080"}}, "ab\n"},
        {"unclosed mark written unchanged", "x [%open\n", {{"open", "no"}}, "x [%open\n"},
        {"tag cut to 32 characters",
         "<[%" + tag40 + "%]>\n",
         {{tag40.substr(0, 32), "short"}, {tag40, "full"}},
         "<short>\n"},
        {"place holders do not nest", "[%a[%b%]|\n", {{"a[%b", "N"}, {"b", "B"}}, "N|\n"},
        {"empty tag", "<[%%]>\n", {{"", "E"}}, "<E>\n"},
        {"tags keep case and blanks", "[% x %][%X%]\n", {{" x ", "1"}, {"x", "2"}}, "1\n"},
        {"several lines", "1[%A%]\n2[%A%]\n", {{"A", "a"}}, "1a\n2a\n"},
        {"mark split by the 255-character piece",
         longPrefix + "[%PORT%]\n",
         {{"PORT", "8080"}},
         longPrefix + "[%PORT%]\n"},
        {"line without line feed at end", "[%A%]", {{"A", "last"}}, "last"},
    };
    for (const TemplateCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::WriteFile("page.htx", c.content);
        KvLookupTable table;
        for (const auto& [tag, value] : c.values) {
            ASSERT_TRUE(table.Insert(tag.c_str(), value.c_str()));
        }
        RecordingGenerator generator;
        // The generator only points at the table, which must outlive the call below.
        generator.m_pTable = &table;
        generator.setTemplate("page.htx");
        ASSERT_TRUE(generator.ConstructOutputFromTemplate());
        EXPECT_EQ(generator.Output(), c.expected);
    }
}

TEST_F(OutputGeneratorTest, AdjacentPlaceHoldersGiveAnEmptyPieceBetween) {
    kvtest::WriteFile("page.htx", "[%A%][%B%]\n");
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("A", "first"));
    ASSERT_TRUE(table.Insert("B", "second"));
    RecordingGenerator generator;
    generator.m_pTable = &table;
    generator.setTemplate("page.htx");
    ASSERT_TRUE(generator.ConstructOutputFromTemplate());
    // The text before each place holder is written even when empty, then the value, then the text
    // after the last mark.
    const std::vector<std::string> expected = {"", "first", "", "second", "\n"};
    EXPECT_EQ(generator.pieces, expected);
    EXPECT_EQ(generator.tags, (std::vector<std::string>{"A", "B"}));
}

TEST_F(OutputGeneratorTest, TemplateIsReadAnewOnEveryRun) {
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("V", "1"));
    RecordingGenerator generator;
    generator.m_pTable = &table;
    generator.setTemplate("page.htx");
    kvtest::WriteFile("page.htx", "a[%V%]\n");
    ASSERT_TRUE(generator.ConstructOutputFromTemplate());
    kvtest::WriteFile("page.htx", "b[%V%]\n");
    // Inserting an existing key replaces its value; the second run appends to the pieces already
    // recorded.
    ASSERT_TRUE(table.Insert("V", "2"));
    ASSERT_TRUE(generator.ConstructOutputFromTemplate());
    EXPECT_EQ(generator.Output(), "a1\nb2\n");
}

TEST_F(OutputGeneratorTest, WithoutATablePlaceHoldersProduceNothing) {
    kvtest::WriteFile("page.htx", "a[%V%]b\n");
    RecordingGenerator generator;
    generator.setTemplate("page.htx");
    ASSERT_TRUE(generator.ConstructOutputFromTemplate());
    EXPECT_EQ(generator.Output(), "ab\n");
}

TEST_F(OutputGeneratorTest, HeadersOnAnEmptyTemplateAreExactly43Bytes) {
    kvtest::WriteFile("empty.htx", "");
    {
        // The inner scope ends the generator before out.txt is read.
        FileOutputGenerator generator("out.txt");
        generator.setTemplate("empty.htx");
        generator.setSendHeaders(true);
        ASSERT_TRUE(generator.ConstructOutputFromTemplate());
    }
    const std::string output = kvtest::ReadFile("out.txt");
    EXPECT_EQ(output.size(), 43u);
    EXPECT_EQ(output, kHeaders);
}

TEST_F(OutputGeneratorTest, TemplateThatCannotBeOpenedWritesNothing) {
    struct Case {
        const char* name;
        const char* templatePath;
    };
    // With a missing file or no template set, the call returns false. out.txt is still created but
    // stays empty, even with headers on.
    for (const Case& c : {Case{"missing file", "missing.htx"}, Case{"no template set", nullptr}}) {
        SCOPED_TRACE(c.name);
        {
            FileOutputGenerator generator("out.txt");
            if (c.templatePath != nullptr) {
                generator.setTemplate(c.templatePath);
            }
            generator.setSendHeaders(true);
            EXPECT_FALSE(generator.ConstructOutputFromTemplate());
        }
        ASSERT_TRUE(std::filesystem::exists("out.txt"));
        EXPECT_EQ(kvtest::ReadFile("out.txt"), "");
    }
}

TEST_F(OutputGeneratorTest, FileOutputReplacesAnOlderFile) {
    // The older, longer content must be gone entirely, not just overwritten at the start.
    kvtest::WriteFile("out.txt", "old content that is longer than the new one\n");
    kvtest::WriteFile("port.htx", "var port = [%PORT%];\n");
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("PORT", "4080"));
    {
        FileOutputGenerator generator("out.txt");
        generator.m_pTable = &table;
        generator.setTemplate("port.htx");
        ASSERT_TRUE(generator.ConstructOutputFromTemplate());
    }
    EXPECT_EQ(kvtest::ReadFile("out.txt"), "var port = 4080;\n");
}

TEST_F(OutputGeneratorTest, DefaultOutputGoesToTheSocket) {
    kvtest::SocketPair sockets;
    kvtest::WriteFile("page.htx", "<p>[%NAME%]</p>\n");
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("NAME", "device"));
    OutputGenerator generator;
    generator.m_pTable = &table;
    generator.setTemplate("page.htx");
    generator.setSendHeaders(true);
    generator.setSocket(sockets.First());
    // The first end is closed after generating, so the receive below ends once all output has
    // arrived.
    const bool generated = generator.ConstructOutputFromTemplate();
    sockets.CloseFirst();

    const std::string received = sockets.ReceiveAllOnSecond();
    EXPECT_TRUE(generated);
    EXPECT_EQ(received, std::string(kHeaders) + "<p>device</p>\n");
}

TEST_F(OutputGeneratorTest, StartsWithoutTemplateOrHeadersAndKeepsACopyOfThePath) {
    OutputGenerator generator;
    EXPECT_EQ(generator.getTemplate(), nullptr);
    EXPECT_FALSE(generator.getSendHeaders());
    std::string path = "first.htx";
    generator.setTemplate(path.c_str());
    // Changing the caller's string after setTemplate leaves the stored path unchanged, so the
    // generator keeps its own copy.
    path[0] = 'X';
    EXPECT_STREQ(generator.getTemplate(), "first.htx");
    generator.setTemplate("second.htx");
    EXPECT_STREQ(generator.getTemplate(), "second.htx");
}

}  // namespace
