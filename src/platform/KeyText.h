#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KeyLibrary.h"

namespace platform {

// The layout of the key library's enciphered texts, which both back-ends make
// and read alike, so that a kav.ini enciphered on one platform deciphers on
// the other: "KV1:" and strict base64 of salt, nonce, tag and cipher text.
inline constexpr std::string_view kKeyTextPrefix = "KV1:";
inline constexpr std::size_t kKeyTagSize = 16;
inline constexpr std::size_t kKeySize = 32;  // AES-256
inline constexpr std::size_t kKeyHeaderSize = kKeySaltSize + kKeyNonceSize + kKeyTagSize;
inline constexpr std::size_t kKeyMaxPlainSize = kDecryptBufferSize - 1;  // room for the terminator
// Slows down guessing of the pass phrase from a stolen kav.ini; a decipher
// costs tens of milliseconds, which the agent pays once at start.
inline constexpr unsigned kKeyIterations = 100000;

// Throws what EncryptString promises for arguments it cannot encipher.
void CheckKeyTextInput(std::string_view plain, const char* passPhrase);

// "KV1:" and the base64 of blob (salt, nonce, tag, cipher text).
[[nodiscard]] std::string FormatKeyText(std::span<const unsigned char> blob);

// The blob of a text FormatKeyText could have made: the prefix, strict base64
// (standard alphabet, padded, no white space, unused bits zero, so that every
// blob has exactly one spelling and any change to it is noticed), at least a
// header and at most kKeyMaxPlainSize bytes of cipher text. False for any
// other text.
[[nodiscard]] bool ParseKeyText(std::string_view text, std::vector<unsigned char>& blob);

}  // namespace platform
