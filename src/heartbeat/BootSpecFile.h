#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>

#include "heartbeat/KvBootFile.h"

namespace kv {

// "boot/bootspec.kxb", written outside the agent (by its installation): two lines,
// the first of which gives the boot sequence its shift.
class BootSpecFile : public KvBootFile {
public:
    static constexpr std::size_t kLineSize = 256;  // a line keeps 255 characters

    // Opens an existing file for reading and writing.
    bool Open(const char* name) { return OpenWith(name, "r+"); }
    // Reads both lines (line feeds not kept; a longer line keeps its first
    // 255 characters): 0, or -1 when the first line meets the end of the file.
    int Read();

    [[nodiscard]] const char* GetFirstLine() const { return m_szFirstLine; }
    [[nodiscard]] const char* GetSecondLine() const { return m_szSecondLine; }
    // The shift source the first line gives (the default when it is too short).
    [[nodiscard]] char GetShiftSource() const;

private:
    char m_szFirstLine[kLineSize] = {};
    std::size_t m_nFirstLineLength = 0;  // the text may hold zero bytes
    char m_szSecondLine[kLineSize] = {};
};

}  // namespace kv
