#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <atomic>
#include <memory>

#include "app/KvPortPublisher.h"
#include "device/KvActivityRecord.h"
#include "device/KvDataLock.h"
#include "datafile/KvDataManagerHost.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "heartbeat/KvDeviceMessageHandler.h"
#include "heartbeat/KvExitWithInstructions.h"
#include "heartbeat/KvExtensionCaller.h"
#include "heartbeat/KvHeartbeat.h"
#include "heartbeat/KvHeartbeatState.h"
#include "heartbeat/KvResumeXfer.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "net/KvTransport.h"
#include "platform/Event.h"
#include "platform/TerminationHandler.h"
#include "platform/InstanceLock.h"
#include "platform/WindowMessages.h"
#include "server/KvHttpServer.h"
#include "tray/KvTray.h"
#include "tray/KvTrayResources.h"

namespace kv {

inline constexpr const char* kMainWindowName = "Jynet";
inline constexpr const char* kRegistrationMessageName = "Kavlane";

class KvStartupReport;

// The agent's process frame and composition root: it makes the process's
// services (device, module table, transport, heartbeat, router, server,
// shared data lock), each complete with the references and hooks it needs;
// then start-up, the hidden main window and its message loop, and the
// shutdown in order.
class KvApplication {
public:
    // Exit codes of a start-up that stops early.
    static constexpr int kExitNoSettings = -3;  // no kav.ini here or beside the program
    static constexpr int kExitNoBootFlag = -2;
    static constexpr int kExitAlreadyRunning = -1;

    KvApplication();
    ~KvApplication();

    KvApplication(const KvApplication&) = delete;
    KvApplication& operator=(const KvApplication&) = delete;

    // Runs the whole life of the agent; the process's exit code.
    int Run(int argc, char** argv);

    [[nodiscard]] platform::WindowHandle MainWindow() const { return m_mainWindow; }
    [[nodiscard]] uint32_t RegistrationMessage() const { return m_registrationMessage; }

private:
    // The command line as start-up reads it.
    struct Arguments {
        bool bootFlag = false;         // "-kbx" first
        bool launchCompanion = false;  // "-pla" second and last
        bool quiet = false;            // "--quiet" anywhere: no start-up report
    };
    [[nodiscard]] static Arguments ReadArguments(int argc, char** argv);

    // The hooks of the services: each may name a service made after the one
    // it is handed to, since none runs before start-up.
    [[nodiscard]] KvExtensionCaller::Hooks ExtensionHooks();
    [[nodiscard]] KvExitWithInstructions::Hooks ExitHooks();
    [[nodiscard]] KvDeviceMessageHandler::Hooks MessageHooks();
    [[nodiscard]] KvRouter::Hooks RouterHooks();

    // Posts a copy of a module's help answer to the main window, which owns
    // and frees it.
    void PostDisplayHelp(const char* answer) const;
    // True while the transfer module runs calls (shutdown waits for it).
    [[nodiscard]] bool TransferModuleBusy() const;

    // Start-up, one step each in its order; false ends it with m_exitCode.
    bool InitInstance(int argc, char** argv);
    bool CheckBootFlag(const Arguments& arguments, KvStartupReport& report);
    bool SettleWorkingFolder(KvStartupReport& report);
    bool CheckSingleInstance(KvStartupReport& report);
    bool CreateMainWindow();
    void LoadDevice(KvStartupReport& report);
    void LogDeviceIn(KvStartupReport& report);
    bool StartWebServer(KvStartupReport& report);
    void TidyRecords();
    void ShowTrayIcon(const Arguments& arguments);
    void ShutdownServer();
    platform::LRESULT MainWndProc(platform::WindowHandle window, uint32_t message, platform::WPARAM wParam,
                                  platform::LPARAM lParam);
    void OnCommand(platform::WindowHandle window, int command, platform::LPARAM lParam);
    static void CloseJyshareDialog();

    int m_exitCode = 0;
    platform::WindowHandle m_mainWindow = nullptr;
    uint32_t m_registrationMessage = 0;
    std::unique_ptr<platform::TerminationHandler> m_terminationHandler;
    std::atomic<bool> m_shutDown{false};
    bool m_quiet = false;  // no report on standard error
    // Why the agent stops, for the report; set by what asked it to.
    const char* m_stopReason = nullptr;
    // One agent per user (its runtime folder) and one per working folder,
    // each held until the process ends.
    platform::InstanceLock m_userLock;
    platform::InstanceLock m_folderLock;

    // The services, in the order they are made; each is handed only those
    // above it (its hooks aside), and is destroyed before them.
    KvDataLock m_dataLock;
    // The record files, opened in the working directory once it is settled.
    KvDataManagerHost m_dataFiles{m_dataLock, "."};
    // What the heartbeat did lately: the heartbeat writes it, the device shows
    // it to modules.
    KvActivityRecord m_activity;
    KvModuleTable m_modules;
    KvDevice m_device{&m_modules, &m_activity};
    // Made before the heartbeat, which shows its upgrade notice, and so
    // destroyed after it.
    KvTray m_tray{&m_modules};
    KvTransport m_transport{&m_device};
    // Holds module calls back while set to non-signalled ("SSLWait").
    const std::shared_ptr<platform::Event> m_sslWait = platform::Event::Create(true, true, "SSLWait");
    // The heartbeat and the device messages it hands on.
    KvHeartbeatState m_heartbeatState;
    KvBrokerAddress m_brokerAddress;
    KvExtensionCaller m_extensions{m_modules, m_device, &m_dataLock, ExtensionHooks()};
    KvExitWithInstructions m_exit{m_modules, ExitHooks()};
    KvDeviceMessageHandler m_messages{m_heartbeatState, m_device,    m_transport,   m_brokerAddress,
                                      m_extensions,     &m_activity, MessageHooks()};
    KvHeartbeat m_heartbeat{m_heartbeatState, m_device, m_transport, m_brokerAddress, m_messages, &m_activity, [this] {
                                (void)ResumeXfer(m_extensions, m_dataFiles);
                            }};
    KvRouter m_router{m_device, m_modules, m_transport, m_sslWait, &m_dataLock, RouterHooks()};
    KvPortPublisher m_portPublisher{m_device};
    KvHttpServer m_server{m_device, m_modules, m_router, [this](uint16_t port) { m_portPublisher.Publish(port); }};
};

}  // namespace kv
