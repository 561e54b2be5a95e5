#include "platform/RegisteredMessage.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/RuntimeDir.h"
#include "platform/UniqueFd.h"
#include "platform/WindowMessages.h"

namespace platform {
namespace {

// The shared list: one name per line, in the order of registration; the
// number of a name is kFirstRegisteredMessage plus its line index. The file
// only grows, under an exclusive flock, so no two names can share a number.
constexpr const char* kListName = "registered-messages";

std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

bool ReadAll(int fd, std::string& content) {
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

// Looks the folded name up in the shared list, adding it when missing.
uint32_t LookUpOrAdd(const std::string& directory, const std::string& folded) {
    const std::string path = directory + "/" + kListName;
    UniqueFd list(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!list.Valid()) {
        return 0;
    }
    int locked;
    do {
        locked = flock(list.Get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        return 0;
    }
    // The lock ends with the descriptor.
    std::string content;
    if (!ReadAll(list.Get(), content)) {
        return 0;
    }
    // A last line without its line feed is the torn write of a process that
    // died while adding it: it never counted, and is cut off before adding.
    const size_t complete = content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1;
    uint32_t index = 0;
    for (size_t start = 0; start < complete; ++index) {
        const size_t end = content.find('\n', start);
        if (std::string_view(content).substr(start, end - start) == folded) {
            return kFirstRegisteredMessage + index;
        }
        start = end + 1;
    }
    if (kFirstRegisteredMessage + index > kLastRegisteredMessage) {
        return 0;
    }
    if (complete != content.size() && ftruncate(list.Get(), static_cast<off_t>(complete)) != 0) {
        return 0;
    }
    if (lseek(list.Get(), static_cast<off_t>(complete), SEEK_SET) < 0 || !WriteAll(list.Get(), folded + "\n")) {
        return 0;
    }
    return kFirstRegisteredMessage + index;
}

}  // namespace

uint32_t RegisteredMessage::Register(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.find('\n') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return 0;
    }
    const std::string directory = RuntimeDirectory();
    if (directory.empty()) {
        return 0;
    }
    // Numbers never change once given, so each process remembers them.
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, uint32_t> known;
    std::pair<std::string, std::string> key{directory, Folded(name)};
    std::lock_guard lock(mutex);
    if (auto found = known.find(key); found != known.end()) {
        return found->second;
    }
    const uint32_t number = LookUpOrAdd(directory, key.second);
    if (number != 0) {
        known.emplace(std::move(key), number);
    }
    return number;
}

}  // namespace platform
