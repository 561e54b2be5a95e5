/*
 * Forwards to a recursive mutex, so the holding thread may enter again.
 */
#include "device/KvDataLock.h"

KvDataLock::KvDataLock() = default;

KvDataLock::~KvDataLock() = default;

void KvDataLock::Enter() { m_mutex.lock(); }

bool KvDataLock::TryEnter() { return m_mutex.try_lock(); }

void KvDataLock::Leave() { m_mutex.unlock(); }
