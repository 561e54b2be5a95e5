#pragma once

#include <chrono>
#include <string>

#include "platform/UniqueFd.h"

namespace kvtest {

// A connected stream socket pair: the agent's end, handed to the code under
// test as its connection to a proxy, and the peer's end, which the test
// scripts as that proxy would answer.
class SocketPeer {
public:
    SocketPeer();
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    [[nodiscard]] int AgentEnd() const { return m_agent.Get(); }

    // Exactly count bytes the agent sent, or what came before it closed or
    // timeout passed.
    std::string Read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What the agent sent up to and including the first empty line ("\n\n").
    std::string ReadRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Send(const std::string& bytes);
    // Waits until the agent has taken every byte sent to it.
    bool WaitTaken(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The bytes still waiting for the agent, taken without waiting.
    std::string Leftover();
    // Ends the peer's sending: the agent reads the end of the connection
    // but may still send.
    void EndSending();
    // Closes the peer's end: the agent reads the end of the connection.
    void Close() { m_peer.Reset(); }

private:
    platform::UniqueFd m_agent;
    platform::UniqueFd m_peer;
};

}  // namespace kvtest
