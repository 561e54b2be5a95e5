/*
 * Keeps the heartbeat's poll path and its SID flag behind one mutex, cutting the path to fit
 * kPathSize after every replacement or edit, so a reader on another thread gets a whole copy.
 */
#include "heartbeat/KvHeartbeatState.h"

#include <utility>

namespace kv {

namespace {

// Example: a 1030-character path becomes 1023 characters, while a 1023-character one stays as it
// is.
void CutToSize(std::string& path) {
    if (path.size() >= KvHeartbeatState::kPathSize) {
        path.resize(KvHeartbeatState::kPathSize - 1);
    }
}

}  // namespace

std::string KvHeartbeatState::GetPath() const {
    std::lock_guard lock(m_lock);
    return m_path;
}

void KvHeartbeatState::SetPath(std::string path) {
    CutToSize(path);
    std::lock_guard lock(m_lock);
    m_path = std::move(path);
}

void KvHeartbeatState::EditPath(const std::function<void(std::string& path, bool& usesSid)>& edit) {
    std::lock_guard lock(m_lock);
    edit(m_path, m_pathUsesSid);
    CutToSize(m_path);
}

bool KvHeartbeatState::PathUsesSid() const {
    std::lock_guard lock(m_lock);
    return m_pathUsesSid;
}

void KvHeartbeatState::SetPathUsesSid(bool usesSid) {
    std::lock_guard lock(m_lock);
    m_pathUsesSid = usesSid;
}

}  // namespace kv
