#pragma once

#include <memory>
#include "platform/KvExport.h"

// An ordered table of tag/value texts, searched linearly from the first entry.
// Every text is the table's own copy. Tags compare exactly (byte-wise, case
// sensitive) and are unique; inserting an existing tag replaces its value.
//
// Copying is deleted: the table and its entries own their texts, and a
// memberwise copy would make two objects release them.
class KV_SDK_EXPORT KvLookupTable {
public:
    // One tag/value pair, each an owned copy; both null in an unused entry.
    class KvTableEntry {
    public:
        KvTableEntry() = default;
        KvTableEntry(const char* tag, const char* value);
        ~KvTableEntry() = default;
        KvTableEntry(const KvTableEntry&) = delete;
        KvTableEntry& operator=(const KvTableEntry&) = delete;

        [[nodiscard]] const char* GetTag() const { return m_szTag.get(); }
        [[nodiscard]] const char* GetValue() const { return m_szValue.get(); }
        // Replace the stored copy; the argument must not be null.
        void SetTag(const char* tag);
        void SetValue(const char* value);

    private:
        std::unique_ptr<char[]> m_szTag;
        std::unique_ptr<char[]> m_szValue;
    };

    static constexpr int kGrowStep = 10;

    KvLookupTable();
    // Starts with room for initialCapacity entries (a negative number counts
    // as 0); later growth is kGrowStep entries at a time.
    explicit KvLookupTable(int initialCapacity);
    ~KvLookupTable() = default;
    KvLookupTable(const KvLookupTable&) = delete;
    KvLookupTable& operator=(const KvLookupTable&) = delete;

    // Adds the pair, or replaces the value of an existing tag in place.
    // False only for a null tag or value.
    bool Insert(const char* tag, const char* value);
    // Index of the entry with this tag, or -1.
    [[nodiscard]] int hasTag(const char* tag) const;
    // The stored value, or a static empty text for an absent tag (never null).
    // Valid until the value is replaced, the table grows or is cleared.
    [[nodiscard]] const char* GetValue(const char* tag) const;
    // Copies at most size bytes of the value, padding a shorter value with
    // NULs; a value of size characters or more is not terminated. An absent
    // tag leaves the buffer untouched.
    void GetValue(const char* tag, char* buffer, int size) const;
    // Longest value's length; 0 for an empty table.
    [[nodiscard]] int GetMaxValueLenth() const;
    // Back to an empty table with room for kGrowStep entries.
    void Clear();

    [[nodiscard]] int GetCount() const { return m_nCount; }
    [[nodiscard]] int GetCapacity() const { return m_nCapacity; }

private:
    void GrowTable(int extra);
    [[nodiscard]] const KvTableEntry* Find(const char* tag) const;

    int m_nCapacity = 0;
    int m_nCount = 0;
    std::unique_ptr<KvTableEntry[]> m_pEntries;
};
