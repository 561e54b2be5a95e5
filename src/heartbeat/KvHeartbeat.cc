#include "heartbeat/KvHeartbeat.h"

#include <cstring>
#include <string>
#include <utility>

#include "broker/KvDeviceLogin.h"
#include "broker/KvJspResponse.h"
#include "broker/KvUrlData.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "heartbeat/KvDeviceMessageHandler.h"
#include "heartbeat/KvHeartbeatState.h"
#include "log/KvLog.h"

namespace kv {

namespace {

constexpr const char* kNotOkMarks = "!!!======================================================================!!!";
constexpr const char* kCheckConnectionPath = "/rodo/CheckConnection.jsp?";

bool Succeeded(int result, const KvJspResponse& response) { return result == 0 && response.IsStatusOK(); }

}  // namespace

KvHeartbeat::KvHeartbeat(KvHeartbeatState& state, KvDevice& device, KvTransport& transport, KvBrokerAddress& address,
                         KvDeviceMessageHandler& handler, KvActivityRecord* activity,
                         std::function<void()> resumeTransfers)
    : m_state(state),
      m_device(device),
      m_transport(transport),
      m_address(address),
      m_handler(handler),
      m_activity(activity),
      m_resumeTransfers(std::move(resumeTransfers)) {}

KvHeartbeat::~KvHeartbeat() {
    Terminate();
    std::vector<Runner> threads;
    {
        std::lock_guard lock(m_lock);
        threads.swap(m_threads);
    }
    for (Runner& runner : threads) {
        runner.thread.Join();
    }
}

bool KvHeartbeat::BeginHeartbeatThread() {
    KvLog::GetInstance()->Log("BeginHeartbeatThread", 3);
    std::vector<Runner> ended;
    std::lock_guard lock(m_lock);
    if (m_terminated) {
        return false;
    }
    // Threads that have ended are joined (after the lock is left); the one
    // running ends at its next wait.
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (*it->ended) {
            ended.push_back(std::move(*it));
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
    const std::uint64_t generation = ++m_generation;
    m_changed.notify_all();
    auto flag = std::make_shared<bool>(false);
    try {
        platform::Thread thread([this, generation, flag] {
            (void)HeartbeatThread(generation);
            std::lock_guard threadLock(m_lock);
            *flag = true;
            --m_running;
            m_changed.notify_all();
        });
        ++m_running;
        m_threads.push_back(Runner{std::move(thread), std::move(flag)});
    } catch (const std::system_error& error) {
        KvLog::GetInstance()->Log((std::string("BeginHeartbeatThread: no thread: ") + error.what()).c_str(), 1);
        return false;
    }
    return true;
}

void KvHeartbeat::Terminate() {
    std::lock_guard lock(m_lock);
    m_terminated = true;
    m_changed.notify_all();
}

bool KvHeartbeat::WaitStopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return m_running == 0; });
}

bool KvHeartbeat::Ending(std::uint64_t generation) const { return m_terminated || generation != m_generation; }

bool KvHeartbeat::WaitForNextCycle(std::uint64_t generation) {
    // The interval as it is now: a message of this cycle may have changed it.
    const auto interval = std::chrono::milliseconds(m_state.GetInterval());
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, interval, [&] { return Ending(generation); });
}

int KvHeartbeat::HeartbeatThread(std::uint64_t generation) {
    {
        // One heartbeat at a time: an earlier thread, woken by the start of
        // this one, may still be finishing a poll. Threads started later end
        // this one while it waits.
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return Ending(generation) || m_running == 1; });
        if (Ending(generation)) {
            return 0;
        }
    }
    Run run;
    if (Prepare(run) != 0) {
        return -1;
    }
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (Ending(generation)) {
                break;
            }
        }
        RunCycle(run);
        if (WaitForNextCycle(generation)) {
            break;
        }
    }
    return 0;
}

int KvHeartbeat::Prepare(Run& run) {
    KvLog* log = KvLog::GetInstance();
    if (m_address.Init() != 0) {
        log->Log("Init error: cannot initiate heartbeat.", 1);
        return -1;
    }
    KvSettings* settings = KvSettings::Instance();
    const long interval = settings->GetHeartbeatSleep(KvHeartbeatState::kDefaultInterval);
    run.resumeInterval = settings->GetXferRetryInterval();
    run.okPolls = 0;
    m_state.SetInterval(KvHeartbeatState::IntervalInBounds(interval) ? static_cast<std::uint32_t>(interval)
                                                                     : KvHeartbeatState::kDefaultInterval);

    bool keepSidPath = false;
    m_state.EditPath([&](std::string& path, bool& usesSid) {
        // A SID that a device message gave the path outlives the thread.
        keepSidPath = usesSid && path.find(KvHeartbeatState::kSidKey) != std::string::npos;
    });
    if (keepSidPath) {
        return 0;
    }
    std::string path = KvHeartbeatState::kPathBase;
    bool usesSid = false;
    if (m_device.HasDeviceSID()) {
        path.append(KvHeartbeatState::kSidKey).append(m_device.GetDeviceSID());
        usesSid = true;
    } else {
        m_device.MakeDeviceUID("0");
        path.append(KvHeartbeatState::kUidKey).append(m_device.GetDeviceUID());
    }
    m_state.EditPath([&](std::string& statePath, bool& stateUsesSid) {
        statePath = std::move(path);
        stateUsesSid = usesSid;
    });
    return 0;
}

int KvHeartbeat::Poll(int port, const std::string& path, KvJspResponse& response) {
    return KvGetUrlData(m_transport, m_address.GetBrokerHost().c_str(), static_cast<unsigned short>(port), path.c_str(),
                        &response, false);
}

void KvHeartbeat::RunCycle(Run& run) {
    KvLog* log = KvLog::GetInstance();
    log->Log("HeartbeatThread about to update", 3);

    if (!m_state.PathUsesSid()) {
        // The UID may change while the agent runs: the path follows it.
        const std::string query = m_device.GetDeviceUID() + "&port=" + m_device.GetAppPort();
        std::string changed;
        m_state.EditPath([&](std::string& path, bool& usesSid) {
            const std::size_t at = path.find(KvHeartbeatState::kUidKey);
            if (usesSid || at == std::string::npos) {
                return;
            }
            path.resize(at + std::strlen(KvHeartbeatState::kUidKey));
            path.append(query);
            changed = path;
        });
        if (!changed.empty()) {
            log->LogString("HeartbeatURI changed for new DeviceUID: ", changed.c_str(), 3);
        }
    }
    const std::string path = m_state.GetPath();

    auto response = std::make_unique<KvJspResponse>();
    int result = Poll(m_address.GetBrokerPort(), path, *response);
    auto polledAt = KvActivityRecord::Clock::now();

    // Until the broker has answered once, each alternative port is tried in
    // turn; the first that answers becomes the broker port.
    if (!m_state.BrokerReached() && !Succeeded(result, *response)) {
        for (int slot = 0;; ++slot) {
            const int port = m_address.GetAlternativePort(slot);
            if (port == -1) {
                break;
            }
            auto alternative = std::make_unique<KvJspResponse>();
            const int alternativeResult = Poll(port, path, *alternative);
            if (Succeeded(alternativeResult, *alternative)) {
                m_address.UpdateAlternativePorts(m_address.GetBrokerPort(), port);
                m_address.SetBrokerPort(port, true);
                m_state.SetBrokerReached(true);
                response = std::move(alternative);
                result = alternativeResult;
                polledAt = KvActivityRecord::Clock::now();
                break;
            }
        }
    }

    if (!Succeeded(result, *response)) {
        HandleFailure(result, *response, polledAt);
        return;
    }
    ++run.okPolls;
    m_state.SetBrokerReached(true);
    log->Log("HeartbeatThread status is OK", 3);
    m_device.SetOnlineState(true);
    const int messages = HandleMessages(*response);
    RecordPoll(KvActivityRecord::PollOutcome::kAnswered, polledAt, result, *response, messages, false);
    if (run.resumeInterval != 0 && run.okPolls == run.resumeInterval) {
        run.okPolls = 0;
        if (m_resumeTransfers) {
            m_resumeTransfers();
        }
    }
}

int KvHeartbeat::HandleMessages(KvJspResponse& response) {
    KvLog* log = KvLog::GetInstance();
    int messageNumber = 0;
    // Every detail but the last.
    for (int index = 0; index + 1 < response.GetDetailCount(); ++index) {
        const char* key = response.GetDetailKey(index);
        const char* value = response.GetDetailValue(index);
        if (key != nullptr && std::strstr(key, "messageType") != nullptr) {
            log->Log(">>", 3);
            int length = 0;
            const char* message = response.GetMsgPtr(messageNumber, &length);
            if (message != nullptr) {
                (void)m_handler.iDeviceMessageHandler(value, message, length);
                ++messageNumber;
            } else {
                log->LogString("message not found: ", value != nullptr ? value : "", 1);
            }
        }
        if (key != nullptr && value != nullptr) {
            log->LogString(key, value, 3);
        }
    }
    return messageNumber;
}

void KvHeartbeat::HandleFailure(int result, const KvJspResponse& response,
                                KvActivityRecord::Clock::time_point polledAt) {
    KvLog* log = KvLog::GetInstance();
    log->Log(kNotOkMarks, 3);
    log->LogNumber("HeartbeatThread status not OK: ", result, 3);
    log->Log(kNotOkMarks, 3);
    const char* status = response.GetStatus();
    if (status == nullptr || std::strcmp(status, "404") != 0) {
        m_device.SetOnlineState(false);
        RecordPoll(status != nullptr && *status != '\0' ? KvActivityRecord::PollOutcome::kOtherStatus
                                                        : KvActivityRecord::PollOutcome::kNoAnswer,
                   polledAt, result, response, 0, false);
        return;
    }
    const bool loggedIn = KvDeviceLogin(m_device, m_transport) == 0;
    if (!loggedIn) {
        log->Log(kLoginFailureMarks, 1);
        log->Log("Error on device login.", 1);
        log->Log(kLoginFailureMarks, 1);
        m_device.SetOnlineState(false);
    } else {
        log->Log("Device Logged In!!", 3);
    }
    RecordPoll(KvActivityRecord::PollOutcome::kLoginAgain, polledAt, result, response, 0, loggedIn);
}

void KvHeartbeat::RecordPoll(KvActivityRecord::PollOutcome outcome, KvActivityRecord::Clock::time_point polledAt,
                             int result, const KvJspResponse& response, int messages, bool loggedIn) {
    if (m_activity == nullptr) {
        return;
    }
    KvActivityRecord::Poll poll;
    poll.outcome = outcome;
    poll.when = polledAt;
    poll.host = m_address.GetBrokerHost();
    poll.port = m_address.GetBrokerPort();
    poll.status = response.GetStatus() != nullptr ? response.GetStatus() : "";
    poll.transportResult = result;
    poll.messages = messages;
    poll.loggedIn = loggedIn;
    m_activity->RecordPoll(std::move(poll));
}

bool KvHeartbeat::CheckConnection() {
    KvJspResponse response;
    const int result = KvGetUrlData(m_transport, m_address.GetBrokerHost().c_str(),
                                    static_cast<unsigned short>(m_address.GetSecurePort()), kCheckConnectionPath,
                                    &response, true);
    return Succeeded(result, response);
}

}  // namespace kv
