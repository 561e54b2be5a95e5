#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The registry hives the agent reads.
enum class RegistryRoot { kCurrentUser, kLocalMachine, kClassesRoot };

// A registry key open for reading its values, closed with the object.
class RegistryKey {
public:
    // Opens path under root for querying values; nullopt when it cannot be
    // opened (the error then in *error when given).
    [[nodiscard]] static std::optional<RegistryKey> Open(RegistryRoot root, const std::string& path,
                                                         std::uint32_t* error = nullptr);

    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey();

    // A 4-byte value (REG_DWORD, or 4 bytes of another type); nullopt when it
    // cannot be read (the error then in *error when given).
    [[nodiscard]] std::optional<std::uint32_t> Number(const char* name, std::uint32_t* error = nullptr) const;
    // A text value (REG_SZ or REG_EXPAND_SZ, unexpanded; the empty name is the
    // key's default value) that fits a buffer of bufferSize bytes with its
    // terminator; nullopt when missing, of another type, or longer.
    [[nodiscard]] std::optional<std::string> Text(const char* name, std::size_t bufferSize) const;

private:
    explicit RegistryKey(void* key) : m_key(key) {}
    void Close();

    void* m_key = nullptr;  // HKEY
};

}  // namespace platform
