/*
 * Wraps a pthread mutex and records in m_held whether it is locked, so that the destructor can
 * unlock it before destroying it.
 */
#include "core/thread.h"

namespace core {

UMutex::UMutex(api::IMemoryManager* mm, api::ILog*, bool locked) : CMemBased(mm) {
    pthread_mutex_init(&m_mutex, nullptr);
    if (locked) (void)Lock();
}

UMutex::~UMutex() {
    if (m_held) pthread_mutex_unlock(&m_mutex);
    pthread_mutex_destroy(&m_mutex);
}

void UMutex::Release() { Delete(this); }

int UMutex::Lock() {
    pthread_mutex_lock(&m_mutex);
    m_held = 1;
    return 0;
}

int UMutex::Unlock() {
    // Cleared while still owned; after the unlock another thread's Lock may already have set it.
    m_held = 0;
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

} // namespace core
