#include "platform/Process.h"

#include <algorithm>
#include <string_view>

#include "platform/win32/CommandLine.h"
#include "platform/win32/RegistryKey.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

bool HasSeparator(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

std::string CurrentDirectory() {
    const DWORD size = GetCurrentDirectoryA(0, nullptr);
    if (size == 0) {
        return {};
    }
    std::string folder(size, '\0');
    const DWORD length = GetCurrentDirectoryA(size, folder.data());
    folder.resize(length < size ? length : 0);
    return folder;
}

std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/') {
        return folder + name;
    }
    return folder + "\\" + name;
}

bool IsRegularFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string_view NameOf(std::string_view entry) {
    // Entries such as "=C:=C:\\folder" (a drive's current folder) begin with "=".
    return entry.substr(0, entry.find('=', 1));
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

// This process's environment with entries replaced or added, as the block
// CreateProcess takes: sorted by name without regard to case, each entry
// terminated, the block ended by one more terminator.
std::string EnvironmentBlock(const std::vector<std::string>& entries) {
    std::vector<std::string> merged;
    if (char* inherited = GetEnvironmentStringsA()) {
        for (const char* entry = inherited; *entry != '\0'; entry += std::char_traits<char>::length(entry) + 1) {
            const std::string_view text(entry);
            const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const std::string& added) {
                return SameName(NameOf(added), NameOf(text));
            });
            if (!replaced) {
                merged.emplace_back(text);
            }
        }
        FreeEnvironmentStringsA(inherited);
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    std::stable_sort(merged.begin(), merged.end(), [](const std::string& a, const std::string& b) {
        return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(NameOf(a).size()), b.data(),
                              static_cast<int>(NameOf(b).size())) == CSTR_LESS_THAN;
    });
    std::string block;
    for (const std::string& entry : merged) {
        block += entry;
        block += '\0';
    }
    block += '\0';
    return block;
}

// Where the agent's Run entry is, and its value's name.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "KavlaneTray";
constexpr std::size_t kRunValueSize = 256;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last place text holds part (letter case ignored: file names), or npos.
std::size_t FindLastNoCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) {
        return std::string_view::npos;
    }
    for (std::size_t at = text.size() - part.size() + 1; at-- > 0;) {
        if (std::equal(part.begin(), part.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                       [](char a, char b) { return Lower(a) == Lower(b); })) {
            return at;
        }
    }
    return std::string_view::npos;
}

// The program path of a command line as a Run entry holds it: inside the
// quotes when it starts with one; otherwise up to the ".exe" that a blank
// or the end follows, or the whole text when there is none.
std::string_view ProgramPathOf(std::string_view command) {
    while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) {
        command.remove_prefix(1);
    }
    if (!command.empty() && command.front() == '"') {
        command.remove_prefix(1);
        return command.substr(0, command.find('"'));
    }
    for (std::size_t at = 0; at + 4 <= command.size(); ++at) {
        const std::size_t end = at + 4;
        if (FindLastNoCase(command.substr(at, 4), ".exe") == 0 &&
            (end == command.size() || command[end] == ' ' || command[end] == '\t')) {
            return command.substr(0, end);
        }
    }
    return command;
}

// The installation folder in a program path: the path up to its last
// "\KvServer" (a folder above the installation may carry the name too).
std::string FolderBeforeKvServer(std::string_view path) {
    std::size_t cut = FindLastNoCase(path, "\\KvServer");
    const std::size_t slashed = FindLastNoCase(path, "/KvServer");
    if (slashed != std::string_view::npos && (cut == std::string_view::npos || slashed > cut)) {
        cut = slashed;
    }
    if (cut == std::string_view::npos) {
        return {};
    }
    if (cut == 0) {
        return std::string(1, path.front());  // the root
    }
    std::string folder(path.substr(0, cut));
    if (folder.size() == 2 && folder[1] == ':') {
        folder += '\\';  // "C:" alone is the drive's current folder, not its root
    }
    return folder;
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
    // The program is named exactly, so the system searches nowhere.
    const std::string path = HasSeparator(program) ? program : Joined(CurrentDirectory(), program);
    std::string commandLine = CommandLine(program, arguments);
    std::string block;
    if (!environment.empty()) {
        block = EnvironmentBlock(environment);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        block.empty() ? nullptr : block.data(), nullptr, &startup, &started)) {
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

std::optional<std::string> Process::Find(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    const bool bare = !HasSeparator(name);
    const std::string asNamed = bare ? ".\\" + name : name;
    if (IsRegularFile(asNamed)) {
        return asNamed;
    }
    if (!bare) {
        return std::nullopt;
    }
    const std::string folder = ProgramFolder();
    if (!folder.empty() && IsRegularFile(Joined(folder, name))) {
        return Joined(folder, name);
    }
    // The system's value: the run-time library's copy of the environment
    // misses what SetEnvironmentVariable changed.
    std::string path(GetEnvironmentVariableA("PATH", nullptr, 0), '\0');
    path.resize(GetEnvironmentVariableA("PATH", path.data(), static_cast<DWORD>(path.size())));
    const std::string_view folders = path;
    for (size_t start = 0; start < folders.size();) {
        const size_t end = std::min(folders.find(';', start), folders.size());
        if (end > start) {
            const std::string candidate = Joined(std::string(folders.substr(start, end - start)), name);
            if (IsRegularFile(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string Process::ProgramFolder() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);  // cut off: a longer path
    }
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

std::string Process::ProgramIn(const std::string& folder, const std::string& name) {
    return Joined(folder, name + ".exe");
}

std::string Process::InstallationFolder() {
    // The machine's Run entry is the installer's; a per-user installation
    // writes the user's.
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
        const std::optional<RegistryKey> key = RegistryKey::Open(root, kRunKey);
        const std::optional<std::string> command = key ? key->Text(kRunValue, kRunValueSize) : std::nullopt;
        if (command) {
            if (std::string folder = FolderBeforeKvServer(ProgramPathOf(*command)); !folder.empty()) {
                return folder;
            }
        }
    }
    std::string path(MAX_PATH, '\0');
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return {};
    }
    path.resize(length);
    return FolderBeforeKvServer(path);
}

}  // namespace platform
