#pragma once

#include <string>

#include "platform/KvExport.h"

// What one entry of the agent's module table shows to readers that do not
// run modules (the login's module list, diagnostics).
struct KvModuleInfo {
    std::string name;
    bool hasVersion = false;
    std::string version;  // empty when hasVersion is false
    int useCount = 0;
    bool locked = false;
};

// The agent's module table as the device holds it: read-only, in table order.
// The table itself lives with the module host; the device only refers to it.
class KV_SDK_EXPORT KvModuleList {
public:
    virtual ~KvModuleList();
    [[nodiscard]] virtual int GetModuleCount() const = 0;
    // False for an index outside the table.
    [[nodiscard]] virtual bool GetModuleInfo(int index, KvModuleInfo& info) const = 0;

protected:
    KvModuleList() = default;
    KvModuleList(const KvModuleList&) = default;
    KvModuleList& operator=(const KvModuleList&) = default;
};
