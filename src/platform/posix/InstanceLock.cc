/*
 * Keeps a single instance running through an exclusive non-blocking flock on a lock file. The
 * winner keeps the descriptor open to hold the lock and writes its pid into the file; a loser
 * reads that pid to say who holds it.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace platform {

InstanceLock::Outcome InstanceLock::TryAcquire(const std::string& path) {
    UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file.Valid()) {
        return Outcome::Unusable;
    }
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another process holds the lock; any other error makes the file
        // unusable.
        if (errno != EWOULDBLOCK) {
            return Outcome::Unusable;
        }
        char text[32] = {};
        // Empty or non-numeric content gives 0, which means the holder is unknown.
        m_holder = pread(file.Get(), text, sizeof text - 1, 0) > 0 ? std::atoi(text) : 0;
        return Outcome::Held;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Only for the message of a second instance: a failed write changes nothing else.
    if (ftruncate(file.Get(), 0) == 0) {
        (void)!pwrite(file.Get(), pid.data(), pid.size(), 0);
    }
    // The lock lasts as long as m_file holds the descriptor; on the other paths file closes on
    // return and nothing stays locked.
    m_file = std::move(file);
    m_holder = 0;
    return Outcome::Acquired;
}

}  // namespace platform
