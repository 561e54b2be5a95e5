#include "heartbeat/KvBootFile.h"

#include "platform/File.h"

namespace kv {

bool KvBootFile::OpenWith(const char* name, const char* mode) {
    Close();
    if (name == nullptr) {
        return false;
    }
    m_file.reset(std::fopen(name, mode));
    if (m_file == nullptr) {
        return false;
    }
    m_name = name;
    return true;
}

void KvBootFile::Close() {
    if (m_file != nullptr) {
        // The agent may end right after: what was written is on disk first.
        std::fflush(m_file.get());
        platform::File::SyncStream(m_file.get());
    }
    m_file.reset();
    m_name.clear();
}

}  // namespace kv
