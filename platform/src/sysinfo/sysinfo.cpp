/*
 * Reports physical memory in bytes and a number for the calling thread.
 */
#include "platform/sysinfo.h"
#include <pthread.h>
#include <unistd.h>

namespace platform::sysinfo {

uint64_t PhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, and 0 is then the answer.
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t CurrentThreadHandle() { return static_cast<uint64_t>(pthread_self()); }

} // namespace platform::sysinfo
