/*
 * Loads, pins, looks up and unloads dynamic libraries for the platform's SharedLibrary type. The
 * Open functions reject an empty name, turn a path into a full one and pass it to Load, which
 * records the system error text on failure. Symbol resolves names in a loaded module, and Close
 * releases it. FileContaining names the module file that holds an address without changing its
 * reference count.
 */
#include "platform/SharedLibrary.h"

#include "platform/SystemError.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

bool HasSeparator(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

// The system searches for a relative path below each folder of its search
// order, the program's folder first: only a full path names one file.
std::string FullPath(const std::string& path) {
    const DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    // On failure the given path is used as it is.
    if (size == 0) {
        return path;
    }
    std::string full(size, '\0');
    const DWORD length = GetFullPathNameA(path.c_str(), size, full.data(), nullptr);
    // length is the count of characters written without the terminator when they fit; a value of
    // size or more means the path grew between the calls, and the result falls back to path.
    full.resize(length < size ? length : 0);
    return full.empty() ? path : full;
}

}  // namespace

SharedLibrary SharedLibrary::Load(const std::string& file, bool forGood) {
    SharedLibrary library;
    // No dialog box for a missing or broken library: the caller reports it.
    DWORD previousMode = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != FALSE;
    library.m_handle = LoadLibraryA(file.c_str());
    // Read right after the load, before another call can change it.
    const uint32_t error = LastSystemError();
    if (quiet) {
        SetThreadErrorMode(previousMode, nullptr);
    }
    if (library.m_handle == nullptr) {
        library.m_error = SystemErrorText(error);
    } else if (forGood) {
        // Pinned: no FreeLibrary, this owner's or another's, unloads it.
        HMODULE pinned = nullptr;
        (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 static_cast<LPCSTR>(library.m_handle), &pinned);
    }
    return library;
}

void SharedLibrary::Close() noexcept {
    if (m_handle != nullptr) {
        FreeLibrary(static_cast<HMODULE>(m_handle));
        m_handle = nullptr;
    }
}

SharedLibrary SharedLibrary::OpenPath(const std::string& path) {
    if (path.empty()) {
        SharedLibrary none;
        none.m_error = "no library named";
        return none;
    }
    // Relative to the current directory, as on every platform.
    return Load(FullPath(path));
}

SharedLibrary SharedLibrary::OpenPathForGood(const std::string& path) {
    if (path.empty()) {
        SharedLibrary none;
        none.m_error = "no library named";
        return none;
    }
    return Load(FullPath(path), true);
}

std::string SharedLibrary::FileContaining(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module)) {
        return {};
    }
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // A length equal to the buffer size means the name was cut short, and that gives the empty
    // text.
    return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

SharedLibrary SharedLibrary::OpenByName(const std::string& name) {
    if (name.empty()) {
        SharedLibrary none;
        none.m_error = "no library named";
        return none;
    }
    // A bare name is left to the system's search order; a name with a separator is made full
    // first.
    return Load(HasSeparator(name) ? FullPath(name) : name);
}

void* SharedLibrary::Symbol(const char* name) const {
    if (m_handle == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

}  // namespace platform
