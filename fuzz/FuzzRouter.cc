// The router decides on the path and query a browser sent, in every state of
// the device: the decision and the answers it writes itself must hold for any
// of them. No module is listed, so none loads; the logins it starts get the
// broker's answer from the input through the transport's stand-in.
//
// Input: one byte of device state (bit 0 online, 1 proxy wants credentials,
// 2 proxy confirmed, 3 the broker check passes); then the path
// (after the web root) up to a line feed, the query up to a zero byte (none
// without that line feed), and the broker's answer to a login.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "net/KvTransport.h"
#include "sdk/tagREQUEST.h"

using namespace kv;

namespace {

constexpr const char* kSettings =
    "BrokerIP=127.0.0.1\nBrokerPort=80\nBrokerSecurePort=443\nDeviceUID=10.1.2.3-001122334455-0\n"
    "DeviceSID=S1\nAppIP=0\nAppPort=8123\n";

struct Agent {
    kvfuzz::WorkDir dir{kSettings};
    KvModuleTable modules;
    KvDevice device{&modules};
    KvDataLock dataLock;
    KvTransport transport{&device};
    std::string brokerAnswer;
    bool brokerAnswers = false;
    const KvRouter router{device,
                          modules,
                          transport,
                          nullptr,
                          &dataLock,
                          KvRouter::Hooks{[](const char*) {}, [this] { return brokerAnswers; }, [] {},
                                          [](const char*, const char*, const char*, bool) {}}};

    Agent() {
        (void)device.LoadConfiguration();
        transport.SetStandIn([this](const char*, unsigned short, const char*, std::string& stream, bool) {
            stream += brokerAnswer;
            return 0;
        });
    }
};

// Copies text into a field of the record, cut to leave its terminator.
template <std::size_t N>
void Fill(char (&field)[N], std::string_view text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Agent agent;
    kvfuzz::Input input(data, size);
    const std::uint8_t state = input.Byte();
    const std::string_view path = input.Until('\n');
    const bool hasQuery = !input.Empty();
    std::string query(input.Until('\0'));
    agent.brokerAnswer = std::string(input.Rest());
    agent.brokerAnswers = (state & 8) != 0;

    agent.device.SetOnlineState((state & 1) != 0);
    agent.device.SetProxyCredentialsNeeded((state & 2) != 0);
    agent.device.SetProxyConfirmed((state & 4) != 0);

    // The record as the server's parser leaves it: bounded, terminated texts.
    auto request = std::make_unique<tagREQUEST>();
    request->socket = INVALID_SOCKET;
    const std::string fullPath = "/web/" + std::string(path);
    Fill(request->path, fullPath);
    Fill(request->resource, path);
    request->query = hasQuery ? query.data() : nullptr;
    request->device = &agent.device;

    std::string answer;
    agent.router.RunDll(request.get(), [&answer](tagREQUEST*, const char* bytes, std::uint32_t length) {
        answer.append(bytes, length);
        return 1;
    });
    // Every answer the router writes itself is a redirect or a status line.
    if (!answer.empty() && answer.rfind("HTTP/1.0 302 Found\n", 0) != 0 && answer.rfind("kvstatus=", 0) != 0) {
        __builtin_trap();
    }
    agent.dir.ResetSettings();
    return 0;
}
