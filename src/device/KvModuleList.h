#pragma once

#include <chrono>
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

// Why the agent last failed to use a module (to call it, or at start-up to
// read its version), and when.
struct KvModuleFailure {
    enum class Kind {
        kCannotLoad,      // the library could not be loaded
        kMissingExports,  // it lacks an export the agent needs
        kRefusedSdk,      // built with an SDK version the agent does not serve
        kNoObject,        // it made no module object
        kThrew,           // its call threw
    };
    Kind kind = Kind::kCannotLoad;
    std::string reason;  // the loader's text, the exports, the versions, the exception's text
    std::chrono::system_clock::time_point when{};
    bool calledSince = false;  // a call of it ran to its end after the failure
};

// The agent's module table as the device holds it: read-only, in table order.
// The table itself lives with the module host; the device only refers to it.
class KV_SDK_EXPORT KvModuleList {
public:
    virtual ~KvModuleList();
    [[nodiscard]] virtual int GetModuleCount() const = 0;
    // False for an index outside the table.
    [[nodiscard]] virtual bool GetModuleInfo(int index, KvModuleInfo& info) const = 0;
    // The last failure of an entry; false when it never failed or the index
    // is outside the table. (Last in the table of virtual functions: modules
    // built before it never call it.)
    [[nodiscard]] virtual bool GetModuleFailure(int index, KvModuleFailure& failure) const;

protected:
    KvModuleList() = default;
    KvModuleList(const KvModuleList&) = default;
    KvModuleList& operator=(const KvModuleList&) = default;
};
