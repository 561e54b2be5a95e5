#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

struct _GMainLoop;

namespace kv {

// A thread of its own that runs GTK and GLib's default main loop, on which
// the desktop tray's bus objects and windows live. Other threads hand it
// jobs; only it ever touches GTK. The agent's own message loop never waits
// for it except where a caller asks to (Run).
class KvTrayLoop {
public:
    // Starts the thread, runs setUp there and returns once it has: null when
    // setUp failed, and the thread has ended then. tearDown runs on the
    // thread as its last job, when the loop ends.
    [[nodiscard]] static std::unique_ptr<KvTrayLoop> Start(std::function<bool()> setUp, std::function<void()> tearDown);

    // Runs tearDown, ends the loop and joins the thread.
    ~KvTrayLoop();
    KvTrayLoop(const KvTrayLoop&) = delete;
    KvTrayLoop& operator=(const KvTrayLoop&) = delete;

    // Queues job for the loop's thread, also when called there. False when
    // the loop takes no more jobs; the job is then dropped unrun.
    bool Post(std::function<void()> job);
    // Runs job on the loop's thread and waits for it (directly when called
    // there). False when it could not run.
    bool Run(std::function<void()> job);

private:
    explicit KvTrayLoop(std::function<void()> tearDown);
    void Body(const std::function<bool()>& setUp, std::promise<bool>& started);
    // Queues a job whether or not jobs are still taken.
    void Queue(std::function<void()> job);

    const std::function<void()> m_tearDown;
    std::mutex m_lock;                 // orders the last job after every job taken
    bool m_taking = false;             // guarded by m_lock
    _GMainLoop* m_mainLoop = nullptr;  // made before the thread starts
    std::thread m_thread;
    std::thread::id m_loopThread;  // written by the thread before Start returns, constant afterwards
};

}  // namespace kv
