// ./run.sh, the demo starter, as a user runs it: one demo per folder. A
// second start beside a running demo (in its folder, or on a port the demo
// holds) and a start in a folder where an agent runs by hand end at once with
// status 1 and a message that says why, and leave every file as it was; the
// first demo goes on serving and stops in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/AgentProcess.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using kvtest::ChildProcess;
using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WaitUntil;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kRefusalLimit = std::chrono::seconds(30);

uint16_t FreePort() {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!socket.Valid() || bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
}

// Everything a loopback port answers to a GET of path.
std::string Get(int port, const std::string& path) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.Valid() || connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    const timeval timeout{10, 0};
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    (void)send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t count; (count = recv(socket.Get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(count));
    }
    return answer;
}

// Whether the agent on port answers /index.html with page.
bool ServesPage(int port, const std::string& page) {
    const std::string answer = Get(port, "/index.html");
    return answer.starts_with("HTTP/1.0 200 OK") && answer.ends_with(page);
}

// Whether anything wrote a file: its bytes, time and inode. A folder counts
// by its existence alone (its time changes with every file the running demo
// makes in it).
struct FileState {
    std::string content;
    timespec written{};
    ino_t inode = 0;
    bool operator==(const FileState& other) const {
        return content == other.content && written.tv_sec == other.written.tv_sec &&
               written.tv_nsec == other.written.tv_nsec && inode == other.inode;
    }
};
using Snapshot = std::map<std::string, FileState>;

// The files a running demo or agent writes itself, relative to its run folder.
bool WrittenByTheRunningDemo(const std::string& relative) {
    static const std::set<std::string> kFiles = {"www/KvDebug.log",     "www/KvDebugLog.bak", "www/KvErrLog.log",
                                                 "www/kav.ini",         "www/kvxfer.dat",     "www/kvmetaobjects.dat",
                                                 "broker-requests.txt", "agent-output.txt"};
    const auto startsWith = [&relative](const char* prefix) { return relative.rfind(prefix, 0) == 0; };
    return kFiles.count(relative) != 0 || startsWith("runtime/") || startsWith("www/boot/") ||
           startsWith("www/.kav.ini.tmp-");
}

// The entries of a folder, or of its whole tree; entries that vanish while
// they are listed (another process's files) are left out, never an error.
std::vector<fs::path> Entries(const fs::path& folder, bool recursive) {
    std::vector<fs::path> entries;
    std::error_code error;
    if (recursive) {
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(it->path());
        }
    } else {
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(it->path());
        }
    }
    return entries;
}

// Every file and folder under folder, but those the running demo writes.
Snapshot Take(const fs::path& folder) {
    Snapshot files;
    for (const fs::path& path : Entries(folder, true)) {
        const std::string relative = path.lexically_relative(folder).string();
        struct stat info {};
        if (WrittenByTheRunningDemo(relative) || lstat(path.c_str(), &info) != 0) {
            continue;
        }
        FileState state;
        if (!S_ISDIR(info.st_mode)) {
            state.written = info.st_mtim;
            state.inode = info.st_ino;
            state.content = ReadFile(path);
        }
        files[relative] = state;
    }
    return files;
}

// What differs between two snapshots, one entry a line; empty when nothing.
std::string Changes(const Snapshot& before, const Snapshot& after) {
    std::string changes;
    for (const auto& [name, state] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            changes += "removed " + name + "\n";
        } else if (!(found->second == state)) {
            changes += "rewritten " + name + "\n";
        }
    }
    for (const auto& [name, state] : after) {
        if (before.count(name) == 0) {
            changes += "added " + name + "\n";
        }
    }
    return changes;
}

// The processes that have folder open (the demo's lock) or work in it.
std::vector<pid_t> ProcessesIn(const fs::path& folder) {
    std::vector<pid_t> found;
    const std::string below = folder.string() + "/";
    for (const fs::path& process : Entries("/proc", false)) {
        const std::string name = process.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) {
            continue;
        }
        std::error_code error;
        const std::string cwd = fs::read_symlink(process / "cwd", error).string();
        bool inFolder = !error && (cwd == folder.string() || cwd.rfind(below, 0) == 0);
        for (const fs::path& fd : Entries(process / "fd", false)) {
            inFolder = inFolder || fs::read_symlink(fd, error) == folder;
        }
        if (inFolder) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

// One ./run.sh with its own folder and broker admin port, the programs of
// this build, its output in a file of its own. When the run owns the folder,
// whatever still works there at the end is killed: the script, and the
// broker, launcher and agent that hold the folder.
class DemoRun {
public:
    DemoRun(fs::path runDir, fs::path outputFile, uint16_t adminPort, bool ownsFolder)
        : m_runDir(std::move(runDir)),
          m_outputFile(std::move(outputFile)),
          m_adminPort(adminPort),
          m_ownsFolder(ownsFolder) {}
    ~DemoRun() {
        m_script.reset();
        for (int round = 0; m_ownsFolder && round < 20; ++round) {
            const std::vector<pid_t> left = ProcessesIn(m_runDir);
            if (left.empty()) {
                break;
            }
            for (const pid_t pid : left) {
                kill(pid, SIGKILL);
            }
            (void)WaitUntil([&] { return ProcessesIn(m_runDir).empty(); }, std::chrono::seconds(1));
        }
    }
    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    // Writes the demo's kav.ini as run.sh makes it, with these broker ports.
    void WriteSettings(uint16_t brokerPort, uint16_t securePort) const {
        std::string text = ReadFile(KV_DEMO_SETTINGS);
        text = std::regex_replace(text, std::regex("\nAppPath=[^\n]*"), "\nAppPath=" + Www().string());
        text =
            std::regex_replace(text, std::regex("\nBrokerPort=[^\n]*"), "\nBrokerPort=" + std::to_string(brokerPort));
        text = std::regex_replace(text, std::regex("\nBrokerSecurePort=[^\n]*"),
                                  "\nBrokerSecurePort=" + std::to_string(securePort));
        fs::create_directories(Www());
        kvtest::WriteFile(Www() / "kav.ini", text);
    }

    void Start() {
        kvtest::SpawnOptions options;
        options.environment = {{"KV_RUN_DIR", m_runDir.string()},
                               {"KV_BUILD_DIR", KV_BUILD_DIR},
                               {"KV_BROKER_ADMIN_PORT", std::to_string(m_adminPort)},
                               {"KV_DEMO_PREBUILT", "1"},
                               {"KV_DEMO_PROXY", ""}};
        options.outputFile = m_outputFile;
        options.errorFile = m_outputFile;
        m_script = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/bash", KV_RUN_SCRIPT}, options);
    }

    // The agent's port once run.sh printed the address to open; 0 when it
    // did not within the limit.
    int WaitForAddress() const {
        const std::regex open("Open http://localhost:([0-9]+)/index.html");
        std::smatch match;
        std::string output;
        const bool printed = WaitUntil(
            [&] {
                output = Output();
                return std::regex_search(output, match, open);
            },
            kStartLimit, std::chrono::milliseconds(50));
        return printed ? std::stoi(match[1].str()) : 0;
    }

    [[nodiscard]] ChildProcess& Script() const { return *m_script; }
    [[nodiscard]] std::string Output() const { return ReadFile(m_outputFile); }
    [[nodiscard]] const fs::path& RunDir() const { return m_runDir; }
    [[nodiscard]] fs::path Www() const { return m_runDir / "www"; }

private:
    fs::path m_runDir;
    fs::path m_outputFile;
    uint16_t m_adminPort;
    bool m_ownsFolder;
    std::unique_ptr<ChildProcess> m_script;
};

// Runs a second run.sh that must be refused: status 1 within the limit, its
// output holding every expected text, and its folder as it was.
void ExpectRefused(DemoRun& second, const std::vector<std::string>& expected) {
    const bool existed = fs::exists(second.RunDir());
    const Snapshot before = existed ? Take(second.RunDir()) : Snapshot();
    second.Start();
    EXPECT_EQ(second.Script().Wait(kRefusalLimit), 1) << second.Output();
    const std::string output = second.Output();
    for (const std::string& text : expected) {
        EXPECT_NE(output.find(text), std::string::npos) << "no '" << text << "' in:\n" << output;
    }
    EXPECT_NE(output.find("run.sh: nothing was started or changed"), std::string::npos) << output;
    if (existed) {
        EXPECT_EQ(Changes(before, Take(second.RunDir())), "") << "in " << second.RunDir();
    } else {
        EXPECT_FALSE(fs::exists(second.RunDir())) << "run.sh made " << second.RunDir();
    }
}

TEST(DemoScriptTest, SecondStartIsRefusedAndTheFirstDemoStopsInOrder) {
    TempDir root("kvdemo");
    const uint16_t brokerPort = FreePort();
    const uint16_t securePort = FreePort();
    const uint16_t adminPort = FreePort();
    DemoRun first(root.Path() / "run", root.Path() / "run-output.txt", adminPort, true);
    first.WriteSettings(brokerPort, securePort);
    first.Start();
    const int port = first.WaitForAddress();
    ASSERT_NE(port, 0) << first.Output();
    const std::string page = ReadFile(fs::path(KV_EXAMPLES_WEB) / "index.html");
    ASSERT_TRUE(ServesPage(port, page)) << Get(port, "/index.html");
    const Snapshot running = Take(first.RunDir());
    ASSERT_EQ(running.count("doc/port.js"), 1u);
    ASSERT_EQ(running.count("broker.ready"), 1u);
    ASSERT_EQ(running.count("www/KvStatusModule.dll"), 1u);

    struct Case {
        const char* what;
        std::string folder;  // below root
        uint16_t brokerPort, securePort, adminPort;
        bool ownSettings;  // the case writes its folder's kav.ini
        std::vector<std::string> expected;
    };
    const std::string runFolder = first.RunDir().string();
    const uint16_t otherAdmin = FreePort();
    const Case cases[] = {
        {"the same folder",
         "run",
         0,
         0,
         otherAdmin,
         false,
         {"run.sh: a demo is already running in " + runFolder + " (", "kvbroker", "KvServer"}},
        {"the broker's port",
         "other-broker",
         brokerPort,
         FreePort(),
         otherAdmin,
         true,
         {"run.sh: port " + std::to_string(brokerPort) + " on 127.0.0.1 (BrokerPort in", "is in use"}},
        {"the broker's secure port",
         "other-secure",
         FreePort(),
         securePort,
         otherAdmin,
         true,
         {"run.sh: port " + std::to_string(securePort) + " on 127.0.0.1 (BrokerSecurePort in", "is in use"}},
        {"the admin page's port",
         "other-admin",
         FreePort(),
         FreePort(),
         adminPort,
         true,
         {"run.sh: port " + std::to_string(adminPort) + " on 127.0.0.1 (the broker's admin page", "is in use"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The refused run in the first demo's folder must leave it alone, even at its end.
        DemoRun second(root.Path() / c.folder, root.Path() / (c.folder + "-second-output.txt"), c.adminPort,
                       c.ownSettings);
        if (c.ownSettings) {
            second.WriteSettings(c.brokerPort, c.securePort);
        }
        ExpectRefused(second, c.expected);
        EXPECT_EQ(Changes(running, Take(first.RunDir())), "") << "in the running demo's folder";
    }

    // The first demo never noticed: it serves, and stops in order.
    EXPECT_TRUE(ServesPage(port, page)) << Get(port, "/index.html");
    EXPECT_EQ(first.Script().Stop(SIGTERM, kStartLimit), 0) << first.Output();
    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(first.RunDir()).empty(); }, std::chrono::seconds(20)))
        << "demo processes left behind";
    EXPECT_NE(ReadFile(first.RunDir() / "broker-requests.txt").find("DeviceLogout.jsp"), std::string::npos)
        << "the device was not logged out";
    // run.sh ends 0 whatever the agent's end; a sanitizer's report in the
    // agent, the launcher or the broker shows in its output.
    for (const char* report : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(first.Output().find(report), std::string::npos) << first.Output();
    }
    EXPECT_TRUE(fs::exists(first.Www() / "KvDebugLog.bak")) << "no orderly shutdown";
    EXPECT_FALSE(fs::exists(first.Www() / "KvDebug.log")) << "no orderly shutdown";
}

TEST(DemoScriptTest, FolderWhereAnAgentRunsByHandIsRefused) {
    // The agent's folder is laid out as run.sh lays out its own: www/, doc/, runtime/.
    TempDir outputs("kvdemo");
    kvtest::AgentProcess agent;
    agent.Start();
    ASSERT_GT(agent.WaitForPort(), 0) << agent.Log();
    DemoRun second(agent.Root(), outputs.Path() / "output.txt", FreePort(), true);
    ExpectRefused(second, {"run.sh: an agent is already running in " + agent.WorkDir().string() + " (KvServer " +
                           std::to_string(agent.Pid()) + ")"});
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
