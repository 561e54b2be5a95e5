#include "heartbeat/BootSeqFile.h"

#include <string>

#include "platform/File.h"

namespace kv {

bool BootSeqFile::Open(const char* name) { return OpenWith(name, "rb+") || OpenWith(name, "wb+"); }

int BootSeqFile::Add(char letter, const char* first, const char* second, char flag) {
    if (!IsOpen() || first == nullptr) {
        return -1;
    }
    std::string text;
    text += letter;
    text += ' ';
    text += first;
    if (second != nullptr) {
        text += ' ';
        text += second;
    }
    text += ' ';
    text += flag;
    if (text.size() >= kRecordSize) {
        return -1;
    }
    std::string record = boot::Encode(text, boot::Shift(m_shiftSource));
    // A byte that shifts to zero would end the record early for the
    // launcher, which would read what follows as another instruction.
    if (record.find('\0') != std::string::npos) {
        return -1;
    }
    record.push_back('\0');
    std::FILE* file = File();
    if (std::fseek(file, 0, SEEK_END) != 0 || std::fwrite(record.data(), 1, record.size(), file) != record.size() ||
        std::fflush(file) != 0) {
        return -1;
    }
    platform::File::SyncStream(file);
    std::fseek(file, 0, SEEK_SET);
    return static_cast<int>(record.size());
}

}  // namespace kv
