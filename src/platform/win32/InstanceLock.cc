#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

// The lock covers one byte far past the holder's text: the system's byte
// locks keep others from reading what they cover, and a second instance
// must read the pid.
constexpr DWORD kLockOffsetHigh = 1;

}  // namespace

InstanceLock::Outcome InstanceLock::TryAcquire(const std::string& path) {
    int fd = -1;
    // Not inherited, so a program the holder starts never keeps the lock.
    if (_sopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) !=
        0) {
        return Outcome::Unusable;
    }
    UniqueFd file(fd);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.Get()));
    OVERLAPPED where{};
    where.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        if (GetLastError() != ERROR_LOCK_VIOLATION) {
            return Outcome::Unusable;
        }
        char text[32] = {};
        m_holder =
            _lseek(file.Get(), 0, SEEK_SET) == 0 && _read(file.Get(), text, sizeof text - 1) > 0 ? std::atoi(text) : 0;
        return Outcome::Held;
    }
    const std::string pid = std::to_string(_getpid()) + "\n";
    // Only for the message of a second instance: a failed write changes nothing else.
    if (_chsize(file.Get(), 0) == 0 && _lseek(file.Get(), 0, SEEK_SET) == 0) {
        (void)_write(file.Get(), pid.data(), static_cast<unsigned>(pid.size()));
    }
    m_file = std::move(file);
    m_holder = 0;
    return Outcome::Acquired;
}

}  // namespace platform
