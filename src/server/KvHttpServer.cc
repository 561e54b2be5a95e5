#include "server/KvHttpServer.h"

#include <cstring>
#include <chrono>
#include <optional>
#include <exception>
#include <utility>
#include <vector>

#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "log/KvLogBatch.h"
#include "log/KvLogMask.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "platform/Socket.h"
#include "platform/TickCount.h"
#include "server/KvFileServer.h"
#include "server/KvRequestHeaders.h"
#include "server/KvRequestParser.h"

namespace kv {

namespace {

constexpr const char* kDefaultWebRoot = "/WebPages";
constexpr uint32_t kListenStopWaitMs = 10000;
constexpr uint32_t kClientDrainWaitMs = 5000;
constexpr uint32_t kAcceptRetryMs = 100;

// The port search: the given port, then 82-100 and 4080-4999; the second pass
// starts at 81.
std::vector<uint16_t> Candidates(uint16_t first, bool firstPass) {
    std::vector<uint16_t> ports;
    if (firstPass) {
        ports.push_back(first);
    }
    for (uint16_t port = firstPass ? 82 : 81; port <= 100; ++port) {
        ports.push_back(port);
    }
    for (uint16_t port = 4080; port <= 4999; ++port) {
        ports.push_back(port);
    }
    return ports;
}

// Sets the connection's options and reads them back for the log (entries
// into the listen thread's batch for the connection).
void ConfigureClientSocket(platform::SocketHandle client, KvLogBatch& log) {
    const int level = KvLog::GetInstance()->GetLogLevel();
    if (platform::SetLinger(client, KvHttpServer::kSocketTimeoutSeconds)) {
        log.Log("setsocketopt success!", 3);
    } else {
        log.Log("setsocketopt failed:", level);
    }
    if (platform::SetReceiveTimeout(client, std::chrono::seconds(KvHttpServer::kSocketTimeoutSeconds))) {
        log.Log("setsockopt success for SO_RCVTIMEO", 3);
    } else {
        log.Log("setsockopt failed for SO_RCVTIMEO", level);
    }
    if (const std::optional<platform::LingerOption> linger = platform::GetLinger(client)) {
        log.Log("getsocket succeeded", 3);
        log.LogNumber("Linger.l_onoff = ", linger->on ? 1 : 0, 3);
        log.LogNumber("stLinger.l_linger = ", linger->seconds, 3);
    } else {
        log.Log("getSocketopt failed:", level);
    }
    if (const std::optional<std::chrono::milliseconds> timeout = platform::GetReceiveTimeout(client)) {
        log.LogNumber("RECV Timeout = ", static_cast<int32_t>(timeout->count()), 3);
    } else {
        log.Log("getSocketopt failed:", level);
    }
}

}  // namespace

KvHttpServer::KvHttpServer(KvDevice& device, const KvModuleTable& modules, const KvRouter& router, PortBound portBound)
    : m_device(device), m_modules(modules), m_router(router), m_portBound(std::move(portBound)) {}

KvHttpServer::~KvHttpServer() { StopServer(); }

int KvHttpServer::BindInPortRange(platform::SocketHandle socket, uint16_t firstPort, bool firstPass) {
    KvLog* log = KvLog::GetInstance();
    for (const uint16_t port : Candidates(firstPort, firstPass)) {
        log->LogNumber("Trying to bind to port ", port, 3);
        const int error = platform::BindAnyAddress(socket, port);
        if (error == 0) {
            return 0;
        }
        log->Log(("Could not bind to port " + std::to_string(port) + ": " + platform::SocketErrorText(error)).c_str(),
                 3);
        m_owner.NotifySocketError("bind() error", error);
    }
    return -1;
}

int KvHttpServer::StartHTTP(platform::WindowHandle owner, uint32_t notifyMessage, uint16_t port, const char* webRoot) {
    KvLog* log = KvLog::GetInstance();
    m_owner.SetOwner(owner, notifyMessage);
    {
        std::lock_guard lock(m_lock);
        const std::string root = webRoot != nullptr ? webRoot : kDefaultWebRoot;
        m_webRoot = std::make_shared<const std::string>(root.substr(0, kWebRootSize - 1));
    }
    m_stop.event = platform::Event::Create(true, false);
    m_listenEnded = platform::Event::Create(true, false);

    // The port is ours alone (see ClaimPortAlone).
    platform::UniqueSocket listener = platform::OpenStreamSocket();
    if (!listener.Valid()) {
        m_owner.NotifySocketError("Could not create listen socket", platform::LastSocketError());
        return 0;
    }
    platform::ClaimPortAlone(listener.Get());
    if (BindInPortRange(listener.Get(), port, true) != 0) {
        listener = platform::OpenStreamSocket();
        if (!listener.Valid()) {
            m_owner.NotifySocketError("Could not create 2nd listen socket", platform::LastSocketError());
            return 0;
        }
        platform::ClaimPortAlone(listener.Get());
        if (BindInPortRange(listener.Get(), port, false) != 0) {
            log->Log("Unable to bind to port range. Returning failure.", 1);
            return 0;
        }
    }

    // The port actually bound: with port 0 the system chose it, and the pages
    // can only find the agent by the real number.
    const uint16_t boundPort = platform::BoundPort(listener.Get());
    m_boundPort = boundPort;
    log->LogNumber("Successfully bound server to port: ", boundPort, 3);
    if (m_portBound) {
        m_portBound(boundPort);
    }

    SetListenerOptions(listener.Get());
    if (!platform::Listen(listener.Get())) {
        m_owner.NotifySocketError("listen() error", platform::LastSocketError());
        return 0;
    }
    m_listenSocket = listener.Release();
    m_serverLogLevel = log->GetLogLevel();
    m_clientThreads.KeepIdle(true);
    try {
        m_listenThread = platform::Thread([this] { ListenThread(); });
    } catch (const std::system_error& error) {
        m_owner.NotifyText(("Could not create listening thread: " + std::to_string(error.code().value())).c_str());
        platform::CloseSocket(m_listenSocket.exchange(platform::kInvalidSocket));
        return 0;
    }
    log->LogNumber("LogLevel: ", m_serverLogLevel, 2);
    return 1;
}

void KvHttpServer::SetListenerOptions(platform::SocketHandle listener) {
    // Accepted sockets start with the listening socket's options (the kernel
    // copies them), so setting them here once spares two calls a connection.
    m_listenerOptionsSet = platform::InheritsListenerOptions() &&
                           platform::SetLinger(listener, kSocketTimeoutSeconds) &&
                           platform::SetReceiveTimeout(listener, std::chrono::seconds(kSocketTimeoutSeconds));
}

void KvHttpServer::ListenThread() {
    KvLog* log = KvLog::GetInstance();
    // Set by StartHTTP before this thread starts, fixed until it ends.
    const platform::WindowHandle owner = m_owner.Owner();
    std::shared_ptr<const std::string> webRoot;
    {
        std::lock_guard lock(m_lock);
        webRoot = m_webRoot;
    }
    for (;;) {
        Accepted accepted{platform::kInvalidSocket, 0, owner, webRoot, {}};
        const platform::SocketHandle client =
            platform::Accept(m_listenSocket, accepted.peerAddress, sizeof accepted.peerAddress);
        // The connection's entries go to the log in one write (level 3 and
        // up), before its client thread writes any.
        KvLogBatch entries;
        entries.Log("ListenThread accept", 3);
        if (client == platform::kInvalidSocket) {
            const int error = platform::LastSocketError();  // before the log's own calls change it
            entries.Write();
            // Only a stop ends the loop: running out of descriptors or a
            // connection that failed before it was taken is passing, and one
            // such error must not end the web server for the rest of the run.
            if (m_stop.event->IsSignaled() || m_listenSocket.load() == platform::kInvalidSocket ||
                platform::IsClosedSocketError(error)) {
                break;
            }
            if (platform::IsResourceError(error)) {
                log->LogNumber("ListenThread accept failed, retrying: ", error, 1);
                m_stop.event->Wait(kAcceptRetryMs);
            }
            continue;
        }
        if (m_stop.event->IsSignaled()) {
            // The connection that woke the accept of a stopping server, or
            // one that came with the stop: neither is served.
            entries.Write();
            platform::CloseSocket(client);
            break;
        }
        // The options are set (and read back for the log) on each socket
        // only where the log shows it, or where the listening socket could
        // not pass them on.
        const bool tracing = log->GetLogLevel() >= 3;
        if (tracing || !m_listenerOptionsSet.load(std::memory_order_relaxed)) {
            ConfigureClientSocket(client, entries);
        }
        accepted.socket = client;
        accepted.acceptTicks = platform::GetTickCount();
        if (tracing) {  // the text is made only for an entry that is written
            entries.LogString(
                "ListenThread accept",
                ("Connection accepted on socket:" + std::to_string(client) + " from:" + accepted.peerAddress).c_str(),
                3);
        }
        entries.Write();

        bool started = false;
        try {
            started = m_clientThreads.Run([this, accepted] { ClientThread(accepted); });
        } catch (const std::bad_alloc&) {
            log->Log("No memory for client request", 1);
            platform::CloseSocket(client);  // a connection nobody will serve is not left open
            continue;
        }
        if (!started) {
            log->Log("Couldn't start client thread", 1);
            platform::CloseSocket(client);
        }
    }
    log->Log("ListenThread error: INVALID_SOCKET", 1);
    m_stop.event->Wait(platform::kInfinite);
    if (CountingClients() && !m_clients.WaitUntilNone(std::chrono::milliseconds(kClientDrainWaitMs))) {
        m_owner.NotifyText("One or more client threads did not exit");
    }
    m_listenEnded->Set();
}

void KvHttpServer::ClientThread(const Accepted& accepted) {
    KvLog* log = KvLog::GetInstance();
    tagREQUEST request{};
    request.stopEvent = &m_stop;
    request.socket = accepted.socket;
    request.acceptTicks = accepted.acceptTicks;
    request.fileHandle = kInvalidFileHandle;
    std::memcpy(request.peerAddress, accepted.peerAddress, sizeof request.peerAddress);
    request.ownerWindow = accepted.owner;
    request.query = nullptr;

    const bool counting = CountingClients();
    const uint32_t clients = m_clients.Enter();
    if (counting) {
        log->LogNumbers("ClientThread clientCount/socket:", static_cast<int32_t>(clients), request.socket, 4);
    }

    bool failed = false;
    bool unread = true;  // until the request is known to have come whole
    try {
        char buffer[kReceiveBufferSize + 1];
        const bool received = ReceiveRequest(&request, buffer, kReceiveBufferSize);
        unread = !received || !EndsWithEmptyLine(buffer, request.bytesReceived);
        // Before the parse, which cuts the request line up in place.
        const KvRequestHeaders headers = KvRequestHeaders::Scan(std::string_view(buffer, request.bytesReceived));
        if (!received) {
            for (const int level : {1, 3}) {
                log->LogString("Didn't get request data from ", request.peerAddress, level);
                log->LogNumber("=>request fail on socket: ", request.socket, level);
            }
            failed = true;
        } else if (const int status = ParseRequestText(&request, buffer, *accepted.webRoot); status != 0) {
            log->Log("Couldn't parse request data", 1);
            SendStatusPage(&request, status);
            failed = true;
        } else if (const bool module = isDLL(m_modules, request.path);
                   !m_originPolicy.Admit(headers, module, request.resource)) {
            SendStatusPage(&request, kStatusForbidden);
        } else if (module) {
            // Credentials a browser sends in the query never reach the log;
            // the masked copy is made only for a log that shows it.
            const bool tracing = log->GetLogLevel() >= 3;
            const std::string query = tracing && request.query != nullptr ? MaskCredentials(request.query)
                                                                          : std::string();
            const char* logged = tracing && request.query != nullptr ? query.c_str() : nullptr;
            log->LogString("KvServer calling RunDLL", request.path, 3);
            log->LogString("args:", logged, 3);
            log->LogString("KvServer calling RunDLL", logged, 3);
            try {
                m_router.RunDll(&request, SendBuffer);
                log->Log("KvServer done calling RunDLL", 3);
                if (logged != nullptr) {
                    log->Log(logged, 3);
                }
            } catch (const std::exception&) {
                log->Log("*****************Exception calling RunDLL", 3);
                if (logged != nullptr) {
                    log->Log(logged, 3);
                }
            }
        } else {
            KvLogBatch entries;
            entries.LogString("KvServer calling SendFile", request.path, 3);
            ServeFile(m_device, m_owner, *accepted.webRoot, &request, entries);
        }
    } catch (const std::exception& error) {
        // Whatever went wrong, the connection is still closed below.
        log->LogString("ClientThread: request abandoned", error.what(), 1);
    }

    try {
        CloseClient(m_owner, &request, unread);
    } catch (const std::exception&) {
        log->Log("******Exception caught in Client thread cleanup!", 3);
    }
    const uint32_t remaining = m_clients.Leave();
    if (counting && failed) {
        log->LogNumbers("ClientThread clientCount decrement/socket:", static_cast<int32_t>(remaining), request.socket,
                        1);
    }
}

void KvHttpServer::StopServer() {
    if (!m_listenThread.Joinable()) {
        return;
    }
    m_stop.event->Set();
    // The blocked accept is woken; the socket is closed once the listen
    // thread no longer uses it.
    const platform::SocketHandle listener = m_listenSocket.exchange(platform::kInvalidSocket);
    platform::WakeAccept(listener);
    // A stopped server keeps no idle threads; those at work finish their
    // connection as before, then end.
    m_clientThreads.KeepIdle(false);
    if (m_listenEnded->Wait(kListenStopWaitMs) == platform::WaitResult::Timeout) {
        m_owner.NotifyText("TIMEOUT waiting for ListenThread");
        m_listenThread.Detach();
    } else {
        m_listenThread.Join();
        platform::CloseSocket(listener);
    }
}

}  // namespace kv
