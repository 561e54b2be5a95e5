/*
 * Enciphers text under a pass phrase with the system's CNG library and computes SHA-256 digests of
 * files. A key is stretched from the pass phrase and a salt with PBKDF2 over HMAC-SHA256, then
 * used for AES-256-GCM. The salt, nonce, tag and cipher text travel together in one blob, which
 * FormatKeyText turns into text and ParseKeyText reads back. On deciphering, a wrong pass phrase
 * or altered or unparsable text gives null, while failures of the library itself throw
 * std::runtime_error.
 */
#include "platform/KeyLibrary.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KeyText.h"
#include "platform/SecretBuffer.h"
#include "platform/win32/Win32.h"

#include <bcrypt.h>

namespace platform {
namespace {

using SaltSpan = std::span<const unsigned char, kKeySaltSize>;
using NonceSpan = std::span<const unsigned char, kKeyNonceSize>;

constexpr std::size_t kDigestSize = 32;  // SHA-256
// What BCryptDecrypt answers when the tag does not match: wrong pass phrase or
// altered text (ntstatus.h's STATUS_AUTH_TAG_MISMATCH, which windows.h lacks).
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// An NTSTATUS counts as success when non-negative: error and warning codes have the top bit set,
// so they read as negative.
bool Succeeded(NTSTATUS status) { return status >= 0; }

[[noreturn]] void Fail(const char* what, NTSTATUS status) {
    // The status is printed as an unsigned number, so a code with the top bit set shows as a large
    // positive value rather than a negative one.
    throw std::runtime_error(std::string("key library: ") + what + " (status " +
                             std::to_string(static_cast<std::uint32_t>(status)) + ")");
}

// These deleters close each CNG or file handle on every path out, including a throw from Fail.
struct AlgorithmClose {
    void operator()(BCRYPT_ALG_HANDLE handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;

struct KeyDestroy {
    void operator()(BCRYPT_KEY_HANDLE handle) const { BCryptDestroyKey(handle); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

struct HashDestroy {
    void operator()(BCRYPT_HASH_HANDLE handle) const { BCryptDestroyHash(handle); }
};
using Hash = std::unique_ptr<void, HashDestroy>;

struct HandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleClose>;

Algorithm OpenAlgorithm(const wchar_t* name, ULONG flags) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, name, nullptr, flags);
    if (!Succeeded(status)) {
        Fail("cannot open an algorithm", status);
    }
    return Algorithm(handle);
}

// PBKDF2 with HMAC-SHA256 fills all of key from the pass phrase, read up to its first NUL, and
// kKeySaltSize bytes of salt over kKeyIterations rounds; a failure throws.
void DeriveKey(const char* passPhrase, const unsigned char* salt, SecretArray<kKeySize>& key) {
    const Algorithm hmac = OpenAlgorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    // CNG reads the pass phrase and the salt without changing them; its
    // signature takes non-const pointers.
    auto* password = reinterpret_cast<PUCHAR>(const_cast<char*>(passPhrase));
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(
        hmac.get(), password, static_cast<ULONG>(std::strlen(passPhrase)), const_cast<PUCHAR>(salt),
        static_cast<ULONG>(kKeySaltSize), kKeyIterations, key.bytes.data(), static_cast<ULONG>(key.bytes.size()), 0);
    if (!Succeeded(status)) {
        Fail("cannot derive the key", status);
    }
}

// AES-256 in GCM mode under the key derived from passPhrase and salt. The
// algorithm handle stays open for as long as the key is used.
struct GcmKey {
    // Declared before key, so it is destroyed after it: the key is released while its algorithm
    // handle is still open.
    Algorithm aes;
    Key key;
};

GcmKey NewGcmKey(const char* passPhrase, const unsigned char* salt) {
    GcmKey gcm{OpenAlgorithm(BCRYPT_AES_ALGORITHM, 0), Key()};
    // sizeof on the wide literal counts its bytes including the terminating NUL, and that is the
    // length passed for the property.
    const NTSTATUS modeStatus = BCryptSetProperty(gcm.aes.get(), BCRYPT_CHAINING_MODE,
                                                  reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                                  static_cast<ULONG>(sizeof BCRYPT_CHAIN_MODE_GCM), 0);
    if (!Succeeded(modeStatus)) {
        Fail("cannot choose GCM", modeStatus);
    }
    // The raw key bytes live only in this local SecretArray and end with the function, once the
    // key object has been made from them.
    SecretArray<kKeySize> secret;
    DeriveKey(passPhrase, salt, secret);
    BCRYPT_KEY_HANDLE handle = nullptr;
    const NTSTATUS keyStatus = BCryptGenerateSymmetricKey(gcm.aes.get(), &handle, nullptr, 0, secret.bytes.data(),
                                                          static_cast<ULONG>(secret.bytes.size()), 0);
    if (!Succeeded(keyStatus)) {
        Fail("cannot make the key", keyStatus);
    }
    gcm.key.reset(handle);
    return gcm;
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO GcmInfo(const unsigned char* nonce, unsigned char* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The macro zeroes the structure and sets its size and version; the tag buffer is filled when
    // enciphering and checked when deciphering.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce);
    info.cbNonce = static_cast<ULONG>(kKeyNonceSize);
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(kKeyTagSize);
    return info;
}

}  // namespace

std::string EncryptString(std::string_view plain, const char* passPhrase) {
    CheckKeyTextInput(plain, passPhrase);
    // One random draw gives a fresh salt followed by a fresh nonce, so each call enciphers under a
    // new key even with the same pass phrase.
    std::array<unsigned char, kKeySaltSize + kKeyNonceSize> fresh{};
    const NTSTATUS status =
        BCryptGenRandom(nullptr, fresh.data(), static_cast<ULONG>(fresh.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Succeeded(status)) {
        Fail("no random bytes", status);
    }
    return EncryptStringWithSaltAndNonce(plain, passPhrase, SaltSpan(fresh.data(), kKeySaltSize),
                                         NonceSpan(fresh.data() + kKeySaltSize, kKeyNonceSize));
}

std::string EncryptStringWithSaltAndNonce(std::string_view plain, const char* passPhrase, SaltSpan saltIn,
                                          NonceSpan nonceIn) {
    CheckKeyTextInput(plain, passPhrase);
    // The blob holds salt, nonce, tag and cipher text in that order; GCM cipher text has the plain
    // text's length, so the cipher part needs exactly plain.size() bytes.
    std::vector<unsigned char> blob(kKeyHeaderSize + plain.size());
    unsigned char* salt = blob.data();
    unsigned char* nonce = salt + kKeySaltSize;
    unsigned char* tag = nonce + kKeyNonceSize;
    unsigned char* cipherText = tag + kKeyTagSize;
    std::memcpy(salt, saltIn.data(), kKeySaltSize);
    std::memcpy(nonce, nonceIn.data(), kKeyNonceSize);

    const GcmKey gcm = NewGcmKey(passPhrase, salt);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
    ULONG written = 0;
    const NTSTATUS status = BCryptEncrypt(gcm.key.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(plain.data())),
                                          static_cast<ULONG>(plain.size()), &info, nullptr, 0, cipherText,
                                          static_cast<ULONG>(plain.size()), &written, 0);
    // Anything other than full-length cipher text throws, so no partial result is ever formatted.
    if (!Succeeded(status) || written != plain.size()) {
        Fail("cannot encipher", status);
    }
    return FormatKeyText(blob);
}

// output must hold the plain text plus a NUL. It is emptied first, so every null return leaves an
// empty string there.
char* DecryptString(const char* enciphered, char* output, const char* passPhrase) {
    if (output == nullptr) {
        return nullptr;
    }
    output[0] = '\0';
    if (enciphered == nullptr || passPhrase == nullptr) {
        return nullptr;
    }
    std::vector<unsigned char> blob;
    if (!ParseKeyText(enciphered, blob)) {
        return nullptr;
    }
    const unsigned char* salt = blob.data();
    const unsigned char* nonce = salt + kKeySaltSize;
    unsigned char* tag = blob.data() + kKeySaltSize + kKeyNonceSize;
    unsigned char* cipherText = tag + kKeyTagSize;
    // The cipher text is whatever follows the header: with a 5-byte secret, cipherSize is 5 and
    // output needs 6 bytes.
    const std::size_t cipherSize = blob.size() - kKeyHeaderSize;

    const GcmKey gcm = NewGcmKey(passPhrase, salt);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
    // The plain text stays in a private buffer until the tag proves it genuine.
    SecretBytes plain(cipherSize + 1);
    ULONG written = 0;
    const NTSTATUS status = BCryptDecrypt(gcm.key.get(), cipherText, static_cast<ULONG>(cipherSize), &info, nullptr, 0,
                                          plain.bytes.data(), static_cast<ULONG>(cipherSize), &written, 0);
    if (status == kAuthTagMismatch) {
        return nullptr;  // wrong pass phrase or altered text
    }
    // Other failures, or a short result, come from the library and throw, unlike a mismatched tag.
    if (!Succeeded(status) || written != cipherSize) {
        Fail("cannot decipher", status);
    }
    std::memcpy(output, plain.bytes.data(), cipherSize);
    output[cipherSize] = '\0';
    return output;
}

// Writes the file's SHA-256 as lowercase hex into output, cut to size - 1 characters and
// NUL-terminated, and returns 0. Any failure returns -1, leaving output empty when size is
// positive.
int DigestFile(const char* path, char* output, int size) {
    if (output == nullptr || size <= 0) {
        return -1;
    }
    output[0] = '\0';
    if (path == nullptr) {
        return -1;
    }
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS: it is no file.
    const HANDLE opened = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const FileHandle file(opened);
    BCRYPT_ALG_HANDLE sha = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return -1;
    }
    const Algorithm algorithm(sha);
    BCRYPT_HASH_HANDLE hashHandle = nullptr;
    if (!Succeeded(BCryptCreateHash(algorithm.get(), &hashHandle, nullptr, 0, nullptr, 0, 0))) {
        return -1;
    }
    const Hash hash(hashHandle);
    // The file is read in 64 KiB pieces; a read of zero bytes marks its end.
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        DWORD n = 0;
        if (ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) == FALSE) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (!Succeeded(BCryptHashData(hash.get(), chunk.data(), n, 0))) {
            return -1;
        }
    }
    std::array<unsigned char, kDigestSize> digest{};
    if (!Succeeded(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return -1;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // room keeps one byte for the NUL: size 65 takes all 64 digits, while size 10 takes nine,
    // ending on the high half of the fifth byte.
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    std::size_t written = 0;
    for (std::size_t i = 0; i < digest.size() && written < room; ++i) {
        output[written++] = kHex[digest[i] >> 4];
        if (written < room) {
            output[written++] = kHex[digest[i] & 0x0F];
        }
    }
    output[written] = '\0';
    return 0;
}

}  // namespace platform
