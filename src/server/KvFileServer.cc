#include "server/KvFileServer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "log/KvLogBatch.h"
#include "platform/Socket.h"
#include "server/KvOwnerNotifier.h"

namespace kv {

namespace {

constexpr std::array<const char*, kStatusCount> kStatusTexts = {
    "200 OK",
    "201 Created",
    "202 Accepted",
    "204 No Content",
    "301 Moved Permanently",
    "302 Moved Temporarily",
    "304 Not Modified",
    "400 Bad Request",
    "401 Unauthorized",
    "403 Forbidden",
    "404 Not Found",
    "500 Internal Server Error",
    "501 Not Implemented",
    "502 Bad Gateway",
    "503 Service Unavailable",
};

constexpr std::size_t kChunkSize = 8192;

struct ContentType {
    std::string_view extension;
    const char* type;
};

constexpr ContentType kContentTypes[] = {
    {".html", "text/html"},   {".htm", "text/html"},     {".js", "text/javascript"},    {".css", "text/css"},
    {".png", "image/png"},    {".gif", "image/gif"},     {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"}, {".svg", "image/svg+xml"}, {".json", "application/json"}, {".txt", "text/plain"},
};

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// Writes the whole buffer; more holds the bytes back until the body follows
// (a header).
int SendBytes(tagREQUEST* request, const char* bytes, uint32_t length, bool more) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("SendBuffer====>:", request->path, 4);
    uint32_t sent = 0;
    while (sent < length) {
        const long result = platform::SendSome(request->socket, bytes + sent, length - sent, more);
        if (result < 0) {
            log->LogNumber("SendFile SOCKET_ERROR: ", platform::LastSocketError(), 1);
            log->LogNumber("-------- BytesSent   : ", static_cast<int32_t>(sent), 3);
            return 0;
        }
        sent += static_cast<uint32_t>(result);
    }
    log->LogNumber("<===SendBuffer: Total sent: ", static_cast<int32_t>(sent), 4);
    return 1;
}

// Appends text at out (within end); the new end of the text.
char* Append(char* out, const char* end, std::string_view text) {
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(end - out));
    std::memcpy(out, text.data(), length);
    return out + length;
}

// The status line and headers before a file of size bytes, written into
// buffer; its length.
std::size_t WriteFileHeader(char* buffer, std::size_t size, std::string_view path, int64_t fileSize) {
    const char* end = buffer + size;
    char* out = Append(buffer, end, "HTTP/1.0 200 OK\nContent-Type: ");
    out = Append(out, end, ContentTypeFor(path));
    out = Append(out, end, "\nContent-Length: ");
    char number[24];
    const auto converted = std::to_chars(number, number + sizeof number, static_cast<long long>(fileSize));
    out = Append(out, end, std::string_view(number, static_cast<std::size_t>(converted.ptr - number)));
    out = Append(out, end, "\n\n");
    return static_cast<std::size_t>(out - buffer);
}

// The file's bytes after the header, without a copy through the process.
// Unsupported when the system cannot do it for this file before any byte went
// out.
platform::FileSend StreamFile(tagREQUEST* request, const platform::File& file, int64_t fileSize) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("SendBuffer====>:", request->path, 4);
    int64_t offset = 0;
    const uint32_t before = request->bytesSent;
    const platform::FileSend result = platform::SendFileBytes(request->socket, file.NativeHandle(), &offset,
                                                              static_cast<std::size_t>(fileSize), request->bytesSent);
    if (result == platform::FileSend::Failed) {
        const int error = platform::LastSocketError();
        if (platform::IsConnectionError(error)) {
            log->LogNumber("SendFile SOCKET_ERROR: ", error, 1);
            log->LogNumber("-------- BytesSent   : ", static_cast<int32_t>(request->bytesSent), 3);
        } else {
            log->LogNumber("SendFile read error: ", error, 1);
        }
    } else if (result == platform::FileSend::Done) {
        log->LogNumber("<===SendBuffer: Total sent: ", static_cast<int32_t>(request->bytesSent - before), 4);
    }
    return result;
}

// Reads up to size bytes of the file from offset into buffer: the count, less
// only at the end of the file; none on a read error (logged).
std::optional<std::size_t> ReadFully(const platform::File& file, int64_t offset, char* buffer, std::size_t size) {
    std::size_t got = 0;
    if (!file.ReadAt(offset, std::span(reinterpret_cast<uint8_t*>(buffer), size), got)) {
        KvLog::GetInstance()->LogString("SendFile read error: ", platform::File::LastErrorText().c_str(), 1);
        return std::nullopt;
    }
    return got;
}

}  // namespace

const char* StatusText(int index) {
    return index >= 0 && index < kStatusCount ? kStatusTexts[static_cast<std::size_t>(index)] : nullptr;
}

const char* ContentTypeFor(std::string_view path) {
    for (const ContentType& candidate : kContentTypes) {
        if (EndsWithIgnoringCase(path, candidate.extension)) {
            return candidate.type;
        }
    }
    return "application/octet-stream";
}

int SendBuffer(tagREQUEST* request, const char* bytes, uint32_t length) {
    return SendBytes(request, bytes, length, false);
}

void SendStatusPage(tagREQUEST* request, int index) {
    const char* status = StatusText(index);
    if (status == nullptr) {
        return;
    }
    // Browsers refuse an answer without a status line, so the page gets one.
    const std::string body = std::string("<body><h1>") + status + "</h1></body>";
    const std::string page = std::string("HTTP/1.0 ") + status +
                             "\nContent-Type: text/html\nContent-Length: " + std::to_string(body.size()) + "\n\n" +
                             body;
    (void)platform::SendAll(request->socket, page.data(), page.size());
}

void SendFileWithHeader(tagREQUEST* request, const platform::File& file, int64_t fileSize) {
    // Browsers refuse an answer without a status line: the file goes out
    // behind one. bytesSent counts the file's own bytes only.
    char chunk[kChunkSize];
    const std::size_t headerLength = WriteFileHeader(chunk, sizeof chunk, request->path, fileSize);
    const auto size = static_cast<std::size_t>(fileSize);
    if (size <= sizeof chunk - headerLength) {
        // A small file goes out with its header in one send.
        const std::optional<std::size_t> count = ReadFully(file, 0, chunk + headerLength, size);
        if (!count) {
            // Nothing is out yet: the browser can still be told.
            SendStatusPage(request, kStatusServerError);
            return;
        }
        if (SendBytes(request, chunk, static_cast<uint32_t>(headerLength + *count), false) != 0) {
            request->bytesSent += static_cast<uint32_t>(*count);
        }
        return;
    }
    // Corked, the connection sends only full segments (the header in the
    // first) until the file is out.
    const bool corked = platform::SetCorked(request->socket, true);
    if (SendBytes(request, chunk, static_cast<uint32_t>(headerLength), true) != 0 &&
        StreamFile(request, file, fileSize) == platform::FileSend::Unsupported) {
        SendFile(request, file);
    }
    if (corked) {
        platform::SetCorked(request->socket, false);
    }
}

void SendFile(tagREQUEST* request, const platform::File& file, int64_t offset) {
    char chunk[kChunkSize] = {};
    for (;;) {
        // After a read error the status line and part of the file are out
        // already: a status page now would only corrupt the answer. The closed
        // connection tells the browser, short of its Content-Length.
        const std::optional<std::size_t> count = ReadFully(file, offset, chunk, sizeof chunk);
        if (!count || *count == 0) {
            return;
        }
        if (SendBuffer(request, chunk, static_cast<uint32_t>(*count)) == 0) {
            return;
        }
        request->bytesSent += static_cast<uint32_t>(*count);
        offset += static_cast<int64_t>(*count);
    }
}

void ServeFile(KvDevice& device, const KvOwnerNotifier& owner, std::string_view webRoot, tagREQUEST* request,
               KvLogBatch& entries) {
    KvLog* log = KvLog::GetInstance();
    if (!device.GetConfigurationLoaded()) {
        entries.Write();  // the caller's entries come before the loading's
        if (device.LoadConfiguration() != 0) {
            log->Log("Cannot init Device", 1);
            return;
        }
    }
    // The peer's address, as accept gave it: asking the socket again would
    // only repeat it.
    const char* address = request->peerAddress;
    if (address[0] == '\0') {
        entries.Write();
        log->Log("Unable to get peer address", 1);
        return;
    }
    entries.LogString("I think request is from ", address, 3);
    entries.Write();
    if (!device.IsAllowedHost(address)) {
        log->LogString("Invalid host ", address, 1);
        return;
    }
    if (!device.IsAllowedFile(request->path)) {
        log->LogString("Not allowed to access file ", request->path, 1);
        return;
    }

    // A folder cannot be served: it counts as not found.
    const platform::File file = platform::File::Open(request->path, platform::File::Access::ReadOnly);
    const std::optional<int64_t> size = file.Valid() ? file.RegularSize() : std::nullopt;
    if (!size) {
        owner.Notify(kNotifyNotFound, request->path);
        SendStatusPage(request, kStatusNotFound);
        return;
    }
    request->fileHandle = file.NativeHandle();
    if (owner.Notifying()) {
        const std::string_view fullPath = request->path;
        const std::string relative(fullPath.substr(std::min(webRoot.size(), fullPath.size())));
        owner.Notify(kNotifySending, relative.c_str());
    }
    SendFileWithHeader(request, file, *size);
    // The file closes with its owner here; the record no longer names it.
    request->fileHandle = kInvalidFileHandle;
}

}  // namespace kv
