#include "sdk/FileOutputGenerator.h"

#include "platform/Descriptor.h"

FileOutputGenerator::FileOutputGenerator(const char* outputPath) {
    if (outputPath != nullptr) {
        m_fd = platform::descriptor::CreateTruncated(outputPath);
    }
}

FileOutputGenerator::~FileOutputGenerator() {
    if (m_fd >= 0) {
        platform::descriptor::Close(m_fd);
    }
}

void FileOutputGenerator::WriteOutput(char* text, int length) {
    if (m_fd < 0 || text == nullptr || length <= 0) {
        return;
    }
    // Write failures are not reported; a short write is continued so that no
    // part of the piece is silently dropped.
    (void)platform::descriptor::WriteAll(m_fd, text, static_cast<std::size_t>(length));
}
