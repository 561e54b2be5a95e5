#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>

namespace platform {

// One loaded library (a shared object on Linux, a DLL on Windows), unloaded
// when its owner ends. Movable, not copyable. A path separator is "/" on
// Linux, "/" or "\" on Windows.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads exactly the file at path; a name without a separator is taken
    // from the current directory, never searched for.
    [[nodiscard]] static SharedLibrary OpenPath(const std::string& path);

    // Loads a library by name the way the platform finds one. A name without
    // a separator is searched for: on Linux in the running program's folder,
    // then the current directory, then the dynamic linker's search; on
    // Windows by LoadLibrary's search order (the program's folder, the
    // system's folders, the current directory, then PATH). A name with a
    // separator is loaded as it stands.
    [[nodiscard]] static SharedLibrary OpenByName(const std::string& name);
    // As OpenPath, for a library whose code must outlive every owner (one
    // that starts threads or registers types that stay): the system never
    // unloads it, whatever its owners do.
    [[nodiscard]] static SharedLibrary OpenPathForGood(const std::string& path);
    // The file of the loaded library (or program) that holds address; empty
    // when the system cannot tell.
    [[nodiscard]] static std::string FileContaining(const void* address);

    [[nodiscard]] explicit operator bool() const { return m_handle != nullptr; }
    // Why the open failed (the loader's or the system's text); empty when it
    // did not.
    [[nodiscard]] const std::string& Error() const { return m_error; }

    // The address of an exported symbol, or null.
    [[nodiscard]] void* Symbol(const char* name) const;
    // The same, as a function pointer of type Function.
    template <typename Function>
    [[nodiscard]] Function Resolve(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }

private:
    // Loads file as the loader takes it (Linux: searched when it has no "/").
    [[nodiscard]] static SharedLibrary Load(const std::string& file, bool forGood = false);
    void Close() noexcept;

    void* m_handle = nullptr;
    std::string m_error;
};

}  // namespace platform
