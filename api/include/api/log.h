// The log: text lines, hex dumps and error traces of every module.
#pragma once
#include <cstdarg>
#include <cstdint>
#include "api/status.h"

// Declares the interface through which modules write text lines, hex dumps and error traces, and
// read back the last error. IBaseLog holds the output operations; ILog adds last-error access,
// mask and indent queries, creation of further logs and reference counting. The operations are
// pure virtual, so their declaration order fixes the slot numbers noted at the line ends;
// inserting or moving one breaks callers built against the old order.
#define API_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

namespace api {

// Level bits.
inline constexpr uint32_t LOG_E = 1;    // error
inline constexpr uint32_t LOG_W = 2;    // warning
inline constexpr uint32_t LOG_M = 4;    // message
inline constexpr uint32_t LOG_I = 8;    // information
inline constexpr uint32_t LOG_T = 16;   // trace
inline constexpr uint32_t LOG_D1 = 32;  // debug levels 1 to 3
inline constexpr uint32_t LOG_D2 = 64;
inline constexpr uint32_t LOG_D3 = 128;
// 1 + 2 + 4 + 8: errors, warnings, messages and information are in the mask, trace and the debug
// levels are not.
inline constexpr uint32_t LOG_DEFAULT_MASK = 15;

// Source index of a root error.
inline constexpr uint32_t LOG_SRC_OWN = 0;  // the system's own code ("ZQR:")
inline constexpr uint32_t LOG_SRC_OS = 1;   // operating-system code ("OS:")
inline constexpr uint32_t LOG_SRC_ESX = 2;  // ESX code ("ESX:")

class IBaseLog {
public:
    virtual bool IsEnabled(uint32_t level) = 0;                                          // 0
    // The format positions count the implicit this as argument 1, so level is 2, delta 3, fmt 4
    // and the first variable argument 5. A new parameter before fmt shifts both numbers.
    virtual uint32_t Print(uint32_t level, int32_t delta, const char* fmt, ...)
        API_PRINTF(4, 5) = 0;                                                            // 1
    virtual uint32_t Dump(uint32_t level, int32_t delta, const void* data, uint64_t size) = 0; // 2
    virtual uint32_t DumpFmt(uint32_t level, int32_t delta, const void* data, uint64_t size,
                             const char* fmt, ...) API_PRINTF(6, 7) = 0;                 // 3
    // The trace operations return 0 whatever they print: the caller returns the code.
    virtual uint32_t Trace(uint32_t code, const char* file, uint64_t line) = 0;         // 4
    virtual uint32_t TraceFmt(uint32_t code, const char* file, uint64_t line,
                              const char* fmt, ...) API_PRINTF(5, 6) = 0;                // 5
    virtual uint32_t TraceRoot(uint32_t code, uint32_t source, const char* text,
                               const char* file, uint64_t line) = 0;                    // 6
    virtual uint32_t TraceRootFmt(uint32_t code, uint32_t source, const char* text,
                                  const char* file, uint64_t line, const char* fmt, ...)
        API_PRINTF(7, 8) = 0;                                                            // 7
protected:
    // Protected and not virtual: an interface pointer cannot be deleted from outside, and the
    // destructor takes no slot, so ILog continues at 8.
    ~IBaseLog() = default;
};

class ILog : public IBaseLog {
public:
    // status_t is nodiscard, so ignoring this result warns, unlike the plain uint32_t of the
    // output operations.
    virtual status_t GetLastError(uint32_t* code, uint32_t* source) = 0;                // 8
    virtual status_t GetLastErrorText(char* buf, uint64_t size, uint64_t* needed) = 0;  // 9
    virtual void ClearLastError() = 0;                                                   // 10
    virtual uint32_t GetMask(bool root) = 0;                                             // 11
    virtual uint64_t GetIndent() = 0;                                                    // 12
    virtual status_t CreateModuleLog(const char* name, ILog** out) = 0;                 // 13
    virtual status_t CreateChild(const char* name, uint32_t mask, uint64_t indent,
                                 ILog** out) = 0;                                        // 14
    virtual uint32_t AddRef() = 0;                                                       // 15
    // Holders give a log up here, since the protected destructor rules out delete.
    virtual uint32_t Release() = 0;                                                      // 16
protected:
    ~ILog() = default;
};

} // namespace api
