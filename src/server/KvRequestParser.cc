#include "server/KvRequestParser.h"

#include <cstring>
#include <strings.h>

#include "log/KvLog.h"
#include "log/KvLogBatch.h"
#include "platform/Socket.h"
#include "platform/TickCount.h"
#include "server/KvFileServer.h"
#include "server/KvOwnerNotifier.h"

namespace kv {

namespace {

// Bytes a closing connection reads and drops at most.
constexpr std::size_t kMaxDroppedBytes = 256 * 1024;

// Like strtok_r with blank and line feed as delimiters: a carriage return is
// part of a token.
char* NextToken(char*& cursor) {
    while (*cursor == ' ' || *cursor == '\n') {
        ++cursor;
    }
    if (*cursor == '\0') {
        return nullptr;
    }
    char* token = cursor;
    while (*cursor != '\0' && *cursor != ' ' && *cursor != '\n') {
        ++cursor;
    }
    if (*cursor != '\0') {
        *cursor++ = '\0';
    }
    return token;
}

// Copies text into a fixed field; false (field untouched) when it does not fit.
bool CopyField(char* field, std::size_t size, std::string_view text) {
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

}  // namespace

std::string FormatNewText(const char* format, const char* argument) {
    // std::string grows as needed: no fixed working buffer to overflow, and an
    // allocation failure is an exception the client thread catches.
    std::string text;
    const std::string_view pattern = format != nullptr ? format : "";
    const std::size_t at = pattern.find("%s");
    if (at == std::string_view::npos) {
        return std::string(pattern);
    }
    text.append(pattern.substr(0, at));
    text.append(argument != nullptr ? argument : "");
    text.append(pattern.substr(at + 2));
    return text;
}

bool ReceiveRequest(tagREQUEST* request, char* buffer, std::size_t size) {
    KvLog* log = KvLog::GetInstance();
    // Only the terminator after what arrives is written, not the whole
    // buffer: a connection that sends nothing touches no page of it.
    const long received = platform::Receive(request->socket, buffer, size);
    buffer[received > 0 ? static_cast<std::size_t>(received) : 0] = '\0';
    if (received < 0) {
        const int error = platform::LastSocketError();
        log->LogNumber("recv SOCKET_ERROR: ", error, 1);
        log->LogNumber("recv SOCKET_ERROR: ", error, 4);
        return false;
    }
    // The two trace entries go to the log in one write.
    KvLogBatch entries;
    if (received == 0) {
        entries.Log("recv 0 bytes: 'graceful closure'", 3);
    } else {
        entries.LogNumber("recv nRet ", static_cast<int32_t>(received), 3);
        request->bytesReceived += static_cast<uint32_t>(received);
    }
    entries.Log("ReceiveRequest: normal return", 3);
    return true;
}

int ParseRequestText(tagREQUEST* request, char* buffer, const std::string& webRoot) {
    char* cursor = buffer;
    const char* method = NextToken(cursor);
    if (method == nullptr || strcasecmp(method, "GET") != 0) {
        return kStatusNotImplemented;
    }
    request->method = 0;
    char* target = NextToken(cursor);
    if (target == nullptr) {
        return kStatusBadRequest;
    }

    std::memset(request->environment, 0, sizeof request->environment);
    if (char* question = std::strchr(target, '?')) {
        *question = '\0';
        request->query = question + 1;
        const std::string variable = FormatNewText("QUERY_STRING=%s", request->query);
        // The block ends with the variable's zero and two more.
        if (variable.size() + 3 > sizeof request->environment) {
            return kStatusBadRequest;
        }
        std::memcpy(request->environment, variable.data(), variable.size());
    }

    std::string_view path = target;
    if (path.starts_with("http://")) {
        const std::size_t slash = path.find('/', 7);
        if (slash == std::string_view::npos) {
            KvLog::GetInstance()->LogString(
                "Error: malformed remote request beginning: ", std::string(path.substr(7)).c_str(), 3);
            return kStatusBadRequest;
        }
        path.remove_prefix(slash);  // the host part is dropped unread
    }
    // A longer target that does not start at the root would be glued to the
    // web root's own name ("/web" + ".bak/x" is "/web.bak/x"): refused.
    if (path.size() > 1 && !path.starts_with("/")) {
        return kStatusBadRequest;
    }
    const std::string_view resource = path.starts_with("/") ? path.substr(1) : path;
    const std::string fullPath = webRoot + (path.size() <= 1 ? std::string("/index.html") : std::string(path));
    if (!CopyField(request->resource, sizeof request->resource, resource) ||
        !CopyField(request->path, sizeof request->path, fullPath)) {
        return kStatusBadRequest;
    }
    if (fullPath.find("..") != std::string::npos) {
        return kStatusBadRequest;
    }
    return 0;
}

bool EndsWithEmptyLine(const char* text, std::size_t length) {
    const std::string_view received(text, length);
    return received.ends_with("\n\n") || received.ends_with("\n\r\n");
}

void CloseClient(const KvOwnerNotifier& owner, tagREQUEST* request, bool unread) {
    if (owner.Notifying()) {
        owner.NotifyText(("Closing socket: " + std::to_string(request->socket)).c_str());
    }
    platform::ShutdownSending(request->socket);
    if (unread) {
        // Only what has come already is read: the answer is out, and a
        // browser that goes on sending must not hold the thread.
        char scratch[4096];
        std::size_t dropped = 0;
        while (dropped < kMaxDroppedBytes) {
            const long count = platform::ReceiveWaiting(request->socket, scratch, sizeof scratch);
            if (count <= 0) {
                break;
            }
            dropped += static_cast<std::size_t>(count);
        }
    }
    if (const int error = platform::CloseSocket(request->socket); error != 0) {
        owner.NotifySocketError("closesocket()", error);
    }
    const KvConnectionStats stats{platform::GetTickCount() - request->acceptTicks, request->bytesReceived,
                                  request->bytesSent};
    owner.Notify(kNotifyClosed, &stats);
}

}  // namespace kv
