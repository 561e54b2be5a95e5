/*
 * Thin helpers over raw POSIX descriptors: create or empty a file, write a whole buffer, and
 * close.
 */
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::descriptor {

// Returns -1 on failure, as open does; the umask trims the 0666 mode.
int CreateTruncated(const char* path) { return ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

// Loops over short writes and retries on EINTR; a write of zero bytes or any other error returns
// false.
bool WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void Close(int fd) { (void)::close(fd); }

}  // namespace platform::descriptor
