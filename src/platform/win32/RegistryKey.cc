/*
 * Wraps a registry key opened only for reading values. Open maps the hive and opens the path with
 * KEY_QUERY_VALUE, then hands the handle to a move-only object whose destructor closes it. Number
 * and Text each query one value through that handle and give nullopt on failure; Open and Number
 * also report the system error through an optional out-pointer. A moved-from object holds a null
 * handle, so its Close does nothing.
 */
#include "platform/win32/RegistryKey.h"

#include <utility>
#include <vector>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

HKEY RootKey(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::kCurrentUser:
            return HKEY_CURRENT_USER;
        case RegistryRoot::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case RegistryRoot::kClassesRoot:
            return HKEY_CLASSES_ROOT;
    }
    // Reached only for a value outside the enum, which falls back to the current user's hive.
    return HKEY_CURRENT_USER;
}

}  // namespace

std::optional<RegistryKey> RegistryKey::Open(RegistryRoot root, const std::string& path, std::uint32_t* error) {
    HKEY key = nullptr;
    const LONG result = RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (result != ERROR_SUCCESS) {
        if (error != nullptr) {
            *error = static_cast<std::uint32_t>(result);
        }
        return std::nullopt;
    }
    return RegistryKey(key);
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    // Without this check, self-assignment would close the handle it is about to keep.
    if (this != &other) {
        Close();
        m_key = std::exchange(other.m_key, nullptr);
    }
    return *this;
}

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Close() {
    if (m_key != nullptr) {
        RegCloseKey(static_cast<HKEY>(m_key));
        m_key = nullptr;
    }
}

std::optional<std::uint32_t> RegistryKey::Number(const char* name, std::uint32_t* error) const {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG result =
        RegQueryValueExA(static_cast<HKEY>(m_key), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    // A shorter value, say of 2 bytes, succeeds with size 2 and is rejected here with
    // ERROR_INVALID_DATA; a longer one already fails with the system's own ERROR_MORE_DATA.
    if (result != ERROR_SUCCESS || size != sizeof value) {
        if (error != nullptr) {
            *error = static_cast<std::uint32_t>(result != ERROR_SUCCESS ? result : ERROR_INVALID_DATA);
        }
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string> RegistryKey::Text(const char* name, std::size_t bufferSize) const {
    if (bufferSize == 0) {
        return std::nullopt;
    }
    // One byte more than the caller's buffer: a text stored without its
    // terminator that fills the buffer exactly still fits once terminated.
    std::vector<char> buffer(bufferSize + 1, '\0');
    DWORD type = REG_NONE;
    // The system is told only bufferSize bytes, so the extra byte stays zero; with bufferSize 8, a
    // 9-byte value fails with ERROR_MORE_DATA and gives nullopt.
    DWORD size = static_cast<DWORD>(bufferSize);
    const LONG result =
        RegQueryValueExA(static_cast<HKEY>(m_key), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    // size is the byte count the system wrote, including a terminator when one was stored.
    std::string text(buffer.data(), size);
    // Stored texts usually carry their terminator (and sometimes more).
    if (const std::size_t end = text.find('\0'); end != std::string::npos) {
        text.resize(end);
    }
    // A text of bufferSize characters or more would not fit with its terminator: with bufferSize
    // 8, an unterminated 8-byte value becomes a text of 8 and is refused, while 7 characters pass.
    if (text.size() >= bufferSize) {
        return std::nullopt;
    }
    return text;
}

}  // namespace platform
