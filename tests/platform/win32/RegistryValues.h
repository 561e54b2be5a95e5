/*
 * Snapshots named values under one registry key at construction and writes them back on
 * destruction, so a test can overwrite or delete them freely. The constructor reads each value's
 * type and bytes with a two-call query: size first, then data. A value whose key cannot be opened
 * or that cannot be read is recorded as absent. The destructor rewrites each present value with
 * its saved type and bytes and deletes each absent one, in the order the names were given.
 * SetText, SetNumber and Remove act on the same key, and the setters create it when it is missing.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <windows.h>

// Registry values a test sets and puts back as they were when it ends: the
// test runs in the prefix's (or the machine's) real registry.
namespace kvtest {

class SavedRegistryValues {
public:
    // If the key cannot be opened, every name is recorded as absent and will be deleted on
    // destruction.
    SavedRegistryValues(HKEY root, std::string path, std::vector<std::string> names)
        : m_root(root), m_path(std::move(path)) {
        for (std::string& name : names) {
            Saved saved{std::move(name), REG_NONE, {}, false};
            HKEY key = nullptr;
            if (RegOpenKeyExA(m_root, m_path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
                DWORD size = 0;
                // With a null data pointer this call only fills in the type and the size in bytes.
                if (RegQueryValueExA(key, saved.name.c_str(), nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
                    saved.data.resize(size);
                    saved.present = RegQueryValueExA(key, saved.name.c_str(), nullptr, &saved.type, saved.data.data(),
                                                     &size) == ERROR_SUCCESS;
                    // Trims the buffer to the size the second call actually reports.
                    saved.data.resize(size);
                }
                RegCloseKey(key);
            }
            m_saved.push_back(std::move(saved));
        }
    }
    // Restore failures are ignored. A value that was absent at construction is deleted even if the
    // test never created it.
    ~SavedRegistryValues() {
        for (const Saved& saved : m_saved) {
            if (saved.present) {
                (void)Set(saved.name.c_str(), saved.type, saved.data.data(), static_cast<DWORD>(saved.data.size()));
            } else {
                Remove(saved.name.c_str());
            }
        }
    }
    // Copying is disabled so that two objects never both restore the same snapshot.
    SavedRegistryValues(const SavedRegistryValues&) = delete;
    SavedRegistryValues& operator=(const SavedRegistryValues&) = delete;

    [[nodiscard]] bool SetText(const char* name, const std::string& text) const {
        // The size includes the terminating NUL, as REG_SZ data carries it: "ab" is stored as 3
        // bytes.
        return Set(name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
    }
    [[nodiscard]] bool SetNumber(const char* name, DWORD number) const {
        // Stored as the 4 raw bytes of the local DWORD.
        return Set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    }
    // Removes the value; one that is not there is no failure.
    void Remove(const char* name) const {
        HKEY key = nullptr;
        if (RegOpenKeyExA(m_root, m_path.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, name);
            RegCloseKey(key);
        }
    }

private:
    struct Saved {
        std::string name;
        DWORD type;
        std::vector<BYTE> data;
        // When false, the destructor removes the value instead of rewriting it.
        bool present;
    };

    [[nodiscard]] bool Set(const char* name, DWORD type, const BYTE* data, DWORD size) const {
        HKEY key = nullptr;
        // Opens the key, or creates it if it is missing, so a setter works on a key the machine
        // never had.
        if (RegCreateKeyExA(m_root, m_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            return false;
        }
        const bool set = RegSetValueExA(key, name, 0, type, data, size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return set;
    }

    HKEY m_root;
    std::string m_path;
    std::vector<Saved> m_saved;
};

}  // namespace kvtest
