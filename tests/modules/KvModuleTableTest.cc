#include "modules/KvModuleTable.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleTestSupport.h"
#include "device/KvDevice.h"
#include "log/KvLog.h"

namespace {

using kvtest::ReadFile;
using kvtest::ScopedWorkDir;

constexpr const char* kRevision = "$Revision: 1.160 $";

std::vector<std::string> Names(const KvDevice& device) {
    std::vector<std::string> names;
    for (int i = 0; i < device.GetModuleCount(); ++i) {
        names.push_back(device.GetModule(i)->GetName());
    }
    return names;
}

struct TableCase {
    const char* label;
    std::optional<std::string> modules;  // none: the key is missing
    int slots;
    std::vector<std::string> names;
    friend void PrintTo(const TableCase& test, std::ostream* out) { *out << test.label; }
};

class ModuleTableBuild : public ::testing::TestWithParam<TableCase> {};

TEST_P(ModuleTableBuild, FollowsTheSlotRule) {
    const TableCase& test = GetParam();
    ScopedWorkDir work;
    work.WriteSettings(test.modules ? "Modules=" + *test.modules + "\n" : std::string());
    KvDevice device;
    EXPECT_EQ(device.LoadModules(kRevision), test.slots);
    EXPECT_EQ(Names(device), test.names);
    ASSERT_NE(device.GetModule(0)->GetVersion(), nullptr);
    EXPECT_STREQ(device.GetModule(0)->GetVersion(), "1.160");
}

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
        TableCase{"Missing", std::nullopt, 7,
                  {"KvServer", "0", "KvLoginModule.dll", "KvMetaObjectModule.dll", "KvProxyModule.dll",
                   "KvShareModule.dll", "KvStatusModule.dll"}},
        TableCase{"TwoNamesAndAnEmptyPiece", "KvA.dll;;KvB.dll;", 10,
                  {"KvServer", "KvA.dll", "KvB.dll", "KvLoginModule.dll", "KvMetaObjectModule.dll",
                   "KvProxyModule.dll", "KvShareModule.dll", "KvStatusModule.dll", "KvTransferModule.dll"}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

// A listed library found beside the executable reports its version; one that
// cannot be loaded keeps none and the failure is logged.
TEST(ModuleTableTest, ReadsVersionsThroughTheLibrarySearch) {
    ScopedWorkDir work;
    work.WriteSettings("LogLevel=3\nLogLimit=0\n");
    work.RestartLog();
    {
        KvDevice device;
        device.LoadModules(kRevision);  // "Modules" missing: an entry "0"
        const KvModule* zero = device.FindModule("0");
        ASSERT_NE(zero, nullptr);
        EXPECT_EQ(zero->GetVersion(), nullptr);
    }
    const KvModule recording("KvRecordingModule.dll");
    ASSERT_NE(recording.GetVersion(), nullptr);
    EXPECT_STREQ(recording.GetVersion(), "2.5");
    KvLog::ReleaseInstance();

    const std::string log = ReadFile("KvDebug.log");
    EXPECT_NE(log.find("Unable to load dll: 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded dll: KvRecordingModule.dll"), std::string::npos) << log;
    EXPECT_NE(log.find("module:2.5"), std::string::npos) << log;
}

// The current folder is searched after the executable's: a library copied
// there is found by its bare name.
TEST(ModuleTableTest, FindsALibraryInTheCurrentFolder) {
    ScopedWorkDir work;
    std::filesystem::copy_file(kvtest::kTestModuleDir / "KvBytesSentModule.dll", "KvCopiedModule.dll");
    const KvModule copied("KvCopiedModule.dll");
    ASSERT_NE(copied.GetVersion(), nullptr);
    EXPECT_STREQ(copied.GetVersion(), "1.0");
}

TEST(ModuleTableTest, FindModuleIgnoresCase) {
    ScopedWorkDir work;
    work.WriteSettings("Modules=\n");
    KvDevice device;
    device.LoadModules(kRevision);
    EXPECT_EQ(device.FindModule("kvloginmodule.DLL"), device.GetModule(1));
    EXPECT_EQ(device.FindModule("KVSERVER"), device.GetModule(0));
    EXPECT_EQ(device.FindModule("KvLoginModule"), nullptr);
    EXPECT_EQ(device.FindModule(nullptr), nullptr);
    EXPECT_EQ(device.GetModule(-1), nullptr);
    EXPECT_EQ(device.GetModule(device.GetModuleCount()), nullptr);
}

TEST(ModuleTableTest, VersionFromRevisionText) {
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
    work.WriteSettings("Modules=KvRecordingModule.dll;\n");
    KvDevice::Global().LoadModules(kRevision);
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
    for (const auto& [path, routed] : cases) {
        EXPECT_EQ(isDLL(path), routed) << path;
    }
    EXPECT_FALSE(isDLL(nullptr));
}

}  // namespace
