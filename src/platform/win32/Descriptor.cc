/*
 * Opens, writes and closes C run-time file descriptors. A file is created empty for reading and
 * writing, shared with other openers and kept from child processes, and each write is repeated
 * until every byte is out.
 */
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

namespace platform::descriptor {

int CreateTruncated(const char* path) {
    int fd = -1;
    // Binary: the bytes go out as given, no line ending translated.
    if (_sopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                 _S_IREAD | _S_IWRITE) != 0) {
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        // _write takes an unsigned count and returns an int, so no piece exceeds INT_MAX bytes; a
        // return of zero or less ends with false.
        const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(length, INT_MAX));
        const int written = _write(fd, bytes, piece);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void Close(int fd) { (void)_close(fd); }

}  // namespace platform::descriptor
