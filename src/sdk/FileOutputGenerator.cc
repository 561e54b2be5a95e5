#include "sdk/FileOutputGenerator.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

FileOutputGenerator::FileOutputGenerator(const char* outputPath) {
    if (outputPath != nullptr) {
        m_fd = ::open(outputPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
}

FileOutputGenerator::~FileOutputGenerator() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void FileOutputGenerator::WriteOutput(char* text, int length) {
    if (m_fd < 0 || text == nullptr || length <= 0) {
        return;
    }
    // Write failures are not reported; a short write is continued so that no
    // part of the piece is silently dropped.
    const char* rest = text;
    std::size_t left = static_cast<std::size_t>(length);
    while (left > 0) {
        const ssize_t written = ::write(m_fd, rest, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        rest += written;
        left -= static_cast<std::size_t>(written);
    }
}
