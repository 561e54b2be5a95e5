#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace platform {

// While an object of this class lives, a crash on its thread is reported as
// happening inside what it names (a module's file name): the crash reporter's
// signal handler reads the name of the innermost scope of the thread that
// crashed. The name is not copied: it must outlive the scope. Scopes nest.
class CrashScope {
public:
    explicit CrashScope(const char* name);
    ~CrashScope();
    CrashScope(const CrashScope&) = delete;
    CrashScope& operator=(const CrashScope&) = delete;

    // The name of this thread's innermost scope, or null outside every scope.
    // Safe in a signal handler: one load of a thread-local pointer.
    [[nodiscard]] static const char* Current();

private:
    const char* m_previous;
};

}  // namespace platform
