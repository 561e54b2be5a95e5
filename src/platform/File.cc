/*
 * Linux back-end of File: a POSIX descriptor, -1 when closed, opened with O_CLOEXEC and read and
 * written with pread and pwrite, so no shared file offset moves. Close releases the descriptor,
 * and both the destructor and move assignment call it.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

File::~File() { Close(); }

// The source is left at -1 so that its destructor closes nothing.
File::File(File&& other) noexcept : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

File& File::operator=(File&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep -1.
    if (this != &other) {
        Close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

File File::Open(const std::string& path, Access access) {
    // ReadWriteCreate opens read-write and makes a missing file with mode 0644, before the umask;
    // ReadOnly never creates one.
    const int flags = access == Access::ReadOnly ? O_RDONLY : O_RDWR | O_CREAT;
    return File(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

bool File::Valid() const { return m_descriptor >= 0; }

void File::Close() {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
}

bool File::ReadAt(int64_t offset, std::span<uint8_t> out, std::size_t& got) const {
    got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(m_descriptor, out.data() + got, out.size() - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        // An interrupted call is retried at the same offset.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Zero bytes means the end of the file: success, with got short.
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
        const ssize_t n = ::pwrite(m_descriptor, data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as a refusal, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::SyncData() { return ::fdatasync(m_descriptor) == 0; }

std::optional<int64_t> File::Size() const {
    struct stat info {};
    if (::fstat(m_descriptor, &info) != 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(info.st_size);
}

// Reads errno, so it must come right after the failed call, before anything else sets errno.
std::string File::LastErrorText() { return std::strerror(errno); }

}  // namespace platform
