#include "platform/AtomicFile.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

AtomicFile::ReadStatus ReadAll(int fd, std::string& content) {
    content.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return AtomicFile::ReadStatus::kError;
        }
        if (n == 0) {
            return AtomicFile::ReadStatus::kOk;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

AtomicFile::ReadStatus ReadPath(const char* path, std::string& content, mode_t* mode) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return errno == ENOENT ? AtomicFile::ReadStatus::kMissing : AtomicFile::ReadStatus::kError;
    }
    if (mode != nullptr) {
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            return AtomicFile::ReadStatus::kError;
        }
        *mode = st.st_mode & 07777;
    }
    return ReadAll(fd.Get(), content);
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

AtomicFile::ReadStatus AtomicFile::Read(const std::string& path, std::string& content) {
    return ReadPath(path.c_str(), content, nullptr);
}

bool AtomicFile::Rewrite(const std::string& path, const Edit& edit) {
    const std::filesystem::path target(path);
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    const std::string fileName = target.filename().string();
    if (fileName.empty() || fileName == "." || fileName == "..") {
        return false;
    }

    // The lock lives on the directory rather than on the file, because the file
    // itself is replaced by each write. Every call opens its own descriptor, so
    // threads of one process exclude each other as processes do.
    UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.Valid()) {
        return false;
    }
    while (::flock(dirFd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // The lock goes with the descriptor when it closes.

    const std::string tempPrefix = "." + fileName + ".tmp-";
    RemoveStaleTemporaries(dirFd.Get(), tempPrefix);

    std::string content;
    mode_t mode = 0644;
    const ReadStatus status = ReadPath(path.c_str(), content, &mode);
    if (status == ReadStatus::kError) {
        return false;
    }
    const std::optional<std::string> edited = edit(content);
    if (!edited) {
        return true;
    }

    std::string tempPath = (directory / (tempPrefix + "XXXXXX")).string();
    // Close-on-exec, so that a process started meanwhile holds no copy of it.
    UniqueFd tempFd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!tempFd.Valid()) {
        return false;
    }
    TempFileGuard guard(tempPath);
    if (!WriteAll(tempFd.Get(), *edited) || ::fchmod(tempFd.Get(), mode) != 0 || ::fsync(tempFd.Get()) != 0 ||
        ::close(tempFd.Release()) != 0) {  // a failed close after writing can mean lost data
        return false;
    }
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        return false;
    }
    guard.Release();
    // Makes the rename itself durable; the new content is already in place for
    // every reader, so a failure here does not undo the write.
    ::fsync(dirFd.Get());
    return true;
}

}  // namespace platform
