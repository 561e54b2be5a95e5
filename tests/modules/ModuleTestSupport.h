#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "device/KvDevice.h"
#include "sdk/tagREQUEST.h"
#include "support/TempDir.h"

namespace kvtest {

inline const std::filesystem::path kTestModuleDir = KV_TEST_MODULE_DIR;
inline const std::filesystem::path kSampleModuleDir = KV_SAMPLE_MODULE_DIR;

// Both ends of one browser connection: the agent's end goes into the request
// record, the test reads the answer from the browser's end.
class Connection {
public:
    Connection() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        m_agent = ends[0];
        m_browser = ends[1];
    }
    ~Connection() {
        CloseAgent();
        if (m_browser >= 0) {
            close(m_browser);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] int Agent() const { return m_agent; }
    [[nodiscard]] int Browser() const { return m_browser; }

    // What the client thread does once the router has returned.
    void CloseAgent() {
        if (m_agent >= 0) {
            close(m_agent);
            m_agent = -1;
        }
    }

    // Everything the browser receives until the connection ends.
    [[nodiscard]] std::string ReadAll() const {
        std::string received;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(m_browser, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

    // Whether anything is waiting to be read right now (no waiting).
    [[nodiscard]] bool HasData() const {
        pollfd fd{m_browser, POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }

private:
    int m_agent = -1;
    int m_browser = -1;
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
