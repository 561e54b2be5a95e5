#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/Process.h"

namespace platform {

SharedLibrary::SharedLibrary(const std::string& file) {
    // Local binding keeps one module's exports from answering another's
    // lookups: every module exports the same names.
    m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* error = dlerror();
        m_szError = error != nullptr ? error : "unknown error";
    }
}

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_szError(std::move(other.m_szError)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_szError = std::move(other.m_szError);
    }
    return *this;
}

void SharedLibrary::Close() noexcept {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

SharedLibrary SharedLibrary::OpenPath(const std::string& path) {
    if (path.empty()) {
        SharedLibrary none;
        none.m_szError = "no library named";
        return none;
    }
    // dlopen searches for a name without "/"; a path is meant literally.
    return SharedLibrary(path.find('/') == std::string::npos ? "./" + path : path);
}

SharedLibrary SharedLibrary::OpenByName(const std::string& name) {
    if (name.empty()) {
        SharedLibrary none;
        none.m_szError = "no library named";
        return none;
    }
    if (name.find('/') != std::string::npos) {
        return SharedLibrary(name);
    }
    std::error_code error;
    const std::string exeFolder = Process::ProgramFolder();
    if (!exeFolder.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(exeFolder) / name;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return SharedLibrary(candidate.string());
        }
    }
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) {
        const std::filesystem::path candidate = current / name;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return SharedLibrary(candidate.string());
        }
    }
    return SharedLibrary(name);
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
