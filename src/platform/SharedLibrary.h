#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

namespace platform {

// Owns one handle of a loaded shared library (an extension module): loaded
// on creation, let go when the owner ends. Movable, not copyable.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads exactly the file at path (a path without "/" is taken from the
    // current directory, never searched for).
    [[nodiscard]] static SharedLibrary OpenPath(const std::string& path);
    // Loads a library by name the way the agent's platform searched for it:
    // the executable's own folder, then the current directory, then the
    // system's search. The first file found is the one loaded. A name with
    // a "/" is a path and is loaded as it stands.
    [[nodiscard]] static SharedLibrary OpenByName(const std::string& name);

    [[nodiscard]] explicit operator bool() const { return m_handle != nullptr; }
    // Why the last open failed; empty after a successful one.
    [[nodiscard]] const std::string& GetError() const { return m_szError; }

    // The address of an exported symbol, or null (a missing symbol leaves no
    // error behind for the next call).
    [[nodiscard]] void* Symbol(const char* name) const;
    // The same, as a function pointer of type Function.
    template <typename Function>
    [[nodiscard]] Function Resolve(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }

private:
    explicit SharedLibrary(const std::string& file);
    void Close() noexcept;

    void* m_handle = nullptr;
    std::string m_szError;
};

}  // namespace platform
