/*
 * Publishes a window of this process as two entries in the runtime folder, finds the windows other
 * processes published there, and posts fixed-size datagrams to them. Publish binds a datagram
 * socket, builds the endpoint, whose thread polls that socket and an eventfd, and then writes the
 * info entry through a temporary file and a rename; the destructor undoes these steps in reverse.
 * FindPublished lists entries, removes those of dead pids, reads other processes' info entries
 * through the Matcher and confirms that the socket accepts a connect. PostTo and IsLive check the
 * pid in the socket's file name before using the socket.
 */
#include "platform/posix/WindowEndpoint.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <vector>

#include "platform/RuntimeDir.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

constexpr std::string_view kPrefix = "window.";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kInfoSuffix = ".info";
// Bounds both what Publish writes (class, title and two NULs) and what ReadInfo accepts.
constexpr size_t kMaxInfoSize = 8192;

// What travels in one datagram. Both ends run on the same machine, so the
// fields keep the host's byte order.
struct WireMessage {
    uint32_t magic;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};
// Two 4-byte fields then two 8-byte fields at offset 8 leave no padding; Receive drops a datagram
// of any other size.
static_assert(sizeof(WireMessage) == 24);
constexpr uint32_t kWireMagic = 0x4B56574D;  // "KVWM"

uint64_t ProcessNonce() {
    // Computed once, on the first call; a child forked afterwards inherits the value, but its
    // prefix still differs by pid.
    static const uint64_t nonce = [] {
        uint64_t value = 0;
        if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
            // Without randomness, time and pid still keep a recycled pid apart.
            value = (static_cast<uint64_t>(time(nullptr)) << 20) ^ static_cast<uint64_t>(getpid());
        }
        return value;
    }();
    return nonce;
}

// Sixteen zero-padded lowercase digits, so 0x2a becomes "000000000000002a"; the buffer holds those
// plus the terminator.
std::string Hex(uint64_t value) {
    char text[17];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// "window.<pid>.<nonce>." of the calling process.
std::string OwnPrefix() { return std::string(kPrefix) + std::to_string(getpid()) + "." + Hex(ProcessNonce()) + "."; }

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The pid in an entry name "window.<pid>.…"; 0 when the name has none.
pid_t PidOf(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        return 0;
    }
    name.remove_prefix(kPrefix.size());
    pid_t pid = 0;
    size_t digits = 0;
    // Reads at most ten digits, so "window.1234.x" yields 1234.
    for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 10; ++digits) {
        pid = pid * 10 + (name[digits] - '0');
    }
    // At least one digit followed by a dot is required: "window.12" and "window..x" both give 0.
    return digits > 0 && digits < name.size() && name[digits] == '.' ? pid : 0;
}

// Signal 0 only checks existence; EPERM means the process exists under another user, so it counts
// as alive.
bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool FillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the array is refused
    // rather than cut short.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a socket is bound at path: a datagram connect is refused otherwise.
bool SocketListening(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, address)) {
        return false;
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A leftover file with no bound socket refuses the connect, so this tells a live socket from a
    // stale path.
    return probe.Valid() && connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads "class\0title\0"; false for anything else.
bool ReadInfo(const std::string& path, std::string& className, std::string& title) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
        return false;
    }
    // One byte beyond the limit, so a file that fills the buffer is known to be too large.
    std::vector<char> content(kMaxInfoSize + 1);
    size_t size = 0;
    for (;;) {
        const ssize_t n = read(file.Get(), content.data() + size, content.size() - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<size_t>(n);
        if (size == content.size()) {
            return false;  // larger than any entry this layer writes
        }
    }
    const std::string_view text(content.data(), size);
    const size_t first = text.find('\0');
    // Exactly two NULs, the second being the last byte: "a\0b\0" (size 4) has its next NUL at 3,
    // equal to size - 1, and is accepted; "a\0b" is refused.
    if (first == std::string_view::npos || size == 0 || text.back() != '\0' || text.find('\0', first + 1) != size - 1) {
        return false;
    }
    className.assign(text.substr(0, first));
    // The length size - first - 2 leaves out the trailing NUL: for "a\0b\0" it is 4 - 1 - 2 = 1,
    // giving "b".
    title.assign(text.substr(first + 1, size - first - 2));
    return true;
}

void RemoveEntries(const std::string& directory, const std::string& base) {
    // The info entry goes first, the same order the destructor keeps.
    unlink((directory + "/" + base + std::string(kInfoSuffix)).c_str());
    unlink((directory + "/" + base + std::string(kSocketSuffix)).c_str());
}

}  // namespace

std::unique_ptr<WindowEndpoint> WindowEndpoint::Publish(const std::string& className, const std::string& title,
                                                        Receiver receiver) {
    // Tells apart several windows of one process, including ones published from different threads
    // at once.
    static std::atomic<uint64_t> nextId{1};
    const std::string directory = RuntimeDirectory();
    // A NUL inside either name would break the field separation that ReadInfo relies on.
    if (directory.empty() || className.find('\0') != std::string::npos || title.find('\0') != std::string::npos ||
        className.size() + title.size() + 2 > kMaxInfoSize) {
        return nullptr;
    }
    // For example "<dir>/window.4242.<16 hex digits>.1"; the suffixes are added below.
    const std::string base = directory + "/" + OwnPrefix() + std::to_string(nextId++);
    const std::string socketPath = base + std::string(kSocketSuffix);
    const std::string infoPath = base + std::string(kInfoSuffix);

    sockaddr_un address;
    if (!FillAddress(socketPath, address)) {
        return nullptr;
    }
    UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    UniqueFd stop(eventfd(0, EFD_CLOEXEC));
    if (!socketFd.Valid() || !stop.Valid() ||
        bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return nullptr;
    }

    std::unique_ptr<WindowEndpoint> endpoint;
    try {
        // Starting the thread can throw; the socket file bound above is then removed here.
        endpoint.reset(
            new WindowEndpoint(std::move(socketFd), std::move(stop), socketPath, infoPath, std::move(receiver)));
    } catch (const std::system_error&) {
        unlink(socketPath.c_str());
        return nullptr;
    }

    // The info entry appears whole or not at all.
    const std::string temporary = base + ".tmp";
    // The temporary lacks the ".info" suffix, so finders skip it until the rename.
    UniqueFd info(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string content = className;
    content += '\0';
    content += title;
    content += '\0';
    const bool written = info.Valid() && WriteAll(info.Get(), content);
    info.Reset();
    if (!written || rename(temporary.c_str(), infoPath.c_str()) != 0) {
        unlink(temporary.c_str());
        return nullptr;  // the endpoint's end removes the socket
    }
    return endpoint;
}

WindowEndpoint::WindowEndpoint(UniqueFd socket, UniqueFd stop, std::string socketPath, std::string infoPath,
                               Receiver receiver)
    : m_socket(std::move(socket)),
      m_stop(std::move(stop)),
      m_socketPath(std::move(socketPath)),
      m_infoPath(std::move(infoPath)),
      m_receiver(std::move(receiver)),
      m_thread([this] { Receive(); }) {}

WindowEndpoint::~WindowEndpoint() {
    // Finders stop seeing the window before it stops listening.
    unlink(m_infoPath.c_str());
    unlink(m_socketPath.c_str());
    // Adding 1 to the eventfd counter makes it readable, so Receive returns and the join below
    // finishes.
    const uint64_t one = 1;
    (void)!write(m_stop.Get(), &one, sizeof(one));
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void WindowEndpoint::Receive() {
    // Both waits have no timeout; the stop event is checked first, so no message is delivered once
    // destruction has begun.
    pollfd fds[2] = {{m_socket.Get(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Any event on the eventfd, an error included, ends the loop.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        // One spare byte makes a longer datagram read as 25 bytes instead of being cut to 24 and
        // accepted; MSG_DONTWAIT keeps recv from blocking when nothing is queued.
        unsigned char buffer[sizeof(WireMessage) + 1];
        const ssize_t size = recv(m_socket.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (size != static_cast<ssize_t>(sizeof(WireMessage))) {
            continue;  // not ours: ignored
        }
        WireMessage wire;
        memcpy(&wire, buffer, sizeof(wire));
        if (wire.magic == kWireMagic) {
            m_receiver(wire.message, static_cast<WPARAM>(wire.wParam), static_cast<LPARAM>(wire.lParam));
        }
    }
}

std::string WindowEndpoint::FindPublished(const Matcher& matches) {
    const std::string directory = RuntimeDirectory();
    if (directory.empty()) {
        return {};
    }
    std::vector<std::string> names;
    {
        // Names are gathered, and the listing closed, before any entry is removed.
        std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), closedir);
        if (!listing) {
            return {};
        }
        while (const dirent* entry = readdir(listing.get())) {
            if (std::string_view(entry->d_name).substr(0, kPrefix.size()) == kPrefix) {
                names.emplace_back(entry->d_name);
            }
        }
    }

    const std::string own = OwnPrefix();
    for (const std::string& name : names) {
        const pid_t pid = PidOf(name);
        if (pid == 0) {
            continue;
        }
        if (!ProcessAlive(pid)) {
            unlink((directory + "/" + name).c_str());  // whatever a dead process left
            continue;
        }
        if (!EndsWith(name, kInfoSuffix) || name.compare(0, own.size(), own) == 0) {
            continue;  // this process's own windows are found in its window table
        }
        // Strips ".info" to get the shared name of both entries.
        const std::string base = name.substr(0, name.size() - kInfoSuffix.size());
        std::string className;
        std::string title;
        if (!ReadInfo(directory + "/" + name, className, title) || !matches(className, title)) {
            continue;
        }
        const std::string socketPath = directory + "/" + base + std::string(kSocketSuffix);
        if (!SocketListening(socketPath)) {
            RemoveEntries(directory, base);  // a process that reused the pid of a dead one
            continue;
        }
        return socketPath;
    }
    return {};
}

bool WindowEndpoint::IsLive(const std::string& socketPath) {
    // Both the pid in the file name and a bound socket are required.
    return ProcessAlive(PidOf(BaseName(socketPath))) && SocketListening(socketPath);
}

bool WindowEndpoint::PostTo(const std::string& socketPath, uint32_t message, WPARAM wParam, LPARAM lParam) {
    sockaddr_un address;
    // A socket outliving its process (a forked child may hold it) reaches nobody.
    if (!FillAddress(socketPath, address) || !ProcessAlive(PidOf(BaseName(socketPath)))) {
        return false;
    }
    UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.Valid()) {
        return false;
    }
    // A receiver that has stopped reading must not hang the poster.
    const timeval timeout{2, 0};
    // A full receive queue blocks sendto for at most two seconds before it fails.
    setsockopt(sender.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    const WireMessage wire{kWireMagic, message, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
    ssize_t sent;
    do {
        sent = sendto(sender.Get(), &wire, sizeof(wire), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address));
    } while (sent < 0 && errno == EINTR);
    // A datagram goes out whole or not at all, so success means exactly 24 bytes sent.
    return sent == static_cast<ssize_t>(sizeof(wire));
}

}  // namespace platform
