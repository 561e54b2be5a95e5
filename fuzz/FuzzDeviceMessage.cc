// A device message comes in a heartbeat answer from the broker: walking its
// items and carrying it out must keep to its bytes, whatever they hold. The
// handler works in a folder of the target's own; its status reports get a
// broker answer from the transport's stand-in and its module calls are taken
// by a caller that loads nothing, so the run stays in the process.
//
// Input: one byte picks the type the handler is given (a name of the table,
// or the message's own "messageType" value), one byte the device's proxy
// state; the rest is the message, zero bytes and all.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "heartbeat/KvBootShift.h"
#include "heartbeat/KvDeviceMessage.h"
#include "heartbeat/KvDeviceMessageHandler.h"
#include "heartbeat/KvExitWithInstructions.h"
#include "heartbeat/KvExtensionCaller.h"
#include "heartbeat/KvHeartbeatState.h"
#include "modules/KvModuleTable.h"
#include "net/KvTransport.h"

using namespace kv;

namespace {

constexpr std::array<const char*, 23> kTypeNames{
    "Test",
    "ConfigSetting",
    "PushToPeer",
    "PushToXPeer",
    "NewComponent",
    "NewContent",
    "PullFromXPeer",
    "DeviceSID",
    "SetHeartbeatLen",
    "UpgradeContent",
    "UpgradeComponent",
    "VerifyAsset",
    "PrepareXPeerXfer",
    "PullXPeerAsset",
    "SyncMetaObjects",
    "TransferFailure",
    "DATAction",
    "BootPackage",
    "QuitWithInst",
    "NewXferStatus",
    "AppUserLogOff",
    "Diagnostic",
    "NoSuchType",
};

// Builds the query a module would get, then drops the call: no module loads.
class LocalCaller final : public KvExtensionCaller {
public:
    using KvExtensionCaller::KvExtensionCaller;

    int iInvokeExtensionDll(const char* library, const char* message, int length) override {
        const std::string query = message::ModuleQuery(message, length);
        if (library == nullptr || query.size() != static_cast<std::size_t>(length > 0 ? length : 0)) {
            __builtin_trap();  // the query keeps the message's length, zero bytes replaced
        }
        return 0;
    }
};

struct Agent {
    kvfuzz::WorkDir dir{
        "BrokerIP=127.0.0.1\nBrokerPort=80\nBrokerSecurePort=443\nDeviceUID=10.1.2.3-001122334455-0\n"
        "DeviceSID=None\nAppPort=8123\n"};
    KvDevice device;
    KvModuleTable modules;
    KvHeartbeatState state;
    KvBrokerAddress address;
    KvTransport transport{&device};
    LocalCaller extensions{modules, device, nullptr};
    // The instructions are written as the agent writes them before it ends;
    // the process goes on.
    KvDeviceMessageHandler handler{
        state,
        device,
        transport,
        address,
        extensions,
        nullptr,
        KvDeviceMessageHandler::Hooks{
            [](const char* message, int length) { (void)KvExitWithInstructions::WriteInstructions(message, length); },
            [](const char*, const char*, const char*, bool) {}}};

    Agent() {
        (void)device.LoadConfiguration();
        (void)address.Init();
        // Every report is answered as the broker answers a good one.
        transport.SetStandIn([](const char*, unsigned short, const char* path, std::string& stream, bool) {
            if (path == nullptr) {
                __builtin_trap();
            }
            stream += "StatusCode=200\r\n";
            return 0;
        });
    }
};

// Every item of the walk lies inside the message.
void CheckItems(const char* message, int length) {
    for (const std::string_view item : message::Items(message, length)) {
        if (item.data() < message || item.data() + item.size() > message + length) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Agent agent;
    kvfuzz::Input input(data, size);
    const std::uint8_t typeChoice = input.Byte();
    const std::uint8_t proxy = input.Byte();
    const std::string_view rest = input.Rest();
    // A copy of exactly the message's size, so a read past it is caught.
    const std::vector<char> bytes(rest.begin(), rest.end());
    const char* message = bytes.data();
    const int length = static_cast<int>(bytes.size());

    // The walks on their own.
    const int extent = message::Extent(message, length);
    if (extent < 0 || extent > length) {
        __builtin_trap();
    }
    CheckItems(message, length);
    CheckItems(message, extent);
    for (const char* key : {message::kTypeKey, message::kSidKey, "appSID", "HeartbeatLength", "deviceSID", ""}) {
        (void)message::GetMessageValue(message, extent, key);
    }
    const std::optional<std::string_view> ownType = message::GetMessageValue(message, extent, message::kTypeKey);
    const std::string ownTypeText(ownType.value_or(std::string_view()));
    (void)message::ModuleOf(message::TypeNumber(ownTypeText.c_str()));

    // The handler, on a path that still names the device by its UID.
    agent.state.SetPath("/rodo/Heartbeat.jsp?deviceUID=U1&port=8123");
    agent.state.SetPathUsesSid(false);
    agent.device.SetProxyEnabled((proxy & 1) != 0);
    agent.device.SetProxyIsSocks((proxy & 2) != 0);
    const char* type = typeChoice < kTypeNames.size() ? kTypeNames[typeChoice] : ownTypeText.c_str();
    const int number = agent.handler.iDeviceMessageHandler(type, message, length);
    if (number < message::kTest || number > message::kUnknown) {
        __builtin_trap();
    }
    if (agent.state.GetPath().size() >= KvHeartbeatState::kPathSize) {
        __builtin_trap();
    }

    std::error_code error;
    std::filesystem::remove_all(boot::kFolder, error);
    agent.dir.ResetSettings();
    return 0;
}
