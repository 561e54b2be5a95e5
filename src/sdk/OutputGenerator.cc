/*
 * Fills a template file line by line: setTemplate keeps its own copy of the path, and
 * ConstructOutputFromTemplate opens it and optionally writes a header first. It then cuts each
 * piece read into plain text and "[%name%]" marks, passing text to WriteOutput and names to
 * HandleTag, both virtual. A mark without its "%]" in the same piece is written unchanged, for
 * example one split by a line longer than 255 characters.
 */
#include "sdk/OutputGenerator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sdk/KvPeerModule.h"

namespace {

// Closes the template on every return path of ConstructOutputFromTemplate.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

void OutputGenerator::setTemplate(const char* path) {
    if (path == nullptr) {
        // A null path clears the template, so the next ConstructOutputFromTemplate returns false.
        m_szTemplate.reset();
        return;
    }
    const std::size_t length = std::strlen(path);
    // length + 1 makes room for the terminator copied with the path.
    m_szTemplate = std::make_unique<char[]>(length + 1);
    std::memcpy(m_szTemplate.get(), path, length + 1);
}

bool OutputGenerator::ConstructOutputFromTemplate() {
    if (!m_szTemplate) {
        return false;
    }
    const FilePtr file(std::fopen(m_szTemplate.get(), "r"));
    if (!file) {
        return false;
    }
    if (m_bSendHeaders) {
        char status[] = "HTTP/1.0 200 OK\n";
        WriteOutput(status, sizeof status - 1);
        char contentType[] = "Content-Type: text/html\r\n\r\n";
        WriteOutput(contentType, sizeof contentType - 1);
    }

    // fgets stores at most kMaxLineLength characters plus the NUL.
    char line[kMaxLineLength + 1];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        char* position = line;
        for (;;) {
            char* open = std::strstr(position, "[%");
            if (open == nullptr) {
                break;
            }
            char* close = std::strstr(open + 2, "%]");
            if (close == nullptr) {
                break;
            }
            char tag[kMaxTagLength + 1] = {};
            // Names longer than 32 characters are cut; a 40-character name is looked up by its
            // first 32.
            const auto tagLength = std::min<std::size_t>(static_cast<std::size_t>(close - (open + 2)), kMaxTagLength);
            std::memcpy(tag, open + 2, tagLength);
            // End the text piece at the mark; the mark itself is never written.
            *open = '\0';
            // The length is passed, but the default WriteOutput ignores it and relies on the NUL
            // written at the mark.
            WriteOutput(position, static_cast<int>(open - position));
            HandleTag(tag);
            // The search resumes after "%]", so one line may hold several marks.
            position = close + 2;
        }
        // The rest of the piece, including its newline, follows the last mark.
        WriteOutput(position, static_cast<int>(std::strlen(position)));
    }
    return true;
}

void OutputGenerator::HandleTag(char* tag) {
    if (m_pTable == nullptr || tag == nullptr) {
        return;
    }
    const char* value = m_pTable->GetValue(tag);
    // The value is cut to the table's maximum length: with a maximum of 10, a 15-character value
    // writes its first 10.
    const std::size_t size = static_cast<std::size_t>(m_pTable->GetMaxValueLenth()) + 1;
    auto buffer = std::make_unique<char[]>(size);
    const std::size_t length = std::min(std::strlen(value), size - 1);
    std::memcpy(buffer.get(), value, length);
    buffer[length] = '\0';
    WriteOutput(buffer.get(), static_cast<int>(length));
}

void OutputGenerator::WriteOutput(char* text, int /*length*/) {
    if (text == nullptr) {
        return;
    }
    // A send failure is logged by SendBuffer; the next piece is tried regardless.
    (void)KvPeerModule::SendBuffer(text, static_cast<std::uint32_t>(std::strlen(text)), m_socket);
}
