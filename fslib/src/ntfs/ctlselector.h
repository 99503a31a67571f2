// The stream selector of the per-object control requests: type, UTF-16
// name, instance and the default attribute of a directory or file, read from
// the caller's input with every field checked against the input size.
#pragma once
#include <cstdint>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"

namespace VORN {

struct NtfsCtlSelector {
    uint32_t type = 0;
    uint16_t name[255] = {};
    uint32_t units = 0;
    uint16_t instance = 0;
    bool withInstance = false;
    bool explicitType = false;
    const uint16_t* Name() const { return units ? name : nullptr; }
    const uint16_t* Instance() const { return withInstance ? &instance : nullptr; }
};

// Field offsets of one request's selector; instanceAt/useAt < 0: absent.
struct NtfsCtlSelectorLayout {
    uint32_t typeAt;
    uint32_t nameBytesAt;
    int32_t instanceAt;
    int32_t useAt;
    uint32_t nameAt;
};

// Defaults of a type 0: none, a directory's $I30 allocation (else the
// unnamed data), a directory's $I30 root (else the unnamed data).
enum class NtfsCtlDefault { kNone, kIndexAllocation, kIndexRoot };

// ERR_INVALIDARG for a type that is neither 0 nor a multiple of 16 from
// 16, or an input too short for the name. alwaysInstance takes the
// instance whenever a type is given; otherwise the use byte and the
// type's $AttrDef flag decide.
api::status_t NtfsReadSelector(CFileSystemNtfs* volume, CFileRecord* record, const uint8_t* input, uint64_t inputSize,
                               const NtfsCtlSelectorLayout& layout, NtfsCtlDefault defaults, bool alwaysInstance,
                               NtfsCtlSelector* out);

// The same from the request's input.
inline api::status_t NtfsReadSelector(CFileSystemNtfs* volume, const CFileSystemNtfs::ControlRequest& request,
                                      const NtfsCtlSelectorLayout& layout, NtfsCtlDefault defaults,
                                      bool alwaysInstance, NtfsCtlSelector* out) {
    return NtfsReadSelector(volume, request.record, static_cast<const uint8_t*>(request.input), request.inputSize,
                            layout, defaults, alwaysInstance, out);
}

// The request's parent directory record (null when it has none).
CFileRecord* NtfsCtlParentRecord(const CFileSystemNtfs::ControlRequest& request);

// One change of the request's file record inside a volume update, then the
// record flushed with its parent directory; failures traced and returned.
template <class F>
api::status_t NtfsCtlChange(CFileSystemNtfs* volume, const CFileSystemNtfs::ControlRequest& request, F change) {
    CFileRecord* record = request.record;
    CFileRecord* parent = NtfsCtlParentRecord(request);
    const api::status_t st = NtfsInUpdate(volume, [&]() -> api::status_t {
        if (api::status_t s = change(record)) return s;
        return record->Flush(parent, 0);
    });
    return st ? API_ERR(volume->GetLog(), st) : api::OK;
}

} // namespace VORN
