// Host facts: physical memory and thread identity.
#pragma once
#include <cstdint>

namespace platform::sysinfo {

// Physical memory in bytes; 0 when the query fails.
uint64_t PhysicalMemory();

// The calling thread's system handle.
uint64_t CurrentThreadHandle();

} // namespace platform::sysinfo
