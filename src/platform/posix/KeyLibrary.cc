#include "platform/KeyLibrary.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

constexpr std::string_view kPrefix = "KV1:";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kHeaderSize = kSaltSize + kNonceSize + kTagSize;
// Slows down guessing of the pass phrase from a stolen kav.ini; a decipher
// costs tens of milliseconds, which the agent pays once at start.
constexpr int kIterations = 100000;
constexpr std::size_t kMaxPlain = kDecryptBufferSize - 1;  // room for the terminator

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Bytes that held key material or plain text are wiped before they are freed.
template <std::size_t N>
struct SecretArray {
    std::array<unsigned char, N> bytes{};
    SecretArray() = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct SecretBytes {
    std::vector<unsigned char> bytes;
    explicit SecretBytes(std::size_t size) : bytes(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("key library: ") + what); }

CipherCtx NewCipherCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        Fail("cannot allocate a cipher context");
    }
    return ctx;
}

void DeriveKey(const char* passPhrase, const unsigned char* salt, SecretArray<kKeySize>& key) {
    if (PKCS5_PBKDF2_HMAC(passPhrase, static_cast<int>(std::strlen(passPhrase)), salt, static_cast<int>(kSaltSize),
                          kIterations, EVP_sha256(), static_cast<int>(key.bytes.size()), key.bytes.data()) != 1) {
        Fail("cannot derive the key");
    }
}

// Strict base64 (standard alphabet, padded, no white space, unused bits zero),
// so that every enciphered text has exactly one spelling and any change to it
// is noticed. Returns false for anything else.
bool DecodeBase64(std::string_view text, std::vector<unsigned char>& out) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) {
        return false;
    }
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') {
            pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int v = 0;
            if (j < 4 - static_cast<std::size_t>(pad)) {
                v = value(text[i + j]);
                if (v < 0) {
                    return false;
                }
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(group >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(group));
    }
    return true;
}

std::string EncodeBase64(const std::vector<unsigned char>& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string EncryptString(std::string_view plain, const char* passPhrase) {
    if (passPhrase == nullptr) {
        throw std::invalid_argument("key library: no pass phrase");
    }
    if (plain.size() > kMaxPlain) {
        throw std::runtime_error("key library: text too long to encipher");
    }
    if (plain.find('\0') != std::string_view::npos) {
        // It would come back cut at the NUL.
        throw std::invalid_argument("key library: text holds a NUL character");
    }

    std::vector<unsigned char> blob(kHeaderSize + plain.size());
    unsigned char* salt = blob.data();
    unsigned char* nonce = salt + kSaltSize;
    unsigned char* tag = nonce + kNonceSize;
    unsigned char* cipherText = tag + kTagSize;
    if (RAND_bytes(salt, static_cast<int>(kSaltSize + kNonceSize)) != 1) {
        Fail("no random bytes");
    }
    SecretArray<kKeySize> key;
    DeriveKey(passPhrase, salt, key);

    const CipherCtx ctx = NewCipherCtx();
    int n = 0;
    int total = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        Fail("cannot start the cipher");
    }
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), cipherText, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) != 1) {
            Fail("cannot encipher");
        }
        total = n;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), cipherText + total, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
        Fail("cannot finish the cipher");
    }
    return std::string(kPrefix) + EncodeBase64(blob);
}

char* DecryptString(const char* enciphered, char* output, const char* passPhrase) {
    if (output == nullptr) {
        return nullptr;
    }
    output[0] = '\0';
    if (enciphered == nullptr || passPhrase == nullptr) {
        return nullptr;
    }
    const std::string_view text(enciphered);
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        return nullptr;
    }
    // Longer than any text this library makes: refused before it is decoded.
    const std::string_view body = text.substr(kPrefix.size());
    if (body.size() > 4 * ((kHeaderSize + kMaxPlain + 2) / 3)) {
        return nullptr;
    }
    std::vector<unsigned char> blob;
    if (!DecodeBase64(body, blob) || blob.size() < kHeaderSize || blob.size() - kHeaderSize > kMaxPlain) {
        return nullptr;
    }
    const unsigned char* salt = blob.data();
    const unsigned char* nonce = salt + kSaltSize;
    const unsigned char* tag = nonce + kNonceSize;
    const unsigned char* cipherText = tag + kTagSize;
    const std::size_t cipherSize = blob.size() - kHeaderSize;

    SecretArray<kKeySize> key;
    DeriveKey(passPhrase, salt, key);

    const CipherCtx ctx = NewCipherCtx();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        Fail("cannot start the cipher");
    }
    // The plain text stays in a private buffer until the tag proves it genuine.
    SecretBytes plain(cipherSize + 1);
    int n = 0;
    int total = 0;
    if (cipherSize > 0) {
        if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n, cipherText, static_cast<int>(cipherSize)) != 1) {
            Fail("cannot decipher");
        }
        total = n;
    }
    // The tag is only read by OpenSSL; its signature takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<unsigned char*>(tag)) != 1) {
        Fail("cannot set the tag");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + total, &n) != 1) {
        return nullptr;  // wrong pass phrase or altered text
    }
    total += n;
    std::memcpy(output, plain.bytes.data(), static_cast<std::size_t>(total));
    output[total] = '\0';
    return output;
}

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
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    std::size_t written = 0;
    for (unsigned int i = 0; i < digestSize && written < room; ++i) {
        output[written++] = kHex[digest[i] >> 4];
        if (written < room) {
            output[written++] = kHex[digest[i] & 0x0F];
        }
    }
    output[written] = '\0';
    return 0;
}

}  // namespace platform
