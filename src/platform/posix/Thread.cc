#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <memory>

namespace platform {
namespace {

void* RunDetached(void* argument) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
        std::terminate();  // as for any thread whose body throws
    }
    return nullptr;
}

}  // namespace

bool Thread::StartDetached(std::function<void()> body) {
    // Detached from its creation: detaching a running thread races with its
    // exit, which may free the thread's stack under pthread_detach.
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, &RunDetached, owned.get());
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        return false;
    }
    owned.release();  // the thread owns it now
    return true;
}

namespace {

// Each thread asks the kernel once (every log line carries the identifier).
// A forked child's one thread has a new identifier: the child forgets it.
thread_local uint32_t t_threadId = 0;

void ForgetThreadId() { t_threadId = 0; }

}  // namespace

uint32_t CurrentThreadId() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetThreadId) == 0;
    (void)registered;
    if (t_threadId == 0) {
        t_threadId = static_cast<uint32_t>(gettid());
    }
    return t_threadId;
}

}  // namespace platform
