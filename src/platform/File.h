#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Sole owner of an open file for reads and writes at given offsets (the
// record files, the log's tail): closed when the owner ends. Reads and
// writes go on after interruptions and short transfers; none changes a
// shared file position.
class File {
public:
    enum class Access {
        ReadOnly,         // an existing file
        ReadWriteCreate,  // made (empty) when missing
    };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path; invalid when it cannot (LastErrorText tells why). Not
    // inherited by child processes.
    [[nodiscard]] static File Open(const std::string& path, Access access);

    [[nodiscard]] bool Valid() const;
    void Close();
    // The open file as the system names it (a descriptor on Linux, a HANDLE
    // on Windows), for calls that take it (SendFileBytes); -1 when closed.
    // The File still owns it.
    [[nodiscard]] std::intptr_t NativeHandle() const { return m_handle; }

    // Up to out.size() bytes at offset; got receives the count, less only at
    // the end of the file. False on a read error.
    bool ReadAt(int64_t offset, std::span<uint8_t> out, std::size_t& got) const;
    // All of data at offset; false when the file refuses the rest.
    bool WriteAt(int64_t offset, std::span<const uint8_t> data);
    // The data written so far reaches the disk before this returns.
    bool SyncData();
    // The file's size now; none on an error.
    [[nodiscard]] std::optional<int64_t> Size() const;
    // The same for a regular file only; none for a folder or a device too.
    [[nodiscard]] std::optional<int64_t> RegularSize() const;

    // The system's text for the error of the last failed call on this thread.
    [[nodiscard]] static std::string LastErrorText();

    // What a C stream has written (after its own flush) reaches the disk.
    static bool SyncStream(std::FILE* stream);
    // Replaces target whole with text: a temporary beside it is written and
    // synced, then renamed over target, so a reader sees the old file or the
    // new one, never a part. False (nothing changed) when any step fails.
    static bool ReplaceWhole(const std::string& target, std::string_view text);
    // Appends text to the file at path (made when missing) in one write.
    static bool Append(const char* path, std::string_view text);
    // Whether the current user may read (and, for a folder, enter) path.
    [[nodiscard]] static bool Readable(const std::string& path);

private:
    explicit File(std::intptr_t handle) : m_handle(handle) {}

    // The descriptor (Linux) or HANDLE (Windows); -1, which is neither's
    // valid value, when closed.
    std::intptr_t m_handle = -1;
};

}  // namespace platform
