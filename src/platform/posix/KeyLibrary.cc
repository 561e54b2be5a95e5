/*
 * Encrypts strings under a pass phrase, decrypts them, and hashes files, all through OpenSSL.
 * Encryption derives a key from the pass phrase and a random salt with PBKDF2-HMAC-SHA256, seals
 * the text with AES-256-GCM, and lays out salt, nonce, tag and cipher text in one blob, which
 * FormatKeyText turns into text. DecryptString parses that text and reverses each step, returning
 * null for a wrong pass phrase or altered text. Failing library calls throw std::runtime_error
 * instead. DigestFile writes a file's SHA-256 as lowercase hex.
 */
#include "platform/KeyLibrary.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/KeyText.h"
#include "platform/SecretBuffer.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

using SaltSpan = std::span<const unsigned char, kKeySaltSize>;
using NonceSpan = std::span<const unsigned char, kKeyNonceSize>;

// Lets unique_ptr free the context on every path, including when Fail throws.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("key library: ") + what); }

// Throws instead of returning null, so callers never check the context.
CipherCtx NewCipherCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        Fail("cannot allocate a cipher context");
    }
    return ctx;
}

// The pass phrase must be null-terminated, since its length comes from strlen; salt must hold
// kKeySaltSize bytes. The same phrase and salt always give the same key, which lets decryption
// rebuild it from the stored salt.
void DeriveKey(const char* passPhrase, const unsigned char* salt, SecretArray<kKeySize>& key) {
    if (PKCS5_PBKDF2_HMAC(passPhrase, static_cast<int>(std::strlen(passPhrase)), salt, static_cast<int>(kKeySaltSize),
                          static_cast<int>(kKeyIterations), EVP_sha256(), static_cast<int>(key.bytes.size()),
                          key.bytes.data()) != 1) {
        Fail("cannot derive the key");
    }
}

}  // namespace

// One RAND_bytes call fills salt and nonce together: the first kKeySaltSize bytes are the salt and
// the rest the nonce. A fresh pair per call means the same text never encrypts to the same result
// twice.
std::string EncryptString(std::string_view plain, const char* passPhrase) {
    CheckKeyTextInput(plain, passPhrase);
    std::array<unsigned char, kKeySaltSize + kKeyNonceSize> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
        Fail("no random bytes");
    }
    return EncryptStringWithSaltAndNonce(plain, passPhrase, SaltSpan(fresh.data(), kKeySaltSize),
                                         NonceSpan(fresh.data() + kKeySaltSize, kKeyNonceSize));
}

// Given a fixed salt and nonce, the output is fully determined by its inputs.
std::string EncryptStringWithSaltAndNonce(std::string_view plain, const char* passPhrase, SaltSpan saltIn,
                                          NonceSpan nonceIn) {
    CheckKeyTextInput(plain, passPhrase);
    // GCM gives as many cipher bytes as it takes, so the blob is the header plus the plain text's
    // size.
    std::vector<unsigned char> blob(kKeyHeaderSize + plain.size());
    unsigned char* salt = blob.data();
    unsigned char* nonce = salt + kKeySaltSize;
    unsigned char* tag = nonce + kKeyNonceSize;
    unsigned char* cipherText = tag + kKeyTagSize;
    std::memcpy(salt, saltIn.data(), kKeySaltSize);
    std::memcpy(nonce, nonceIn.data(), kKeyNonceSize);
    SecretArray<kKeySize> key;
    DeriveKey(passPhrase, salt, key);

    const CipherCtx ctx = NewCipherCtx();
    int n = 0;
    int total = 0;
    // The cipher is chosen first and the nonce length set before the key and nonce are given in a
    // second init call.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kKeyNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        Fail("cannot start the cipher");
    }
    // Skipped for empty text; Final still produces the tag, so the blob then holds the header
    // alone.
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), cipherText, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) != 1) {
            Fail("cannot encipher");
        }
        total = n;
    }
    // GCM adds no bytes at Final, and the tag can be read only after it.
    if (EVP_EncryptFinal_ex(ctx.get(), cipherText + total, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kKeyTagSize), tag) != 1) {
        Fail("cannot finish the cipher");
    }
    return FormatKeyText(blob);
}

// output must have room for the whole plain text plus a terminator. It is emptied first, so every
// failure after that leaves an empty string.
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
    const unsigned char* tag = nonce + kKeyNonceSize;
    const unsigned char* cipherText = tag + kKeyTagSize;
    // The cipher text is whatever follows salt, nonce and tag.
    const std::size_t cipherSize = blob.size() - kKeyHeaderSize;

    SecretArray<kKeySize> key;
    DeriveKey(passPhrase, salt, key);

    const CipherCtx ctx = NewCipherCtx();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kKeyNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        Fail("cannot start the cipher");
    }
    // The plain text stays in a private buffer until the tag proves it genuine.
    SecretBytes plain(cipherSize + 1);
    int n = 0;
    int total = 0;
    // Empty cipher text skips the update, as encryption did; Final still checks the tag.
    if (cipherSize > 0) {
        if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n, cipherText, static_cast<int>(cipherSize)) != 1) {
            Fail("cannot decipher");
        }
        total = n;
    }
    // The tag is only read by OpenSSL; its signature takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kKeyTagSize),
                            const_cast<unsigned char*>(tag)) != 1) {
        Fail("cannot set the tag");
    }
    // Final compares the computed tag with the stored one; on a mismatch nothing reaches output.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + total, &n) != 1) {
        return nullptr;  // wrong pass phrase or altered text
    }
    total += n;
    // Copied out only once the tag has matched.
    std::memcpy(output, plain.bytes.data(), static_cast<std::size_t>(total));
    output[total] = '\0';
    return output;
}

// Returns 0 and the hex digest, or -1 with output empty whenever a step fails after output was
// checked. The hex is cut to size - 1 characters: size 65 holds all 64 SHA-256 digits.
int DigestFile(const char* path, char* output, int size) {
    if (output == nullptr || size <= 0) {
        return -1;
    }
    output[0] = '\0';
    if (path == nullptr) {
        return -1;
    }
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return -1;
    }
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return -1;
    }
    // Reads 64 KiB at a time, so a file of any size needs only this buffer.
    std::array<unsigned char, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
            return -1;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &digestSize) != 1) {
        return -1;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // One byte is kept for the terminator.
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    std::size_t written = 0;
    for (unsigned int i = 0; i < digestSize && written < room; ++i) {
        output[written++] = kHex[digest[i] >> 4];
        // An odd room ends on a high nibble: size 10 gives 9 digits, four whole bytes and half of
        // the fifth.
        if (written < room) {
            output[written++] = kHex[digest[i] & 0x0F];
        }
    }
    output[written] = '\0';
    return 0;
}

}  // namespace platform
