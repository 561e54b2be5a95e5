/*
 * Keeps owned tag/value copies in a heap array whose first m_nCount entries are in use, out of
 * m_nCapacity allocated. Insert looks the tag up with hasTag, a linear strcmp scan, then either
 * replaces that entry's value or appends a new entry, growing the array through GrowTable. Find
 * and both GetValue overloads build on hasTag. Clear drops every entry and reallocates kGrowStep
 * empty ones.
 */
#include "sdk/KvLookupTable.h"

#include <algorithm>
#include <cstring>

#include "sdk/KvTextCopy.h"

KvLookupTable::KvTableEntry::KvTableEntry(const char* tag, const char* value) {
    SetTag(tag);
    SetValue(value);
}

void KvLookupTable::KvTableEntry::SetTag(const char* tag) { m_szTag = kv::KvCopyText(tag); }

void KvLookupTable::KvTableEntry::SetValue(const char* value) { m_szValue = kv::KvCopyText(value); }

KvLookupTable::KvLookupTable() : KvLookupTable(kGrowStep) {}

// A capacity of 0 is allowed: the first Insert then finds the table full and grows it to kGrowStep
// entries.
KvLookupTable::KvLookupTable(int initialCapacity) { GrowTable(std::max(initialCapacity, 0)); }

bool KvLookupTable::Insert(const char* tag, const char* value) {
    if (tag == nullptr || value == nullptr) {
        return false;
    }
    // A duplicate tag keeps its position and count; only the value copy is replaced.
    const int index = hasTag(tag);
    if (index >= 0) {
        m_pEntries[index].SetValue(value);
        return true;
    }
    // A full table grows by kGrowStep, e.g. from 10 to 20 entries. Every entry is reallocated, so
    // text pointers obtained earlier no longer hold.
    if (m_nCount == m_nCapacity) {
        GrowTable(kGrowStep);
    }
    m_pEntries[m_nCount].SetTag(tag);
    m_pEntries[m_nCount].SetValue(value);
    ++m_nCount;
    return true;
}

int KvLookupTable::hasTag(const char* tag) const {
    // Only used entries are compared; the first match is the only one, since tags are kept unique.
    for (int i = 0; i < m_nCount; ++i) {
        if (std::strcmp(m_pEntries[i].GetTag(), tag) == 0) {
            return i;
        }
    }
    return -1;
}

const KvLookupTable::KvTableEntry* KvLookupTable::Find(const char* tag) const {
    const int index = hasTag(tag);
    return index >= 0 ? &m_pEntries[index] : nullptr;
}

const char* KvLookupTable::GetValue(const char* tag) const {
    static const char kEmpty[] = "";
    const KvTableEntry* entry = Find(tag);
    return entry != nullptr ? entry->GetValue() : kEmpty;
}

void KvLookupTable::GetValue(const char* tag, char* buffer, int size) const {
    const KvTableEntry* entry = Find(tag);
    if (entry == nullptr || buffer == nullptr || size <= 0) {
        return;
    }
    const std::size_t room = static_cast<std::size_t>(size);
    // Example: with size 4, "abcdef" is written as "abcd" with no terminator, while "ab" is
    // written as "ab" followed by two NULs.
    const std::size_t length = std::min(std::strlen(entry->GetValue()), room);
    std::memcpy(buffer, entry->GetValue(), length);
    std::memset(buffer + length, 0, room - length);
}

int KvLookupTable::GetMaxValueLenth() const {
    std::size_t longest = 0;
    for (int i = 0; i < m_nCount; ++i) {
        longest = std::max(longest, std::strlen(m_pEntries[i].GetValue()));
    }
    return static_cast<int>(longest);
}

void KvLookupTable::Clear() {
    m_pEntries.reset();
    m_nCapacity = 0;
    m_nCount = 0;
    GrowTable(kGrowStep);
}

// Builds the new array before replacing the old one, so the table still holds its entries if the
// allocation throws.
void KvLookupTable::GrowTable(int extra) {
    const int capacity = m_nCapacity + extra;
    auto entries = std::make_unique<KvTableEntry[]>(static_cast<std::size_t>(capacity));
    // Growth is only asked for when every entry is in use; copy only those
    // that are, so no null text is ever copied.
    for (int i = 0; i < m_nCount; ++i) {
        entries[i].SetTag(m_pEntries[i].GetTag());
        entries[i].SetValue(m_pEntries[i].GetValue());
    }
    m_pEntries = std::move(entries);
    m_nCapacity = capacity;
}
