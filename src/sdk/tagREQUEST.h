#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/KvSocket.h"

class KvDataLock;
class KvDevice;
// The server's stop event: opaque to modules.
struct KvStopEvent;

// A file handle in the request record: an open file descriptor, or
// kInvalidFileHandle. Pointer-sized, as handles are in the module interface.
using KvFileHandle = std::intptr_t;
inline constexpr KvFileHandle kInvalidFileHandle = -1;

// The owner window of the server: opaque to modules.
using KvWindowHandle = void*;

inline constexpr std::size_t kRequestEnvironmentSize = 4096;
inline constexpr std::size_t kRequestPathSize = 260;
inline constexpr std::size_t kPeerAddressSize = 16;

// The request record of one browser connection. Modules built apart from the
// agent read it, so the field order and the sizes of the fixed buffers are part
// of the module interface: 4680 bytes on a 32-bit build (see
// RequestLayout32.cc); handles and pointers take their native size elsewhere.
// Nothing in it is owned: the record is plain data.
struct tagREQUEST {
    KvStopEvent* stopEvent;     // the server's stop event
    SOCKET socket;              // the browser connection
    std::int32_t method;        // 0 for GET, the only method accepted
    std::uint32_t acceptTicks;  // tick count at accept
    std::uint32_t bytesReceived;
    std::uint32_t bytesSent;                    // static file bytes sent; for module answers the length to send
    KvFileHandle fileHandle;                    // the file being served, or kInvalidFileHandle
    char* query;                                // text after the first "?", inside the receive buffer; may be null
    char environment[kRequestEnvironmentSize];  // "QUERY_STRING=..." block, or all zero
    char path[kRequestPathSize];                // web root + request target
    char resource[kRequestPathSize];            // request target without its leading "/"
    KvDevice* device;                           // the device object, set by the router
    char* uploadFile;                           // reserved: never set, never read
    char peerAddress[kPeerAddressSize];         // peer's IPv4 address, dotted
    KvWindowHandle ownerWindow;                 // the server's owner window
    KvDataLock* dataLock;                       // the shared data lock
};

using REQUEST = tagREQUEST;
using LPREQUEST = tagREQUEST*;
