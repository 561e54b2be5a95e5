#pragma once

#include <memory>
#include <vector>

#include "sdk/KvUserEntry.h"
#include "sdk/KvUserRecord.h"
#include "platform/KvExport.h"

// The signed-in user: identifier ("UserUID"), the broker's identifier for the
// user ("UserSID") and two lists that modules fill. Setting either identifier
// also writes its setting. Copy construction is deep (the device keeps a copy
// of a module's user); assignment is deleted.
class KV_SDK_EXPORT KvUser {
public:
    static constexpr int kSettingSize = 256;

    KvUser() = default;
    KvUser(const KvUser& other);
    KvUser& operator=(const KvUser&) = delete;
    ~KvUser() = default;

    // Reads "UserUID" and "UserSID" and sets them; 0 when both have a value, else -1.
    int Load();

    // A null argument is ignored.
    void SetUserUID(const char* uid);
    void SetUserSID(const char* sid);
    [[nodiscard]] const char* GetUserUID() const { return m_szUserUID.get(); }
    [[nodiscard]] const char* GetUserSID() const { return m_szUserSID.get(); }

    // Deep copies of count entries, replacing the previous list; a null
    // element is copied as a zeroed entry.
    void SetFirstList(const KvUserEntry* const* entries, int count);
    void SetSecondList(const KvUserRecord* const* entries, int count);
    [[nodiscard]] int GetFirstListCount() const { return static_cast<int>(m_firstList.size()); }
    [[nodiscard]] int GetSecondListCount() const { return static_cast<int>(m_secondList.size()); }
    // Null for an index out of range.
    [[nodiscard]] KvUserEntry* GetFirstListEntry(int index) const;
    [[nodiscard]] KvUserRecord* GetSecondListEntry(int index) const;

private:
    std::unique_ptr<char[]> m_szUserUID;
    std::unique_ptr<char[]> m_szUserSID;
    std::vector<std::unique_ptr<KvUserEntry>> m_firstList;
    std::vector<std::unique_ptr<KvUserRecord>> m_secondList;
};
