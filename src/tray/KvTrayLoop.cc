#include "tray/KvTrayLoop.h"

#include <glib.h>

namespace kv {
namespace {

// The job of one idle source; GLib frees it with the source.
gboolean RunJob(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void FreeJob(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::unique_ptr<KvTrayLoop> KvTrayLoop::Start(std::function<bool()> setUp, std::function<void()> tearDown) {
    std::unique_ptr<KvTrayLoop> loop(new KvTrayLoop(std::move(tearDown)));
    // Shared, so that the promise outlives its set_value on the thread.
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> result = started->get_future();
    KvTrayLoop* self = loop.get();
    self->m_thread = std::thread([self, setUp = std::move(setUp), started] { self->Body(setUp, *started); });
    if (!result.get()) {
        self->m_thread.join();
        return nullptr;
    }
    return loop;
}

KvTrayLoop::KvTrayLoop(std::function<void()> tearDown)
    : m_tearDown(std::move(tearDown)), m_mainLoop(g_main_loop_new(nullptr, FALSE)) {}

KvTrayLoop::~KvTrayLoop() {
    if (m_thread.joinable()) {
        {
            // Jobs taken before this run first; none is taken after it.
            std::lock_guard guard(m_lock);
            m_taking = false;
            Queue([this] {
                if (m_tearDown) {
                    m_tearDown();
                }
                g_main_loop_quit(m_mainLoop);
            });
        }
        m_thread.join();
    }
    g_main_loop_unref(m_mainLoop);
}

void KvTrayLoop::Body(const std::function<bool()>& setUp, std::promise<bool>& started) {
    m_loopThread = std::this_thread::get_id();
    // GTK works on GLib's default context; this thread is its only user.
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
        started.set_value(false);
        return;
    }
    if (!setUp()) {
        g_main_context_release(context);
        started.set_value(false);
        return;
    }
    {
        std::lock_guard guard(m_lock);
        m_taking = true;
    }
    started.set_value(true);
    g_main_loop_run(m_mainLoop);
    // Whatever is still queued (idle jobs of GTK itself) runs now, while the
    // objects it may touch are still there.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_release(context);
}

void KvTrayLoop::Queue(std::function<void()> job) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunJob, new std::function<void()>(std::move(job)), FreeJob);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool KvTrayLoop::Post(std::function<void()> job) {
    std::lock_guard guard(m_lock);
    if (!m_taking) {
        return false;
    }
    Queue(std::move(job));
    return true;
}

bool KvTrayLoop::Run(std::function<void()> job) {
    if (std::this_thread::get_id() == m_loopThread) {
        job();
        return true;
    }
    // A job dropped unrun breaks the promise, which ends the wait as well.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!Post([job = std::move(job), done] {
            job();
            done->set_value();
        })) {
        return false;
    }
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

}  // namespace kv
