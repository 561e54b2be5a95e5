#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>
#include <string_view>

#include "platform/File.h"
#include "sdk/tagREQUEST.h"

class KvDevice;

namespace kv {

class KvOwnerNotifier;

// The server's status texts, indexed 0 to 14.
inline constexpr int kStatusCount = 15;
inline constexpr int kStatusBadRequest = 7;
inline constexpr int kStatusForbidden = 9;
inline constexpr int kStatusNotFound = 10;
inline constexpr int kStatusServerError = 11;
inline constexpr int kStatusNotImplemented = 12;
[[nodiscard]] const char* StatusText(int index);

class KvLogBatch;

// Serves the file at request->path after the device, host and file checks:
// the device's configuration (loaded first if the start could not), its host
// and file lists; the owner is told of the file sent or not found, named by
// its path below webRoot. entries: the caller's entries not written yet,
// written with this step's first one.
void ServeFile(KvDevice& device, const KvOwnerNotifier& owner, std::string_view webRoot, tagREQUEST* request,
               KvLogBatch& entries);
// Sends the status line and headers for the open file of fileSize bytes
// (request->fileHandle names it to modules), then the file: a small one in
// the same send, a larger one by the system without a copy through the
// process (or SendFile where the system cannot). Counts bytesSent.
void SendFileWithHeader(tagREQUEST* request, const platform::File& file, int64_t fileSize);
// Streams the open file from offset in 8192-byte chunks, counting bytesSent.
void SendFile(tagREQUEST* request, const platform::File& file, int64_t offset = 0);
// 1 when all bytes went out, 0 on a socket error.
int SendBuffer(tagREQUEST* request, const char* bytes, uint32_t length);
// Sends the error page of a status index (0 to 14); other indices send nothing.
void SendStatusPage(tagREQUEST* request, int index);

// The Content-Type of a file, by its extension.
[[nodiscard]] const char* ContentTypeFor(std::string_view path);

}  // namespace kv
