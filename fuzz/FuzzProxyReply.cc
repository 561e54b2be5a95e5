// A proxy's replies come from the network: the answer to CONNECT and the
// SOCKS 5 replies are read from the socket as the transport reads them, here
// from the other end of a socket pair that holds the input and is then shut.
// The proxy reports the transport sends get their answer from its stand-in.
//
// Input: one byte picks the exchange (bit 0: SOCKS) and the device's proxy
// credentials (bits 1-2); the rest is the CONNECT answer, or the SOCKS
// replies, each a length byte and that many bytes.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "device/KvDevice.h"
#include "net/KvProxyText.h"
#include "net/KvProxyTunnel.h"
#include "net/KvSocksMessage.h"
#include "net/KvTransport.h"
#include "platform/UniqueFd.h"

using namespace kv;

namespace {

constexpr const char* kCredentials[] = {"", "alice:secret", "nocolon", ":"};
constexpr int kMaxReplies = 8;

struct Agent {
    kvfuzz::WorkDir dir{"BrokerIP=127.0.0.1\nBrokerPort=80\nDeviceUID=10.1.2.3-001122334455-0\nDeviceSID=None\n"};
    KvDevice device;
    KvTransport transport{&device};

    Agent() {
        transport.SetStandIn([](const char*, unsigned short, const char*, std::string& stream, bool) {
            stream += "StatusCode=200\r\n";
            return 0;
        });
    }
};

struct Pair {
    platform::UniqueFd agent;
    platform::UniqueFd peer;
};

std::optional<Pair> MakePair(int type) {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::nullopt;
    }
    return Pair{platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

// What is still waiting for the agent, taken without waiting.
std::size_t Leftover(int socket) {
    std::size_t count = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) {
            return count;
        }
        count += static_cast<std::size_t>(got);
    }
}

// Where the header of a CONNECT answer ends, as the tunnel reads it: past
// its empty line when that lies within the first kAnswerSize bytes, else
// at kAnswerSize bytes or the end of the answer.
std::size_t HeaderBytes(std::string_view answer) {
    const std::string_view seen = answer.substr(0, KvProxyTunnel::kAnswerSize);
    std::size_t end = seen.size();
    if (const std::size_t crlf = seen.find("\r\n\r\n"); crlf != std::string_view::npos) {
        end = std::min(end, crlf + 4);
    }
    if (const std::size_t lf = seen.find("\n\n"); lf != std::string_view::npos) {
        end = std::min(end, lf + 2);
    }
    return end;
}

void Connect(Agent& agent, std::string_view answer, const char* credentials) {
    (void)KvProxyTunnel::Judge(answer);
    (void)GetHeaderLine(answer, "Server");
    (void)GetHeaderLine(answer, "Via");
    std::optional<Pair> pair = MakePair(SOCK_STREAM);
    if (!pair) {
        return;
    }
    if (send(pair->peer.Get(), answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        return;
    }
    // The peer still takes the request: only its sending ends.
    shutdown(pair->peer.Get(), SHUT_WR);
    (void)agent.transport.EstablishProxyConnect("10.1.2.3", 443, *credentials != '\0' ? credentials : nullptr,
                                                pair->agent.Get());
    // Only the header is taken off the socket; what follows is the broker's.
    if (Leftover(pair->agent.Get()) != answer.size() - HeaderBytes(answer)) {
        __builtin_trap();
    }
}

void Socks(Agent& agent, kvfuzz::Input& input) {
    // Message boundaries kept: each reply arrives as one receive.
    std::optional<Pair> pair = MakePair(SOCK_SEQPACKET);
    if (!pair) {
        return;
    }
    // The negotiation reads four replies at most; a few more show that the
    // rest is left alone. Unsent replies never block the target.
    for (int count = 0; count < kMaxReplies && !input.Empty(); ++count) {
        const std::string_view reply = input.Take(input.Byte());
        // Parsed on its own as the transport's buffer holds it.
        KvSocksMessage message;
        std::copy(reply.begin(), reply.end(), message.Data());
        const int received = static_cast<int>(reply.size());
        (void)message.ReplyText(received);
        if (message.ConnectReplyLength(received) > 7 + 255) {
            __builtin_trap();
        }
        (void)KvSocksMessage::Describe(reply.data(), received);
        if (send(pair->peer.Get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(reply.size())) {
            break;
        }
    }
    shutdown(pair->peer.Get(), SHUT_WR);
    (void)agent.transport.EstablishSocksConnect("10.1.2.3", 8080, pair->agent.Get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Agent agent;
    kvfuzz::Input input(data, size);
    const std::uint8_t mode = input.Byte();
    agent.device.SetProxyCredentials(kCredentials[(mode >> 1) & 3]);
    agent.device.SetProxyIdentity("");
    agent.device.SetProxyConfirmed(false);
    agent.device.SetProxyCredentialsNeeded(false);
    if ((mode & 1) != 0) {
        Socks(agent, input);
    } else {
        Connect(agent, input.Rest(), kCredentials[(mode >> 1) & 3]);
    }
    agent.dir.ResetSettings();
    return 0;
}
