/*
 * One mutex guards the count; Leave wakes WaitUntilNone through the condition variable whenever
 * the count reaches zero.
 */
#include "server/KvClientCount.h"

namespace kv {

uint32_t KvClientCount::Enter() {
    std::lock_guard lock(m_lock);
    return ++m_count;
}

uint32_t KvClientCount::Leave() {
    std::lock_guard lock(m_lock);
    // An unmatched Leave leaves zero instead of wrapping around.
    if (m_count > 0) {
        --m_count;
    }
    if (m_count == 0) {
        m_none.notify_all();
    }
    return m_count;
}

uint32_t KvClientCount::Current() const {
    std::lock_guard lock(m_lock);
    return m_count;
}

bool KvClientCount::WaitUntilNone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_none.wait_for(lock, timeout, [this] { return m_count == 0; });
}

}  // namespace kv
