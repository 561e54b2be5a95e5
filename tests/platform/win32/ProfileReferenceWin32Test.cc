// The system's own profile reader on the cases the tree's reader is held to
// (ProfileReadCases.h): what GetPrivateProfileStringA gives is the reference.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "ProfileReadCases.h"
#include "support/TempDir.h"

namespace {

using kvtest::profile::ReadCase;

class ProfileReference : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileReference, SystemReaderGivesTheTablesText) {
    const ReadCase& c = GetParam();
    kvtest::TempDir dir;
    // The system reader takes a name without a folder from the Windows folder.
    const std::filesystem::path file = dir.Path() / "kav.ini";
    if (c.content) {
        kvtest::WriteFile(file, *c.content);
    }
    std::vector<char> buffer(static_cast<std::size_t>(c.size) + 4, '#');
    const DWORD n = GetPrivateProfileStringA(c.section, c.key, c.defaultValue, buffer.data(),
                                             static_cast<DWORD>(c.size), file.string().c_str());
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(n, static_cast<DWORD>(c.expected.size()));
    EXPECT_EQ(buffer[static_cast<std::size_t>(c.size)], '#');
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileReference, testing::ValuesIn(kvtest::profile::ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
