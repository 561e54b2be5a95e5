#include "platform/CrashScope.h"

#include <atomic>

namespace platform {
namespace {

// One per thread, because module calls run on many threads at once and a
// fault is delivered to the thread that made it. Initial-exec: the handler
// reaches it without the dynamic TLS lookup, which may allocate. The atomic
// keeps the compiler from moving the store past the call it announces.
thread_local __attribute__((tls_model("initial-exec"))) std::atomic<const char*> t_current{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

}  // namespace

CrashScope::CrashScope(const char* name) : m_previous(t_current.load(std::memory_order_relaxed)) {
    t_current.store(name, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

CrashScope::~CrashScope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_current.store(m_previous, std::memory_order_relaxed);
}

const char* CrashScope::Current() { return t_current.load(std::memory_order_relaxed); }

}  // namespace platform
