#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// A TCP server on 127.0.0.1 with a scripted answer, for one connection (or
// as many as the script says, one after the other): it reads the request up
// to its empty line (or the peer's end), then writes each chunk with its own
// send and closes, or stays silent until the client closes or the server
// ends.
class LoopbackServer {
public:
    struct Script {
        std::vector<std::string> chunks;
        bool silent = false;
        // Answers after the first bytes instead of waiting for an empty line
        // (a TLS client's hello has none).
        bool answerFirstBytes = false;
        // Runs before each chunk after the first, with its index: lets a test
        // wait until the client has taken the chunks before.
        std::function<void(size_t)> beforeChunk;
        // Connections served with the same answer, one after the other.
        size_t connections = 1;

        static Script Answer(std::vector<std::string> chunks, std::function<void(size_t)> before = {}) {
            Script script;
            script.chunks = std::move(chunks);
            script.beforeChunk = std::move(before);
            return script;
        }
        static Script Silent() {
            Script script;
            script.silent = true;
            return script;
        }
    };

    explicit LoopbackServer(Script script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] uint16_t Port() const { return m_port; }
    // The request bytes received on the first connection (complete once it
    // was served), or on connection n (from 0); empty before.
    [[nodiscard]] std::string Request(size_t n = 0);
    // Waits until every connection was served and closed by either side.
    bool WaitDone(int timeoutMs);

private:
    void Serve();
    // Serves one connection; false when the server was stopped first.
    bool ServeOne();

    Script m_script;
    int m_listener = -1;
    int m_stopPipe[2] = {-1, -1};
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace kvtest
