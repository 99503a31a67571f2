// The argument checks both ReFS volumes run before a control code's
// handler, in one fixed order: input present and large enough, output
// present and large enough, then for codes that take an object the handle
// at input byte 0, followed only when it names an object open on the
// volume (a directory or a file).
#pragma once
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

} // namespace VORN
