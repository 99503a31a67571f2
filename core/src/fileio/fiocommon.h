// Helpers shared by the file service and its file layers.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/file.h"
#include "api/log.h"
#include "api/memory.h"

namespace core::fio {

// Records a failed system call as a root error: the error number, the
// operating-system source, the system's text for it and a message naming the
// call. The caller answers what fits (usually api::ErrnoToError(err)).
void TraceOs(api::ILog* log, int err, const char* file, uint64_t line, const char* fmt, ...) API_PRINTF(5, 6);

// A terminated copy of n bytes of text from the memory manager; null when
// refused.
char* DupText(api::IMemoryManager* mm, const char* text, size_t n);
char* DupText(api::IMemoryManager* mm, const char* text);

// Overwrites secret bytes so that the stores are not optimised away.
void Wipe(void* data, size_t n);

} // namespace core::fio

#define FIO_OS(log, err, ...) ::core::fio::TraceOs((log), (err), __FILE__, __LINE__, __VA_ARGS__)
