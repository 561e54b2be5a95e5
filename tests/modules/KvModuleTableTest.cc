/*
 * Checks how KvModuleTable is built and read. Load turns the "Modules" setting into slots after
 * the KvServer entry, and names are looked up ignoring case. Versions come from the revision text
 * or from the library found by the search. The device shows the table through GetModuleInfo, and
 * isDLL routes request paths. Each test runs in its own ScopedWorkDir with its own settings file,
 * and tests that read KvDebug.log release the log instance before reading it.
 */
#include "modules/KvModuleTable.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleTestSupport.h"
#include "device/KvDevice.h"
#include "log/KvLog.h"

using namespace kv;

namespace {

using kvtest::ReadFile;
using kvtest::ScopedWorkDir;

// Load reads slot 0's version from this text, so KvServer reports "1.160" in every case below.
constexpr const char* kRevision = "$Revision: 1.160 $";

// Collects the names in slot order, from 0 to GetModuleCount() - 1.
std::vector<std::string> Names(const KvModuleTable& table) {
    std::vector<std::string> names;
    for (int i = 0; i < table.GetModuleCount(); ++i) {
        names.push_back(table.GetModule(i)->GetName());
    }
    return names;
}

// One row per form of the "Modules" value. slots is what Load must return, and it can differ from
// the number of names: "KvA.dll;;KvB.dll;" expects 10 slots but 9 names, and
// "KvRecordingModule.dll" without a separator expects 7 slots and loses KvTransferModule.dll.
struct TableCase {
    const char* label;
    std::optional<std::string> modules;  // none: the key is missing
    int slots;
    std::vector<std::string> names;
    // Lets gtest print only the label when it names a failing case.
    friend void PrintTo(const TableCase& test, std::ostream* out) { *out << test.label; }
};

class ModuleTableBuild : public ::testing::TestWithParam<TableCase> {};

TEST_P(ModuleTableBuild, FollowsTheSlotRule) {
    const TableCase& test = GetParam();
    ScopedWorkDir work;
    // A missing key is written as an empty settings file, not as "Modules=" with no value.
    work.WriteSettings(test.modules ? "Modules=" + *test.modules + "\n" : std::string());
    KvModuleTable table;
    EXPECT_EQ(table.Load(kRevision), test.slots);
    EXPECT_EQ(Names(table), test.names);
    ASSERT_NE(table.GetModule(0)->GetVersion(), nullptr);
    EXPECT_STREQ(table.GetModule(0)->GetVersion(), "1.160");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ModulesSetting, ModuleTableBuild,
    ::testing::Values(
        TableCase{"Empty", "", 7,
                  {"KvServer", "KvLoginModule.dll", "KvMetaObjectModule.dll", "KvProxyModule.dll",
                   "KvShareModule.dll", "KvStatusModule.dll", "KvTransferModule.dll"}},
        TableCase{"OneNameWithSeparator", "KvRecordingModule.dll;", 8,
                  {"KvServer", "KvRecordingModule.dll", "KvLoginModule.dll", "KvMetaObjectModule.dll",
                   "KvProxyModule.dll", "KvShareModule.dll", "KvStatusModule.dll", "KvTransferModule.dll"}},
        TableCase{"OneNameWithoutSeparator", "KvRecordingModule.dll", 7,
                  {"KvServer", "KvRecordingModule.dll", "KvLoginModule.dll", "KvMetaObjectModule.dll",
                   "KvProxyModule.dll", "KvShareModule.dll", "KvStatusModule.dll"}},
        // The settings read a missing key as "0": no module of that name.
        TableCase{"Missing", std::nullopt, 7,
                  {"KvServer", "KvLoginModule.dll", "KvMetaObjectModule.dll", "KvProxyModule.dll",
                   "KvShareModule.dll", "KvStatusModule.dll", "KvTransferModule.dll"}},
        TableCase{"Zero", "0", 7,
                  {"KvServer", "KvLoginModule.dll", "KvMetaObjectModule.dll", "KvProxyModule.dll",
                   "KvShareModule.dll", "KvStatusModule.dll", "KvTransferModule.dll"}},
        TableCase{"TwoNamesAndAnEmptyPiece", "KvA.dll;;KvB.dll;", 10,
                  {"KvServer", "KvA.dll", "KvB.dll", "KvLoginModule.dll", "KvMetaObjectModule.dll",
                   "KvProxyModule.dll", "KvShareModule.dll", "KvStatusModule.dll", "KvTransferModule.dll"}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });
// clang-format on

// A listed library found beside the executable reports its version; one that
// cannot be loaded keeps none and the failure is logged.
TEST(ModuleTableTest, ReadsVersionsThroughTheLibrarySearch) {
    ScopedWorkDir work;
    work.WriteSettings("LogLevel=3\nLogLimit=0\nModules=KvMissing.dll;\n");
    work.RestartLog();
    {
        KvModuleTable table;
        table.Load(kRevision);
        // The listed library stays in the table although it cannot be loaded; it has a null
        // version instead of being left out.
        const KvModule* missing = table.FindModule("KvMissing.dll");
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->GetVersion(), nullptr);
        EXPECT_EQ(table.FindModule("0"), nullptr);
    }
    const KvModule recording("KvRecordingModule.dll");
    ASSERT_NE(recording.GetVersion(), nullptr);
    EXPECT_STREQ(recording.GetVersion(), "2.5");
    // The log instance is released before KvDebug.log is read, so the checks see the lines written
    // by the table and by the directly built module.
    KvLog::ReleaseInstance();

    const std::string log = ReadFile("KvDebug.log");
    EXPECT_NE(log.find("Unable to load dll: KvMissing.dll"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded dll: KvRecordingModule.dll"), std::string::npos) << log;
    EXPECT_NE(log.find("module:: 2.5\n"), std::string::npos) << log;
}

// The current folder is searched after the executable's: a library copied
// there is found by its bare name.
TEST(ModuleTableTest, FindsALibraryInTheCurrentFolder) {
    ScopedWorkDir work;
    // The copy gets a new name, and its version "1.0" comes from the library's own contents, not
    // from its name.
    std::filesystem::copy_file(kvtest::kTestModuleDir / "KvBytesSentModule.dll", "KvCopiedModule.dll");
    const KvModule copied("KvCopiedModule.dll");
    ASSERT_NE(copied.GetVersion(), nullptr);
    EXPECT_STREQ(copied.GetVersion(), "1.0");
}

// Lookups ignore case but need the full name with extension, so "KvLoginModule" fails. With
// "Modules=" empty, slot 1 is KvLoginModule.dll. A null name and indexes -1 and GetModuleCount()
// return null.
TEST(ModuleTableTest, FindModuleIgnoresCase) {
    ScopedWorkDir work;
    work.WriteSettings("Modules=\n");
    KvModuleTable table;
    table.Load(kRevision);
    EXPECT_EQ(table.FindModule("kvloginmodule.DLL"), table.GetModule(1));
    EXPECT_EQ(table.FindModule("KVSERVER"), table.GetModule(0));
    EXPECT_EQ(table.FindModule("KvLoginModule"), nullptr);
    EXPECT_EQ(table.FindModule(nullptr), nullptr);
    EXPECT_EQ(table.GetModule(-1), nullptr);
    EXPECT_EQ(table.GetModule(table.GetModuleCount()), nullptr);
}

// What the device and the login see of the table: every entry, in order,
// with its version (or none), calls in progress and locked flag.
TEST(ModuleTableTest, ModuleInfoShowsEveryEntry) {
    ScopedWorkDir work;
    work.WriteSettings("Modules=KvMissingModule.dll;\n");
    KvModuleTable table;
    table.Load(kRevision);
    // The device hands out the table itself as its module list, so the info read below comes
    // straight from the table's entries.
    const KvDevice device(&table);
    const KvModuleList* list = device.GetModuleList();
    ASSERT_EQ(list, &table);
    // TryLock succeeds here because no call is running on slot 2. Slot 1 gets one call in
    // progress, which GetModuleInfo reports as useCount 1.
    ASSERT_TRUE(table.GetModule(2)->TryLock());
    table.GetModule(1)->AdjustUseCount(true);

    KvModuleInfo info;
    ASSERT_TRUE(list->GetModuleInfo(0, info));
    EXPECT_EQ(info.name, "KvServer");
    EXPECT_TRUE(info.hasVersion);
    EXPECT_EQ(info.version, "1.160");
    ASSERT_TRUE(list->GetModuleInfo(1, info));
    EXPECT_EQ(info.name, "KvMissingModule.dll");
    EXPECT_FALSE(info.hasVersion);
    EXPECT_EQ(info.version, "");
    EXPECT_EQ(info.useCount, 1);
    EXPECT_FALSE(info.locked);
    ASSERT_TRUE(list->GetModuleInfo(2, info));
    EXPECT_TRUE(info.locked);
    // Out-of-range indexes at either end return false.
    EXPECT_FALSE(list->GetModuleInfo(list->GetModuleCount(), info));
    EXPECT_FALSE(list->GetModuleInfo(-1, info));
}

TEST(ModuleTableTest, VersionFromRevisionText) {
    // The version is the text after the first colon with spaces and "$" removed. For example " 1.3
    // $ : x" becomes "1.3:x". Text with no colon, and a null pointer, give "".
    const std::pair<const char*, const char*> cases[] = {
        {"$Revision: 1.160 $", "1.160"},
        {"$Revision:1.2$", "1.2"},
        {"$Revision: 1.3 $ : x", "1.3:x"},
        {"no colon", ""},
    };
    for (const auto& [revision, version] : cases) {
        EXPECT_EQ(KvModuleTable::VersionFromRevision(revision), version) << revision;
    }
    EXPECT_EQ(KvModuleTable::VersionFromRevision(nullptr), "");
}

// isDLL looks at the path of the request record (web root + target).
TEST(IsDllTest, RoutesOnlyListedModulesWithTheExactExtension) {
    ScopedWorkDir work;
    work.WriteSettings("LogLevel=3\nModules=KvRecordingModule.dll;\n");
    KvLog::ReleaseInstance();
    KvModuleTable table;
    table.Load(kRevision);
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"/web/KvLoginModule.dll", true},
        {"/web/kvloginmodule.dll", true},       // the table lookup ignores case
        {"/web/KvLoginModule.DLL", false},      // the extension does not
        {"/web/sub/KvLoginModule.dll", true},   // the name after the last "/" counts
        {"/web/KvRecordingModule.dll", true},   // listed in "Modules"
        {"/web/KvUnknownModule.dll", false},    // not listed
        {"KvLoginModule.dll", false},           // no "/"
        {"/web/vclient/engine.html", false},
        {"/web/KvLoginModule.dll.html", false},
        {"", false},
    };
    // clang-format on
    for (const auto& [path, routed] : cases) {
        // The name after the last "/" must match a table entry ignoring case, while ".dll" must be
        // lowercase. A path with no "/" is never routed.
        EXPECT_EQ(isDLL(table, path), routed) << path;
    }
    EXPECT_FALSE(isDLL(table, nullptr));
    // Released again so the log file holds the line isDLL wrote for the unlisted module.
    KvLog::ReleaseInstance();
    EXPECT_NE(ReadFile("KvDebug.log").find("isDLL: not in module list:: /web/KvUnknownModule.dll\n"),
              std::string::npos);
}

}  // namespace
