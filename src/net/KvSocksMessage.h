#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <array>
#include <cstddef>
#include <string>
#include <cstdint>
#include <string_view>

#include "platform/Socket.h"

namespace kv {

// The buffer of one SOCKS 5 negotiation (RFC 1928, user name and password by
// RFC 1929): each message the agent sends is built in it and each reply is
// received into it. KvTransport::EstablishSocksConnect drives the exchange.
class KvSocksMessage {
public:
    // Messages and replies take at most this many bytes; one more stays free
    // so that a reply can be read as text.
    static constexpr size_t kBufferSize = 1024;
    // A length byte of the authentication message holds no more.
    static constexpr size_t kMaxCredentialLength = 255;

    static constexpr unsigned char kVersion = 0x05;
    static constexpr unsigned char kAuthenticationVersion = 0x01;
    static constexpr unsigned char kMethodNone = 0x00;
    static constexpr unsigned char kMethodUserPassword = 0x02;
    static constexpr unsigned char kSucceeded = 0x00;  // authentication and connect replies
    static constexpr unsigned char kGssapiRequired = 0x01;
    static constexpr unsigned char kUserPasswordRequired = 0x02;

    // 05 01 02 (user name and password offered) or 05 01 00 (no authentication).
    void Greeting(bool credentials);
    // 01, user length, user, password length, password. False (logged, the
    // buffer unchanged) when either is longer than kMaxCredentialLength:
    // its length would not fit its byte.
    bool Authentication(std::string_view user, std::string_view password);
    // 05 01 00 01, the IPv4 address, the port high byte first.
    void Connect(uint32_t address, unsigned short port);

    [[nodiscard]] char* Data() { return m_buffer.data(); }
    // Bytes of the message last built.
    [[nodiscard]] int Size() const { return static_cast<int>(m_size); }

    // After a reply of received bytes: whether it has the two bytes that are
    // examined. A shorter reply is a refusal; what lies behind it in the
    // buffer is left over from the message sent.
    [[nodiscard]] static bool HasStatus(int received) { return received >= 2; }
    // A reply of received bytes that begins with first and second.
    [[nodiscard]] bool ReplyIs(int received, unsigned char first, unsigned char second) const {
        return HasStatus(received) && ReplyByte(0) == first && ReplyByte(1) == second;
    }
    [[nodiscard]] unsigned char ReplyByte(size_t index) const { return static_cast<unsigned char>(m_buffer[index]); }
    // The reply read as text: up to its first zero byte, within received.
    [[nodiscard]] std::string ReplyText(int received) const;
    // The whole length of a connect reply that begins with received bytes:
    // its address type decides (IPv4 10, IPv6 22, a name 7 plus its length).
    // 0 when the bytes so far do not tell.
    [[nodiscard]] size_t ConnectReplyLength(int received) const;

    // After a connect reply of received bytes that accepted the connection:
    // receives what is missing of it, so that none of it is taken for the
    // broker's answer. False when the server closed or failed first.
    bool ReadRestOfConnectReply(platform::SocketHandle socket, int& received);

    // The bytes as the log shows them: hexadecimal pairs. The user name and
    // password of an authentication message (first byte 01) never show.
    [[nodiscard]] static std::string Describe(const char* bytes, int length);

private:
    std::array<char, kBufferSize + 1> m_buffer{};
    size_t m_size = 0;
};

}  // namespace kv
