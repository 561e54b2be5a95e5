/*
 * Feeds KvAnswerReader with answers split into chunks and checks what it passes on and what it
 * decides. The reader writes the body into the string it was built with, drops a leading HTTP
 * status line and headers up to the first empty line, and returns a Verdict for each chunk; a
 * refusal status or an answer over kMaxAnswerBytes ends the run. The chunk suite stops at the
 * first verdict other than kContinue and calls Finish only when every chunk was taken, then
 * compares verdict and stream. The length suite calls Finish and checks CutShort against a
 * Content-Length header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/KvAnswerReader.h"

using namespace kv;

namespace {

using Verdict = KvAnswerReader::Verdict;

// One chunk scenario: the chunks in arrival order, the verdict expected after the last one fed,
// and the body text expected in the stream. PrintTo prints only the name, so a failing case with a
// chunk of kMaxAnswerBytes bytes is not dumped whole.
struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    Verdict last;
    std::string stream;
    friend void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }
};

class AnswerReaderTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(AnswerReaderTest, TakesChunks) {
    const ChunkCase& c = GetParam();
    std::string stream;
    // The reader appends body bytes to stream, so stream is checked only once the reader is done.
    KvAnswerReader reader(stream);
    Verdict verdict = Verdict::kContinue;
    for (const std::string& chunk : c.chunks) {
        verdict = reader.AddChunk(chunk);
        // Stops the way a caller drops the connection: in answer_past_the_limit_refused the first
        // chunk of kMaxAnswerBytes bytes gives kContinue and lands in the stream, while the
        // one-byte chunk after it gives kTooLong and is not added, so the stream holds exactly
        // kMaxAnswerBytes bytes.
        if (verdict != Verdict::kContinue) {
            break;
        }
    }
    // Finish is skipped after a refusal. Cases whose header never reaches an empty line, such as
    // status_without_empty_line_taken_whole, expect the held text in the stream at this point,
    // after Finish.
    if (verdict == Verdict::kContinue) {
        reader.Finish();
    }
    EXPECT_EQ(verdict, c.last);
    EXPECT_EQ(stream, c.stream);
}

// A body with no status line; the X=a=1 line shows that values holding '=' pass through unchanged.
const std::string kBody = "StatusCode=200\r\nN=OK\r\nD=done\r\nX=a=1\r\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Chunks, AnswerReaderTest,
    testing::Values(
        ChunkCase{"bare_body", {kBody}, Verdict::kContinue, kBody},
        ChunkCase{"status_and_headers", {"HTTP/1.0 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\n" + kBody},
                  Verdict::kContinue, kBody},
        ChunkCase{"only_the_first_empty_line_cuts", {"HTTP/1.1 200 OK\r\n\r\nA\r\n\r\nB"}, Verdict::kContinue,
                  "A\r\n\r\nB"},
        ChunkCase{"status_without_empty_line_taken_whole", {"HTTP/1.1 404 Not Found\r\nX: y"}, Verdict::kContinue,
                  "HTTP/1.1 404 Not Found\r\nX: y"},
        ChunkCase{"header_split_over_chunks", {"HTTP/1.0 200 OK\r\nVia: 1.0 proxy\r\n", "Server: x\r\n\r\n" + kBody},
                  Verdict::kContinue, kBody},
        ChunkCase{"empty_line_split_over_chunks", {"HTTP/1.1 200 OK\r\n\r", "\n" + kBody.substr(0, 9), kBody.substr(9)},
                  Verdict::kContinue, kBody},
        ChunkCase{"status_line_split_over_chunks", {"HTTP/1.", "1 407 Proxy Authentication Required\r\n\r\n"},
                  Verdict::kCredentialsRequired, ""},
        ChunkCase{"header_held_no_longer_than_the_buffer",
                  {"HTTP/1.0 200 OK\r\n" + std::string(KvAnswerReader::kMaxHeldText, 'x'), "y"},
                  Verdict::kContinue, "HTTP/1.0 200 OK\r\n" + std::string(KvAnswerReader::kMaxHeldText, 'x') + "y"},
        ChunkCase{"status_500_passed_on", {"HTTP/1.0 500 Oops\r\n\r\nbody"}, Verdict::kContinue, "body"},
        ChunkCase{"proxy_407_http11", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
                  Verdict::kCredentialsRequired, ""},
        ChunkCase{"proxy_407_http10", {"HTTP/1.0 407 x\r\n\r\nbody"}, Verdict::kCredentialsRequired, ""},
        ChunkCase{"forbidden_403", {"HTTP/1.0 403 Forbidden\r\n\r\nbody"}, Verdict::kForbidden, ""},
        ChunkCase{"proxy_error_502", {"HTTP/1.1 502 Bad Gateway\r\n\r\nbody"}, Verdict::kProxyError, ""},
        ChunkCase{"407_wins_over_403", {"HTTP/1.1 403 x\r\nVia: HTTP/1.1 407\r\n\r\n"},
                  Verdict::kCredentialsRequired, ""},
        ChunkCase{"refusal_anywhere_in_a_status_chunk", {"HTTP/1.0 200 OK\r\n\r\nD=HTTP/1.1 403"},
                  Verdict::kForbidden, ""},
        ChunkCase{"later_chunk_beginning_with_status_is_checked", {"HTTP/1.0 200 OK\r\n\r\nA=", "HTTP/1.0 403 not a status"},
                  Verdict::kForbidden, "A="},
        ChunkCase{"later_chunk_not_status_appended_whole", {"HTTP/1.0 200 OK\r\n\r\nA=", "x HTTP/1.0 403\r\n\r\ny"},
                  Verdict::kContinue, "A=x HTTP/1.0 403\r\n\r\ny"},
        ChunkCase{"chunk_counts_to_its_first_nul", {std::string("ab\0cd", 5), "ef"}, Verdict::kContinue, "abef"},
        ChunkCase{"answer_up_to_the_limit_taken",
                  {"HTTP/1.0 200 OK\r\n\r\n" + std::string(KvAnswerReader::kMaxAnswerBytes - 1, 'x'), "y"},
                  Verdict::kContinue, std::string(KvAnswerReader::kMaxAnswerBytes - 1, 'x') + "y"},
        ChunkCase{"answer_past_the_limit_refused",
                  {std::string(KvAnswerReader::kMaxAnswerBytes, 'x'), "y"}, Verdict::kTooLong,
                  std::string(KvAnswerReader::kMaxAnswerBytes, 'x')},
        ChunkCase{"one_chunk_past_the_limit_refused", {std::string(KvAnswerReader::kMaxAnswerBytes + 1, 'x')},
                  Verdict::kTooLong, ""},
        ChunkCase{"lower_case_status_is_not_a_status", {"http/1.0 403 x\r\n\r\nb"}, Verdict::kContinue,
                  "http/1.0 403 x\r\n\r\nb"}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(AnswerReader, TheLastChunkJoinsTheHeaderPieces) {
    std::string stream;
    KvAnswerReader reader(stream);
    // No empty line yet, so the status and header text is held back and nothing reaches the
    // stream.
    reader.AddChunk("HTTP/1.0 200 OK\r\nVia: 1.0 proxy\r\n");
    EXPECT_EQ(stream, "");
    reader.AddChunk("Server: x\r\n\r\nA");
    // LastChunk returns the held header text joined with the new chunk, not the second chunk
    // alone; only the part after the empty line, A, reaches the stream.
    EXPECT_EQ(reader.LastChunk(), "HTTP/1.0 200 OK\r\nVia: 1.0 proxy\r\nServer: x\r\n\r\nA");
    EXPECT_EQ(stream, "A");
}

TEST(AnswerReader, RemembersTheLastChunk) {
    std::string stream;
    KvAnswerReader reader(stream);
    EXPECT_FALSE(reader.ReceivedAny());
    reader.AddChunk("HTTP/1.0 200 OK\r\nVia: 1.1 proxy\r\n\r\nA");
    reader.AddChunk("B");
    EXPECT_TRUE(reader.ReceivedAny());
    // Once the header is over, LastChunk holds only the most recent chunk, while StatusChunk keeps
    // the chunk that carried the header.
    EXPECT_EQ(reader.LastChunk(), "B");
    // The header lines stay at hand when the body came apart from them.
    EXPECT_EQ(reader.StatusChunk(), "HTTP/1.0 200 OK\r\nVia: 1.1 proxy\r\n\r\nA");
    EXPECT_EQ(stream, "AB");
}

// One length scenario: the chunks, all expected to be taken with kContinue, and whether CutShort
// should report a body shorter than its Content-Length.
struct LengthCase {
    const char* name;
    std::vector<std::string> chunks;
    bool cutShort;
    friend void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }
};

class AnswerLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(AnswerLengthTest, HoldsTheBodyAgainstItsAnnouncedLength) {
    std::string stream;
    KvAnswerReader reader(stream);
    for (const std::string& chunk : GetParam().chunks) {
        // ASSERT, so a refused chunk ends the case before CutShort is read from a reader that
        // stopped early.
        ASSERT_EQ(reader.AddChunk(chunk), Verdict::kContinue);
    }
    // CutShort is read only after Finish, once every body byte is counted. In cut_short the header
    // announces 5 and the chunks bring ab and cd, 4 bytes, so it is true; in
    // name_in_any_case_value_padded the padded value is read as 3 against 2 body bytes. A longer
    // body, a bad value, a look-alike name or no header at all give false.
    reader.Finish();
    EXPECT_EQ(reader.CutShort(), GetParam().cutShort);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lengths, AnswerLengthTest,
    testing::Values(
        LengthCase{"whole", {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcd"}, false},
        LengthCase{"whole_over_chunks", {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"}, false},
        LengthCase{"cut_short", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nab", "cd"}, true},
        LengthCase{"nothing_after_the_header", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"}, true},
        LengthCase{"longer_than_announced_is_no_cut", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nab"}, false},
        LengthCase{"name_in_any_case_value_padded", {"HTTP/1.1 200 OK\r\nCONTENT-length: \t3 \r\n\r\nab"}, true},
        LengthCase{"no_length_no_cut", {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nab"}, false},
        LengthCase{"bare_body_no_cut", {"StatusCode=200\r\n"}, false},
        LengthCase{"bad_length_ignored", {"HTTP/1.0 200 OK\r\nContent-Length: 9x\r\n\r\nab"}, false},
        LengthCase{"other_header_ending_in_the_name_ignored",
                   {"HTTP/1.0 200 OK\r\nX-Content-Length: 9\r\n\r\nab"}, false},
        LengthCase{"header_split_over_chunks",
                   {"HTTP/1.0 200 OK\r\nContent-Le", "ngth: 3\r\n\r\nab"}, true}),
    [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
