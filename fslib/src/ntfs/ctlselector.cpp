// Reading the stream selector of per-object control requests.
#include "ctlselector.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsdir.h"

namespace VORN {

namespace {
// Turns the raw bytes of a request into an NtfsCtlSelector that names one attribute. The layout
// gives the field offsets, so requests with different inputs share this code. When the type is 0,
// the record decides between the directory index and the unnamed data, if the request allows
// defaults.
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};
} // namespace

api::status_t NtfsReadSelector(CFileSystemNtfs* volume, CFileRecord* record, const uint8_t* input, uint64_t inputSize,
                               const NtfsCtlSelectorLayout& layout, NtfsCtlDefault defaults, bool alwaysInstance,
                               NtfsCtlSelector* out) {
    api::ILog* log = volume->GetLog();
    *out = NtfsCtlSelector{};
    out->type = NtfsGet32(input + layout.typeAt);
    const uint32_t nameBytes = NtfsGet16(input + layout.nameBytesAt);
    if (out->type && (out->type < 16 || (out->type & 15))) return API_ERR(log, api::ERR_INVALIDARG);
    // The limit of 510 bytes matches the 255 units the selector can hold, so the copy below stays
    // inside its array.
    if (nameBytes > 2 * 255 || inputSize < uint64_t{layout.nameAt} + nameBytes) return API_ERR(log, api::ERR_INVALIDARG);
    out->units = nameBytes / 2;
    for (uint32_t i = 0; i < out->units; ++i) out->name[i] = NtfsGet16(input + layout.nameAt + 2 * i);
    out->explicitType = out->type != 0;
    if (out->explicitType && layout.instanceAt >= 0) {
        out->instance = NtfsGet16(input + layout.instanceAt);
        if (alwaysInstance) {
            out->withInstance = true;
        } else if (layout.useAt >= 0 && input[layout.useAt]) {
            const uint8_t* def = volume->FindAttrDef(out->type);
            // The instance counts only for types that $AttrDef marks as indexable; an unknown type
            // has no definition and goes without it.
            out->withInstance = def && (NtfsGet32(def + NTFS_ATTRDEF_FLAGS) & NTFS_ATTRDEF_INDEXABLE);
        }
    }
    if (out->explicitType || defaults == NtfsCtlDefault::kNone) return api::OK;
    if (record->IsDirectory()) {
        // Type 0xA0 is the index allocation and 0x90 the index root; both carry the name $I30 in a
        // directory.
        out->type = defaults == NtfsCtlDefault::kIndexAllocation ? 0xA0 : 0x90;
        std::memcpy(out->name, kI30, sizeof(kI30));
        out->units = 4;
    } else {
        out->type = 0x80;
        out->units = 0;
    }
    return api::OK;
}

CFileRecord* NtfsCtlParentRecord(const CFileSystemNtfs::ControlRequest& request) {
    if (!request.parent) return nullptr;
    return static_cast<CDirNtfs*>(request.parent)->GetRecord();
}

} // namespace VORN
