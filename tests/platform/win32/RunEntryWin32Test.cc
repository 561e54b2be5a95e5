// The agent's folder from its Run entry ("KavlaneTray"), the machine's
// before the user's. The values are set for each case and put back after.

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <windows.h>

#include "RegistryValues.h"

namespace {

// The same subkey path is used under both the machine root and the user root.
constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One table row: the machine and user entry texts and the folder InstallationFolder must return.
// An empty expected string is the fallback result.
struct RunCase {
    const char* name;
    std::optional<std::string> machine;  // nullopt: no value
    std::optional<std::string> user;
    std::string expected;
};

// Lets gtest print a row by its name rather than by its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunEntry : public testing::TestWithParam<RunCase> {
protected:
    void SetUp() override {
        // Without an entry the folder comes from the running program's path;
        // the cases expect that path to name no KvServer folder.
        std::string program(MAX_PATH, '\0');
        // GetModuleFileNameA returns the number of characters it copied, and resize trims the
        // string to that. A path longer than MAX_PATH comes back cut short.
        program.resize(GetModuleFileNameA(nullptr, program.data(), MAX_PATH));
        // The path is lowercased so the check below catches the name in any letter case.
        std::transform(program.begin(), program.end(), program.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        ASSERT_EQ(program.find("kvserver"), std::string::npos) << "the test program runs from " << program;
    }

    // Writing a value or removing it means no value left by the real system can affect the case.
    static void Apply(const kvtest::SavedRegistryValues& values, const std::optional<std::string>& value) {
        if (value) {
            ASSERT_TRUE(values.SetText("KavlaneTray", *value));
        } else {
            values.Remove("KavlaneTray");
        }
    }

    // Members are built when the fixture is constructed, before SetUp and the test body. So the
    // real values are saved before any write and put back when the fixture is destroyed, the
    // user's first.
    kvtest::SavedRegistryValues m_machine{HKEY_LOCAL_MACHINE, kRun, {"KavlaneTray"}};
    kvtest::SavedRegistryValues m_user{HKEY_CURRENT_USER, kRun, {"KavlaneTray"}};
};

TEST_P(RunEntry, GivesTheFolderOfTheProgramInIt) {
    const RunCase& c = GetParam();
    // Both entries are written before InstallationFolder is called.
    Apply(m_machine, c.machine);
    Apply(m_user, c.user);
    EXPECT_EQ(platform::Process::InstallationFolder(), c.expected);
}

// The expected folder is the text before the last backslash of the program path, with quotes and
// arguments dropped. For example, "C:\Program Files\Jynet\KvServer.exe" -kbx gives C:\Program
// Files\Jynet. A program at the drive root keeps its backslash, as C:\. A machine entry that lacks
// the looked-for name is skipped in favour of the user's, and a folder of that name is itself
// dropped. The last argument names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, RunEntry,
    testing::Values(RunCase{"QuotedPathWithArguments", R"("C:\Program Files\Jynet\KvServer.exe" -kbx)", std::nullopt,
                            R"(C:\Program Files\Jynet)"},
                    RunCase{"UnquotedPath", R"(C:\Jynet\KvServer.exe)", std::nullopt, R"(C:\Jynet)"},
                    RunCase{"UnquotedPathWithBlanksAndArguments", R"(C:\Program Files\Jynet\KvServer.exe -kbx -pla)",
                            std::nullopt, R"(C:\Program Files\Jynet)"},
                    RunCase{"ArgumentNamingKvServerIgnored", R"("C:\Jynet\KvServer.exe" -log D:\KvServer\x)",
                            std::nullopt, R"(C:\Jynet)"},
                    RunCase{"LastKvServerInThePathAnyCase", R"("C:\KvServer\Bin\kvserver.EXE")", std::nullopt,
                            R"(C:\KvServer\Bin)"},
                    RunCase{"FolderNamedKvServer", R"(D:\Apps\KvServer\kavboot.exe -kbx)", std::nullopt, R"(D:\Apps)"},
                    RunCase{"AtTheDriveRoot", R"("C:\KvServer.exe" -kbx)", std::nullopt, R"(C:\)"},
                    RunCase{"UserEntryWhenTheMachineHasNone", std::nullopt, R"("D:\Apps\KvServer.exe" -kbx)",
                            R"(D:\Apps)"},
                    RunCase{"MachineEntryFirst", R"(C:\Jynet\KvServer.exe)", R"(D:\Apps\KvServer.exe)", R"(C:\Jynet)"},
                    RunCase{"UserEntryWhenTheMachinesNamesNoKvServer", R"("C:\Other\tray.exe")",
                            R"(D:\Apps\KvServer.exe)", R"(D:\Apps)"},
                    RunCase{"NoEntryFallsBackToTheProgramPath", std::nullopt, std::nullopt, ""},
                    RunCase{"EntryWithoutKvServerFallsBack", R"(C:\Other\tray.exe)", std::nullopt, ""}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
