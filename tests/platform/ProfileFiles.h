#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProfileFile.h"

// What the profile-file tests of every build share.
namespace kvtest::profile {

// Value of key read through the platform call, with a sentinel default so that
// "missing" and "empty" differ.
inline std::string Get(const char* section, const char* key, const std::filesystem::path& file, int size = 4096) {
    std::vector<char> buffer(static_cast<std::size_t>(size), '#');
    const int n =
        platform::GetPrivateProfileString(section, key, "<missing>", buffer.data(), size, file.string().c_str());
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buffer.data()));
    return std::string(buffer.data());
}

// Names of every entry of a folder.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string Key(int writer, int index) { return "W" + std::to_string(writer) + "K" + std::to_string(index); }

}  // namespace kvtest::profile
