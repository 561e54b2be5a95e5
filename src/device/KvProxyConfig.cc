/*
 * Stores proxy credentials and their Base64 form in one call, so the two always come from the same
 * text.
 */
#include "device/KvProxyConfig.h"

#include "device/KvBase64.h"

void KvProxyConfig::SetCredentials(std::string_view plain) {
    credentials = std::string(plain.substr(0, kCredentialsSize - 1));
    // The encoded form has the same 128-byte limit. For example, 120 plain characters encode to
    // 160, which does not fit, so encodedCredentials is left empty rather than cut.
    char encoded[kCredentialsSize];
    unsigned int encodedLength = 0;
    const bool fits = kv::KvEncode64(reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<unsigned int>(credentials.size()), encoded, sizeof encoded,
                                     &encodedLength) == 0;
    encodedCredentials = fits ? std::string(encoded, encodedLength) : std::string();
}
