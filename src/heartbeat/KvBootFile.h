#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdio>
#include <memory>
#include <string>

namespace kv {

// An open file and its name: what bootspec.kxb and bootseq.kxb share.
class KvBootFile {
public:
    KvBootFile() = default;
    KvBootFile(const KvBootFile&) = delete;
    KvBootFile& operator=(const KvBootFile&) = delete;

    // Closes the file (after flushing it to disk) and forgets the name.
    void Close();
    [[nodiscard]] bool IsOpen() const { return m_file != nullptr; }
    [[nodiscard]] const std::string& GetName() const { return m_name; }

protected:
    bool OpenWith(const char* name, const char* mode);
    [[nodiscard]] std::FILE* File() const { return m_file.get(); }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> m_file;
    std::string m_name;
};

}  // namespace kv
