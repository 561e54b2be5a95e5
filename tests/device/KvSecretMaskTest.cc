/*
 * Checks KvSecretMask, which replaces each occurrence of a list of secret strings in a text with
 * eight asterisks. It is tested first on plain lists of secrets, then as built by
 * KvSecretMask::ForDevice from a configured KvDevice. The device test loads an enciphered key from
 * a temporary settings file, stores a different key, sets two broker keys and proxy credentials,
 * and expects all of those forms masked while the proxy user name stays. A separate test pins
 * which replaced broker keys the device keeps and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/KvDevice.h"
#include "device/KvDeviceKeyPhrase.h"
#include "device/KvSecretMask.h"
#include "device/KvSystemProxy.h"
#include "platform/KeyLibrary.h"
#include "support/Environment.h"
#include "support/TempDir.h"

TEST(KvSecretMaskTest, EveryOccurrenceOfEverySecretIsMasked) {
    // One row: the secrets, an input and the exact expected output; SCOPED_TRACE shows the name
    // when a row fails.
    struct Case {
        const char* name;
        std::vector<std::string> secrets;
        std::string text;
        std::string masked;
    };
    // Worked rows: in "ababa" with secret "aba", the match at 0 is masked and the overlapping
    // match at 2 is not masked again, leaving "ba". Where "s3cret" and "agent:s3cret" both start
    // at one place, the longer is replaced whole rather than as "agent:" plus asterisks. The
    // non-text row is built with explicit lengths so its NUL byte stays inside both the secret and
    // the text.
    const Case cases[] = {
        {"no secrets", {}, "KvDevice::SetBrokerKey K1", "KvDevice::SetBrokerKey K1"},
        {"empty secrets are dropped", {"", ""}, "text", "text"},
        {"one secret, twice", {"K1"}, "SetBrokerKey K1 and K1.", "SetBrokerKey ******** and ********."},
        {"at the start and the end", {"key"}, "key in the middle key", "******** in the middle ********"},
        {"the longer of two at one place is masked whole",
         {"s3cret", "agent:s3cret"},
         "creds agent:s3cret, password s3cret",
         "creds ********, password ********"},
        {"overlapping occurrences", {"aba"}, "ababa", "********ba"},
        {"Base64 form", {"YWdlbnQ6czNjcmV0"}, "Basic YWdlbnQ6czNjcmV0\n", "Basic ********\n"},
        {"case matters", {"Key"}, "key KEY Key", "key KEY ********"},
        {"bytes that are not text", {std::string("\xff\x00k", 3)}, std::string("a\xff\x00kb", 5), "a********b"},
        {"nothing to mask", {"absent"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mask per row, so no secret carries over between rows.
        EXPECT_EQ(KvSecretMask(c.secrets).Apply(c.text), c.masked);
    }
}

// The device's secrets: its key as loaded, as stored and as that deciphers,
// the broker key and the proxy credentials in every form the agent holds.
TEST(KvSecretMaskTest, TheDeviceGivesEveryFormOfItsSecrets) {
    // Proxy environment variables are unset so the device's proxy values come only from the
    // KvSystemProxy built below.
    kvtest::EnvironmentGuard environment{kvtest::kProxyVariables};
    environment.UnsetAll();
    kvtest::ScopedWorkDir dir;
    // The key is enciphered with the device pass phrase, as kav.ini holds it, and
    // LoadConfiguration must decipher it back to device-key-1.
    const std::string loaded = platform::EncryptString("device-key-1", kv::kDeviceKeyPassPhrase);
    dir.WriteSettings("DeviceSID=sid\nDeviceUID=uid\nDeviceKey=" + loaded + "\n");
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    ASSERT_EQ(device.GetDeviceKey(), "device-key-1");
    // A device message stored another key since.
    const std::string stored = platform::EncryptString("device-key-2", kv::kDeviceKeyPassPhrase);
    // Rewriting the file after loading leaves the device holding device-key-1 while the file holds
    // device-key-2; the rows below expect both, and the enciphered stored text, to be masked.
    dir.WriteSettings("DeviceSID=sid\nDeviceUID=uid\nDeviceKey=" + stored + "\n");
    // Setting K7 after K6 makes K6 a replaced broker key, which the mask is still expected to
    // hide.
    ASSERT_EQ(device.SetBrokerKey("K6"), 0);
    ASSERT_EQ(device.SetBrokerKey("K7"), 0);
    KvSystemProxy proxy;
    proxy.enabled = true;
    proxy.brokerHost = "127.0.0.1";
    proxy.setting = "127.0.0.1:3128";
    proxy.credentials = "agent:Pr0xy";
    device.InitProxyVars(proxy);
    // The encoded form is asserted first, so the Base64 row below checks exactly the string the
    // device holds.
    ASSERT_EQ(device.GetEncodedProxyCredentials(), "YWoogqC3XAMsnGk=");

    const KvSecretMask mask = KvSecretMask::ForDevice(device);
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"device key as loaded", "key device-key-1", "key ********"},
        {"device key as stored", "szValue " + stored, "szValue ********"},
        {"stored key deciphered", "key device-key-2.", "key ********."},
        {"broker key", "KvDevice::SetBrokerKey K7", "KvDevice::SetBrokerKey ********"},
        {"the broker key it replaced", "KvDevice::SetBrokerKey K6", "KvDevice::SetBrokerKey ********"},
        {"proxy credentials", "creds agent:Pr0xy", "creds ********"},
        {"proxy password alone", "szValue Pr0xy", "szValue ********"},
        {"proxy credentials in Base64", "Basic YWoogqC3XAMsnGk=", "Basic ********"},
        {"the user name alone stays", "user agent", "user agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask.Apply(c.text), c.masked);
    }
}

TEST(KvSecretMaskTest, TheDeviceKeepsTheLastBrokerKeysItReplaced) {
    KvDevice device;
    // K2 is set twice in a row, and the repeat replaces nothing, so the replaced keys are K1 to
    // K5. The expected list holds four, newest first, so K1, the oldest, is gone.
    for (const char* key : {"K1", "K2", "K2", "K3", "K4", "K5", "K6"}) {
        ASSERT_EQ(device.SetBrokerKey(key), 0);
    }
    EXPECT_EQ(device.GetBrokerKey(), "K6");
    // A key set again is not a replacement; the oldest leave.
    EXPECT_EQ(device.GetPreviousBrokerKeys(), (std::vector<std::string>{"K5", "K4", "K3", "K2"}));
}

TEST(KvSecretMaskTest, ADeviceWithoutSecretsMasksNothing) {
    kvtest::EnvironmentGuard environment{kvtest::kProxyVariables};
    environment.UnsetAll();
    kvtest::ScopedWorkDir dir;
    // No DeviceKey, broker key or proxy is set, so the mask is expected to hold zero secrets and
    // return its input unchanged.
    dir.WriteSettings("DeviceSID=None\nDeviceUID=uid\n");
    KvDevice device;
    ASSERT_EQ(device.LoadConfiguration(), 0);
    const KvSecretMask mask = KvSecretMask::ForDevice(device);
    EXPECT_EQ(mask.SecretCount(), 0u);
    EXPECT_EQ(mask.Apply("0 1 key"), "0 1 key");
}
