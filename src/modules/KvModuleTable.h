#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/KvModuleList.h"
#include "modules/KvModule.h"

namespace kv {

// The modules this agent knows: entry 0 is the agent itself, then the names
// listed in the "Modules" setting, then the built-in modules while slots last.
// Built once at start-up and read without a lock afterwards; each entry
// synchronises its own use count and locked flag. The device refers to it as
// its KvModuleList.
class KvModuleTable final : public KvModuleList {
public:
    // Built-in modules, in the order they fill the remaining slots.
    static constexpr const char* kBuiltInModules[] = {
        "KvLoginModule.dll", "KvMetaObjectModule.dll", "KvProxyModule.dll",
        "KvShareModule.dll", "KvStatusModule.dll",     "KvTransferModule.dll",
    };
    static constexpr std::size_t kModulesSettingSize = 256;

    KvModuleTable() = default;
    KvModuleTable(const KvModuleTable&) = delete;
    KvModuleTable& operator=(const KvModuleTable&) = delete;

    // Replaces the table: the agent's entry (its version taken from the
    // revision text), then each module named in modulesText (names each
    // followed by ";"), then the built-in list. Returns the number of slots.
    int Build(const char* modulesText, const char* revisionText);
    // Build with the "Modules" setting.
    int Load(const char* revisionText);

    [[nodiscard]] int GetModuleCount() const override { return static_cast<int>(m_modules.size()); }
    [[nodiscard]] bool GetModuleInfo(int index, KvModuleInfo& info) const override;
    [[nodiscard]] bool GetModuleFailure(int index, KvModuleFailure& failure) const override;
    // Null for an index outside the table.
    [[nodiscard]] KvModule* GetModule(int index) const;
    // The first entry whose name equals name ignoring ASCII case; null when
    // none does or name is null.
    [[nodiscard]] KvModule* FindModule(const char* name) const;

    // "$Revision: 1.160 $" gives "1.160": the text after the first ":" with
    // every blank and "$" removed.
    [[nodiscard]] static std::string VersionFromRevision(const char* revisionText);

private:
    std::vector<std::unique_ptr<KvModule>> m_modules;
};

// Whether a request names a listed module and so goes to RunDll. Pass the
// request record's path (web root + target, so it holds a "/"): its extension
// must be exactly ".dll" and the name after its last "/" must be in modules.
bool isDLL(const KvModuleTable& modules, const char* path);

}  // namespace kv
