#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The key library: enciphers and deciphers short secrets (the device key in
// kav.ini) and digests files. Built on OpenSSL's libcrypto on Linux and on the
// system's CNG (bcrypt) on Windows, making and reading the same texts:
// AES-256-GCM under a key derived from the pass phrase with PBKDF2-HMAC-SHA256
// and a random salt; the enciphered text is "KV1:" followed by base64 of salt,
// nonce, tag and cipher text.

inline constexpr std::size_t kDecryptBufferSize = 4096;
inline constexpr std::size_t kKeySaltSize = 16;
inline constexpr std::size_t kKeyNonceSize = 12;

// Deciphers enciphered under passPhrase into output (kDecryptBufferSize bytes).
// Returns output, holding the terminated plain text, or null when the text is
// not one this library made with that pass phrase (output is then empty; a null
// output is left alone).
// Throws std::runtime_error when the cipher itself cannot be run.
char* DecryptString(const char* enciphered, char* output, const char* passPhrase);

// Enciphers plain under passPhrase (the inverse of DecryptString); each call
// draws a fresh salt and nonce, so the same text enciphers differently.
// Throws std::runtime_error when the cipher cannot be run or the text does not
// fit DecryptString's output (more than kDecryptBufferSize - 1 characters), and
// std::invalid_argument for a null pass phrase or a text holding a NUL.
[[nodiscard]] std::string EncryptString(std::string_view plain, const char* passPhrase);

// Writes the lower-case hexadecimal SHA-256 of the file's contents into output,
// cut to size - 1 characters and terminated. Returns 0, or -1 when the file
// cannot be read (output is then empty) or output is null or size <= 0.
int DigestFile(const char* path, char* output, int size);

// ---- for tests ----

// EncryptString with the salt and nonce given instead of fresh random ones, so
// that tests can pin the texts every platform makes. Nothing else may call it:
// a nonce used twice under one key gives the plain texts away.
[[nodiscard]] std::string EncryptStringWithSaltAndNonce(std::string_view plain, const char* passPhrase,
                                                        std::span<const unsigned char, kKeySaltSize> salt,
                                                        std::span<const unsigned char, kKeyNonceSize> nonce);

}  // namespace platform
