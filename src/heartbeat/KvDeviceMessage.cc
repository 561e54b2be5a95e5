/*
 * Reads device messages laid out as zero-ended items. It maps a type name to its broker number and
 * to the module library that handles it, and cuts a handed-over stretch down to one message. It
 * also splits a message into items, looks up a value by its key, and rewrites the message as a
 * query string for modules. Every reader goes through ItemAt, which stops at the given length, so
 * a message without a final zero byte still yields its last item.
 */
#include "heartbeat/KvDeviceMessage.h"

#include <array>
#include <cstring>

namespace kv::message {

namespace {

struct TypeEntry {
    const char* name;
    const char* module;  // null: not handed to a module as it is
};

constexpr const char* kTransferModule = "KvTransferModule.dll";
constexpr const char* kShareModule = "KvShareModule.dll";

// In the broker's order: entry i is type number i + 1.
constexpr std::array<TypeEntry, 22> kTypes{{
    {"Test", nullptr},
    {"ConfigSetting", nullptr},
    {"PushToPeer", kTransferModule},
    {"PushToXPeer", kTransferModule},
    {"NewComponent", kTransferModule},
    {"NewContent", kTransferModule},
    {"PullFromXPeer", kTransferModule},
    {"DeviceSID", nullptr},
    {"SetHeartbeatLen", nullptr},
    {"UpgradeContent", kTransferModule},
    {"UpgradeComponent", kTransferModule},
    {"VerifyAsset", kShareModule},
    {"PrepareXPeerXfer", kTransferModule},
    {"PullXPeerAsset", kTransferModule},
    {"SyncMetaObjects", kShareModule},
    {"TransferFailure", kTransferModule},
    {"DATAction", nullptr},
    {"BootPackage", kTransferModule},
    {"QuitWithInst", nullptr},
    {"NewXferStatus", nullptr},
    {"AppUserLogOff", nullptr},
    {"Diagnostic", nullptr},
}};

// The item starting at start, up to its zero byte or the end of the message.
std::string_view ItemAt(const char* message, int length, int start) {
    // Callers pass 0 <= start < length, so memchr scans only what is left of the message.
    const void* zero = std::memchr(message + start, '\0', static_cast<std::size_t>(length - start));
    const int end = zero != nullptr ? static_cast<int>(static_cast<const char*>(zero) - message) : length;
    return {message + start, static_cast<std::size_t>(end - start)};
}

}  // namespace

Type TypeNumber(const char* type) {
    if (type == nullptr) {
        return kUnknown;
    }
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
        if (std::strcmp(kTypes[i].name, type) == 0) {
            return static_cast<Type>(i + 1);
        }
    }
    return kUnknown;
}

const char* ModuleOf(Type type) {
    // kUnknown and any number outside 1..22 are turned away before the table is indexed.
    if (type < kTest || type >= kUnknown) {
        return nullptr;
    }
    return kTypes[static_cast<std::size_t>(type) - 1].module;
}

int Extent(const char* message, int length) {
    if (message == nullptr || length <= 0) {
        return 0;
    }
    for (int i = 0; i + 1 < length; ++i) {
        // Only a "messageType" item that follows a zero byte counts, so the message's own first
        // item never ends it. Example: "messageType\0Test\0messageType..." has zeros at 11 and 16;
        // at i = 16 the next item matches, so 17 is returned.
        if (message[i] == '\0' && ItemAt(message, length, i + 1) == kTypeKey) {
            return i + 1;
        }
    }
    return length;
}

std::vector<std::string_view> Items(const char* message, int length) {
    std::vector<std::string_view> items;
    if (message == nullptr || length <= 0) {
        return items;
    }
    items.push_back(ItemAt(message, length, 0));
    // Stopping before the last byte keeps a trailing zero byte from adding an empty item.
    for (int i = 0; i + 1 < length; ++i) {
        if (message[i] == '\0') {
            items.push_back(ItemAt(message, length, i + 1));
        }
    }
    return items;
}

std::optional<std::string_view> GetMessageValue(const char* message, int length, const char* key) {
    if (key == nullptr) {
        return std::nullopt;
    }
    const std::vector<std::string_view> items = Items(message, length);
    // Starting at 1 skips the first item, and stopping one short means a key in last place has no
    // value and is passed over. Items are not paired by position, so any item equal to key
    // matches, value or not.
    for (std::size_t i = 1; i + 1 < items.size(); ++i) {
        if (items[i] == key) {
            return items[i + 1];
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> GetMessageSID(const char* message, int length) {
    return GetMessageValue(message, length, kSidKey);
}

std::string ModuleQuery(const char* message, int length) {
    std::string query;
    if (message == nullptr || length <= 0) {
        return query;
    }
    query.assign(message, static_cast<std::size_t>(length));
    // Example: "messageType\0Test\0k\0v\0" becomes "messageType=Test&k=v&"; a trailing zero byte
    // becomes whichever sign is next.
    bool equals = true;
    for (char& c : query) {
        if (c == '\0') {
            c = equals ? '=' : '&';
            equals = !equals;
        }
    }
    return query;
}

}  // namespace kv::message
