#include "platform/win32/MessageOrigin.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

// Counted notes: the same message may be on its way more than once.
class Notes {
public:
    void Add(const MessageOrigin::Key& key) {
        std::lock_guard lock(m_mutex);
        ++m_counts[key];
    }

    // Removes one note of key; false when there was none.
    bool Take(const MessageOrigin::Key& key) {
        std::lock_guard lock(m_mutex);
        const auto found = m_counts.find(key);
        if (found == m_counts.end()) {
            return false;
        }
        if (--found->second == 0) {
            m_counts.erase(found);
        }
        return true;
    }

    bool Has(const MessageOrigin::Key& key) const {
        std::lock_guard lock(m_mutex);
        return m_counts.count(key) != 0;
    }

    void ForgetWindow(void* window) {
        std::lock_guard lock(m_mutex);
        for (auto it = m_counts.begin(); it != m_counts.end();) {
            it = it->first.window == window ? m_counts.erase(it) : std::next(it);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::map<MessageOrigin::Key, int> m_counts;
};

Notes& Posted() {
    static Notes* notes = new Notes;  // never destroyed: threads may still end after exit
    return *notes;
}

Notes& Sent() {
    static Notes* notes = new Notes;
    return *notes;
}

// The posted message the calling thread retrieved last, and its origin.
struct Retrieval {
    bool valid = false;
    MessageOrigin::Key key{};
    bool foreign = false;
};
thread_local Retrieval t_retrieved;

}  // namespace

void MessageOrigin::NotePosted(const Key& key) { Posted().Add(key); }

void MessageOrigin::ForgetPosted(const Key& key) { (void)Posted().Take(key); }

void MessageOrigin::NoteSent(const Key& key) { Sent().Add(key); }

void MessageOrigin::ForgetSent(const Key& key) { (void)Sent().Take(key); }

void MessageOrigin::Retrieved(const Key& key, bool removed) {
    const bool local = removed ? Posted().Take(key) : Posted().Has(key);
    t_retrieved = Retrieval{true, key, !local};
}

std::optional<bool> MessageOrigin::RetrievedForeign(const Key& key) {
    if (t_retrieved.valid && t_retrieved.key == key) {
        return t_retrieved.foreign;
    }
    return std::nullopt;
}

bool MessageOrigin::TakeForeign(const Key& key, bool sentByAnotherThread) {
    if (sentByAnotherThread) {
        return !Sent().Take(key);
    }
    if (t_retrieved.valid && t_retrieved.key == key) {
        t_retrieved.valid = false;  // dispatched: later calls of the same key are the thread's own
        return t_retrieved.foreign;
    }
    return false;  // a call made on this thread
}

void MessageOrigin::ForgetWindow(void* window) {
    Posted().ForgetWindow(window);
    Sent().ForgetWindow(window);
    if (t_retrieved.valid && t_retrieved.key.window == window) {
        t_retrieved.valid = false;
    }
}

}  // namespace platform
