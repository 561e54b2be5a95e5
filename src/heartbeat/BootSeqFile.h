#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include "heartbeat/KvBootFile.h"
#include "heartbeat/KvBootShift.h"

namespace kv {

// The boot sequence ("boot/bootseq.kxb"), read by the boot launcher: one
// record per instruction, its text shifted byte by byte, then a zero byte.
class BootSeqFile : public KvBootFile {
public:
    static constexpr std::size_t kRecordSize = 256;  // the text holds at most 255 bytes

    // Opens the file for appending records, made when it does not exist.
    bool Open(const char* name);
    void SetShiftSource(char source) { m_shiftSource = source; }

    // Appends "letter first second flag" (second given) or "letter first
    // flag": the bytes written (text and zero byte), or -1 when the file is
    // not open, the text would not fit, a byte of it shifts to zero, or the
    // write failed.
    int Add(char letter, const char* first, const char* second, char flag);

private:
    char m_shiftSource = boot::kDefaultShiftSource;
};

}  // namespace kv
