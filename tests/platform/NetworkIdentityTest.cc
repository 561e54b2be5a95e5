/*
 * Checks NetworkIdentity's queries against the machine running the tests: interface addresses must
 * include a loopback address, adapter hardware addresses must be short lower-case hex, time-based
 * UUIDs must be well formed and carry the current time and a valid node, and the system version
 * must be positive. The results depend on the host, so the checks test form and plausible ranges
 * rather than exact values.
 */
#include "platform/NetworkIdentity.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::NetworkIdentity;
using Uuid = std::array<uint8_t, 16>;

// An empty string also counts as hex.
bool IsLowerHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Each byte gives its high nibble and then its low nibble, so 0xAB gives "ab".
std::string Hex(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

// The UUID's 60-bit time stamp (100 ns steps since 15 October 1582), read in
// RFC 4122 byte order: time_low, time_mid, then time_hi under the version.
uint64_t TimeStamp(const Uuid& uuid) {
    const uint64_t low = (uint64_t{uuid[0]} << 24) | (uint64_t{uuid[1]} << 16) | (uint64_t{uuid[2]} << 8) | uuid[3];
    const uint64_t mid = (uint64_t{uuid[4]} << 8) | uuid[5];
    // The version nibble is masked off, leaving the 12 bits of time_hi.
    const uint64_t high = (uint64_t{uuid[6] & 0x0fu} << 8) | uuid[7];
    // The 60-bit value is time_hi in bits 48 to 59, time_mid in bits 32 to 47 and time_low in bits
    // 0 to 31.
    return (high << 48) | (mid << 32) | low;
}

// 100 ns steps from 15 October 1582 to 1 January 1970.
constexpr uint64_t kUnixEpochInUuidTime = 0x01B21DD213814000ULL;
// One second is ten million steps of 100 ns.
constexpr uint64_t kStepsPerSecond = 10'000'000;

Uuid NewUuid() {
    const std::optional<Uuid> uuid = NetworkIdentity::TimeBasedUuid();
    if (!uuid) {
        // ADD_FAILURE records the failure without stopping the test, and the caller gets a
        // value-initialised UUID so it can continue.
        ADD_FAILURE() << "the system made no UUID";
        return Uuid{};
    }
    return *uuid;
}

TEST(NetworkIdentity, InterfaceAddressesListALoopbackAddress) {
    const NetworkIdentity::InterfaceList list = NetworkIdentity::InterfaceAddresses();
    // An error of 0 means the list was read.
    ASSERT_EQ(list.error, 0);
    const auto loopback =
        std::find_if(list.entries.begin(), list.entries.end(), [](const NetworkIdentity::InterfaceAddress& entry) {
            // A loopback entry must carry the standard address for its family.
            return entry.loopback && entry.address == (entry.ipv4 ? "127.0.0.1" : "::1");
        });
    ASSERT_NE(loopback, list.entries.end());
    EXPECT_FALSE(loopback->name.empty());
    for (const NetworkIdentity::InterfaceAddress& entry : list.entries) {
        SCOPED_TRACE(entry.name + " " + entry.address);
        EXPECT_FALSE(entry.name.empty());
        if (entry.ipv4) {
            EXPECT_EQ(std::count(entry.address.begin(), entry.address.end(), '.'), 3);
            EXPECT_EQ(entry.address.find_first_not_of("0123456789."), std::string::npos);
        } else {
            EXPECT_NE(entry.address.find(':'), std::string::npos);
            // Dots are allowed because an IPv6 text can end in dotted IPv4 form.
            EXPECT_EQ(entry.address.find_first_not_of("0123456789abcdef:."), std::string::npos);
        }
    }
}

TEST(NetworkIdentity, AdapterAddressesAreLowerCaseHexOfAtMostEightBytes) {
    const NetworkIdentity::AdapterList list = NetworkIdentity::Adapters();
    ASSERT_EQ(list.error, 0);
    ASSERT_FALSE(list.adapters.empty());
    bool anySixBytes = false;
    for (const NetworkIdentity::Adapter& adapter : list.adapters) {
        SCOPED_TRACE(adapter.name + " " + adapter.address);
        EXPECT_FALSE(adapter.name.empty());
        EXPECT_TRUE(IsLowerHex(adapter.address));
        EXPECT_EQ(adapter.address.size() % 2, 0u);
        // At most 16 hex digits, or 8 bytes. An even count means whole bytes.
        EXPECT_LE(adapter.address.size(), 16u);
        anySixBytes = anySixBytes || adapter.address.size() == 12;
    }
    // An Ethernet adapter, or Linux's loopback (six zero bytes).
    EXPECT_TRUE(anySixBytes);
}

TEST(NetworkIdentity, TimeBasedUuidsAreVersionOneOfTheRfcVariant) {
    const Uuid first = NewUuid();
    const Uuid second = NewUuid();
    EXPECT_NE(first, second);
    for (const Uuid& uuid : {first, second}) {
        SCOPED_TRACE(Hex(uuid.data(), uuid.size()));
        // The version is the high nibble of byte 6, and the RFC 4122 variant sets the top two bits
        // of byte 8 to binary 10.
        EXPECT_EQ(uuid[6] >> 4, 1);       // version: time-based
        EXPECT_EQ(uuid[8] & 0xc0, 0x80);  // variant: RFC 4122
    }
    // The same node for both: one adapter's address, or one random node.
    EXPECT_EQ(Hex(first.data() + 10, 6), Hex(second.data() + 10, 6));
}

TEST(NetworkIdentity, TimeBasedUuidsCarryTheTimeInNetworkOrder) {
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const Uuid first = NewUuid();
    const Uuid second = NewUuid();
    const uint64_t firstStamp = TimeStamp(first);
    const uint64_t secondStamp = TimeStamp(second);
    // time_mid or time_hi read in the wrong order would put the time years off.
    ASSERT_GT(firstStamp, kUnixEpochInUuidTime);
    // Subtracting the UUID epoch offset and dividing by ten million gives seconds since the Unix
    // epoch, comparable to now.
    const uint64_t seconds = (firstStamp - kUnixEpochInUuidTime) / kStepsPerSecond;
    // The absolute difference is taken in whichever order avoids unsigned wrap-around, and
    // anything within a day passes.
    EXPECT_LT(seconds > now ? seconds - now : now - seconds, 24u * 3600u);
    // time_low read in the wrong order would put two UUIDs made one after the
    // other whole seconds apart, or back in time.
    EXPECT_GT(secondStamp, firstStamp);
    // Two UUIDs made one after the other must be strictly increasing and less than one second
    // apart.
    EXPECT_LT(secondStamp - firstStamp, kStepsPerSecond);
}

TEST(NetworkIdentity, UuidNodeIsAnAdaptersAddressOrMarkedRandom) {
    const Uuid uuid = NewUuid();
    const std::string node = Hex(uuid.data() + 10, 6);
    // A random node carries the multicast bit, as RFC 4122 says.
    const bool random = (uuid[10] & 0x01) != 0;
    const NetworkIdentity::AdapterList list = NetworkIdentity::Adapters();
    const bool adapters =
        std::any_of(list.adapters.begin(), list.adapters.end(),
                    [&node](const NetworkIdentity::Adapter& adapter) { return adapter.address == node; });
    EXPECT_TRUE(random || adapters) << "node " << node << " is neither random nor an adapter's address";
}

TEST(NetworkIdentity, SystemVersionIsKnown) {
    const NetworkIdentity::Version version = NetworkIdentity::SystemVersion();
    EXPECT_GT(version.major, 0);
    EXPECT_GE(version.minor, 0);
}

}  // namespace
