#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The key library: enciphers and deciphers short secrets (the device key in
// kav.ini) and digests files. Built on OpenSSL's libcrypto: AES-256-GCM under a
// key derived from the pass phrase with PBKDF2-HMAC-SHA256 and a random salt;
// the enciphered text is "KV1:" followed by base64 of salt, nonce, tag and
// cipher text.

inline constexpr std::size_t kDecryptBufferSize = 4096;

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

}  // namespace platform
