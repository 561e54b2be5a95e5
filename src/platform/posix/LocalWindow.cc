/*
 * Implements windows owned by this process. Each window keeps its class name, title, procedure,
 * queue and the thread that created it. Deliver finds the target in WindowRegistry and runs its
 * procedure only on that owning thread. Call records, for as long as the procedure runs, whether
 * the message was marked foreign, which InForeignMessage reports. Lookups by name ignore ASCII
 * case and treat an empty wanted name as any.
 */
#include "platform/posix/LocalWindow.h"

#include "platform/posix/WindowEndpoint.h"
#include "platform/posix/WindowRegistry.h"

namespace platform {
namespace {

// thread_local so each thread tracks its own calls; it is false outside any procedure.
thread_local bool t_inForeignMessage = false;

// Marks the calling thread as running a foreign message for one procedure
// call, and restores the outer state however the call ends.
class ForeignScope {
public:
    // Saving the outer value lets nested calls unwind right: a foreign message whose procedure
    // sends a local one sees true, then false, then true again.
    explicit ForeignScope(bool foreign) : m_outer(t_inForeignMessage) { t_inForeignMessage = foreign; }
    ~ForeignScope() { t_inForeignMessage = m_outer; }
    ForeignScope(const ForeignScope&) = delete;
    ForeignScope& operator=(const ForeignScope&) = delete;

private:
    const bool m_outer;
};

// Only ASCII A to Z are folded; all other bytes, UTF-8 included, must match exactly.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WindowNameMatches(std::string_view wanted, std::string_view actual) {
    // ("", "Main") and ("main", "MAIN") both match; ("mai", "main") does not.
    return wanted.empty() || EqualsIgnoringCase(wanted, actual);
}

LocalWindow::LocalWindow(WindowHandle handle, std::string className, std::string title, WindowProc procedure,
                         std::shared_ptr<ThreadQueue> queue)
    : m_handle(handle),
      m_className(std::move(className)),
      m_title(std::move(title)),
      m_procedure(std::move(procedure)),
      m_queue(std::move(queue)),
      m_owner(std::this_thread::get_id()) {}

LocalWindow::~LocalWindow() = default;

LRESULT LocalWindow::Deliver(const Message& message) {
    std::shared_ptr<LocalWindow> window = WindowRegistry::Instance().Local(message.window);
    // A window already gone from the registry, or owned by another thread, yields 0 and no
    // procedure runs.
    if (!window || !window->OwnedByCallingThread()) {
        return 0;
    }
    return window->Call(message.message, message.wParam, message.lParam, message.foreign);
}

bool LocalWindow::Matches(std::string_view className, std::string_view title) const {
    return WindowNameMatches(className, m_className) && WindowNameMatches(title, m_title);
}

LRESULT LocalWindow::Call(uint32_t message, WPARAM wParam, LPARAM lParam, bool foreign) {
    // Nested calls (a procedure sending to itself) see their own origin.
    ForeignScope scope(foreign);
    return m_procedure(m_handle, message, wParam, lParam);
}

bool LocalWindow::InForeignMessage() { return t_inForeignMessage; }

}  // namespace platform
