#include "platform/Event.h"

#include <map>
#include <mutex>

// What every platform shares: the process's table of named events. The
// event itself is the back-end's (posix/Event.cc, win32/Event.cc).

namespace platform {
namespace {

// Live named events of this process. Entries are weak, so an event ends with
// its last user and a later Create of the name makes a new one.
struct NamedEvents {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Event>, std::less<>> byName;
};

NamedEvents& Registry() {
    static NamedEvents registry;  // function-local: usable from static initialisers
    return registry;
}

}  // namespace

std::shared_ptr<Event> Event::Create(bool manualReset, bool initiallySignaled, std::string_view name) {
    if (name.empty()) {
        std::shared_ptr<Event> event(new Event(manualReset, initiallySignaled, {}));
        return event->m_native ? event : nullptr;
    }
    NamedEvents& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.byName.find(name);
    if (found != registry.byName.end()) {
        if (auto existing = found->second.lock()) {
            return existing;
        }
    }
    std::shared_ptr<Event> event(new Event(manualReset, initiallySignaled, std::string(name)));
    if (!event->m_native) {
        return nullptr;
    }
    registry.byName.insert_or_assign(std::string(name), event);
    return event;
}

}  // namespace platform
