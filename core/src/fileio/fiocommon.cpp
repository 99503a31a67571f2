/*
 * Turns failed system calls into log records, copies text into blocks from the memory manager and
 * wipes buffers; it keeps no state, and a null log or refused memory is tolerated.
 */
#include "fiocommon.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace core::fio {

void TraceOs(api::ILog* log, int err, const char* file, uint64_t line, const char* fmt, ...) {
    if (!log) return;
    char text[256];
    // The GNU form may return constant text and leave the buffer untouched, so the returned
    // pointer is used and not the buffer.
    const char* sys = strerror_r(err, text, sizeof(text));
    if (!sys || !*sys) sys = "Unknown error in strerror_r() call.";
    // Two paths and the call's name fit.
    char message[2 * 4096 + 64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    (void)log->TraceRootFmt(static_cast<uint32_t>(err), api::LOG_SRC_OS, sys, file, line, "%s", message);
}

char* DupText(api::IMemoryManager* mm, const char* text, size_t n) {
    if (!mm) return nullptr;
    auto* copy = static_cast<char*>(mm->Alloc(n + 1, 0));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char* DupText(api::IMemoryManager* mm, const char* text) {
    return text ? DupText(mm, text, std::strlen(text)) : nullptr;
}

void Wipe(void* data, size_t n) {
    if (data && n) explicit_bzero(data, n);
}

} // namespace core::fio
