/*
 * Tests the request parser and the file server's helpers by calling them directly, without a
 * running server. A table of request lines goes through ParseRequestText, which is checked for its
 * status index, the mapped path and resource, and the query with its QUERY_STRING environment
 * block. ReceiveRequest and SendStatusPage are run over a socket pair, and ContentTypeFor,
 * StatusText and FormatNewText are checked on their own. The parse test needs kav.ini in a scoped
 * work directory, and it reads the debug log only after releasing the log instance.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/KvLog.h"
#include "server/KvFileServer.h"
#include "server/KvRequestParser.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

using namespace kv;

namespace {

// One row of the parse table: a null path or resource skips that comparison, and any nonzero
// status also skips the query and environment checks.
struct ParseCase {
    const char* name;
    std::string requestText;
    std::string webRoot;
    int status;
    const char* path;
    const char* resource;
    const char* query;  // null: none
};

}  // namespace

TEST(RequestParserTest, RequestLinesGiveTheirRecordsOrStatus) {
    // A 300-character name for the "path too long" row, which the table expects to be refused with
    // status 7.
    const std::string longName(300, 'a');
    const std::vector<ParseCase> cases = {
        {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "/web", 0, "/web/index.html", "", nullptr},
        {"empty target", "GET  \n", "/web", 7, "", "", nullptr},
        {"lower-case method", "get /vclient/engine.html HTTP/1.0\n", "/web", 0, "/web/vclient/engine.html",
         "vclient/engine.html", nullptr},
        {"module with query", "GET /KvStatusModule.dll?operation=init HTTP/1.1\r\n", "/web", 0,
         "/web/KvStatusModule.dll", "KvStatusModule.dll", "operation=init"},
        {"query kept undecoded", "GET /a.html?x=%41+b HTTP/1.1\r\n", "/web", 0, "/web/a.html", "a.html", "x=%41+b"},
        {"other method", "POST /index.html HTTP/1.1\r\n", "/web", 12, "", "", nullptr},
        {"nothing received", "", "/web", 12, "", "", nullptr},
        {"method only", "GET\n", "/web", 7, "", "", nullptr},
        {"absolute target", "GET http://host:81/vclient/a.html HTTP/1.0\n", "/web", 0, "/web/vclient/a.html",
         "vclient/a.html", nullptr},
        {"absolute target without path", "GET http://host:81 HTTP/1.0\n", "/web", 7, "", "", nullptr},
        {"parent step", "GET /../kav.ini HTTP/1.0\n", "/web", 7, nullptr, nullptr, nullptr},
        {"double dot in a name", "GET /a..b.html HTTP/1.0\n", "/web", 7, nullptr, nullptr, nullptr},
        {"web root with dots", "GET /index.html HTTP/1.0\n", "/x/../web", 7, nullptr, nullptr, nullptr},
        {"target outside the root", "GET .bak/index.html HTTP/1.0\n", "/web", 7, nullptr, nullptr, nullptr},
        {"one-character target", "GET x HTTP/1.0\n", "/web", 0, "/web/index.html", "x", nullptr},
        {"carriage return stays in the target", "GET /a.html\r\n", "/web", 0, "/web/a.html\r", "a.html\r", nullptr},
        {"path too long", "GET /" + longName + " HTTP/1.0\n", "/web", 7, nullptr, nullptr, nullptr},
        {"query too long", "GET /m.dll?q=" + std::string(4100, 'q') + " HTTP/1.0\n", "/web", 7, nullptr, nullptr,
         nullptr},
    };
    kvtest::ScopedWorkDir dir;
    kvtest::WriteFile("kav.ini", "[Kavlane]\nLogLevel=3\n");
    KvLog::ReleaseInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is zero-filled and one byte longer than kReceiveBufferSize, so the copy below
        // always stays terminated, even when a row's text is longer than the buffer and is cut at
        // kReceiveBufferSize.
        std::vector<char> buffer(kReceiveBufferSize + 1, '\0');
        std::memcpy(buffer.data(), c.requestText.data(), std::min(c.requestText.size(), kReceiveBufferSize));
        tagREQUEST request{};
        ASSERT_EQ(ParseRequestText(&request, buffer.data(), c.webRoot), c.status);
        if (c.path != nullptr) {
            EXPECT_STREQ(request.path, c.path);
        }
        if (c.resource != nullptr) {
            EXPECT_STREQ(request.resource, c.resource);
        }
        // A refused request is checked only for its status and the fields the row names.
        if (c.status != 0) {
            continue;
        }
        // With no query, the record must hold a null query and an empty environment block.
        if (c.query == nullptr) {
            EXPECT_EQ(request.query, nullptr);
            EXPECT_EQ(request.environment[0], '\0');
        } else {
            ASSERT_NE(request.query, nullptr);
            EXPECT_STREQ(request.query, c.query);
            const std::string variable = std::string("QUERY_STRING=") + c.query;
            EXPECT_EQ(std::string(request.environment), variable);
            // Past the variable's own terminator at variable.size(), the next two bytes must also
            // be zero, so the block holds only this one variable.
            EXPECT_EQ(request.environment[variable.size() + 1], '\0');
            EXPECT_EQ(request.environment[variable.size() + 2], '\0');
        }
    }
    // The log is released before its file is read, and the expected error line is the one the
    // "absolute target without path" row produces.
    KvLog::ReleaseInstance();
    EXPECT_NE(kvtest::ReadFile(kDebugLogFile).find("Error: malformed remote request beginning: : host:81\n"),
              std::string::npos);
}

TEST(RequestParserTest, ReceiveCountsBytesAndReportsErrors) {
    kvtest::ScopedWorkDir dir;
    kvtest::SocketPair sockets;
    const std::string text = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(platform::SendAll(sockets.Second(), text.data(), text.size()));
    tagREQUEST request{};
    request.socket = sockets.First();
    char buffer[kReceiveBufferSize + 1];
    // The 18 bytes of "GET / HTTP/1.0\r\n\r\n" arrive in one receive, and bytesReceived must count
    // exactly those bytes.
    EXPECT_TRUE(ReceiveRequest(&request, buffer, kReceiveBufferSize));
    EXPECT_EQ(request.bytesReceived, text.size());
    EXPECT_EQ(std::string(buffer), text);

    sockets.CloseSecond();
    // A peer that has closed gives a zero-byte receive: the call still succeeds and leaves an
    // empty string in the buffer.
    EXPECT_TRUE(ReceiveRequest(&request, buffer, kReceiveBufferSize)) << "a closed peer is no error";
    EXPECT_EQ(buffer[0], '\0');
    sockets.CloseFirst();

    request.socket = platform::kInvalidSocket;
    // Only a failed receive, here on an invalid socket, makes the call return false.
    EXPECT_FALSE(ReceiveRequest(&request, buffer, kReceiveBufferSize));
}

TEST(FileServerTest, StatusPagesCarryAStatusLine) {
    kvtest::SocketPair sockets;
    tagREQUEST request{};
    request.socket = sockets.First();
    SendStatusPage(&request, kStatusNotFound);
    // Indexes outside the status table must send nothing, so only the 404 page reaches the peer.
    SendStatusPage(&request, 15);  // out of range: nothing
    SendStatusPage(&request, -1);
    // Shutting down the sending side ends the stream, so ReceiveAllOnSecond returns instead of
    // waiting.
    platform::ShutdownSending(sockets.First());
    const std::string answer = sockets.ReceiveAllOnSecond();
    // Header lines end in a bare "\n", and Content-Length 35 is the body's length: 6 for "<body>",
    // 4 for "<h1>", 13 for "404 Not Found", 5 for "</h1>" and 7 for "</body>".
    EXPECT_EQ(answer,
              "HTTP/1.0 404 Not Found\nContent-Type: text/html\nContent-Length: 35\n\n"
              "<body><h1>404 Not Found</h1></body>");
}

TEST(FileServerTest, ContentTypesFollowTheExtension) {
    // Matching ignores case ("a.HTM"), looks only at the last extension ("port.js.bak") and falls
    // back to application/octet-stream.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/w/index.html", "text/html"},
        {"/w/a.HTM", "text/html"},
        {"/w/app.js", "text/javascript"},
        {"/w/s.css", "text/css"},
        {"/w/i.png", "image/png"},
        {"/w/i.gif", "image/gif"},
        {"/w/i.jpg", "image/jpeg"},
        {"/w/i.jpeg", "image/jpeg"},
        {"/w/favicon.ico", "image/x-icon"},
        {"/w/l.svg", "image/svg+xml"},
        {"/w/d.json", "application/json"},
        {"/w/r.txt", "text/plain"},
        {"/w/port.js.bak", "application/octet-stream"},
        {"/w/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_STREQ(ContentTypeFor(path), type) << path;
    }
}

// The parser and the server name statuses by index: each named index must
// give its HTTP code, and every entry must be a code with its reason.
TEST(FileServerTest, StatusIndexesGiveTheirHttpStatus) {
    EXPECT_STREQ(StatusText(0), "200 OK");
    EXPECT_STREQ(StatusText(kStatusBadRequest), "400 Bad Request");
    EXPECT_STREQ(StatusText(kStatusForbidden), "403 Forbidden");
    EXPECT_STREQ(StatusText(kStatusNotFound), "404 Not Found");
    EXPECT_STREQ(StatusText(kStatusServerError), "500 Internal Server Error");
    EXPECT_STREQ(StatusText(kStatusNotImplemented), "501 Not Implemented");
    // The loop starts from 0, so the first code only has to be positive before the range checks
    // apply.
    int previous = 0;
    for (int index = 0; index < kStatusCount; ++index) {
        SCOPED_TRACE(index);
        ASSERT_NE(StatusText(index), nullptr);
        const std::string text = StatusText(index);
        ASSERT_GT(text.size(), 4u);
        // The first non-digit at position 3 means exactly three leading digits, which must be
        // followed by a space and a reason.
        EXPECT_EQ(text.find_first_not_of("0123456789"), 3u);
        EXPECT_EQ(text[3], ' ');
        const int code = std::stoi(text.substr(0, 3));
        EXPECT_GE(code, 200);
        EXPECT_LT(code, 600);
        EXPECT_GT(code, previous) << "codes in ascending order, each once";
        previous = code;
    }
    // kStatusCount is one past the last entry, and both it and -1 must give null.
    EXPECT_EQ(StatusText(kStatusCount), nullptr);
    EXPECT_EQ(StatusText(-1), nullptr);
}

TEST(RequestParserTest, FormatNewTextReplacesItsOneArgument) {
    EXPECT_EQ(FormatNewText("QUERY_STRING=%s", "a=1"), "QUERY_STRING=a=1");
    // The result has no fixed length limit: 13 characters of "QUERY_STRING=" plus 10000 of
    // argument give 10013.
    EXPECT_EQ(FormatNewText("QUERY_STRING=%s", std::string(10000, 'x').c_str()).size(), 10013u);
    // A format without %s comes back unchanged, and its argument is dropped.
    EXPECT_EQ(FormatNewText("plain", "ignored"), "plain");
}
