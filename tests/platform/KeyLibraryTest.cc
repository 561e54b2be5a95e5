/*
 * Tests the key library's cipher and file digest against each other and against fixed
 * expectations. EncryptString turns a text and pass phrase into "KV1:" followed by base64 of salt,
 * nonce, tag and cipher text, and DecryptString writes the plain text back into a caller's buffer
 * of kDecryptBufferSize bytes, returning that buffer on success and null otherwise. The failure
 * tests expect the same outcome whatever the cause, whether a wrong pass phrase, damage, a foreign
 * text or a null argument: null, with the buffer's first byte set to zero. A table with fixed
 * salts and nonces pins EncryptStringWithSaltAndNonce to exact texts, so every platform's build
 * must produce and accept the same output. DigestFile is checked against SHA-256 vectors, for how
 * it cuts its output to the buffer size, and for its -1 results.
 */
#include "platform/KeyLibrary.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Shared pass phrase. The wrong pass phrase test derives near misses from it: all lower case, the
// last character dropped, and a blank added at the end.
constexpr const char* kPass = "Isw Wkypuaj qb ywm Sdqxf";

// A decrypt output buffer filled with a marker, so that "left empty" and "left
// alone" can be told apart.
std::vector<char> Output() { return std::vector<char>(platform::kDecryptBufferSize, 'Z'); }

// Length of what base64 text decodes to (padding counted off).
std::size_t DecodedSize(const std::string& base64) {
    // Every four base64 characters carry three bytes, less one byte for each trailing '='. For
    // example, the 44 bytes of an empty plain text encode to 60 characters ending in one '=', and
    // 60 / 4 * 3 - 1 = 44. The bound on the loop stops it on text made only of '='.
    std::size_t padding = 0;
    while (padding < base64.size() && base64[base64.size() - 1 - padding] == '=') {
        ++padding;
    }
    return base64.size() / 4 * 3 - padding;
}

// ---- round trips ------------------------------------------------------------

struct RoundTripCase {
    // Shown by PrintTo and used by the name generator as the test's name.
    const char* name;
    std::string plain;
};

// Keeps the listed test names short and stable.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class KeyRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(KeyRoundTrip, DecipherGivesBackThePlainText) {
    const std::string& plain = GetParam().plain;
    const std::string enciphered = platform::EncryptString(plain, kPass);
    // rfind from position 0 matches the prefix only at the very start.
    ASSERT_EQ(enciphered.rfind("KV1:", 0), 0u);
    const std::string body = enciphered.substr(4);
    // Padded base64 always comes in groups of four characters.
    EXPECT_EQ(body.size() % 4, 0u);
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // Salt, nonce and tag ahead of a cipher text as long as the plain text.
    EXPECT_EQ(DecodedSize(body), 16u + 12u + 16u + plain.size());

    // The output is prefilled with 'Z' markers, so a missing terminator would leave marker bytes
    // at the end of the compared string.
    std::vector<char> output = Output();
    // On success DecryptString returns the output pointer it was given, not a copy.
    ASSERT_EQ(platform::DecryptString(enciphered.c_str(), output.data(), kPass), output.data());
    EXPECT_EQ(std::string(output.data()), plain);
}

// LongestThatFits is kDecryptBufferSize - 1 characters, which leaves exactly one byte for the
// terminating zero. The Utf8 case checks that multi-byte characters pass through byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyRoundTrip,
    testing::Values(RoundTripCase{"Empty", ""}, RoundTripCase{"OneCharacter", "k"},
                    RoundTripCase{"Hex", "0123456789abcdef"},
                    RoundTripCase{"BlanksAndQuotes", "device key with blanks = and \"quotes\" "},
                    RoundTripCase{"Utf8", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
                    RoundTripCase{"LongestThatFits", std::string(platform::kDecryptBufferSize - 1, 'x')}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// The salt and nonce are random for each call, so equal inputs give different texts that both
// still decipher.
TEST(KeyLibrary, SameTextEnciphersDifferentlyEachTime) {
    const std::string first = platform::EncryptString("secret", kPass);
    const std::string second = platform::EncryptString("secret", kPass);
    EXPECT_NE(first, second);
    std::vector<char> output = Output();
    ASSERT_NE(platform::DecryptString(second.c_str(), output.data(), kPass), nullptr);
    EXPECT_STREQ(output.data(), "secret");
}

// Refused with runtime_error once the plain text and its terminator would overflow the decrypt
// buffer. At exactly kDecryptBufferSize characters it is already one byte too long.
TEST(KeyLibrary, TextThatWouldNotFitIsRefused) {
    EXPECT_THROW((void)platform::EncryptString(std::string(platform::kDecryptBufferSize, 'x'), kPass),
                 std::runtime_error);
    EXPECT_THROW((void)platform::EncryptString(std::string(3 * platform::kDecryptBufferSize, 'x'), kPass),
                 std::runtime_error);
}

TEST(KeyLibrary, EncryptRefusesWhatCannotComeBack) {
    // A null pass phrase and a zero byte inside the text are both invalid_argument. The deciphered
    // text comes back as a C string, which would end at that zero byte.
    EXPECT_THROW((void)platform::EncryptString("k", nullptr), std::invalid_argument);
    EXPECT_THROW((void)platform::EncryptString(std::string("a\0b", 3), kPass), std::invalid_argument);
}

// ---- texts that do not decipher ---------------------------------------------

TEST(KeyLibrary, WrongPassPhraseGivesNullAndEmptyOutput) {
    const std::string enciphered = platform::EncryptString("secret", kPass);
    // The empty phrase fails here only because it is not the one used to encipher. The
    // EmptyPassPhrase known text shows that empty phrases themselves work.
    for (const char* pass : {"", "isw wkypuaj qb ywm sdqxf", "Isw Wkypuaj qb ywm Sdqx", "Isw Wkypuaj qb ywm Sdqxf "}) {
        SCOPED_TRACE(pass);
        std::vector<char> output = Output();
        EXPECT_EQ(platform::DecryptString(enciphered.c_str(), output.data(), pass), nullptr);
        // On failure the first byte is set to zero, so the 'Z' marker is not left in place and no
        // partial plain text can be read.
        EXPECT_EQ(output[0], '\0');
    }
}

TEST(KeyLibrary, AlteredTextGivesNull) {
    const std::string plain = "a device key";
    const std::string enciphered = platform::EncryptString(plain, kPass);
    // Characters in the salt, the nonce, the tag, the cipher text, and the last one.
    const std::size_t last = enciphered.find_last_not_of('=');
    for (const std::size_t at :
         {std::size_t{4}, std::size_t{14}, std::size_t{30}, std::size_t{50}, std::size_t{64}, last}) {
        SCOPED_TRACE(at);
        std::string altered = enciphered;
        // Swapping between two letters always changes the character, whichever of the two was
        // there.
        altered[at] = altered[at] == 'A' ? 'B' : 'A';
        std::vector<char> output = Output();
        EXPECT_EQ(platform::DecryptString(altered.c_str(), output.data(), kPass), nullptr);
        EXPECT_EQ(output[0], '\0');
    }
}

TEST(KeyLibrary, TextsNotMadeByTheLibraryGiveNull) {
    const std::string valid = platform::EncryptString("secret", kPass);
    const std::string body = valid.substr(4);
    // Each entry breaks one rule of the format: the exact "KV1:" prefix, the base64 alphabet and
    // padding, a length that holds salt, nonce and tag, or a tag that matches the body exactly.
    // Text added or removed at either end counts as well.
    const std::vector<std::string> texts = {
        "",
        "0",
        "KV1:",
        "KV1:AAAA",
        "KV1:" + std::string(80, 'A'),  // long enough, yet no valid tag
        "KV1:!!!!" + body.substr(4),
        body,           // prefix missing
        "kv1:" + body,  // prefix in the wrong case
        "KV2:" + body,
        "KV1: " + body,  // blank inside
        valid + "\n",
        valid + "=",
        valid + "AAAA",  // longer cipher text than the tag covers
        valid.substr(0, valid.size() - 4),
        valid.substr(0, valid.size() - 1),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<char> output = Output();
        EXPECT_EQ(platform::DecryptString(text.c_str(), output.data(), kPass), nullptr);
        EXPECT_EQ(output[0], '\0');
    }
}

// A null input or null pass phrase still empties the output. With a null output there is nothing
// to empty, and only the null result is checked.
TEST(KeyLibrary, NullArgumentsGiveNull) {
    const std::string valid = platform::EncryptString("secret", kPass);
    std::vector<char> output = Output();
    EXPECT_EQ(platform::DecryptString(nullptr, output.data(), kPass), nullptr);
    EXPECT_EQ(output[0], '\0');
    output = Output();
    EXPECT_EQ(platform::DecryptString(valid.c_str(), output.data(), nullptr), nullptr);
    EXPECT_EQ(output[0], '\0');
    EXPECT_EQ(platform::DecryptString(valid.c_str(), nullptr, kPass), nullptr);
}

// ---- texts every platform makes alike ---------------------------------------

// Bytes from hexadecimal text (the table's salts and nonces).
template <std::size_t N>
std::array<unsigned char, N> Bytes(const char* hex) {
    // Each byte is read from two hex digits with stoi in base 16, so "0f" gives 15. A table entry
    // of the wrong length throws rather than producing a short salt or nonce.
    std::array<unsigned char, N> bytes{};
    const std::string text(hex);
    if (text.size() != 2 * N) {
        throw std::invalid_argument("wrong length of hexadecimal bytes");
    }
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// Builds the Long case: 16 copies of a 20-character phrase make 320 bytes, which is twenty 16-byte
// blocks.
std::string Repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

struct KnownTextCase {
    const char* name;
    // Held as a std::string, so an empty phrase is passed as "" through c_str() rather than as
    // null.
    std::string passPhrase;
    std::string plain;
    const char* salt;   // 16 bytes in hexadecimal
    const char* nonce;  // 12 bytes in hexadecimal
    std::string enciphered;
};

void PrintTo(const KnownTextCase& c, std::ostream* os) { *os << c.name; }

// The expected texts were made once, by an implementation outside the tree
// (AES-256-GCM and PBKDF2-HMAC-SHA256 of Python's cryptography package), and
// each platform's library must make and read exactly them: a kav.ini
// enciphered on one platform deciphers on the other.
const KnownTextCase kKnownTexts[] = {
    {"Empty", kPass, "", "000102030405060708090a0b0c0d0e0f", "101112131415161718191a1b",
     "KV1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGyfdYt4Kt3+NrlZZK7inVH0="},
    {"DeviceKey", kPass, "0123456789abcdef0123456789abcdef", "ffeeddccbbaa99887766554433221100",
     "0f1e2d3c4b5a69788796a5b4",
     "KV1:/+7dzLuqmYh3ZlVEMyIRAA8eLTxLWml4h5altJ1OIOOeiBj88xLV6rzWOYFq9v3PsMFvBEl6BT4djapSIKZKNwROdeBFCix62S1A/Q=="},
    {"EmptyPassPhrase", "", "k", "00000000000000000000000000000000", "000000000000000000000000",
     "KV1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIj/7meXUNiIrounr9Yr9/Gv"},
    // "pässwort €" and "ключ 🔑" in UTF-8.
    {"Utf8", "p\xc3\xa4sswort \xe2\x82\xac", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xf0\x9f\x94\x91",
     "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", "5a5a5a5a5a5a5a5a5a5a5a5a",
     "KV1:paWlpaWlpaWlpaWlpaWlpVpaWlpaWlpaWlpaWttKVjVdEU7R93Z5OLbpN+pU+diqdgehZdBWYA2Z"},
    // Twenty AES blocks: the counter runs past its lowest byte's first values.
    {"Long", kPass, Repeat("kvserver device key ", 16), "0123456789abcdeffedcba9876543210", "cafebabedeadbeef00112233",
     "KV1:ASNFZ4mrze/+3LqYdlQyEMr+ur7erb7vABEiM8bJiO8HddQy1tS2sn9Gp9AP0/jabrpj0hCBnqc+PJAM0kAE3ysJ4Or4"
     "9F2VhHTpJPtTAEaaMCmW+NumWLXvFtk3yePC4sXIbQCRbt4/Q8rVfGk/587n0GFssz2L0I52lKilMZJEHtWcur0zXVCOVRcg"
     "VVNCReoOoutX9TyJBauDLrBLoRfNXFtkYn9oIa6tSmO1wAB/adMQVZ1NZpB9w3w/pw9gbtEfuIpzk5UPvANZoF/Tx0MaLhrQ"
     "aN/xfz6AYUkE2tLDurTuU0lx300monZCuLBfduPxvMm6ODlRKT/0RiWuzrQdsH9j3HpGhtnP8zO3IYz4tKhbuFe8NzP8p86P"
     "KC1AI7RFEHYtusVxJEWKTJXTz8SeOT5kPUPZOhkjywCQYvgM/DupTfGvBPVWMFZOu8BfxXivby3fX8Q70WnLjQOosHGeaTmy"
     "TLILQE7A3w=="},
};

class KnownText : public testing::TestWithParam<KnownTextCase> {};

TEST_P(KnownText, EnciphersToTheKnownText) {
    const KnownTextCase& c = GetParam();
    // The sizes come from the library's own constants, so a table entry of the wrong length fails
    // in Bytes.
    const auto salt = Bytes<platform::kKeySaltSize>(c.salt);
    const auto nonce = Bytes<platform::kKeyNonceSize>(c.nonce);
    // Only the salt and nonce are fixed here, so every byte of the output has to match the table
    // exactly.
    EXPECT_EQ(platform::EncryptStringWithSaltAndNonce(c.plain, c.passPhrase.c_str(), salt, nonce), c.enciphered);
}

TEST_P(KnownText, KnownTextDeciphersToThePlainText) {
    const KnownTextCase& c = GetParam();
    std::vector<char> output = Output();
    ASSERT_EQ(platform::DecryptString(c.enciphered.c_str(), output.data(), c.passPhrase.c_str()), output.data());
    EXPECT_EQ(std::string(output.data()), c.plain);
}

TEST_P(KnownText, KnownTextRefusesAnotherPassPhraseAndAnyDamage) {
    const KnownTextCase& c = GetParam();
    std::vector<std::string> passPhrases = {c.passPhrase + "x", "x" + c.passPhrase};
    // substr(1) would throw on an empty string, so that variant is only added when the phrase is
    // not empty.
    if (!c.passPhrase.empty()) {
        passPhrases.push_back(c.passPhrase.substr(1));
    }
    for (const std::string& pass : passPhrases) {
        SCOPED_TRACE(pass);
        std::vector<char> output = Output();
        EXPECT_EQ(platform::DecryptString(c.enciphered.c_str(), output.data(), pass.c_str()), nullptr);
        EXPECT_EQ(output[0], '\0');
    }
    // One bit of the salt, the nonce, the tag and the last byte of the body.
    const std::size_t last = c.enciphered.find_last_not_of('=');
    // Body characters 1, 22 and 41 lie in the salt (bytes 0 to 1), the nonce (about byte 17) and
    // the tag (bytes 30 to 31).
    for (const std::size_t at : {std::size_t{5}, std::size_t{26}, std::size_t{45}, last}) {
        SCOPED_TRACE(at);
        std::string damaged = c.enciphered;
        // 'A' is 0 and 'Q' is 16 in the base64 alphabet, so each swap flips exactly one bit of the
        // decoded bytes.
        damaged[at] = damaged[at] == 'A' ? 'Q' : 'A';
        std::vector<char> output = Output();
        EXPECT_EQ(platform::DecryptString(damaged.c_str(), output.data(), c.passPhrase.c_str()), nullptr);
        EXPECT_EQ(output[0], '\0');
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KnownText, testing::ValuesIn(kKnownTexts),
                         [](const testing::TestParamInfo<KnownTextCase>& info) {
                             return std::string(info.param.name);
                         });

// EncryptStringWithSaltAndNonce applies the same argument rules as EncryptString: invalid_argument
// for a null phrase or an embedded zero, and runtime_error for a text that is too long.
TEST(KnownTextArguments, RefusedAsEncryptStringRefusesThem) {
    const auto salt = Bytes<platform::kKeySaltSize>("000102030405060708090a0b0c0d0e0f");
    const auto nonce = Bytes<platform::kKeyNonceSize>("101112131415161718191a1b");
    EXPECT_THROW((void)platform::EncryptStringWithSaltAndNonce("k", nullptr, salt, nonce), std::invalid_argument);
    EXPECT_THROW((void)platform::EncryptStringWithSaltAndNonce(std::string("a\0b", 3), kPass, salt, nonce),
                 std::invalid_argument);
    EXPECT_THROW((void)platform::EncryptStringWithSaltAndNonce(std::string(platform::kDecryptBufferSize, 'x'), kPass,
                                                               salt, nonce),
                 std::runtime_error);
}

// ---- file digests -----------------------------------------------------------

struct DigestCase {
    const char* name;
    std::string content;
    const char* hex;  // published SHA-256 test vectors
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class FileDigest : public testing::TestWithParam<DigestCase> {};

TEST_P(FileDigest, IsLowerCaseHexSha256) {
    const DigestCase& c = GetParam();
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "content.bin";
    kvtest::WriteFile(file, c.content);
    // 80 bytes is more than 64 hex digits plus a terminator, so the full digest fits. STREQ fails
    // if no terminator follows the digest in the 'Z'-filled buffer.
    char output[80];
    std::memset(output, 'Z', sizeof output);
    // 0 means success.
    ASSERT_EQ(platform::DigestFile(file.string().c_str(), output, sizeof output), 0);
    EXPECT_STREQ(output, c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, FileDigest,
    testing::Values(DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    // Larger than one read of the file.
                    DigestCase{"MillionA", std::string(1000000, 'a'),
                               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

// A size of n gives the first n - 1 hex digits and a terminator. Size 8 gives "ba7816b" with
// output[8] left as 'Z', size 1 gives an empty string, and sizes 65 and 66 both give all 64
// digits.
TEST(FileDigestCut, OutputCutToSizeAndTerminated) {
    const std::string full = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "abc.txt";
    kvtest::WriteFile(file, "abc");
    for (const int size : {1, 2, 3, 8, 64, 65, 66}) {
        SCOPED_TRACE(size);
        std::vector<char> output(static_cast<std::size_t>(size) + 1, 'Z');
        ASSERT_EQ(platform::DigestFile(file.string().c_str(), output.data(), size), 0);
        EXPECT_EQ(std::string(output.data()), full.substr(0, static_cast<std::size_t>(size - 1)));
        EXPECT_EQ(output[static_cast<std::size_t>(size)], 'Z');  // nothing past the buffer
    }
}

TEST(FileDigestCut, UnreadableFileGivesMinusOneAndEmptyOutput) {
    kvtest::TempDir dir;
    // A missing file and a directory both count as unreadable.
    for (const fs::path& path : {dir.Path() / "absent.bin", dir.Path()}) {
        SCOPED_TRACE(path);
        char output[80];
        std::memset(output, 'Z', sizeof output);
        EXPECT_EQ(platform::DigestFile(path.string().c_str(), output, sizeof output), -1);
        EXPECT_EQ(output[0], '\0');
    }
    char output[80];
    std::memset(output, 'Z', sizeof output);
    EXPECT_EQ(platform::DigestFile(nullptr, output, sizeof output), -1);
    EXPECT_EQ(output[0], '\0');
}

// Unlike an unreadable file, a size of zero or less makes it write nothing at all, not even a
// terminator. A null output is refused the same way.
TEST(FileDigestCut, NoRoomGivesMinusOneAndWritesNothing) {
    kvtest::TempDir dir;
    const fs::path file = dir.Path() / "abc.txt";
    kvtest::WriteFile(file, "abc");
    char output[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(platform::DigestFile(file.string().c_str(), output, 0), -1);
    EXPECT_EQ(platform::DigestFile(file.string().c_str(), output, -1), -1);
    EXPECT_EQ(std::string(output, 4), "ZZZZ");
    EXPECT_EQ(platform::DigestFile(file.string().c_str(), nullptr, 4), -1);
}

}  // namespace
