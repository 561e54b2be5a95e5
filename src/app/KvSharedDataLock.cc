/*
 * Hands out one process-wide critical section, made on first call.
 */
#include "app/KvSharedDataLock.h"

platform::CriticalSection& SharedDataLock() {
    // Made on the heap and never deleted, so it stays valid during the process's exit.
    static platform::CriticalSection* lock = new platform::CriticalSection();  // outlives every thread
    return *lock;
}
