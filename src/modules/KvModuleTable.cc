/*
 * Holds the agent's table of known modules and answers lookups on it. Build lays the entries out
 * in one pass, and Load feeds Build the stored setting. After that the table is only read: by
 * index, by case-blind name, through the status accessors that copy one entry's facts, and through
 * isDLL, which decides whether a request path goes to RunDll.
 */
#include "modules/KvModuleTable.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "device/KvSettings.h"
#include "log/KvLog.h"

namespace kv {

namespace {

// Compares byte by byte and folds only A to Z, so any byte outside the ASCII letters must match
// exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string KvModuleTable::VersionFromRevision(const char* revisionText) {
    std::string version;
    // A null text, or one without a colon, gives an empty version.
    if (revisionText == nullptr) {
        return version;
    }
    const char* colon = std::strchr(revisionText, ':');
    if (colon == nullptr) {
        return version;
    }
    // Every character after the first colon is kept except blanks and dollar signs, so tabs and
    // other separators stay in the version.
    for (const char* c = colon + 1; *c != '\0'; ++c) {
        if (*c != ' ' && *c != '$') {
            version += *c;
        }
    }
    return version;
}

int KvModuleTable::Build(const char* modulesText, const char* revisionText) {
    // Only the first kModulesSettingSize - 1 characters are read.
    const std::string_view text = modulesText != nullptr
                                      ? std::string_view(modulesText, strnlen(modulesText, kModulesSettingSize - 1))
                                      : std::string_view();

    // Every semicolon counts, so empty names still take a slot: ";;" gives 9 slots but only 7
    // entries (the agent and six built-ins), and Build still returns 9.
    int separators = 0;
    for (const char c : text) {
        separators += c == ';' ? 1 : 0;
    }
    // One slot per ";" plus the agent and the six built-in modules: a last
    // name without ";" takes the slot of the last built-in module.
    const int slots = separators + 7;

    // Rebuilding destroys every earlier entry, so pointers got from GetModule or FindModule before
    // this call must not be kept across it.
    m_modules.clear();
    m_modules.reserve(static_cast<std::size_t>(slots));
    m_modules.push_back(std::make_unique<KvModule>("KvServer", VersionFromRevision(revisionText).c_str()));

    std::size_t start = 0;
    // Letting start reach text.size() reads a last name that has no trailing semicolon. For
    // example, "A.dll;B.dll" gives 8 slots: KvServer, A.dll, B.dll and five built-ins, which
    // leaves out KvTransferModule.dll.
    while (start <= text.size() && static_cast<int>(m_modules.size()) < slots) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // Empty segments are skipped, and duplicates are not checked, so FindModule finds the
        // first of two equal names.
        if (end > start) {
            const std::string name(text.substr(start, end - start));
            m_modules.push_back(std::make_unique<KvModule>(name.c_str()));
        }
        start = end + 1;
    }

    for (const char* builtIn : kBuiltInModules) {
        if (static_cast<int>(m_modules.size()) >= slots) {
            break;
        }
        m_modules.push_back(std::make_unique<KvModule>(builtIn));
    }
    return slots;
}

int KvModuleTable::Load(const char* revisionText) {
    // A zeroed buffer: a missing key reads as the settings' default "0".
    char modules[kModulesSettingSize] = {};
    KvSettings::Instance()->GetModules(modules, sizeof modules);
    // "0" is how the settings say the key is missing: no module of that name.
    if (std::strcmp(modules, "0") == 0) {
        modules[0] = '\0';
    }
    return Build(modules, revisionText);
}

bool KvModuleTable::GetModuleInfo(int index, KvModuleInfo& info) const {
    const KvModule* module = GetModule(index);
    if (module == nullptr) {
        return false;
    }
    const char* version = module->GetVersion();
    info.name = module->GetName();
    info.hasVersion = version != nullptr;
    // The version is "" for both a null and an empty version, so hasVersion is what keeps the two
    // apart.
    info.version = version != nullptr ? version : "";
    info.useCount = module->GetUseCount();
    info.locked = module->IsLocked();
    return true;
}

bool KvModuleTable::GetModuleFailure(int index, KvModuleFailure& failure) const {
    const KvModule* module = GetModule(index);
    if (module == nullptr) {
        return false;
    }
    // Gives false both for an index outside the table and for an entry with no recorded failure.
    std::optional<KvModuleFailure> last = module->GetLastFailure();
    if (!last) {
        return false;
    }
    failure = std::move(*last);
    return true;
}

KvModule* KvModuleTable::GetModule(int index) const {
    if (index < 0 || index >= GetModuleCount()) {
        return nullptr;
    }
    return m_modules[static_cast<std::size_t>(index)].get();
}

KvModule* KvModuleTable::FindModule(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    // The scan starts at entry 0, so the agent's own "KvServer" entry can match as well.
    for (const auto& module : m_modules) {
        if (EqualsIgnoringCase(module->GetName(), name)) {
            return module.get();
        }
    }
    return nullptr;
}

bool isDLL(const KvModuleTable& modules, const char* requestPath) {
    if (requestPath == nullptr) {
        return false;
    }
    const std::string_view path(requestPath);
    // The last "." at a position from the last character down to the second.
    std::size_t dot = std::string_view::npos;
    // i only counts down to 2, so index 0 is never taken as the dot. A path with no dot after its
    // first character keeps the whole path as its extension.
    for (std::size_t i = path.size(); i > 1; --i) {
        if (path[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot);
    // The check is case-sensitive: "/x/A.DLL" is refused here even though FindModule would ignore
    // case.
    if (extension != ".dll") {
        return false;
    }
    KvLog* log = KvLog::GetInstance();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        log->LogString("DLL name malformed: missing leading slash?", requestPath, 3);
        return false;
    }
    // The looked-up name is everything after the last slash, extension included:
    // "/web/KvStatusModule.dll" looks up "KvStatusModule.dll".
    if (modules.FindModule(requestPath + slash + 1) != nullptr) {
        return true;
    }
    log->LogString("isDLL: not in module list:", requestPath, 3);
    return false;
}

}  // namespace kv
