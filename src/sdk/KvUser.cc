/*
 * Holds the signed-in user's two identifiers and two entry lists as owned copies. The identifier
 * setters also write the matching setting through KvSettings::Instance(). Load reads both settings
 * and passes them back through those setters. The copy constructor rebuilds through the same
 * setters, so copying a user rewrites both settings with the copied identifiers. Lists are
 * deep-copied by CopyList and read back through EntryAt, which checks the index.
 */
#include "sdk/KvUser.h"

#include <cstring>

#include "device/KvSettings.h"
#include "sdk/KvTextCopy.h"

namespace {

// A null array or a count of 0 or less gives an empty list, so setting a list with count 0 clears
// it. Each element is copy-constructed, so the caller keeps its own entries.
template <typename Entry>
std::vector<std::unique_ptr<Entry>> CopyList(const Entry* const* entries, int count) {
    std::vector<std::unique_ptr<Entry>> list;
    if (entries == nullptr || count <= 0) {
        return list;
    }
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        list.push_back(entries[i] != nullptr ? std::make_unique<Entry>(*entries[i]) : std::make_unique<Entry>());
    }
    return list;
}

// The pointer stays owned by the list and is valid until the list is next replaced.
template <typename Entry>
Entry* EntryAt(const std::vector<std::unique_ptr<Entry>>& list, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        return nullptr;
    }
    return list[static_cast<std::size_t>(index)].get();
}

template <typename Entry>
std::vector<const Entry*> Pointers(const std::vector<std::unique_ptr<Entry>>& list) {
    std::vector<const Entry*> pointers;
    pointers.reserve(list.size());
    for (const auto& entry : list) {
        pointers.push_back(entry.get());
    }
    return pointers;
}

}  // namespace

KvUser::KvUser(const KvUser& other) {
    SetUserUID(other.GetUserUID());
    SetUserSID(other.GetUserSID());
    // The temporary pointer arrays must outlive the setter calls. An empty list passes count 0, so
    // CopyList never reads its data pointer.
    const auto first = Pointers(other.m_firstList);
    SetFirstList(first.data(), other.GetFirstListCount());
    const auto second = Pointers(other.m_secondList);
    SetSecondList(second.data(), other.GetSecondListCount());
}

int KvUser::Load() {
    KvSettings* settings = KvSettings::Instance();
    char uid[kSettingSize] = {};
    char sid[kSettingSize] = {};
    // Both values are stored even when empty. For example, a UID of length 3 with an empty SID
    // stores both and returns -1.
    const int uidLength = settings->GetUserUID(uid, sizeof uid);
    const int sidLength = settings->GetUserSID(sid, sizeof sid);
    SetUserUID(uid);
    SetUserSID(sid);
    return uidLength > 0 && sidLength > 0 ? 0 : -1;
}

void KvUser::SetUserUID(const char* uid) {
    if (uid == nullptr) {
        return;
    }
    // Replacing the copy frees the old text, so a pointer from an earlier GetUserUID no longer
    // holds.
    m_szUserUID = kv::KvCopyText(uid);
    KvSettings::Instance()->SetUserUID(uid);
}

void KvUser::SetUserSID(const char* sid) {
    if (sid == nullptr) {
        return;
    }
    m_szUserSID = kv::KvCopyText(sid);
    KvSettings::Instance()->SetUserSID(sid);
}

void KvUser::SetFirstList(const KvUserEntry* const* entries, int count) { m_firstList = CopyList(entries, count); }

void KvUser::SetSecondList(const KvUserRecord* const* entries, int count) { m_secondList = CopyList(entries, count); }

KvUserEntry* KvUser::GetFirstListEntry(int index) const { return EntryAt(m_firstList, index); }

KvUserRecord* KvUser::GetSecondListEntry(int index) const { return EntryAt(m_secondList, index); }
