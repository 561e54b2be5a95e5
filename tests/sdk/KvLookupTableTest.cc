/*
 * Pins down how KvLookupTable behaves. Capacity starts at 10, or at the given initial value, and
 * grows by 10 when an insert finds the table full. Entries keep insertion order, so hasTag returns
 * the entry's index, and inserting an existing tag replaces its value in place. Tags compare
 * case-sensitively, a null tag or value is refused without touching the table, and an absent tag
 * gives -1 from hasTag and "" from GetValue. The remaining tests cover the copy-out GetValue, the
 * longest value length, Clear, and entries owning copies of their texts.
 */
#include "sdk/KvLookupTable.h"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

// Copying is ruled out at compile time for both the table and its entries.
static_assert(!std::is_copy_constructible_v<KvLookupTable>);
static_assert(!std::is_copy_assignable_v<KvLookupTable>);
static_assert(!std::is_copy_constructible_v<KvLookupTable::KvTableEntry>);
static_assert(!std::is_copy_assignable_v<KvLookupTable::KvTableEntry>);

namespace {

// Tag and Value give distinct, repeatable texts. Value multiplies by 7 so that no value simply
// matches its index.
std::string Tag(int i) { return "tag" + std::to_string(i); }
std::string Value(int i) { return "value-" + std::to_string(i * 7); }

TEST(KvLookupTableTest, GrowsByTenAndKeepsEveryEntryInOrder) {
    KvLookupTable table;
    EXPECT_EQ(table.GetCapacity(), 10);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(table.Insert(Tag(i).c_str(), Value(i).c_str()));
    }
    EXPECT_EQ(table.GetCapacity(), 10);
    // The 11th insert finds all 10 slots used and grows the capacity to 20. After 21 entries it is
    // 30, not 21 or a doubled size.
    ASSERT_TRUE(table.Insert(Tag(10).c_str(), Value(10).c_str()));
    EXPECT_EQ(table.GetCapacity(), 20);
    for (int i = 11; i < 21; ++i) {
        ASSERT_TRUE(table.Insert(Tag(i).c_str(), Value(i).c_str()));
    }
    EXPECT_EQ(table.GetCapacity(), 30);
    EXPECT_EQ(table.GetCount(), 21);
    for (int i = 0; i < 21; ++i) {
        // The index hasTag returns is the insertion position, unchanged by growth.
        EXPECT_EQ(table.hasTag(Tag(i).c_str()), i);
        EXPECT_STREQ(table.GetValue(Tag(i).c_str()), Value(i).c_str());
    }
}

TEST(KvLookupTableTest, InsertingAnExistingTagUpdatesInPlace) {
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("a", "1"));
    ASSERT_TRUE(table.Insert("b", "x"));
    // Re-inserting "a" changes its value only: the count stays 2 and "a" keeps index 0.
    ASSERT_TRUE(table.Insert("a", "2"));
    EXPECT_EQ(table.GetCount(), 2);
    EXPECT_EQ(table.hasTag("a"), 0);
    EXPECT_EQ(table.hasTag("b"), 1);
    EXPECT_STREQ(table.GetValue("a"), "2");
}

TEST(KvLookupTableTest, TagsAreCaseSensitive) {
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("A", "upper"));
    EXPECT_EQ(table.hasTag("a"), -1);
    // A missing tag reads as an empty text, not null.
    EXPECT_STREQ(table.GetValue("a"), "");
    ASSERT_TRUE(table.Insert("a", "lower"));
    EXPECT_EQ(table.GetCount(), 2);
    EXPECT_STREQ(table.GetValue("A"), "upper");
    EXPECT_STREQ(table.GetValue("a"), "lower");
}

TEST(KvLookupTableTest, NullTagOrValueIsRefused) {
    struct Case {
        const char* tag;
        const char* value;
    };
    for (const Case& c : {Case{nullptr, "v"}, Case{"t", nullptr}, Case{nullptr, nullptr}}) {
        KvLookupTable table;
        ASSERT_TRUE(table.Insert("keep", "me"));
        // A refused insert leaves the existing entry and the count as they were.
        EXPECT_FALSE(table.Insert(c.tag, c.value));
        EXPECT_EQ(table.GetCount(), 1);
        EXPECT_STREQ(table.GetValue("keep"), "me");
    }
}

TEST(KvLookupTableTest, AbsentTagReadsAsEmptyNotNull) {
    KvLookupTable table;
    const char* value = table.GetValue("nothing");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(table.hasTag("nothing"), -1);
}

TEST(KvLookupTableTest, ThreeArgumentGetValueCopiesAtMostSizeBytes) {
    struct Case {
        const char* name;
        const char* lookup;
        int size;
        std::array<char, 8> expected;  // the whole buffer afterwards, starting as all 'X'
    };
    // The copy-out GetValue behaves like strncpy: it copies at most size bytes, pads a shorter
    // value with NULs, and adds no terminator when the value fills size. An absent tag or size 0
    // writes nothing.
    const Case cases[] = {
        {"longer value fills, no terminator", "long", 4, {'a', 'b', 'c', 'd', 'X', 'X', 'X', 'X'}},
        {"shorter value padded with NULs", "short", 4, {'a', 'b', '\0', '\0', 'X', 'X', 'X', 'X'}},
        {"value of exactly size characters", "four", 4, {'w', 'x', 'y', 'z', 'X', 'X', 'X', 'X'}},
        {"absent tag leaves buffer alone", "absent", 4, {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}},
        {"size zero writes nothing", "long", 0, {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}},
    };
    KvLookupTable table;
    ASSERT_TRUE(table.Insert("long", "abcdef"));
    ASSERT_TRUE(table.Insert("short", "ab"));
    ASSERT_TRUE(table.Insert("four", "wxyz"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 8> buffer;
        buffer.fill('X');
        // Only the buffer is checked afterwards; a return value, if any, is ignored.
        table.GetValue(c.lookup, buffer.data(), c.size);
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST(KvLookupTableTest, MaxValueLengthOverEntriesInUse) {
    KvLookupTable table;
    // An empty table and an entry with "" both give 0.
    EXPECT_EQ(table.GetMaxValueLenth(), 0);
    ASSERT_TRUE(table.Insert("empty", ""));
    EXPECT_EQ(table.GetMaxValueLenth(), 0);
    ASSERT_TRUE(table.Insert("three", "abc"));
    ASSERT_TRUE(table.Insert("two", "ab"));
    EXPECT_EQ(table.GetMaxValueLenth(), 3);
    ASSERT_TRUE(table.Insert("three", "a"));
    // Updating "three" to "a" drops the maximum to 2, the length of "two". The result is computed
    // over the current values, not kept as a high-water mark.
    EXPECT_EQ(table.GetMaxValueLenth(), 2);
}

TEST(KvLookupTableTest, InitialCapacityIsUsedOnceThenGrowthIsTen) {
    struct Case {
        int initial;
        int expectedCapacity;
        int afterFirstInsert;
    };
    // An initial capacity of 0 or less gives 0, and the first insert grows it to 10. A positive
    // one is used as given.
    for (const Case& c : {Case{0, 0, 10}, Case{-5, 0, 10}, Case{3, 3, 3}, Case{25, 25, 25}}) {
        SCOPED_TRACE(c.initial);
        KvLookupTable table(c.initial);
        EXPECT_EQ(table.GetCapacity(), c.expectedCapacity);
        EXPECT_EQ(table.GetCount(), 0);
        ASSERT_TRUE(table.Insert("t", "v"));
        EXPECT_EQ(table.GetCapacity(), c.afterFirstInsert);
        EXPECT_STREQ(table.GetValue("t"), "v");
    }
    KvLookupTable three(3);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(three.Insert(Tag(i).c_str(), Value(i).c_str()));
    }
    // Three inserts fill the 3 slots, and the fourth grows the capacity to 3 + 10 = 13.
    EXPECT_EQ(three.GetCapacity(), 13);
}

TEST(KvLookupTableTest, ClearLeavesAFreshTableOfTen) {
    KvLookupTable table;
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(table.Insert(Tag(i).c_str(), Value(i).c_str()));
    }
    // Twenty-five inserts grow the capacity 10 to 20 to 30.
    ASSERT_EQ(table.GetCapacity(), 30);
    table.Clear();
    EXPECT_EQ(table.GetCount(), 0);
    // Clear resets the capacity to 10, not to the 30 it had reached.
    EXPECT_EQ(table.GetCapacity(), 10);
    EXPECT_EQ(table.hasTag(Tag(0).c_str()), -1);
    ASSERT_TRUE(table.Insert("after", "clear"));
    EXPECT_EQ(table.hasTag("after"), 0);
    EXPECT_STREQ(table.GetValue("after"), "clear");
}

TEST(KvLookupTableTest, EntryOwnsCopiesOfItsTexts) {
    char tag[] = "tag";
    char value[] = "value";
    KvLookupTable::KvTableEntry entry(tag, value);
    // Changing the source arrays leaves the entry untouched, so the constructor copies both texts.
    tag[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(entry.GetTag(), "tag");
    EXPECT_STREQ(entry.GetValue(), "value");
    entry.SetValue("other");
    EXPECT_STREQ(entry.GetValue(), "other");

    // A default entry returns null for both texts, unlike the table's GetValue, which returns ""
    // for a missing tag.
    const KvLookupTable::KvTableEntry empty;
    EXPECT_EQ(empty.GetTag(), nullptr);
    EXPECT_EQ(empty.GetValue(), nullptr);
}

}  // namespace
