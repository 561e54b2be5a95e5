/*
 * Wraps a POSIX descriptor, kept in an integer handle, as a movable file with positioned reads and
 * writes, size queries and syncing. Move operations leave the source at -1, so only one File ever
 * closes a given descriptor. ReplaceWhole writes a temporary file and renames it over the target,
 * and Append adds text at the end; both open and close their own descriptor.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <utility>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

// The handle a File keeps is a descriptor here.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

File::~File() { Close(); }

// The source is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

File& File::operator=(File&& other) noexcept {
    // Guards self-move, which would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

File File::Open(const std::string& path, Access access) {
    // Any access other than ReadOnly opens for reading and writing and creates a missing file.
    const int flags = access == Access::ReadOnly ? O_RDONLY : O_RDWR | O_CREAT;
    // A failed open stores -1, so Valid returns false.
    return File(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

bool File::Valid() const { return m_handle >= 0; }

void File::Close() {
    if (m_handle >= 0) {
        ::close(Fd(m_handle));
        m_handle = -1;
    }
}

// pread does not move the file offset; the loop stops early only at end of file, so got may be
// below out.size() while the result is still true.
bool File::ReadAt(int64_t offset, std::span<uint8_t> out, std::size_t& got) const {
    got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(Fd(m_handle), out.data() + got, out.size() - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::WriteAt(int64_t offset, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(Fd(m_handle), data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::SyncData() { return ::fdatasync(Fd(m_handle)) == 0; }

std::optional<int64_t> File::Size() const {
    struct stat info {};
    if (::fstat(Fd(m_handle), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(info.st_size);
}

// Gives nullopt for anything that is not a regular file, such as a pipe or a device, where st_size
// has no use as a length.
std::optional<int64_t> File::RegularSize() const {
    struct stat info {};
    if (::fstat(Fd(m_handle), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(info.st_size);
}

// Reads errno, so it must be called right after the failing call.
std::string File::LastErrorText() { return std::strerror(errno); }

bool File::SyncStream(std::FILE* stream) { return stream != nullptr && ::fsync(fileno(stream)) == 0; }

// Writes the text to target + ".tmp", for example "a.ini.tmp", syncs it, then renames it over the
// target; rename replaces the file in one step, so a reader sees either the old or the new content
// whole.
bool File::ReplaceWhole(const std::string& target, std::string_view text) {
    const std::string temporary = target + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        return false;
    }
    const bool written = WriteAll(descriptor, text) && ::fsync(descriptor) == 0;
    ::close(descriptor);
    // On any failure the temporary file is removed and the target is left as it was.
    if (!written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool File::Append(const char* path, std::string_view text) {
    const int descriptor = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return false;
    }
    const bool written = WriteAll(descriptor, text);
    ::close(descriptor);
    return written;
}

bool File::Readable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    // A directory needs execute permission as well to be entered, so it is checked for both.
    return ::access(path.c_str(), S_ISDIR(info.st_mode) ? R_OK | X_OK : R_OK) == 0;
}

}  // namespace platform
