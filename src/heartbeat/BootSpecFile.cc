#include "heartbeat/BootSpecFile.h"

#include <cstring>
#include <string_view>

#include "heartbeat/KvBootShift.h"

namespace kv {

namespace {

// Reads up to the next line feed into line (bounded), its length kept in
// length: false when the end of the file came first.
bool ReadLine(std::FILE* file, char* line, std::size_t size, std::size_t& length) {
    length = 0;
    for (;;) {
        const int c = std::fgetc(file);
        if (c == EOF) {
            line[length] = '\0';
            return false;
        }
        if (c == '\n') {
            line[length] = '\0';
            return true;
        }
        if (length + 1 < size) {
            line[length++] = static_cast<char>(c);
        }
    }
}

}  // namespace

int BootSpecFile::Read() {
    m_szFirstLine[0] = '\0';
    m_szSecondLine[0] = '\0';
    m_nFirstLineLength = 0;
    if (!IsOpen() || !ReadLine(File(), m_szFirstLine, sizeof m_szFirstLine, m_nFirstLineLength)) {
        return -1;
    }
    std::size_t secondLength = 0;
    (void)ReadLine(File(), m_szSecondLine, sizeof m_szSecondLine, secondLength);
    return 0;
}

// The line's bytes, a zero byte among them too, as the launcher reads them.
char BootSpecFile::GetShiftSource() const {
    return boot::ShiftSource(std::string_view(m_szFirstLine, m_nFirstLineLength));
}

}  // namespace kv
