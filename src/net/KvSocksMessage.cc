/*
 * Builds SOCKS 5 messages in one fixed buffer and reads the replies out of that same buffer, so
 * each reply overwrites the message just sent. A caller builds a message with Greeting,
 * Authentication or Connect, sends Size() bytes from Data(), receives into Data(), and then
 * examines the result with ReplyIs, ReplyText or ConnectReplyLength. After an accepting connect
 * reply, ReadRestOfConnectReply completes it, and Describe renders any bytes for the log.
 */
#include "net/KvSocksMessage.h"

#include <algorithm>
#include <cstring>

#include "log/KvLog.h"

namespace kv {

namespace {

constexpr unsigned char kCommandConnect = 0x01;
constexpr unsigned char kAddressIPv4 = 0x01;
constexpr unsigned char kAddressName = 0x03;
constexpr unsigned char kAddressIPv6 = 0x04;

}  // namespace

void KvSocksMessage::Greeting(bool credentials) {
    m_buffer[0] = static_cast<char>(kVersion);
    m_buffer[1] = 1;  // one method offered
    m_buffer[2] = static_cast<char>(credentials ? kMethodUserPassword : kMethodNone);
    m_size = 3;
}

bool KvSocksMessage::Authentication(std::string_view user, std::string_view password) {
    // The largest message that passes is 3 + 255 + 255 = 513 bytes, well within kBufferSize.
    if (user.size() > kMaxCredentialLength || password.size() > kMaxCredentialLength) {
        KvLog::GetInstance()->Log(
            "EstablishSocksConnect: user name or password longer than 255 bytes, not sendable in SOCKS 5", 1);
        return false;
    }
    size_t at = 0;
    m_buffer[at++] = static_cast<char>(kAuthenticationVersion);
    m_buffer[at++] = static_cast<char>(user.size());
    std::memcpy(m_buffer.data() + at, user.data(), user.size());
    at += user.size();
    m_buffer[at++] = static_cast<char>(password.size());
    std::memcpy(m_buffer.data() + at, password.data(), password.size());
    at += password.size();
    // User "ab" with password "xyz" gives 01 02 'a' 'b' 03 'x' 'y' 'z', so m_size is 8.
    m_size = at;
    return true;
}

void KvSocksMessage::Connect(uint32_t address, unsigned short port) {
    m_buffer[0] = static_cast<char>(kVersion);
    m_buffer[1] = static_cast<char>(kCommandConnect);
    m_buffer[2] = 0;  // reserved
    m_buffer[3] = static_cast<char>(kAddressIPv4);
    // The address is in network order already: its bytes go as they are.
    std::memcpy(m_buffer.data() + 4, &address, 4);
    // Port 1080 (0x0438) goes as 04 38.
    m_buffer[8] = static_cast<char>((port >> 8) & 0xFF);
    m_buffer[9] = static_cast<char>(port & 0xFF);
    m_size = 10;
}

std::string KvSocksMessage::ReplyText(int received) const {
    if (received <= 0) {
        return {};
    }
    const size_t count = std::min(static_cast<size_t>(received), kBufferSize);
    // strnlen stops at the first zero byte, so a reply 05 00 reads as a single character.
    return std::string(m_buffer.data(), strnlen(m_buffer.data(), count));
}

size_t KvSocksMessage::ConnectReplyLength(int received) const {
    if (received < 4) {
        return 0;
    }
    // The fixed part is version, status, reserved byte and type (4 bytes) plus the port (2 bytes).
    // IPv4 adds 4 and IPv6 adds 16. A name adds its length byte and its length, so a 9-byte name
    // makes 16.
    switch (static_cast<unsigned char>(m_buffer[3])) {
        case kAddressIPv4:
            return 10;
        case kAddressIPv6:
            return 22;
        case kAddressName:
            return received < 5 ? 0 : 7 + static_cast<unsigned char>(m_buffer[4]);
        default:
            return 0;
    }
}

bool KvSocksMessage::ReadRestOfConnectReply(platform::SocketHandle socket, int& received) {
    for (;;) {
        const size_t length = ConnectReplyLength(received);
        // An address type that tells no length: nothing more can be expected.
        if (length == 0 && received >= 5) {
            return true;
        }
        // Below five bytes the length may be unknown, so five are sought first. With 4 received
        // and the name type, the target is 5; the next round then reads the name's length from the
        // fifth byte.
        const size_t target = length == 0 ? 5 : length;
        if (static_cast<size_t>(received) >= target) {
            return true;
        }
        const long count =
            platform::Receive(socket, m_buffer.data() + received, target - static_cast<size_t>(received));
        if (count <= 0) {
            return false;
        }
        received += static_cast<int>(count);
    }
}

std::string KvSocksMessage::Describe(const char* bytes, int length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    // Any bytes beginning with 01 are hidden, including an authentication reply such as 01 00,
    // which shows as "01 ******** (2 bytes)".
    if (static_cast<unsigned char>(bytes[0]) == kAuthenticationVersion) {
        return "01 ******** (" + std::to_string(length) + " bytes)";
    }
    std::string text;
    for (int i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i > 0) {
            text += ' ';
        }
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

}  // namespace kv
