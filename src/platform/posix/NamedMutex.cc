#include "platform/NamedMutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/RuntimeDir.h"

namespace platform {

// The mutex lives in a small file mapped by every process that opens the name:
// a robust (owner death is reported), recursive, process-shared pthread mutex.
struct NamedMutex::Shared {
    pthread_mutex_t mutex;
};

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int Get() const { return m_fd; }

private:
    int m_fd;
};

template <typename T>
T* MapShared(int fd) {
    void* address = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : static_cast<T*>(address);
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

// Names become file names: anything but letters, digits, '-', '_' and '.' is replaced.
std::string FileNameFor(const std::string& name) {
    std::string file = "mutex.";
    for (char c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        file += safe ? c : '_';
    }
    return file;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
    const std::string directory = RuntimeDirectory();
    if (directory.empty() || name.empty()) {
        return nullptr;
    }
    const std::string path = directory + "/" + FileNameFor(name);

    // Fast path: the mutex exists already.
    for (int attempt = 0; attempt < 2; ++attempt) {
        FileDescriptor existing(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (existing.Get() >= 0) {
            struct stat info {};
            if (fstat(existing.Get(), &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Shared))) {
                return nullptr;
            }
            Shared* shared = MapShared<Shared>(existing.Get());
            return shared != nullptr ? std::unique_ptr<NamedMutex>(new NamedMutex(shared, path)) : nullptr;
        }
        if (errno != ENOENT || attempt == 1) {
            return nullptr;
        }

        // Create it fully initialised under a temporary name, then publish it with
        // link(), which fails if another process published first: nobody ever maps
        // a half-made mutex.
        std::string temporary = path + ".XXXXXX";
        std::vector<char> pattern(temporary.begin(), temporary.end());
        pattern.push_back('\0');
        FileDescriptor created(mkostemp(pattern.data(), O_CLOEXEC));
        if (created.Get() < 0) {
            return nullptr;
        }
        bool published = false;
        if (ftruncate(created.Get(), sizeof(Shared)) == 0) {
            if (Shared* shared = MapShared<Shared>(created.Get())) {
                const bool ready = InitialiseMutex(&shared->mutex);
                munmap(shared, sizeof(Shared));
                published = ready && link(pattern.data(), path.c_str()) == 0;
            }
        }
        const int linkError = errno;
        unlink(pattern.data());
        if (!published && linkError != EEXIST) {
            return nullptr;
        }
        // Published by us or by a racing process: open it on the next pass.
    }
    return nullptr;
}

NamedMutex::NamedMutex(Shared* shared, std::string path) : m_shared(shared), m_path(std::move(path)) {}

NamedMutex::~NamedMutex() {
    // Other processes may still use the mutex: only this mapping ends.
    munmap(m_shared, sizeof(Shared));
}

WaitResult NamedMutex::Wait(uint32_t timeoutMs) {
    int result;
    if (timeoutMs == kInfinite) {
        result = pthread_mutex_lock(&m_shared->mutex);
    } else {
        timespec deadline{};
        // timedlock (real-time clock) rather than clocklock: the sanitizers know it.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        result = pthread_mutex_timedlock(&m_shared->mutex, &deadline);
    }
    switch (result) {
        case 0:
            return WaitResult::Signaled;
        case ETIMEDOUT:
            return WaitResult::Timeout;
        case EOWNERDEAD:
            // The caller owns it now; marking it consistent keeps it usable afterwards.
            pthread_mutex_consistent(&m_shared->mutex);
            return WaitResult::Abandoned;
        default:
            return WaitResult::Failed;
    }
}

bool NamedMutex::Release() { return pthread_mutex_unlock(&m_shared->mutex) == 0; }

}  // namespace platform
