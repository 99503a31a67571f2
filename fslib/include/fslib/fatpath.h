// The "/"-separated path of the item at hand that the walks over a FAT tree
// (grow, shrink, checker) keep for their messages.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"

namespace VORN {

// Puts length bytes of text at position at of *path (NUL-terminated) and
// gives the new end; the buffer grows in multiples of 256 bytes.
api::status_t AppendFatPath(api::IMemoryManager* mm, api::ILog* log, char** path, uint32_t* size, uint32_t at,
                            const char* text, uint64_t length, uint32_t* end);

} // namespace VORN
