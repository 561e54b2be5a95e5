#include "platform/AtomicFile.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

// Closes a file or mutex handle when its owner ends.
class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    [[nodiscard]] HANDLE Get() const { return m_handle; }
    [[nodiscard]] bool Valid() const { return m_handle != nullptr; }
    bool Close() {
        const bool closed = m_handle == nullptr || CloseHandle(m_handle) != FALSE;
        m_handle = nullptr;
        return closed;
    }

private:
    HANDLE m_handle;
};

// Holds the writers' mutex of one file while it lives.
class WriterLock {
public:
    explicit WriterLock(HANDLE mutex) : m_mutex(mutex) {
        // Abandoned: a writer died while holding it, and its temporary file
        // is removed below like any other; the mutex is this writer's now.
        const DWORD waited = m_mutex.Valid() ? WaitForSingleObject(m_mutex.Get(), INFINITE) : WAIT_FAILED;
        m_held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~WriterLock() {
        if (m_held) {
            ReleaseMutex(m_mutex.Get());
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    [[nodiscard]] bool Held() const { return m_held; }

private:
    Handle m_mutex;
    bool m_held = false;
};

// Removes the temporary file unless the rename took it over.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : m_path(std::move(path)) {}
    ~TempFileGuard() {
        if (!m_path.empty()) {
            DeleteFileA(m_path.c_str());
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void Release() { m_path.clear(); }

private:
    std::string m_path;
};

// Readers share the file with everything, the writer's rename included.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

AtomicFile::ReadStatus ReadAll(HANDLE file, std::string& content) {
    content.clear();
    char chunk[8192];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &read, nullptr)) {
            return AtomicFile::ReadStatus::kError;
        }
        if (read == 0) {
            return AtomicFile::ReadStatus::kOk;
        }
        content.append(chunk, read);
    }
}

bool WriteAll(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD chunk = data.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(data.size());
        if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

std::string FullPath(const std::string& path) {
    const DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return {};
    }
    std::string full(size, '\0');
    const DWORD length = GetFullPathNameA(path.c_str(), size, full.data(), nullptr);
    full.resize(length < size ? length : 0);
    return full;
}

// One mutex per file, named after its full path (letter case and separators
// folded, as the file system folds them), in the session's namespace.
std::string WriterMutexName(const std::string& fullPath) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : fullPath) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '/') {
            c = '\\';
        }
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char name[48];
    snprintf(name, sizeof name, "KvAtomicFile.%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// Removes temporary files that a writer killed mid-write left behind. Only the
// holder of the writers' mutex makes such files, so under it every one of
// them is stale.
void RemoveStaleTemporaries(const std::string& folder, const std::string& prefix) {
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((folder + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    std::vector<std::string> stale;
    do {
        const std::string_view name(found.cFileName);
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) {
            stale.emplace_back(name);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    for (const std::string& name : stale) {
        DeleteFileA((folder + name).c_str());
    }
}

// A new temporary file beside the target, "<prefix>" and six letters or digits.
HANDLE CreateTemporary(const std::string& folder, const std::string& prefix, std::string& path) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = folder + prefix;
        for (int i = 0; i < 6; ++i) {
            path += kLetters[pick(random)];
        }
        // Not inherited: a program started meanwhile holds no copy of it.
        const HANDLE file =
            CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Puts the temporary file in the target's place. A reader that opened the
// target without sharing its deletion holds the rename up for as long as it
// reads: the rename is tried again for a while.
bool ReplaceWith(const std::string& temporary, const std::string& target) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 200) {
            return false;
        }
        Sleep(10);
    }
}

}  // namespace

AtomicFile::ReadStatus AtomicFile::Read(const std::string& path, std::string& content) {
    const Handle file(
        CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        return IsMissing(GetLastError()) ? ReadStatus::kMissing : ReadStatus::kError;
    }
    return ReadAll(file.Get(), content);
}

bool AtomicFile::Rewrite(const std::string& path, const Edit& edit) {
    const std::size_t separator = path.find_last_of("/\\");
    const std::string folder = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    const std::string fileName = separator == std::string::npos ? path : path.substr(separator + 1);
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find(':') != std::string::npos) {
        return false;
    }
    const std::string fullPath = FullPath(path);
    if (fullPath.empty()) {
        return false;
    }
    const WriterLock lock(CreateMutexA(nullptr, FALSE, WriterMutexName(fullPath).c_str()));
    if (!lock.Held()) {
        return false;
    }

    const std::string tempPrefix = "." + fileName + ".tmp-";
    RemoveStaleTemporaries(folder, tempPrefix);

    std::string content;
    if (Read(path, content) == ReadStatus::kError) {
        return false;
    }
    const std::optional<std::string> edited = edit(content);
    if (!edited) {
        return true;
    }

    std::string tempPath;
    Handle temporary(CreateTemporary(folder, tempPrefix, tempPath));
    if (!temporary.Valid()) {
        return false;
    }
    TempFileGuard guard(tempPath);
    if (!WriteAll(temporary.Get(), *edited) || !FlushFileBuffers(temporary.Get()) || !temporary.Close()) {
        return false;
    }
    // The file keeps what marks it (hidden, system, archive); a read-only one
    // is not replaced.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        SetFileAttributesA(tempPath.c_str(),
                           attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    }
    if (!ReplaceWith(tempPath, path)) {
        return false;
    }
    guard.Release();
    return true;
}

}  // namespace platform
