/*
 * Runs the agent from start to end. Run calls InitInstance, whose steps go in a fixed order and
 * stop at the first failure, leaving the exit code in m_exitCode. It then pumps the message queue
 * until it ends and calls ShutdownServer. The Hooks methods bind each subsystem's callbacks to
 * this object's members, and MainWndProc turns window messages and commands into actions.
 * m_stopReason, m_shutDown and m_exitCode are shared by the start, command and shutdown paths.
 */
#include "app/KvApplication.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/KvStartupReport.h"
#include "app/KvSubsystems.h"
#include "device/KvSettings.h"
#include "device/KvWorkingDirectory.h"
#include "heartbeat/KvUserLogout.h"
#include "datafile/KvRecordFiles.h"
#include "log/KvLog.h"
#include "net/KvProxyDiscovery.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/RegisteredMessage.h"
#include "platform/RuntimeDir.h"
#include "platform/Window.h"
#include "sdk/KvLookupTable.h"
#include "sdk/KvPeerModule.h"
#include "broker/KvDeviceLogin.h"

namespace kv {

#ifndef KV_REVISION_TEXT
// Used as the revision handed to the module table's Load when the build defines none.
#define KV_REVISION_TEXT "$Revision: 0.0 $"
#endif

namespace {

constexpr const char* kBootLauncher = "kavboot.exe";
constexpr const char* kDashLine = "---------------------------------------------";  // 45
// ShutdownServer waits at most this many one-second steps for the transfer module to fall idle.
constexpr int kTransferWaitSeconds = 10;

// A relative name, so the lock lands in whatever folder SettleWorkingFolder left current;
// CheckSingleInstance runs after it for that reason.
constexpr const char* kFolderLockFile = "KvServer.lock";

// Why the Exit command came: a termination signal forwarded, or the command
// itself (the tray's menu, or another program).
const char* StopReason(const platform::TerminationHandler* handler) {
    // Falls back to "the Exit command" when there is no handler or it reports no signal.
    const char* signal = handler != nullptr ? handler->LastSignalText() : nullptr;
    return signal != nullptr ? signal : "the Exit command";
}

std::string CurrentFolderText() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    // On error it gives "." so the ending message still reads.
    return error ? std::string(".") : folder.string();
}

void LogBanner(KvLog* log, const char* text) {
    log->Log(kDashLine, 3);
    log->Log(text, 3);
    log->Log(kDashLine, 3);
}

}  // namespace

KvApplication::KvApplication() = default;

KvExtensionCaller::Hooks KvApplication::ExtensionHooks() {
    // Raises or lowers the server's client count and hands the new count back only while the
    // server counts clients; otherwise nullopt.
    return {[this](bool raise) -> std::optional<uint32_t> {
                KvClientCount& clients = m_server.Clients();
                const uint32_t count = raise ? clients.Enter() : clients.Leave();
                return m_server.CountingClients() ? std::optional(count) : std::nullopt;
            },
            [this](const char* text) { m_server.Owner().NotifyText(text); }};
}

KvExitWithInstructions::Hooks KvApplication::ExitHooks() {
    // Sends a "QuitWithInst" status with kDone for the given sid, shows the upgrade notice and
    // destroys the record files; the last hook is left null.
    return {[this](std::optional<std::string_view> sid) {
                m_messages.SendStatus(sid, KvDeviceMessageHandler::kDone, "QuitWithInst");
            },
            [this] { m_tray.ShowUpgradeNotice(); }, [this] { m_dataFiles.Destroy(); }, nullptr};
}

KvDeviceMessageHandler::Hooks KvApplication::MessageHooks() {
    // Exit instructions go to m_exit, and proxy results go to the transport, whose outcome is
    // dropped.
    return {[this](const char* message, int length) { m_exit.ExitWithInstructions(message, length); },
            [this](const char* tag, const char* identity, const char* result, bool socks) {
                (void)m_transport.RecordHttpProxy(tag, identity, result, socks);
            }};
}

KvRouter::Hooks KvApplication::RouterHooks() {
    // A help answer is posted to the main window, which copies it first; connection checks and
    // heartbeat starts go to m_heartbeat.
    return {[this](const char* answer) { PostDisplayHelp(answer); }, [this] { return m_heartbeat.CheckConnection(); },
            [this] { (void)m_heartbeat.BeginHeartbeatThread(); },
            [this](const char* tag, const char* identity, const char* result, bool socks) {
                (void)m_transport.RecordHttpProxy(tag, identity, result, socks);
            }};
}

// Undoes the Install done in LoadDevice, so the transport no longer refers to this object's
// m_transport.
KvApplication::~KvApplication() { KvTransport::Install(nullptr); }

int KvApplication::Run(int argc, char** argv) {
    if (!InitInstance(argc, argv)) {
        // The failing step has set m_exitCode, for example kExitNoBootFlag or kExitAlreadyRunning.
        return m_exitCode;
    }
    platform::Message message{};
    while (platform::MessageQueue::Get(message)) {
        platform::MessageQueue::Dispatch(message);
    }
    ShutdownServer();
    // The exit code is the wParam of the message that ended the loop.
    return static_cast<int>(message.wParam);
}

KvApplication::Arguments KvApplication::ReadArguments(int argc, char** argv) {
    // "--quiet" anywhere turns the start-up report off; the other arguments
    // keep their places and meaning.
    std::vector<const char*> rest;
    Arguments arguments;
    for (int i = 0; i < argc; ++i) {
        // Index 0 is skipped, so the program name is never taken for --quiet. For example,
        // "KvServer --quiet -kbx -pla" leaves rest as [KvServer, -kbx, -pla], which sets both
        // flags.
        if (i > 0 && std::strcmp(argv[i], "--quiet") == 0) {
            arguments.quiet = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    arguments.bootFlag = rest.size() >= 2 && std::strcmp(rest[1], "-kbx") == 0;
    // -pla counts only as the third of exactly three remaining arguments.
    arguments.launchCompanion = rest.size() == 3 && std::strcmp(rest[2], "-pla") == 0;
    return arguments;
}

bool KvApplication::InitInstance(int argc, char** argv) {
    const Arguments arguments = ReadArguments(argc, argv);
    m_quiet = arguments.quiet;
    KvStartupReport report(arguments.quiet);
    // The steps short-circuit, so the boot flag is checked before any folder is touched, and the
    // folder is settled before the locks and the window.
    if (!CheckBootFlag(arguments, report) || !SettleWorkingFolder(report) || !CheckSingleInstance(report) ||
        !CreateMainWindow()) {
        return false;
    }
    // Neither step can end the start: a failed login leaves the agent running offline.
    LoadDevice(report);
    LogDeviceIn(report);
    if (!StartWebServer(report)) {
        return false;
    }
    TidyRecords();
    ShowTrayIcon(arguments);
    return true;
}

bool KvApplication::CheckBootFlag(const Arguments& arguments, KvStartupReport& report) {
    KvLog* log = KvLog::GetInstance();
    if (!arguments.bootFlag) {
        log->Log("===>No kavboot flag - exiting.", 3);
        // The launcher is started from the current folder. The exit code is kExitNoBootFlag
        // whether or not it started.
        const bool launched = platform::Process::SpawnNoWait(kBootLauncher);
        report.Ending(std::string("started without -kbx: ") +
                      (launched ? "the boot launcher ./kavboot.exe takes over"
                                : "./kavboot.exe could not be started here; start the agent through its boot "
                                  "launcher (kavboot), or pass -kbx to run it in this folder") +
                      "; ending");
        m_exitCode = kExitNoBootFlag;
        return false;
    }
    report.Started(KV_VERSION_TEXT);
    LogBanner(log, "Starting KvServer");
    return true;
}

bool KvApplication::SettleWorkingFolder(KvStartupReport& report) {
    // Without a kav.ini the agent has no device, broker or web root: it ends
    // before it writes anything (settings, record files, log).
    if (KvCheckWorkingDirectory()) {
        return true;
    }
    report.Ending("no settings: neither this folder (" + CurrentFolderText() +
                  ") nor the program's folder holds kav.ini; start the agent in the folder of its kav.ini "
                  "(kvserver-setup makes one); ending");
    m_exitCode = kExitNoSettings;
    return false;
}

bool KvApplication::CheckSingleInstance(KvStartupReport& report) {
    // The user-wide lock closes the gap between looking for the window and
    // making it, in which two agents started together would both go on; the
    // folder's lock keeps two agents off one kav.ini, log and record files,
    // whatever runtime folder each was given.
    const std::string runtime = platform::RuntimeDirectory();
    // The user-wide lock is tried only when a runtime folder is known; Held means another process
    // holds the lock.
    const bool userHeld = !runtime.empty() &&
                          m_userLock.TryAcquire(runtime + "/KvServer.lock") == platform::InstanceLock::Outcome::Held;
    const bool folderHeld = m_folderLock.TryAcquire(kFolderLockFile) == platform::InstanceLock::Outcome::Held;
    if (!userHeld && !folderHeld && platform::Window::Find(kMainWindowName, kMainWindowName) == nullptr) {
        return true;
    }
    KvLog::GetInstance()->Log("Jynet is already running. Exiting", 3);
    // The folder text is chosen only when the folder lock alone is held elsewhere; Holder supplies
    // a process number, printed only when it is positive.
    const bool folderOnly = folderHeld && !userHeld;
    const int other = folderOnly ? m_folderLock.Holder() : m_userLock.Holder();
    report.Ending(std::string(folderOnly ? "another agent runs in this folder" : "another agent runs for this user") +
                  (other > 0 ? " (process " + std::to_string(other) + ")" : std::string()) + "; ending");
    // Jyshare is launched even though this agent ends.
    KvTray::LaunchJyshare();
    m_exitCode = kExitAlreadyRunning;
    return false;
}

bool KvApplication::CreateMainWindow() {
    // The class shows the tray's icon (where the desktop shows class icons).
    m_mainWindow = platform::Window::Create(
        kMainWindowName, kMainWindowName,
        [this](platform::WindowHandle window, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
            return MainWndProc(window, message, wParam, lParam);
        },
        static_cast<int>(kTrayIconId));
    if (m_mainWindow == nullptr) {
        // A window that cannot be made ends the agent with status 0.
        m_exitCode = 0;
        return false;
    }
    m_registrationMessage = platform::RegisteredMessage::Register(kRegistrationMessageName);
    // SIGTERM and SIGINT end the agent like its Exit command.
    m_terminationHandler = platform::TerminationHandler::Install(m_mainWindow, platform::WM_COMMAND, kCommandExit, 0);
    return true;
}

void KvApplication::LoadDevice(KvStartupReport& report) {
    // The settings are loaded before the modules and the transport read them. The transport is
    // installed before the online state is taken from it.
    KvInitDeviceProxy(m_device);
    m_device.LoadConfiguration();
    report.Settings();
    report.Log();
    m_modules.Load(KV_REVISION_TEXT);
    m_transport.InitUserAgent();
    m_transport.InitCertificateCheck();
    // Modules' own broker requests go the way the agent's do.
    KvTransport::Install(&m_transport);
    m_device.SetOnlineState(m_transport.IsOnline());
}

void KvApplication::LogDeviceIn(KvStartupReport& report) {
    KvLog* log = KvLog::GetInstance();
    log->Log("Device is online. Calling DeviceLogin", 3);
    const int login = KvDeviceLogin(m_device, m_transport);
    report.Login(login);
    // -1 marks a failed login: the proxy check runs around the failure logs and the device goes
    // offline. 0 logs the broker key, and any other value is only reported.
    if (login == -1) {
        subsystems::BrowserProxyCheck();
        log->Log(kLoginFailureMarks, 3);
        log->Log("Error on device login. Awaiting correction", 3);
        subsystems::BrowserProxyCheck();
        m_device.SetOnlineState(false);
    } else if (login == 0) {
        log->LogString("Afer DeviceLogin BrokerKey is ", m_device.GetBrokerKey().c_str(), 3);
    }
    (void)m_heartbeat.BeginHeartbeatThread();
    // Unfinished transfers are resumed only when a retry interval is set.
    if (KvSettings::Instance()->GetXferRetryInterval() != 0) {
        (void)ResumeXfer(m_extensions, m_dataFiles);
    }
}

bool KvApplication::StartWebServer(KvStartupReport& report) {
    KvLog* log = KvLog::GetInstance();
    const KvSettingText appPort(KvSettings::Instance()->GetSetting(key::AppPort));
    const KvSettingText appPath(KvSettings::Instance()->GetSetting(key::AppPath));
    // A missing AppPort gives port 0, and so does text that atoi cannot read.
    const auto port = static_cast<uint16_t>(appPort ? std::atoi(appPort.get()) : 0);
    report.WebRoot(appPath ? appPath.get() : "");
    // A result of 0 means no port was bound. The agent then logs out of the broker, since the
    // login has already run.
    if (m_server.StartHTTP(m_mainWindow, 0, port, appPath.get()) == 0) {
        report.Ending("no port could be bound (AppPort " + std::to_string(port) + " and the port ranges); ending");
        log->Log("Unable to StartHTTP", 1);
        log->LogString("StartHTTP failed - you may wish to check that the port is freed: szPort = ",
                       appPort ? appPort.get() : "", 3);
        subsystems::BrowserProxyCheck();
        KvDeviceLogout(m_transport);
        m_exitCode = 0;
        return false;
    }
    // Both the requested and the bound port are reported, since they can differ.
    report.Listening(port, m_server.GetBoundPort());
    report.PortFile(m_server.GetBoundPort());
    return true;
}

void KvApplication::TidyRecords() { TidyRecordFiles(m_dataFiles, KvSettings::Instance()->GetTransactionFilter()); }

void KvApplication::ShowTrayIcon(const Arguments& arguments) {
    m_tray.AddIcon(m_mainWindow, kTrayIconId, kTrayTip);
    if (arguments.launchCompanion) {
        KvTray::LaunchJyshare();
    }
}

void KvApplication::ShutdownServer() {
    // exchange lets only the first caller through: WM_QUERYENDSESSION and the end of the loop in
    // Run may both arrive.
    if (m_shutDown.exchange(true)) {
        return;  // the session's end and the loop's end both lead here
    }
    KvStartupReport report(m_quiet);
    report.Stopping(m_stopReason != nullptr ? m_stopReason : "the main window was closed");
    KvLog* log = KvLog::GetInstance();
    log->Log("ShutdownServer()", 3);
    KvDevice& device = m_device;
    // The server stops before the heartbeat ends, and logout is attempted only while online. The
    // log is released only after the transfer wait, and then the debug log is moved.
    device.SaveBadResponseNumber();
    m_server.StopServer();
    m_heartbeat.Terminate();
    if (device.GetOnlineState()) {
        report.Logout(KvDeviceLogout(m_transport));
    } else {
        report.Logout(std::nullopt);
    }
    m_dataFiles.Destroy();
    LogBanner(log, "Exiting KvServer");
    for (int second = 0; second < kTransferWaitSeconds && TransferModuleBusy(); ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    m_terminationHandler.reset();
    KvLog::ReleaseInstance();
    KvLog::MoveDebugLog();
    report.Stopped();
}

platform::LRESULT KvApplication::MainWndProc(platform::WindowHandle window, uint32_t message, platform::WPARAM wParam,
                                             platform::LPARAM lParam) {
    KvLog* log = KvLog::GetInstance();
    // Handled only once the message has been registered (non-zero). wParam 0 posts the user-logout
    // command and destroys the record files; other values are just acknowledged.
    if (message == m_registrationMessage && m_registrationMessage != 0) {
        if (wParam == 0) {
            platform::Window::Post(window, platform::WM_COMMAND, kCommandUserLogout, 0);
            log->Log("MainWndProc Getting wParam==0", 3);
            m_dataFiles.Destroy();
        }
        return 0;
    }
    switch (message) {
        case platform::WM_CREATE:
            return 0;
        case platform::WM_DESTROY:
            log->Log("MainWndProc Getting WM_DESTROY", 3);
            m_tray.DeleteIcon(window, kTrayIconId);
            platform::MessageQueue::PostQuit(0);
            return 0;
        case platform::WM_QUERYENDSESSION:
            m_stopReason = "the session ends";
            ShutdownServer();
            // The shutdown runs here, before the default handling answers the query.
            return platform::Window::DefaultProc(window, message, wParam, lParam);
        case platform::WM_COMMAND: {
            const int command = platform::LowWord(wParam);
            // Commands outside the agent's range, and 40005 within it, go to the default handler.
            if (command < kCommandExit || command > kCommandDisplayHelp || command == 40005) {
                return platform::Window::DefaultProc(window, message, wParam, lParam);
            }
            OnCommand(window, command, lParam);
            return 0;
        }
        case kTrayCallbackMessage:
            m_tray.OnKvNotifyIcon(wParam, lParam);
            return 0;
        default:
            return platform::Window::DefaultProc(window, message, wParam, lParam);
    }
}

void KvApplication::PostDisplayHelp(const char* answer) const {
    if (m_mainWindow == nullptr || answer == nullptr) {
        return;
    }
    const std::size_t length = std::strlen(answer);
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), answer, length + 1);
    // Ownership passes to the posted message only when Post succeeds; otherwise copy frees the
    // text. OnCommand's kCommandDisplayHelp takes it back into a unique_ptr.
    if (platform::Window::Post(m_mainWindow, platform::WM_COMMAND, kCommandDisplayHelp,
                               reinterpret_cast<platform::LPARAM>(copy.get()))) {
        copy.release();
    }
}

bool KvApplication::TransferModuleBusy() const {
    // Busy means the module is loaded and still in use; ShutdownServer polls this.
    const KvModule* transfer = m_modules.FindModule("KvTransferModule.dll");
    return transfer != nullptr && transfer->GetUseCount() != 0;
}

void KvApplication::CloseJyshareDialog() {
    // The dialog is found by its class and its title "Jyshare", and asked to close by a posted
    // message.
    if (const platform::WindowHandle dialog = platform::Window::Find("#32770", "Jyshare")) {
        platform::Window::Post(dialog, platform::WM_CLOSE, 0, 0);
    }
}

void KvApplication::OnCommand(platform::WindowHandle window, int command, platform::LPARAM lParam) {
    switch (command) {
        case kCommandExit:
            // An earlier reason, such as the session's end, is kept.
            if (m_stopReason == nullptr) {
                m_stopReason = StopReason(m_terminationHandler.get());
            }
            platform::Window::Post(window, platform::WM_CLOSE, 0, 0);
            m_dataFiles.Destroy();
            CloseJyshareDialog();
            break;
        case kCommandAbout:
            m_tray.ShowAbout(window);
            break;
        case kCommandLaunchJyshare:
            KvTray::LaunchJyshare();
            break;
        case kCommandCloseJyshare:
            CloseJyshareDialog();
            break;
        case kCommandLaunchJyphoto:
            KvTray::LaunchJyphotoshare();
            break;
        case kCommandLaunchJymsg:
            KvTray::LaunchJymsg();
            break;
        case kCommandUserLogout:
            (void)KvUserLogoutOnCompanionExit(m_device, m_transport);
            break;
        case kCommandDisplayHelp: {
            // lParam is a text this window now owns, but only when it was posted
            // inside this process: from elsewhere it is just a number.
            if (platform::Window::InForeignMessage() || lParam == 0) {
                break;
            }
            std::unique_ptr<char[]> text(reinterpret_cast<char*>(lParam));
            // Capacity 2 is enough for the "file" and "page" values read next.
            KvLookupTable table(2);
            KvPeerModule::ParseResponse(text.get(), &table);
            subsystems::LaunchHelp(table.GetValue("file"), table.GetValue("page"));
            break;
        }
        default:
            break;
    }
}

}  // namespace kv
