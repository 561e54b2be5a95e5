#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "device/KvDevice.h"
#include "sdk/tagREQUEST.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace kvtest {

inline const std::filesystem::path kTestModuleDir = KV_TEST_MODULE_DIR;
inline const std::filesystem::path kSampleModuleDir = KV_SAMPLE_MODULE_DIR;

// Both ends of one browser connection: the agent's end goes into the request
// record, the test reads the answer from the browser's end.
class Connection {
public:
    [[nodiscard]] platform::SocketHandle Agent() const { return m_sockets.First(); }
    [[nodiscard]] platform::SocketHandle Browser() const { return m_sockets.Second(); }

    // What the client thread does once the router has returned.
    void CloseAgent() { m_sockets.CloseFirst(); }
    // The browser takes nothing more, as one that has gone.
    void StopReading() { m_sockets.StopSecondReceiving(); }
    // What the browser sends to the agent's end.
    [[nodiscard]] bool Send(const std::string& bytes) const {
        return platform::SendAll(Browser(), bytes.data(), bytes.size());
    }

    // Everything the browser receives until the connection ends.
    [[nodiscard]] std::string ReadAll() const { return m_sockets.ReceiveAllOnSecond(); }

    // Whether anything is waiting for the browser within wait (none: right now).
    [[nodiscard]] bool HasData(std::chrono::milliseconds wait = {}) const {
        return m_sockets.SecondReadableWithin(wait);
    }

private:
    SocketPair m_sockets;
};

// A request record as the parser leaves it for a module request.
class Request {
public:
    // peer: the browser's address as the listen thread gives it.
    Request(const Connection& connection, const std::filesystem::path& library, const std::string& resource,
            const char* query, const std::string& peer = "127.0.0.1")
        : m_record{} {
        m_record.socket = connection.Agent();
        m_record.fileHandle = kInvalidFileHandle;
        Copy(m_record.path, sizeof m_record.path, library.string());
        Copy(m_record.resource, sizeof m_record.resource, resource);
        Copy(m_record.peerAddress, sizeof m_record.peerAddress, peer);
        if (query != nullptr) {
            m_query = query;
            m_record.query = m_query.data();
        }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    tagREQUEST* Get() { return &m_record; }

private:
    static void Copy(char* target, std::size_t size, const std::string& text) {
        const std::size_t length = std::min(size - 1, text.size());
        std::memcpy(target, text.data(), length);
        target[length] = '\0';
    }

    tagREQUEST m_record;
    std::string m_query;
};

}  // namespace kvtest
