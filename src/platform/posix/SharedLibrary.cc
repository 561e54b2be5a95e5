/*
 * Wraps dlopen handles. Load binds every symbol at once and records the dlerror text when opening
 * fails; OpenPath, OpenPathForGood and OpenByName choose the file first. A library opened for good
 * carries RTLD_NODELETE, so dlclose in Close leaves it mapped. FileContaining maps a code or data
 * address back to the file of the loaded object that holds it.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <system_error>

#include "platform/Process.h"

namespace platform {

SharedLibrary SharedLibrary::Load(const std::string& file, bool forGood) {
    SharedLibrary library;
    // Local binding keeps one library's exports from answering another's
    // lookups: extension modules all export the same names.
    library.m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | (forGood ? RTLD_NODELETE : 0));
    if (library.m_handle == nullptr) {
        const char* error = dlerror();
        // The failed handle stays null, so Symbol on this object returns null, and m_error keeps
        // the reason.
        library.m_error = error != nullptr ? error : "unknown error";
    }
    return library;
}

void SharedLibrary::Close() noexcept {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        // Clearing the handle makes a second Close do nothing.
        m_handle = nullptr;
    }
}

SharedLibrary SharedLibrary::OpenPath(const std::string& path) {
    if (path.empty()) {
        SharedLibrary none;
        none.m_error = "no library named";
        return none;
    }
    // dlopen searches for a name without "/"; a path is meant literally.
    return Load(path.find('/') == std::string::npos ? "./" + path : path);
}

SharedLibrary SharedLibrary::OpenPathForGood(const std::string& path) {
    if (path.empty()) {
        SharedLibrary none;
        none.m_error = "no library named";
        return none;
    }
    // Same as OpenPath, except that the library stays loaded after Close and for the rest of the
    // process.
    return Load(path.find('/') == std::string::npos ? "./" + path : path, true);
}

std::string SharedLibrary::FileContaining(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    // With RTLD_DL_LINKMAP, dladdr1 also returns the link map of the object that contains the
    // address; it returns 0 when no loaded object does.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        return {};
    }
    if (map->l_name != nullptr && map->l_name[0] != '\0') {
        return map->l_name;
    }
    // The program itself: its map has no name.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.string();
}

SharedLibrary SharedLibrary::OpenByName(const std::string& name) {
    if (name.empty()) {
        SharedLibrary none;
        none.m_error = "no library named";
        return none;
    }
    // A name with '/' is loaded as given. A bare name is looked for in the program's folder, then
    // in the working folder, and only then through dlopen's own search.
    if (name.find('/') != std::string::npos) {
        return Load(name);
    }
    std::error_code error;
    const std::string programFolder = Process::ProgramFolder();
    if (!programFolder.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(programFolder) / name;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return Load(candidate.string());
        }
    }
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) {
        const std::filesystem::path candidate = current / name;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return Load(candidate.string());
        }
    }
    // Neither folder has the file, so dlopen searches its standard library paths for the bare
    // name.
    return Load(name);
}

void* SharedLibrary::Symbol(const char* name) const {
    if (m_handle == nullptr || name == nullptr) {
        return nullptr;
    }
    void* symbol = dlsym(m_handle, name);
    if (symbol == nullptr) {
        dlerror();  // a missing optional export must not pass for the next call's error
    }
    return symbol;
}

}  // namespace platform
