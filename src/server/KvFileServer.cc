#include "server/KvFileServer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "log/KvLogBatch.h"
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

// Writes the whole buffer; flags are added to the send (MSG_MORE holds a
// header back until the body follows).
int SendBytes(tagREQUEST* request, const char* bytes, uint32_t length, int flags) {
    KvLog* log = KvLog::GetInstance();
    log->LogString("SendBuffer====>:", request->path, 4);
    uint32_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a browser that went away is a send error, not a SIGPIPE.
        const ssize_t result = send(request->socket, bytes + sent, length - sent, MSG_NOSIGNAL | flags);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            log->LogNumber("SendFile SOCKET_ERROR: ", errno, 1);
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
std::size_t WriteFileHeader(char* buffer, std::size_t size, std::string_view path, off_t fileSize) {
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

// A send error of sendfile, as against a read error of the file.
bool IsSocketError(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EAGAIN ||
           error == ENOTSOCK || error == EBADF;
}

enum class Streamed { Done, Failed, Unsupported };

// The file's bytes after the header, with sendfile: no copy through the
// process. Unsupported when the system cannot do it for this file before any
// byte went out.
Streamed StreamWithSendfile(tagREQUEST* request, off_t fileSize) {
    KvLog* log = KvLog::GetInstance();
    off_t offset = 0;
    while (offset < fileSize) {
        log->LogString("SendBuffer====>:", request->path, 4);
        const ssize_t result = sendfile(request->socket, static_cast<int>(request->fileHandle), &offset,
                                        static_cast<std::size_t>(fileSize - offset));
        if (result < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (offset == 0 && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)) {
                return Streamed::Unsupported;
            }
            if (IsSocketError(error)) {
                log->LogNumber("SendFile SOCKET_ERROR: ", error, 1);
                log->LogNumber("-------- BytesSent   : ", static_cast<int32_t>(request->bytesSent), 3);
            } else {
                log->LogNumber("SendFile read error: ", error, 1);
            }
            return Streamed::Failed;
        }
        if (result == 0) {
            return Streamed::Done;  // the file became shorter while it was sent
        }
        request->bytesSent += static_cast<uint32_t>(result);
        log->LogNumber("<===SendBuffer: Total sent: ", static_cast<int32_t>(result), 4);
    }
    return Streamed::Done;
}

// Reads up to size bytes of the open file into buffer: the count, or -1 on
// a read error. Fewer at the end of the file.
ssize_t ReadFully(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = read(fd, buffer + done, size - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return -1;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(done);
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

int SendBuffer(tagREQUEST* request, const char* bytes, uint32_t length) { return SendBytes(request, bytes, length, 0); }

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
    (void)send(request->socket, page.data(), page.size(), MSG_NOSIGNAL);
}

void SendFileWithHeader(tagREQUEST* request, off_t fileSize) {
    // Browsers refuse an answer without a status line: the file goes out
    // behind one. bytesSent counts the file's own bytes only.
    char chunk[kChunkSize];
    const std::size_t headerLength = WriteFileHeader(chunk, sizeof chunk, request->path, fileSize);
    const auto size = static_cast<std::size_t>(fileSize);
    if (size <= sizeof chunk - headerLength) {
        // A small file goes out with its header in one send.
        const ssize_t count = ReadFully(static_cast<int>(request->fileHandle), chunk + headerLength, size);
        if (count < 0) {
            // Nothing is out yet: the browser can still be told.
            KvLog::GetInstance()->LogNumber("SendFile read error: ", errno, 1);
            SendStatusPage(request, kStatusServerError);
            return;
        }
        if (SendBytes(request, chunk, static_cast<uint32_t>(headerLength + static_cast<std::size_t>(count)), 0) != 0) {
            request->bytesSent += static_cast<uint32_t>(count);
        }
        return;
    }
    // Corked, the connection sends only full segments (the header in the
    // first) until the file is out.
    const int on = 1;
    const bool corked = setsockopt(request->socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    if (SendBytes(request, chunk, static_cast<uint32_t>(headerLength), MSG_MORE) != 0 &&
        StreamWithSendfile(request, fileSize) == Streamed::Unsupported) {
        SendFile(request);
    }
    if (corked) {
        const int off = 0;
        setsockopt(request->socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
}

void SendFile(tagREQUEST* request) {
    char chunk[kChunkSize] = {};
    for (;;) {
        const ssize_t count = read(static_cast<int>(request->fileHandle), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The status line and part of the file are out already: a status
            // page now would only corrupt the answer. The closed connection
            // tells the browser, short of its Content-Length.
            KvLog::GetInstance()->LogNumber("SendFile read error: ", errno, 1);
            return;
        }
        if (count == 0) {
            return;
        }
        if (SendBuffer(request, chunk, static_cast<uint32_t>(count)) == 0) {
            return;
        }
        request->bytesSent += static_cast<uint32_t>(count);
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

    const int fd = open(request->path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A folder opens but cannot be served: it counts as not found.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        owner.Notify(kNotifyNotFound, request->path);
        SendStatusPage(request, kStatusNotFound);
        return;
    }
    request->fileHandle = fd;
    if (owner.Notifying()) {
        const std::string_view fullPath = request->path;
        const std::string relative(fullPath.substr(std::min(webRoot.size(), fullPath.size())));
        owner.Notify(kNotifySending, relative.c_str());
    }
    SendFileWithHeader(request, info.st_size);

    if (close(fd) != 0) {
        owner.NotifyText(("Error closing file: " + std::to_string(errno)).c_str());
    } else {
        request->fileHandle = kInvalidFileHandle;
    }
}

}  // namespace kv
