#include "log/KvLogTail.h"

#include <algorithm>
#include <optional>
#include <span>

#include "log/KvLog.h"
#include "platform/NamedMutex.h"
#include "platform/NamedMutexHold.h"
#include "platform/File.h"

namespace {

// Shorter than the log's own writers wait: a page would rather show a tail
// read without the lock than hang.
constexpr uint32_t kMutexWaitMs = 1000;

// The last bytes of the file, at most limit of them; *fromStart tells whether
// they begin at the file's start. Otherwise the byte before them comes first,
// so that the reader can tell whether the first line read is whole.
std::string ReadEnd(const char* path, std::size_t limit, bool* fromStart) {
    *fromStart = true;
    const platform::File file = platform::File::Open(path, platform::File::Access::ReadOnly);
    const std::optional<int64_t> fileSize = file.Valid() ? file.Size() : std::nullopt;
    if (!fileSize || *fileSize <= 0) {
        return {};
    }
    const auto size = static_cast<std::size_t>(*fileSize);
    std::size_t length = std::min(size, limit);
    *fromStart = length == size;
    if (!*fromStart) {
        ++length;
    }
    std::string text(length, '\0');
    std::size_t done = 0;
    // A file that shrank meanwhile (moved to its backup) gives fewer bytes, a
    // read error ends the reading: either way what was read is kept.
    (void)file.ReadAt(static_cast<int64_t>(size - length),
                      std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()), done);
    text.resize(done);
    return text;
}

}  // namespace

std::vector<std::string> KvLogTail::Read(std::size_t maxLines, std::size_t maxBytes) {
    if (maxLines == 0 || maxBytes == 0) {
        return {};
    }
    bool fromStart = true;
    std::string text;
    {
        // Read on whatever the wait gave, a mutex a dead writer left included:
        // a torn last line is dropped below.
        std::optional<platform::NamedMutexHold> hold;
        if (platform::NamedMutex* mutex = KvLog::FileMutex()) {
            hold.emplace(*mutex, kMutexWaitMs);
        }
        text = ReadEnd(kDebugLogFile, std::min(maxBytes, kMaxBytes), &fromStart);
    }
    std::size_t begin = 0;
    if (!fromStart) {
        // The first line read starts after the first line feed (the byte
        // before the part asked for, when that ends a line).
        const std::size_t feed = text.find('\n');
        begin = feed == std::string::npos ? text.size() : feed + 1;
    }
    // Every entry ends with its line feed: text after the last one is a line
    // still being written (read without the lock).
    const std::size_t lastFeed = text.rfind('\n');
    const std::size_t end = lastFeed == std::string::npos || lastFeed < begin ? begin : lastFeed + 1;

    // Lines are collected from the end, so only those kept are copied.
    std::vector<std::string> lines;
    std::size_t stop = end;
    while (stop > begin && lines.size() < maxLines) {
        const std::size_t lineEnd = stop - 1;  // its line feed
        const std::size_t previous = lineEnd > begin ? text.rfind('\n', lineEnd - 1) : std::string::npos;
        const std::size_t lineStart = previous == std::string::npos || previous < begin ? begin : previous + 1;
        lines.emplace_back(text, lineStart, lineEnd - lineStart);
        stop = lineStart;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}
