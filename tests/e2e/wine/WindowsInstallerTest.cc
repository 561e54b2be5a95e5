// The Windows packages under Wine, driven from Linux: the installer
// (KvServer-<version>-setup.exe) installs silently into a folder of the Wine
// prefix and writes the agent's Run entry; the agent started from that
// entry's command in another folder finds its own folder and serves; a
// second install keeps a changed kav.ini; the uninstaller leaves exactly the
// user's files. The zip holds what the installer installs, and the SDK zip's
// sample module answers in the zip's agent.
//
// The Windows build's folder comes from KV_WIN_BUILD_DIR (the packages are
// built into it), the Wine prefix from KV_WINEPREFIX (else the build
// folder's own); test.sh sets both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const char* kUninstallKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KvServer)";
constexpr const char* kVersion = KV_PROJECT_VERSION;

// The files of the agent's folder that are the user's: an uninstall leaves them.
const std::set<std::string> kUserFiles = {"kav.ini",     "KvDebug.log", "KvDebugLog.bak",   "KvErrLog.log",
                                          "KvCrash.log", "kvxfer.dat",  "kvmetaobjects.dat"};

// The folder of the Windows build; the test fails without one.
fs::path WindowsBuild() {
    const char* folder = std::getenv("KV_WIN_BUILD_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
}

// The Wine prefix the programs run in, as scripts/wine-env.sh chooses it.
fs::path Prefix() {
    const char* prefix = std::getenv("KV_WINEPREFIX");
    return fs::weakly_canonical(prefix != nullptr && *prefix != '\0' ? fs::path(prefix) : WindowsBuild() / "wine");
}

// A Windows command run under Wine in the prefix.
std::vector<std::string> UnderWine(const std::vector<std::string>& command) {
    std::vector<std::string> line = {KV_WINE_ENV, "run", "--default-prefix", (WindowsBuild() / "wine").string()};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

// Runs command in folder to its end; its exit status, its output in output.
int RunIn(const std::vector<std::string>& command, const fs::path& folder, const fs::path& output) {
    kvtest::SpawnOptions options;
    options.workDir = folder;
    options.outputFile = output;
    options.errorFile = output;
    return kvtest::ChildProcess(command, options).Wait(std::chrono::minutes(3));
}

// The files below folder (not the folders), as relative paths with "/".
std::set<std::string> FilesBelow(const fs::path& folder) {
    std::set<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files.insert(fs::relative(entry.path(), folder).generic_string());
        }
    }
    return files;
}

// Connects to the agent's port on 127.0.0.1, sends text, returns the answer.
std::string Request(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "<connect failed>";
    }
    (void)!write(fd, text.data(), text.size());
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// The port a port file names once the agent listens on it; 0 when none came.
int WaitForPortFile(const fs::path& file, std::chrono::seconds limit) {
    const std::regex pattern(R"(var kvPort = (\d+);)");
    int port = 0;
    kvtest::WaitUntil(
        [&] {
            std::smatch match;
            const std::string content = kvtest::ReadFile(file);
            if (!std::regex_search(content, match, pattern) || std::stoi(match[1]) == 0) {
                return false;
            }
            if (Request(std::stoi(match[1]), "").rfind("<connect failed>", 0) == 0) {
                return false;
            }
            port = std::stoi(match[1]);
            return true;
        },
        limit, std::chrono::milliseconds(100));
    return port;
}

class WindowsInstallerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(WindowsBuild().empty()) << "KV_WIN_BUILD_DIR names no Windows build (scripts/build-windows.sh)";
        ASSERT_TRUE(fs::is_regular_file(Installer())) << "no installer " << Installer();
        ASSERT_EQ(RunIn({KV_WINE_ENV, "up", Prefix().string()}, m_work.Path(), Output()), 0)
            << kvtest::ReadFile(Output());
        // A folder of the prefix's drive C: of this test alone.
        static std::atomic<int> count{0};
        m_name = "kvsetup-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        ASSERT_TRUE(fs::create_directories(Root())) << Root();
    }

    void TearDown() override {
        // What a failed test left: the installation and its registry entries.
        if (fs::is_regular_file(Folder() / "uninstall.exe")) {
            (void)Uninstall();
        }
        if (RunEntry().find(WindowsFolder()) != std::string::npos) {
            (void)RunIn(UnderWine({"reg", "delete", kRunKey, "/v", "KavlaneTray", "/f"}), m_work.Path(), Output());
        }
        std::error_code error;
        fs::remove_all(Root(), error);
    }

    static fs::path Installer() { return WindowsBuild() / ("KvServer-" + std::string(kVersion) + "-setup.exe"); }
    [[nodiscard]] fs::path Output() const { return m_work.Path() / "output.txt"; }
    [[nodiscard]] fs::path Root() const { return Prefix() / "drive_c" / m_name; }
    // The installation's folder, from Linux and as Windows names it.
    [[nodiscard]] fs::path Folder() const { return Root() / "KvServer"; }
    [[nodiscard]] std::string WindowsFolder() const { return "C:\\" + m_name + "\\KvServer"; }

    int Install() {
        return RunIn(UnderWine({Installer().string(), "/S", "/D=" + WindowsFolder()}), m_work.Path(), Output());
    }

    // Runs the uninstaller as the system's list of programs does: it goes on
    // in a copy of itself after the program started has ended, so the test
    // waits until it has removed the Run entry and its own program.
    bool Uninstall() {
        if (RunIn(UnderWine({WindowsFolder() + "\\uninstall.exe", "/S"}), m_work.Path(), Output()) != 0) {
            return false;
        }
        return kvtest::WaitUntil(
            [&] { return !fs::exists(Folder() / "uninstall.exe") && RunEntry().empty() && !HasUninstallKey(); },
            std::chrono::seconds(60), std::chrono::milliseconds(200));
    }

    // The command of the agent's Run entry; empty when there is none.
    std::string RunEntry() {
        const fs::path output = m_work.Path() / "reg.txt";
        fs::remove(output);
        if (RunIn(UnderWine({"reg", "query", kRunKey, "/v", "KavlaneTray"}), m_work.Path(), output) != 0) {
            return {};
        }
        std::istringstream lines(kvtest::ReadFile(output));
        for (std::string line; std::getline(lines, line);) {
            const size_t type = line.find("REG_SZ");
            if (line.find("KavlaneTray") != std::string::npos && type != std::string::npos) {
                std::string value = line.substr(line.find_first_not_of(' ', type + 6));
                while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
                    value.pop_back();
                }
                return value;
            }
        }
        return {};
    }

    bool HasUninstallKey() {
        return RunIn(UnderWine({"reg", "query", kUninstallKey}), m_work.Path(), m_work.Path() / "reg.txt") == 0;
    }

    kvtest::TempDir m_work{"kvwinsetup"};
    std::string m_name;
};

TEST_F(WindowsInstallerTest, TheAgentStartedFromItsRunEntryFindsItsFolderAndServes) {
    ASSERT_EQ(Install(), 0) << kvtest::ReadFile(Output());
    for (const char* file :
         {"KvServer.exe", "kavboot.exe", "kvcore.dll", "kvpost.exe", "kvkeyenc.exe", "libstdc++-6.dll",
          "libgcc_s_dw2-1.dll", "libwinpthread-1.dll", "index.html", "vclient/status.html", "KvStatusModule.dll",
          "KvDiagnosticModule.dll", "KvStatusModule.htx", "kav.ini", "uninstall.exe"}) {
        EXPECT_TRUE(fs::is_regular_file(Folder() / file)) << file;
    }
    // The value the agent reads, naming the agent in its folder.
    const std::string command = RunEntry();
    ASSERT_EQ(command, "\"" + WindowsFolder() + "\\KvServer.exe\" -kbx");
    ASSERT_TRUE(HasUninstallKey());

    // Started as the system starts the entry: in a folder without kav.ini.
    const size_t quote = command.find('"', 1);
    const fs::path elsewhere = Root() / "elsewhere";
    fs::create_directories(elsewhere);
    kvtest::SpawnOptions options;
    options.workDir = elsewhere;
    options.outputFile = m_work.Path() / "agent-output.txt";
    options.errorFile = options.outputFile;
    options.environment = {{"KV_RUNTIME_DIR", "C:\\" + m_name + "\\runtime"}};
    kvtest::ChildProcess agent(UnderWine({command.substr(1, quote - 1), command.substr(quote + 2)}), options);

    // It publishes its port beside its folder, as the installer prepared.
    const int port = WaitForPortFile(Root() / "doc" / "port.js", std::chrono::seconds(60));
    ASSERT_GT(port, 0) << kvtest::ReadFile(options.outputFile);
    EXPECT_NE(kvtest::ReadFile(options.outputFile).find("settings " + WindowsFolder() + "\\kav.ini"), std::string::npos)
        << kvtest::ReadFile(options.outputFile);
    const std::string page = Request(port, "GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << page;
    EXPECT_EQ(page.substr(page.find("\n\n") + 2), kvtest::ReadFile(Folder() / "index.html"));
    // The installed sample module answers, as the example kav.ini lists it.
    const std::string modules = Request(port, "GET /KvDiagnosticModule.dll HTTP/1.0\r\n\r\n");
    EXPECT_NE(modules.find("KvDiagnosticModule.dll"), std::string::npos) << modules;

    // Ended as the companion programs end it, by the installed kvpost.exe.
    EXPECT_EQ(RunIn(UnderWine({WindowsFolder() + "\\kvpost.exe", "--class", "Jynet", "--title", "Jynet", "--command",
                               "40001"}),
                    elsewhere, Output()),
              0)
        << kvtest::ReadFile(Output());
    EXPECT_EQ(agent.Wait(std::chrono::seconds(60)), 0) << kvtest::ReadFile(options.outputFile);

    // After a run, the uninstaller leaves the user's files alone: the
    // folder lock, the port file and its folder go.
    ASSERT_TRUE(Uninstall()) << kvtest::ReadFile(Output());
    const std::set<std::string> left = FilesBelow(Folder());
    for (const std::string& file : left) {
        EXPECT_EQ(kUserFiles.count(file), 1u) << file << " left behind";
    }
    EXPECT_EQ(left.count("kav.ini"), 1u);
    EXPECT_FALSE(fs::exists(Root() / "doc"));
}

TEST_F(WindowsInstallerTest, AReinstallKeepsTheSettingsAndTheUninstallLeavesExactlyTheUsersFiles) {
    ASSERT_EQ(Install(), 0) << kvtest::ReadFile(Output());
    // The zip holds the files the installer installed, in the same places.
    const fs::path listing = m_work.Path() / "zip.txt";
    const fs::path zip = WindowsBuild() / ("KvServer-" + std::string(kVersion) + "-windows.zip");
    ASSERT_EQ(RunIn({KV_CMAKE, "-E", "tar", "tf", zip.string()}, m_work.Path(), listing), 0)
        << kvtest::ReadFile(listing);
    std::set<std::string> zipped;
    std::istringstream entries(kvtest::ReadFile(listing));
    const std::string top = "KvServer-" + std::string(kVersion) + "/KvServer/";
    for (std::string entry; std::getline(entries, entry);) {
        if (entry.rfind(top, 0) == 0 && entry.back() != '/') {
            zipped.insert(entry.substr(top.size()));
        }
    }
    std::set<std::string> installed = FilesBelow(Folder());
    installed.erase("uninstall.exe");
    EXPECT_EQ(installed, zipped);

    // kav.ini made from the example, with the folder as the web root.
    const std::string made = kvtest::ReadFile(Folder() / "kav.ini");
    const size_t appPath = made.find("\nAppPath=" + WindowsFolder());
    ASSERT_NE(appPath, std::string::npos) << made;
    EXPECT_NE(std::string("\r\n").find(made.at(appPath + 9 + WindowsFolder().size())), std::string::npos) << made;
    EXPECT_NE(made.find("\nDeviceSID=None"), std::string::npos) << made;
    EXPECT_NE(made.find("\n; Port of the local web server"), std::string::npos) << made;

    const std::string changed = made + "AppPort=4180\r\nUserSetting=mine\r\n";
    kvtest::WriteFile(Folder() / "kav.ini", changed);
    ASSERT_EQ(Install(), 0) << kvtest::ReadFile(Output());
    EXPECT_EQ(kvtest::ReadFile(Folder() / "kav.ini"), changed);
    EXPECT_EQ(RunEntry(), "\"" + WindowsFolder() + "\\KvServer.exe\" -kbx");
    EXPECT_TRUE(fs::is_regular_file(Folder() / "KvServer.exe"));

    // Every user file there, and what the agent makes for itself.
    for (const std::string& file : kUserFiles) {
        if (file != "kav.ini") {
            kvtest::WriteFile(Folder() / file, "the user's " + file);
        }
    }
    kvtest::WriteFile(Folder() / "KvServer.lock", "");
    fs::create_directories(Folder() / "boot");
    kvtest::WriteFile(Folder() / "boot" / "exitcode", "0");
    kvtest::WriteFile(Root() / "doc" / "port.js", "var kvPort = 4180;\n");

    ASSERT_TRUE(Uninstall()) << kvtest::ReadFile(Output());
    EXPECT_EQ(FilesBelow(Folder()), kUserFiles);
    for (const auto& entry : fs::directory_iterator(Folder())) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path() << " left behind";
    }
    EXPECT_EQ(kvtest::ReadFile(Folder() / "kav.ini"), changed);
    EXPECT_EQ(kvtest::ReadFile(Folder() / "kvxfer.dat"), "the user's kvxfer.dat");
    EXPECT_FALSE(fs::exists(Root() / "doc"));
}

TEST_F(WindowsInstallerTest, TheSdkZipsSampleModuleAnswersInTheZipsAgent) {
    // Both zips unpacked as a module author unpacks them.
    const kvtest::TempDir work("kvwinsdkzip");
    for (const std::string& zip : {"KvServer-sdk-" + std::string(kVersion), "KvServer-" + std::string(kVersion)}) {
        ASSERT_EQ(RunIn({KV_CMAKE, "-E", "tar", "xf", (WindowsBuild() / (zip + "-windows.zip")).string()}, work.Path(),
                        Output()),
                  0)
            << kvtest::ReadFile(Output());
    }
    const fs::path sdk = work.Path() / ("KvServer-sdk-" + std::string(kVersion));
    const fs::path agentFolder = work.Path() / ("KvServer-" + std::string(kVersion)) / "KvServer";
    for (const char* file : {"include/kvsdk/kvsdk.h", "lib/libkvcore.dll.a", "lib/cmake/kvsdk/kvsdkConfig.cmake",
                             "lib/cmake/kvsdk/toolchain-mingw-i686.cmake", "sample/KvHelloModule.cc",
                             "sample/CMakeLists.txt", "README.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(sdk / file)) << file;
    }

    // Built as the SDK's README says.
    const fs::path build = work.Path() / "build";
    ASSERT_EQ(RunIn({KV_CMAKE, "-S", "sample", "-B", build.string(),
                     "-DCMAKE_TOOLCHAIN_FILE=" + (sdk / "lib/cmake/kvsdk/toolchain-mingw-i686.cmake").string()},
                    sdk, Output()),
              0)
        << kvtest::ReadFile(Output());
    ASSERT_EQ(RunIn({KV_CMAKE, "--build", build.string()}, sdk, Output()), 0) << kvtest::ReadFile(Output());

    // Logged in with the reference broker: every module may run.
    kvtest::LiveBroker broker;
    kvtest::AgentProcess agent("Modules=KvHelloModule.dll;\nBrokerPort=" + std::to_string(broker.PlainPort()) +
                               "\nBrokerSecurePort=" + std::to_string(broker.SecurePort()) +
                               "\nDeviceSID=sid-win\nDeviceUID=uid-win\n");
    fs::copy_file(build / "KvHelloModule.dll", agent.WorkDir() / "KvHelloModule.dll");
    agent.SetProgram(UnderWine({(agentFolder / "KvServer.exe").string()}));
    agent.Start();
    ASSERT_GT(agent.WaitForPort(std::chrono::seconds(60)), 0) << agent.Log();
    ASSERT_TRUE(agent.WaitForLog("login OK.")) << agent.Log();
    EXPECT_EQ(agent.Request("GET /KvHelloModule.dll?name=Windows%20user HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello Windows user")
        << agent.Log();

    kvtest::SpawnOptions options = agent.Options();
    options.outputFile = Output();
    options.errorFile = Output();
    EXPECT_EQ(kvtest::ChildProcess(UnderWine({(agentFolder / "kvpost.exe").string(), "--class", "Jynet", "--title",
                                              "Jynet", "--command", "40001"}),
                                   options)
                  .Wait(std::chrono::seconds(60)),
              0)
        << kvtest::ReadFile(Output());
    EXPECT_EQ(agent.WaitForExit(std::chrono::seconds(60)), 0) << agent.Log();
}

}  // namespace
