#include "platform/File.h"

#include <io.h>

#include <algorithm>
#include <utility>

#include "platform/SystemError.h"
#include "platform/win32/WideText.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

// Other openers (the modules, a reader of the log) may read, write, rename
// and delete the file meanwhile, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// WriteFile takes a DWORD count: larger writes go in parts.
constexpr std::size_t kMostAtOnce = 1u << 30;

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t Kept(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? std::intptr_t{-1} : reinterpret_cast<std::intptr_t>(handle);
}

// The offset of a positioned transfer. The handle's own position moves too,
// but nothing of a File reads it.
OVERLAPPED At(int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
}

HANDLE OpenForWriting(const std::string& path, DWORD access, DWORD disposition) {
    const std::wstring wide = WideText(path);
    if (wide.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// All of text at the handle's position (or its end, when opened to append).
bool WriteWhole(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const auto part = static_cast<DWORD>(std::min(text.size(), kMostAtOnce));
        if (!WriteFile(file, text.data(), part, &written, nullptr) || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

File File::Open(const std::string& path, Access access) {
    const std::wstring wide = WideText(path);
    if (wide.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return File();
    }
    const bool reading = access == Access::ReadOnly;
    // No security attributes: the handle is not inherited.
    const HANDLE handle = CreateFileW(wide.c_str(), reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, reading ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return File(Kept(handle));
}

bool File::Valid() const { return m_handle != -1; }

void File::Close() {
    if (m_handle != -1) {
        CloseHandle(Native(m_handle));
        m_handle = -1;
    }
}

bool File::ReadAt(int64_t offset, std::span<uint8_t> out, std::size_t& got) const {
    got = 0;
    while (got < out.size()) {
        OVERLAPPED at = At(offset + static_cast<int64_t>(got));
        DWORD read = 0;
        const auto part = static_cast<DWORD>(std::min(out.size() - got, kMostAtOnce));
        if (!ReadFile(Native(m_handle), out.data() + got, part, &read, &at)) {
            // Reading at or past the end is the end, not an error.
            return GetLastError() == ERROR_HANDLE_EOF;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    return true;
}

bool File::WriteAt(int64_t offset, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        OVERLAPPED at = At(offset + static_cast<int64_t>(done));
        DWORD written = 0;
        const auto part = static_cast<DWORD>(std::min(data.size() - done, kMostAtOnce));
        if (!WriteFile(Native(m_handle), data.data() + done, part, &written, &at) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

bool File::SyncData() { return FlushFileBuffers(Native(m_handle)) != FALSE; }

std::optional<int64_t> File::Size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(Native(m_handle), &size)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(size.QuadPart);
}

std::optional<int64_t> File::RegularSize() const {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(Native(m_handle)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(Native(m_handle), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return (static_cast<int64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
}

std::string File::LastErrorText() { return SystemErrorText(LastSystemError()); }

bool File::SyncStream(std::FILE* stream) {
    if (stream == nullptr) {
        return false;
    }
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    return handle != -1 && FlushFileBuffers(Native(handle)) != FALSE;
}

bool File::ReplaceWhole(const std::string& target, std::string_view text) {
    const std::string temporary = target + ".tmp";
    const HANDLE file = OpenForWriting(temporary, GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool written = WriteWhole(file, text) && FlushFileBuffers(file) != FALSE;
    CloseHandle(file);
    const std::wstring from = WideText(temporary);
    const std::wstring to = WideText(target);
    // Write-through: the rename itself is on the disk when this returns.
    if (!written || MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = GetLastError();
        DeleteFileW(from.c_str());
        SetLastError(error);
        return false;
    }
    return true;
}

bool File::Append(const char* path, std::string_view text) {
    if (path == nullptr) {
        return false;
    }
    // Append access alone: every write goes to the end of the file, even
    // with other writers appending meanwhile.
    const HANDLE file = OpenForWriting(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool written = WriteWhole(file, text);
    CloseHandle(file);
    return written;
}

bool File::Readable(const std::string& path) {
    const std::wstring wide = WideText(path);
    if (wide.empty()) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    // Opening says what the file's permissions allow this user; a folder
    // opens only with backup semantics, and is entered by listing it.
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const HANDLE handle = CreateFileW(wide.c_str(), folder ? FILE_LIST_DIRECTORY : GENERIC_READ, kShareAll, nullptr,
                                      OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(handle);
    return true;
}

}  // namespace platform
