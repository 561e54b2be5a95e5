#pragma once

#include "sdk/OutputGenerator.h"
#include "platform/KvExport.h"

// An OutputGenerator that writes into a file instead of a socket; the agent
// uses it to produce files from templates at start-up.
class KV_SDK_EXPORT FileOutputGenerator final : public OutputGenerator {
public:
    // Creates the file, or cuts an existing one to length 0. A file that
    // cannot be opened makes every write fail silently.
    explicit FileOutputGenerator(const char* outputPath);
    ~FileOutputGenerator();
    FileOutputGenerator(const FileOutputGenerator&) = delete;
    FileOutputGenerator& operator=(const FileOutputGenerator&) = delete;

protected:
    // Writes exactly length bytes of text.
    void WriteOutput(char* text, int length) override;

private:
    int m_fd = -1;
};
