#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

namespace kv {

// Owns one handle of a loaded shared library: dlopen on creation, dlclose
// when the owner ends. Movable, not copyable.
class KvLibrary {
public:
    KvLibrary() = default;
    ~KvLibrary();
    KvLibrary(KvLibrary&& other) noexcept;
    KvLibrary& operator=(KvLibrary&& other) noexcept;
    KvLibrary(const KvLibrary&) = delete;
    KvLibrary& operator=(const KvLibrary&) = delete;

    // Loads exactly the file at path (a path without "/" is taken from the
    // current directory, never searched for).
    [[nodiscard]] static KvLibrary OpenPath(const std::string& path);
    // Loads a library by name the way the agent's platform searched for it:
    // the executable's own folder, then the current directory, then the
    // system's search. The first file found is the one loaded. A name with
    // a "/" is a path and is loaded as it stands.
    [[nodiscard]] static KvLibrary OpenByName(const std::string& name);

    [[nodiscard]] explicit operator bool() const { return m_handle != nullptr; }
    // Why the last open failed; empty after a successful one.
    [[nodiscard]] const std::string& GetError() const { return m_szError; }

    // The address of an exported symbol, or null.
    [[nodiscard]] void* Symbol(const char* name) const;
    // The same, as a function pointer of type Function.
    template <typename Function>
    [[nodiscard]] Function Resolve(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }

    // The folder of the running executable, empty when it cannot be found.
    [[nodiscard]] static std::string ExecutableFolder();

private:
    explicit KvLibrary(const std::string& file);
    void Close() noexcept;

    void* m_handle = nullptr;
    std::string m_szError;
};

}  // namespace kv
