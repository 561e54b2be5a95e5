/*
 * Tests KvUser and KvDomain: user identifiers written through to the settings, loading identifiers
 * from the settings file and deep copying a user with its two lists. They also check the fixed
 * text fields of KvUserEntry and that a module creates its domain and user once. Settings are
 * prepared with WriteSettings and read back through KvSettings.
 */
#include "sdk/KvUser.h"

#include <cstring>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "TestModule.h"
#include "device/KvSettings.h"
#include "sdk/KvDomain.h"
#include "support/SdkTestFixture.h"

// A user can be copy-constructed but not assigned, and a domain cannot be copied at all; the entry
// and record sizes are pinned at 312 and 132 bytes.
static_assert(!std::is_copy_assignable_v<KvUser>);
static_assert(!std::is_copy_constructible_v<KvDomain>);
static_assert(sizeof(KvUserEntry) == 312);
static_assert(sizeof(KvUserRecord) == 132);

namespace {

// Reads a setting into a zeroed 256-byte buffer and returns it as a std::string.
std::string Setting(const char* key) {
    char value[256] = {};
    KvSettings::Instance()->GetSetting(key, value, sizeof value);
    return value;
}

class KvUserTest : public kvtest::SdkTestFixture {};

TEST_F(KvUserTest, SettingIdentifiersWritesTheSettings) {
    KvUser user;
    // A new user has null identifiers until one is set or loaded.
    EXPECT_EQ(user.GetUserUID(), nullptr);
    EXPECT_EQ(user.GetUserSID(), nullptr);
    user.SetUserUID("uid-1");
    user.SetUserSID("sid-1");
    EXPECT_STREQ(user.GetUserUID(), "uid-1");
    EXPECT_STREQ(user.GetUserSID(), "sid-1");
    EXPECT_EQ(Setting("UserUID"), "uid-1");
    EXPECT_EQ(Setting("UserSID"), "sid-1");

    // A null identifier is ignored, leaving both the stored value and the setting as they were.
    user.SetUserUID(nullptr);
    EXPECT_STREQ(user.GetUserUID(), "uid-1");
    EXPECT_EQ(Setting("UserUID"), "uid-1");
}

TEST_F(KvUserTest, LoadReportsWhetherBothIdentifiersHaveValues) {
    struct Case {
        const char* name;
        const char* lines;
        int result;
        const char* uid;
        const char* sid;
    };
    // Load returns 0 only when both identifiers have values, otherwise -1. The identifier that has
    // a value is still loaded, and the empty one reads as "" rather than null.
    const Case cases[] = {
        {"both present", "UserUID=u7\nUserSID=s7\n", 0, "u7", "s7"},
        {"empty SID", "UserUID=u7\nUserSID=\n", -1, "u7", ""},
        {"empty UID", "UserUID=\nUserSID=s7\n", -1, "", "s7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(3, c.lines);
        KvUser user;
        EXPECT_EQ(user.Load(), c.result);
        EXPECT_STREQ(user.GetUserUID(), c.uid);
        EXPECT_STREQ(user.GetUserSID(), c.sid);
    }
}

TEST_F(KvUserTest, CopyIsDeep) {
    KvUserEntry entry;
    entry.SetText1("name");
    entry.SetText2("title");
    entry.SetText3("code");
    entry.SetNumber1(1);
    entry.SetNumber6(6);
    KvUserRecord record;
    // Marking the first and last byte checks that the whole record is copied.
    record.bytes[0] = 0xAB;
    record.bytes[KvUserRecord::kSize - 1] = 0xCD;
    // The list holds a null element, so the count of 2 covers one real entry and one null element.
    const KvUserEntry* entries[] = {&entry, nullptr};
    const KvUserRecord* records[] = {&record};

    KvUser original;
    original.SetUserUID("uid");
    original.SetUserSID("sid");
    original.SetFirstList(entries, 2);
    original.SetSecondList(records, 1);
    // The copy at 633 still shows "name", so SetFirstList keeps its own copy of each entry, not
    // the caller's pointer.
    entry.SetText1("changed after the list was set");

    // The settings are rewritten before the copy, so the Setting checks below show that the copy
    // constructor writes the identifiers again.
    WriteSettings(3);  // the copy writes the identifiers again
    const KvUser copy(original);
    // Changing the original's entries after copying must not reach the copy.
    original.GetFirstListEntry(0)->SetText1("changed after the copy");
    original.GetSecondListEntry(0)->bytes[0] = 0;

    EXPECT_STREQ(copy.GetUserUID(), "uid");
    // Different pointers show that the copy holds its own identifier strings.
    EXPECT_NE(copy.GetUserUID(), original.GetUserUID());
    EXPECT_EQ(Setting("UserUID"), "uid");
    EXPECT_EQ(Setting("UserSID"), "sid");
    ASSERT_EQ(copy.GetFirstListCount(), 2);
    ASSERT_EQ(copy.GetSecondListCount(), 1);
    EXPECT_NE(copy.GetFirstListEntry(0), original.GetFirstListEntry(0));
    EXPECT_STREQ(copy.GetFirstListEntry(0)->GetText1(), "name");
    EXPECT_STREQ(copy.GetFirstListEntry(0)->GetText2(), "title");
    EXPECT_STREQ(copy.GetFirstListEntry(0)->GetText3(), "code");
    EXPECT_EQ(copy.GetFirstListEntry(0)->GetNumber1(), 1);
    EXPECT_EQ(copy.GetFirstListEntry(0)->GetNumber6(), 6);
    EXPECT_STREQ(copy.GetFirstListEntry(1)->GetText1(), "");  // a null element copies as zeroed
    EXPECT_EQ(copy.GetSecondListEntry(0)->bytes[0], 0xAB);
    EXPECT_EQ(copy.GetSecondListEntry(0)->bytes[KvUserRecord::kSize - 1], 0xCD);
    // Index 2 (past the count of 2) and index -1 give null, as does index 1 on the one-record
    // list.
    EXPECT_EQ(copy.GetFirstListEntry(2), nullptr);
    EXPECT_EQ(copy.GetFirstListEntry(-1), nullptr);
    EXPECT_EQ(copy.GetSecondListEntry(1), nullptr);
}

TEST_F(KvUserTest, SettingAListReplacesThePreviousOne) {
    KvUserEntry first;
    first.SetText1("first");
    KvUserEntry second;
    second.SetText1("second");
    const KvUserEntry* one[] = {&first};
    const KvUserEntry* two[] = {&second, &first};
    KvUser user;
    user.SetFirstList(one, 1);
    user.SetFirstList(two, 2);
    ASSERT_EQ(user.GetFirstListCount(), 2);
    EXPECT_STREQ(user.GetFirstListEntry(0)->GetText1(), "second");
    // A null array with a non-zero count clears the list to zero entries.
    user.SetFirstList(nullptr, 3);
    EXPECT_EQ(user.GetFirstListCount(), 0);
}

TEST_F(KvUserTest, EntryTextsAreCutToTheirBuffers) {
    struct Case {
        std::size_t length;
        std::size_t kept1;
        std::size_t kept3;
    };
    // Text1 and Text2 keep up to 127 characters and Text3 up to 31. For length 32 the kept lengths
    // are 32, 32 and 31; for 200 they are 127, 127 and 31.
    for (const Case& c : {Case{10, 10, 10}, Case{31, 31, 31}, Case{32, 32, 31}, Case{200, 127, 31}}) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 't');
        KvUserEntry entry;
        entry.SetNumber2(42);
        entry.SetText1(text.c_str());
        entry.SetText2(text.c_str());
        entry.SetText3(text.c_str());
        EXPECT_EQ(std::strlen(entry.GetText1()), c.kept1);
        EXPECT_EQ(std::strlen(entry.GetText2()), c.kept1);
        EXPECT_EQ(std::strlen(entry.GetText3()), c.kept3);
        EXPECT_EQ(entry.GetNumber2(), 42);  // the texts never run into the numbers
    }
}

class KvDomainTest : public kvtest::SdkTestFixture {};

TEST_F(KvDomainTest, LoadReadsTheThreeIdentifiers) {
    struct Case {
        const char* name;
        const char* lines;
        int result;
        const char* domain;
        const char* broker;
        const char* vendor;
    };
    // Load returns 0 only when all three identifiers have values. An empty or quoted-blank value
    // leaves that identifier null and gives -1, while the others are still loaded.
    const Case cases[] = {
        {"all present", "DomainSID=d1\nBrokerSID=b1\nVendorSID=v1\n", 0, "d1", "b1", "v1"},
        {"vendor empty", "DomainSID=d1\nBrokerSID=b1\nVendorSID=\n", -1, "d1", "b1", nullptr},
        {"domain one blank", "DomainSID=\" \"\nBrokerSID=b1\nVendorSID=v1\n", -1, nullptr, "b1", "v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(3, c.lines);
        KvDomain domain;
        EXPECT_EQ(domain.Load(), c.result);
        // Each getter is paired with its expected text, and a null expectation requires a null
        // pointer rather than an empty string.
        for (const auto& [actual, expected] :
             {std::pair{domain.GetDomainSID(), c.domain}, std::pair{domain.GetBrokerSID(), c.broker},
              std::pair{domain.GetVendorSID(), c.vendor}}) {
            if (expected == nullptr) {
                EXPECT_EQ(actual, nullptr);
            } else {
                EXPECT_STREQ(actual, expected);
            }
        }
    }
}

TEST_F(KvDomainTest, ModuleCreatesDomainAndUserOnceFromTheSettings) {
    // The first GetDomain and GetUser calls build the objects from these settings.
    WriteSettings(3, "DomainSID=d2\nBrokerSID=b2\nVendorSID=v2\nUserUID=u2\nUserSID=s2\n");
    kvtest::TestModule module;
    KvDomain* domain = module.GetDomain();
    ASSERT_NE(domain, nullptr);
    EXPECT_STREQ(domain->GetDomainSID(), "d2");
    KvUser* user = module.GetUser();
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->GetUserUID(), "u2");
    EXPECT_STREQ(user->GetUserSID(), "s2");

    // Rewriting the settings after the first calls changes nothing: the same objects come back
    // with the old values, so they are created once and never reloaded.
    WriteSettings(3, "DomainSID=other\nUserUID=other\n");
    EXPECT_EQ(module.GetDomain(), domain);
    EXPECT_EQ(module.GetUser(), user);
    EXPECT_STREQ(module.GetDomain()->GetDomainSID(), "d2");
}

}  // namespace
