/*
 * Encodes bytes as standard Base64 with '=' padding into a caller's buffer, and checks the buffer
 * size before writing anything.
 */
#include "device/KvBase64.h"

#include "log/KvLog.h"

namespace kv {

int KvEncode64(const unsigned char* input, unsigned int length, char* output, unsigned int outputSize,
               unsigned int* encodedLength) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Every started group of three bytes becomes four characters: 5 bytes need ((5 + 2) / 3) * 4 =
    // 8.
    const unsigned int needed = ((length + 2) / 3) * 4;
    if (encodedLength != nullptr) {
        *encodedLength = needed;
    }
    if (outputSize < needed || (length > 0 && (input == nullptr || output == nullptr))) {
        KvLog::GetInstance()->Log("KvNetUtil::Encode64 fails, short buffer for creds.", 3);
        return -2;
    }
    unsigned int out = 0;
    // A short final group reads only the bytes that exist and pads: with 2 bytes left the last
    // character is '=', with 1 left the last two are.
    for (unsigned int in = 0; in < length; in += 3) {
        const unsigned int remaining = length - in;
        const unsigned int group = (static_cast<unsigned int>(input[in]) << 16) |
                                   (remaining > 1 ? static_cast<unsigned int>(input[in + 1]) << 8 : 0u) |
                                   (remaining > 2 ? static_cast<unsigned int>(input[in + 2]) : 0u);
        output[out++] = kAlphabet[(group >> 18) & 0x3f];
        output[out++] = kAlphabet[(group >> 12) & 0x3f];
        output[out++] = remaining > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
        output[out++] = remaining > 2 ? kAlphabet[group & 0x3f] : '=';
    }
    // Only a buffer larger than needed gets a terminator; an exact fit is left unterminated.
    if (needed < outputSize && output != nullptr) {
        output[needed] = '\0';
    }
    return 0;
}

}  // namespace kv
