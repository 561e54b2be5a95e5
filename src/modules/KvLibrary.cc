/*
 * Wraps dlopen, dlsym and dlclose in the owner of one handle. The private constructor loads a file
 * and Close releases it; a move passes the handle on, so only the last owner closes it. OpenPath
 * and OpenByName turn a caller's text into the file that dlopen gets. When nothing was loaded,
 * either one returns an empty object whose GetError gives the reason.
 */
#include "modules/KvLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace kv {

KvLibrary::KvLibrary(const std::string& file) {
    // Local binding keeps one module's exports from answering another's
    // lookups: every module exports the same names.
    m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // On failure, dlerror's text is kept for GetError. The null check covers dlerror having
    // nothing to report.
    if (m_handle == nullptr) {
        const char* error = dlerror();
        m_szError = error != nullptr ? error : "unknown error";
    }
}

KvLibrary::~KvLibrary() { Close(); }

// The source is left with a null handle, so its destructor closes nothing.
KvLibrary::KvLibrary(KvLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_szError(std::move(other.m_szError)) {}

KvLibrary& KvLibrary::operator=(KvLibrary&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed before the other's handle is taken. The self check
        // keeps a self-move from closing the very handle it would then keep.
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_szError = std::move(other.m_szError);
    }
    return *this;
}

void KvLibrary::Close() noexcept {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

KvLibrary KvLibrary::OpenPath(const std::string& path) {
    if (path.empty()) {
        KvLibrary none;
        none.m_szError = "no library named";
        return none;
    }
    // dlopen searches for a name without "/"; a path is meant literally.
    return KvLibrary(path.find('/') == std::string::npos ? "./" + path : path);
}

KvLibrary KvLibrary::OpenByName(const std::string& name) {
    if (name.empty()) {
        KvLibrary none;
        none.m_szError = "no library named";
        return none;
    }
    if (name.find('/') != std::string::npos) {
        return KvLibrary(name);
    }
    // An is_regular_file error counts as not found, and the search goes on. A failed current_path
    // skips that folder.
    std::error_code error;
    const std::string exeFolder = ExecutableFolder();
    if (!exeFolder.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(exeFolder) / name;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return KvLibrary(candidate.string());
        }
    }
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) {
        const std::filesystem::path candidate = current / name;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return KvLibrary(candidate.string());
        }
    }
    // Neither folder had the file, so the bare name goes to dlopen, which runs the system's own
    // search.
    return KvLibrary(name);
}

void* KvLibrary::Symbol(const char* name) const {
    if (m_handle == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(m_handle, name);
}

std::string KvLibrary::ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return exe.parent_path().string();
}

}  // namespace kv
