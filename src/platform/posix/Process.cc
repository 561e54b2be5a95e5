/*
 * Starts and finds programs on POSIX. SpawnNoWait copies the arguments and, when extra variables
 * are given, a merged environment into strings, then builds null-terminated pointer arrays into
 * those copies. It starts the child with posix_spawn and hands it to a detached thread that waits
 * for it. Find, ProgramFolder and InstallationFolder resolve paths from the working folder, the
 * /proc/self/exe link of the running program, and PATH.
 */
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Thread.h"
#include "platform/posix/SpawnAttributes.h"

// POSIX has no header that declares environ, so the program must declare it itself.
extern char** environ;

namespace platform {
namespace {

// Waits again only when a signal interrupts the wait; any other error ends the loop.
void Reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The name is the text before the first '='; an entry with no '=' is a name as a whole.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with entries replaced or added; the strings
// live in the vector, the pointers only as long as it does.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& entries) {
    std::vector<std::string> merged;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const std::string_view inherited(*variable);
        bool replaced = false;
        for (const std::string& entry : entries) {
            // Matching is by name only, so an inherited "PATH=/bin" is dropped when entries holds
            // "PATH=/opt/bin".
            replaced = replaced || NameOf(entry) == NameOf(inherited);
        }
        if (!replaced) {
            merged.emplace_back(inherited);
        }
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    return merged;
}

// The pointers point into texts, so they are valid only while texts lives and is not resized.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool Process::SpawnNoWait(const std::string& program, const std::vector<std::string>& arguments) {
    return SpawnNoWait(program, arguments, {});
}

bool Process::SpawnNoWait(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment) {
    if (program.empty()) {
        return false;
    }
    // A bare name gets "./", so "tool" runs as "./tool" from the working folder, while argv[0]
    // keeps the name as given.
    const std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    std::vector<std::string> argumentCopies;
    argumentCopies.reserve(arguments.size() + 1);
    argumentCopies.push_back(program);
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = Pointers(argumentCopies);
    std::vector<std::string> environmentCopies;
    std::vector<char*> envp;
    // With no extra variables, envp stays empty and the child gets this process's environ
    // unchanged.
    if (!environment.empty()) {
        environmentCopies = MergedEnvironment(environment);
        envp = Pointers(environmentCopies);
    }

    SpawnAttributes attributes;
    if (!attributes.Ready()) {
        return false;
    }
    pid_t child = 0;
    // posix_spawn reports a failed exec (missing or not executable) as its result.
    if (posix_spawn(&child, path.c_str(), nullptr, attributes.Get(), argv.data(),
                    envp.empty() ? environ : envp.data()) != 0) {
        return false;
    }
    if (!Thread::StartDetached([child] { Reap(child); })) {
        // Without a thread the child is still running: reap it now if it is
        // done already; otherwise it stays a zombie until this process ends.
        int status = 0;
        (void)waitpid(child, &status, WNOHANG);
    }
    return true;
}

std::optional<std::string> Process::Find(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    // The search order is the working folder, then this program's folder, then each PATH folder. A
    // name that contains '/' is tried only as given.
    const bool bare = name.find('/') == std::string::npos;
    const std::string asNamed = bare ? "./" + name : name;
    if (IsExecutableFile(asNamed)) {
        return asNamed;
    }
    if (!bare) {
        return std::nullopt;
    }
    const std::string folder = ProgramFolder();
    if (!folder.empty() && IsExecutableFile(folder + "/" + name)) {
        return folder + "/" + name;
    }
    const char* path = std::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : "";
    for (size_t start = 0; start < folders.size();) {
        // For PATH "/usr/bin::/bin" the pieces are "/usr/bin", an empty one that is skipped, and
        // "/bin".
        const size_t end = std::min(folders.find(':', start), folders.size());
        if (end > start) {
            const std::string candidate = std::string(folders.substr(start, end - start)) + "/" + name;
            if (IsExecutableFile(candidate)) {
                return candidate;
            }
        }
        // At the last piece, end equals the size, so start moves past it and the loop ends.
        start = end + 1;
    }
    return std::nullopt;
}

std::string Process::ProgramFolder() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}

std::string Process::ProgramIn(const std::string& folder, const std::string& name) {
    // "lib" and "x" give "lib/x", "lib/" and "x" give the same, and an empty folder gives just
    // "x".
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string Process::InstallationFolder() {
    std::error_code error;
    const std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // The path is cut at the last "/KvServer", so "/opt/KvServer/bin/kv" gives "/opt", and a match
    // at position 0 gives "/".
    const std::size_t cut = error ? std::string::npos : path.rfind("/KvServer");
    if (cut == std::string::npos) {
        return {};
    }
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace platform
