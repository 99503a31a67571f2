// The argument checks both ReFS volumes run before a control code's
// handler, in one fixed order: input present and large enough, output
// present and large enough, then for codes that take an object the handle
// at input byte 0, followed only when it names an object open on the
// volume (a directory or a file).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "api/log.h"
#include "api/status.h"
#include "api/trace.h"
#include "fslib/fsobject.h"

namespace VORN {

struct RefsControlRule {
    uint16_t code;
    uint8_t inputMin;   // 0: the input is not checked
    uint8_t outputMin;
    bool object;        // input byte 0 holds an object handle
    bool unchecked;     // the handler checks its own buffers
};

// The rule of code, or null.
inline const RefsControlRule* RefsFindControl(const RefsControlRule* rules, size_t count, uint64_t code) {
    for (size_t i = 0; i < count; ++i)
        if (rules[i].code == code) return &rules[i];
    return nullptr;
}

// isOpen(handle) tells whether a caller's address is an open object of the
// volume: nothing else is ever followed.
template <typename IsOpen>
api::status_t RefsCheckControl(const RefsControlRule& rule, api::ILog* log, const void* input, uint64_t inputSize,
                               const void* output, uint64_t outputSize, IsOpen isOpen, CFSObject** object) {
    *object = nullptr;
    if (rule.unchecked) return api::OK;
    if (rule.inputMin && (!input || inputSize < rule.inputMin)) return API_ERR(log, api::ERR_INVALIDARG);
    if (!output) return API_ERR(log, api::ERR_INVALIDARG);
    if (outputSize < rule.outputMin) return api::ERR_BUFFERTOOSMALL;
    if (!rule.object) return api::OK;
    uint64_t handle = 0;
    std::memcpy(&handle, input, 8);
    auto* candidate = reinterpret_cast<CFSObject*>(static_cast<uintptr_t>(handle));
    if (!handle || !isOpen(candidate) ||
        (candidate->GetKind() != FS_KIND_DIR && candidate->GetKind() != FS_KIND_FILE))
        return API_ERR(log, api::ERR_INVALIDARG);
    *object = candidate;
    return api::OK;
}

// One control call as its handler sees it.
template <typename Volume>
struct RefsControlCallOf {
    Volume* volume;
    api::ILog* log;
    const uint8_t* input;
    uint64_t inputSize;
    uint8_t* output;
    uint64_t outputSize;
    uint64_t* returned;
    CFSObject* object;   // rules with `object`: an open object of this volume
};

// Finds code's rule, runs its checks and then its handler (handlers[i]
// serves rules[i]); a volume not mounted answers only after the checks.
template <typename Volume, size_t N, typename IsOpen>
api::status_t RefsDispatchControl(const char* volumeName, Volume* volume, api::ILog* log, bool mounted,
                                  const RefsControlRule (&rules)[N],
                                  api::status_t (*const (&handlers)[N])(RefsControlCallOf<Volume>&),
                                  IsOpen isOpen, uint64_t code, const void* input, uint64_t inputSize,
                                  void* output, uint64_t outputSize, uint64_t* returned) {
    uint64_t local = 0;
    if (!returned) returned = &local;
    *returned = 0;
    const RefsControlRule* rule = RefsFindControl(rules, N, code);
    if (!rule) {
        if (log) log->Print(api::LOG_W, 0, "%s::IoControl(%llu): is not implemented", volumeName,
                            static_cast<unsigned long long>(code));
        return api::ERR_NOTSUPPORTED;
    }
    RefsControlCallOf<Volume> call{volume,  log,        static_cast<const uint8_t*>(input), inputSize,
                                   static_cast<uint8_t*>(output), outputSize, returned, nullptr};
    if (api::status_t st = RefsCheckControl(*rule, log, input, inputSize, output, outputSize, isOpen, &call.object))
        return st;
    if (!mounted) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    return handlers[rule - rules](call);
}

} // namespace VORN
