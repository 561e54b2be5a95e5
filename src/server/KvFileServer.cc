#include "server/KvFileServer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "server/KvHttpServer.h"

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
    KvLog* log = KvLog::GetInstance();
    log->LogString("SendBuffer====>:", request->path, 4);
    uint32_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a browser that went away is a send error, not a SIGPIPE.
        const ssize_t result = send(request->socket, bytes + sent, length - sent, MSG_NOSIGNAL);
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

void ServeFile(KvHttpServer& server, tagREQUEST* request) {
    KvLog* log = KvLog::GetInstance();
    KvDevice& device = server.GetDevice();
    if (!device.GetConfigurationLoaded() && device.LoadConfiguration() != 0) {
        log->Log("Cannot init Device", 1);
        return;
    }
    // The peer's address, as accept gave it: asking the socket again would
    // only repeat it.
    const char* address = request->peerAddress;
    if (address[0] == '\0') {
        log->Log("Unable to get peer address", 1);
        return;
    }
    log->LogString("I think request is from ", address, 3);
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
        server.Notify(kNotifyNotFound, request->path);
        SendStatusPage(request, kStatusNotFound);
        return;
    }
    request->fileHandle = fd;
    const std::string_view path = request->path;
    if (server.Notifying()) {
        const std::string webRoot = server.GetWebRoot();
        const std::string relative(path.substr(std::min(webRoot.size(), path.size())));
        server.Notify(kNotifySending, relative.c_str());
    }

    // Browsers refuse an answer without a status line: the file goes out
    // behind one. bytesSent counts the file's own bytes only.
    const std::string header = std::string("HTTP/1.0 200 OK\nContent-Type: ") + ContentTypeFor(path) +
                               "\nContent-Length: " + std::to_string(info.st_size) + "\n\n";
    if (SendBuffer(request, header.data(), static_cast<uint32_t>(header.size())) != 0) {
        SendFile(request);
    }

    if (close(fd) != 0) {
        server.NotifyOwner(("Error closing file: " + std::to_string(errno)).c_str());
    } else {
        request->fileHandle = kInvalidFileHandle;
    }
}

}  // namespace kv
