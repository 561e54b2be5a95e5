#include "platform/ProfileFile.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ProfileText.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Removes the temporary file unless the rename took it over.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : m_path(std::move(path)) {}
    ~TempFileGuard() {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void Release() { m_path.clear(); }

private:
    std::string m_path;
};

// A missing file reads as empty to a writer; any other read error makes the
// writer refuse, so that a file it cannot see is never overwritten.
enum class ReadStatus { kOk, kMissing, kError };

ReadStatus ReadAll(int fd, std::string& content) {
    content.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::kError;
        }
        if (n == 0) {
            return ReadStatus::kOk;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

ReadStatus ReadPath(const char* path, std::string& content, mode_t* mode) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kError;
    }
    if (mode != nullptr) {
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            return ReadStatus::kError;
        }
        *mode = st.st_mode & 07777;
    }
    return ReadAll(fd.Get(), content);
}

// ---- parsing ----------------------------------------------------------------

// The rules are ProfileText's, shared with the settings check.
using Line = ProfileText::Line;

std::string_view Trim(std::string_view text) { return ProfileText::Trim(text); }
bool EqualNoCase(std::string_view a, std::string_view b) { return ProfileText::EqualNoCase(a, b); }
std::optional<std::string_view> SectionName(std::string_view text) { return ProfileText::SectionName(text); }
bool IsComment(std::string_view text) { return ProfileText::IsComment(text); }

// Position of the "=" of a "key=value" line whose key matches, or npos.
std::size_t MatchKey(std::string_view text, std::string_view key) {
    if (IsComment(text)) {
        return std::string_view::npos;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !EqualNoCase(Trim(text.substr(0, eq)), key)) {
        return std::string_view::npos;
    }
    return eq;
}

// Where a key sits: its first line in any section of the name (sections of one
// name count as one), the "=" in that line, and the first such section header.
struct Located {
    std::size_t keyLine = std::string_view::npos;
    std::size_t eq = std::string_view::npos;
    std::size_t firstHeader = std::string_view::npos;  // first matching "[section]"
};

// inSection, when given, receives for each line whether it lies in a section of
// the name (headers excluded).
Located Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key,
               std::vector<bool>* inSection) {
    Located found;
    bool inside = false;
    if (inSection != nullptr) {
        inSection->assign(lines.size(), false);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = SectionName(lines[i].text)) {
            inside = EqualNoCase(*name, section);
            if (inside && found.firstHeader == std::string_view::npos) {
                found.firstHeader = i;
            }
            continue;
        }
        if (!inside) {
            continue;
        }
        if (inSection != nullptr) {
            (*inSection)[i] = true;
        }
        if (found.keyLine == std::string_view::npos) {
            const std::size_t eq = MatchKey(lines[i].text, key);
            if (eq != std::string_view::npos) {
                found.keyLine = i;
                found.eq = eq;
            }
        }
    }
    return found;
}

int CopyOut(std::string_view value, char* buffer, int size) {
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The new content of the file, or nullopt when it stays as it is.
std::optional<std::string> Edit(std::string_view content, const std::vector<Line>& lines, std::string_view section,
                                std::string_view key, const char* value) {
    // New lines follow the file's own convention, judged by its first line ending.
    std::string_view newline = "\n";
    for (const Line& line : lines) {
        if (!line.ending.empty()) {
            newline = line.ending;
            break;
        }
    }
    const std::string_view trimmedKey = Trim(key);

    std::vector<bool> inSection;
    const Located found = Locate(lines, Trim(section), trimmedKey, &inSection);

    std::string out;
    out.reserve(content.size() + key.size() + (value != nullptr ? std::strlen(value) : 0) + section.size() + 8);
    const auto newKeyLine = [&] {
        std::string line(key);
        line += '=';
        line += value;
        line += newline;
        return line;
    };

    if (value == nullptr) {
        if (found.keyLine == std::string_view::npos) {
            return std::nullopt;
        }
        // Removes every matching line of the section so that no later duplicate
        // shows through.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (inSection[i] && MatchKey(lines[i].text, trimmedKey) != std::string_view::npos) {
                continue;
            }
            out += lines[i].text;
            out += lines[i].ending;
        }
        return out;
    }

    if (found.keyLine != std::string_view::npos) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == found.keyLine) {
                out += lines[i].text.substr(0, found.eq + 1);
                out += value;
            } else {
                out += lines[i].text;
            }
            out += lines[i].ending;
        }
        return out;
    }

    // Where the new line goes: after the last non-blank line of the first
    // matching section (its header when it has none), or at the end of the file
    // under a new header.
    std::size_t after = std::string_view::npos;
    if (found.firstHeader != std::string_view::npos) {
        after = found.firstHeader;
        for (std::size_t i = found.firstHeader + 1; i < lines.size() && !SectionName(lines[i].text); ++i) {
            if (!Trim(lines[i].text).empty()) {
                after = i;
            }
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].text;
        out += lines[i].ending;
        // A last line without a line break gets one when something follows it.
        if (lines[i].ending.empty() && (i == after || after == std::string_view::npos)) {
            out += newline;
        }
        if (i == after) {
            out += newKeyLine();
        }
    }
    if (after == std::string_view::npos) {
        out += '[';
        out += section;
        out += ']';
        out += newline;
        out += newKeyLine();
    }
    return out;
}

// Removes temporary files that a writer killed mid-write left behind. Only the
// holder of the directory lock makes such files, so under the lock every one
// of them is stale.
void RemoveStaleTemporaries(int dirFd, const std::string& prefix) {
    const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        return;
    }
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
        ::close(dupFd);
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
    ::rewinddir(dir);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) {
            stale.emplace_back(name);
        }
    }
    for (const std::string& name : stale) {
        ::unlinkat(dirFd, name.c_str(), 0);
    }
}

}  // namespace

int GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, int size,
                            const char* path) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    const std::string_view fallback = defaultValue != nullptr ? defaultValue : "";
    if (section == nullptr || key == nullptr || path == nullptr) {
        return CopyOut(fallback, buffer, size);
    }
    // No lock: writers replace the file by a rename, so one open sees one whole
    // version of it.
    std::string content;
    if (ReadPath(path, content, nullptr) != ReadStatus::kOk) {
        return CopyOut(fallback, buffer, size);
    }
    const ProfileText parsed(content);
    // What bytes that are no text happen to hold is not a setting.
    if (parsed.GetKind() == ProfileText::Kind::kNotText) {
        return CopyOut(fallback, buffer, size);
    }
    const std::vector<Line>& lines = parsed.Lines();
    const Located found = Locate(lines, Trim(section), Trim(key), nullptr);
    if (found.keyLine == std::string_view::npos) {
        return CopyOut(fallback, buffer, size);
    }
    return CopyOut(lines[found.keyLine].text.substr(found.eq + 1), buffer, size);
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path) {
    return WriteProfileEntry(section, key, value, path) == ProfileWrite::kWritten;
}

ProfileWrite WriteProfileEntry(const char* section, const char* key, const char* value, const char* path) {
    if (section == nullptr || key == nullptr || path == nullptr || *path == '\0') {
        return ProfileWrite::kFailed;
    }
    const std::string_view sectionText(section);
    const std::string_view keyText(key);
    const std::string_view trimmedKey = Trim(keyText);
    // Names and values that would not read back as written are refused.
    if (Trim(sectionText).empty() || HasLineBreak(sectionText) || sectionText.find(']') != std::string_view::npos) {
        return ProfileWrite::kFailed;
    }
    if (trimmedKey.empty() || HasLineBreak(keyText) || keyText.find('=') != std::string_view::npos ||
        trimmedKey.front() == '[' || trimmedKey.front() == ';' || trimmedKey.front() == '#') {
        return ProfileWrite::kFailed;
    }
    if (value != nullptr && HasLineBreak(value)) {
        return ProfileWrite::kFailed;
    }

    const std::filesystem::path target(path);
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    const std::string fileName = target.filename().string();
    if (fileName.empty() || fileName == "." || fileName == "..") {
        return ProfileWrite::kFailed;
    }

    // The lock lives on the directory rather than on the file, because the file
    // itself is replaced by each write. Every call opens its own descriptor, so
    // threads of one process exclude each other as processes do.
    UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.Valid()) {
        return ProfileWrite::kFailed;
    }
    while (::flock(dirFd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return ProfileWrite::kFailed;
        }
    }
    // The lock goes with the descriptor when it closes.

    const std::string tempPrefix = "." + fileName + ".tmp-";
    RemoveStaleTemporaries(dirFd.Get(), tempPrefix);

    std::string content;
    mode_t mode = 0644;
    const ReadStatus status = ReadPath(path, content, &mode);
    if (status == ReadStatus::kError) {
        return ProfileWrite::kFailed;
    }
    // Bytes that are no settings file stay as they are: a section added to
    // them would make a file that is neither.
    const ProfileText parsed(content);
    if (!parsed.Writable()) {
        return ProfileWrite::kNotSettings;
    }
    const std::optional<std::string> edited = Edit(content, parsed.Lines(), sectionText, keyText, value);
    if (!edited) {
        return ProfileWrite::kWritten;  // removing a key that is not there
    }

    std::string tempPath = (directory / (tempPrefix + "XXXXXX")).string();
    // Close-on-exec, so that a process started meanwhile holds no copy of it.
    UniqueFd tempFd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!tempFd.Valid()) {
        return ProfileWrite::kFailed;
    }
    TempFileGuard guard(tempPath);
    if (!WriteAll(tempFd.Get(), *edited) || ::fchmod(tempFd.Get(), mode) != 0 || ::fsync(tempFd.Get()) != 0 ||
        ::close(tempFd.Release()) != 0) {  // a failed close after writing can mean lost data
        return ProfileWrite::kFailed;
    }
    if (::rename(tempPath.c_str(), path) != 0) {
        return ProfileWrite::kFailed;
    }
    guard.Release();
    // Makes the rename itself durable; the new content is already in place for
    // every reader, so a failure here does not undo the write.
    ::fsync(dirFd.Get());
    return ProfileWrite::kWritten;
}

}  // namespace platform
