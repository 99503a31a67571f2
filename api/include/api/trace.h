// One way for the libraries to trace a failure where it is detected and hand
// the code back:  `return API_ERR(m_log, ERR_INVALIDARG);`
// The log may be null; the code is returned either way.
#pragma once
#include "api/log.h"

namespace api {

// The result of Trace is dropped on purpose, so a log that fails cannot replace the code the
// caller is about to return.
inline status_t TraceError(IBaseLog* log, uint32_t code, const char* file, uint64_t line) {
    if (log) (void)log->Trace(code, file, line);
    return status_t(code);
}

inline status_t TraceRootError(IBaseLog* log, uint32_t code, uint32_t source, const char* text,
                               const char* file, uint64_t line) {
    if (log) (void)log->TraceRoot(code, source, text, file, line);
    return status_t(code);
}

} // namespace api

// A macro, so that __FILE__ and __LINE__ name the failing call and not this header.
#define API_ERR(log, code) ::api::TraceError((log), (code), __FILE__, __LINE__)

// The lambda makes the statements one expression that fits after return, and evaluates log and
// code once. The format arguments are evaluated only when the log is non-null, so they must have
// no side effects the caller relies on; at least one is required after code.
#define API_ERR_FMT(log, code, ...)                                              \
    ([&]() -> ::api::status_t {                                                  \
        auto* api_l_ = (log);                                                    \
        const uint32_t api_c_ = (code);                                          \
        if (api_l_) (void)api_l_->TraceFmt(api_c_, __FILE__, __LINE__, __VA_ARGS__); \
        return ::api::status_t(api_c_);                                          \
    }())

#define API_ERR_ROOT(log, code, source, text) \
    ::api::TraceRootError((log), (code), (source), (text), __FILE__, __LINE__)

// Here source and text are also evaluated only with a log, whereas API_ERR_ROOT evaluates them on
// every call.
#define API_ERR_ROOT_FMT(log, code, source, text, ...)                           \
    ([&]() -> ::api::status_t {                                                  \
        auto* api_l_ = (log);                                                    \
        const uint32_t api_c_ = (code);                                          \
        if (api_l_) (void)api_l_->TraceRootFmt(api_c_, (source), (text), __FILE__, __LINE__, __VA_ARGS__); \
        return ::api::status_t(api_c_);                                          \
    }())
