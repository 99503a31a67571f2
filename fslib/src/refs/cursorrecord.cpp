// A cursor's own copy of its start row or current row.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refscursor.h"
#include "fslib/refsbnode.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

// rowCopy points either at the inline buffer or at a heap block. Pointing it back to the inline
// buffer makes a repeated call harmless.
void CmsTableCursor::FreeRecord() {
    if (rowCopy != rowInline) GetMemoryManager()->Free(rowCopy);
    rowCopy = rowInline;
}

// The old copy is freed or zeroed first, so the source row must not lie in rowCopy.
api::status_t CmsTableCursor::ReserveRecord(uint32_t bytes) {
    FreeRecord();
    if (bytes <= sizeof(rowInline)) {
        std::memset(rowInline, 0, sizeof(rowInline));
        return api::OK;
    }
    // Rounds up to a multiple of 32, so 65 becomes 96; the 64-bit sum cannot wrap for sizes near
    // 2^32.
    const uint64_t rounded = (uint64_t{bytes} + 31) & ~uint64_t{31};
    auto* p = static_cast<uint8_t*>(GetMemoryManager()->Alloc(rounded, api::MEM_ZERO));
    if (!p) return api::ERR_NOMEMORY;
    rowCopy = p;
    return api::OK;
}

api::status_t CmsTableCursor::SetStartRecord(const CmsRow& row) {
    const uint64_t size = RefsRowRecordSize(row, false);
    if (!size) return api::ERR_INVALIDARG;
    if (api::status_t st = ReserveRecord(static_cast<uint32_t>(size))) return st;
    RefsBuildRowRecord(row, false, 0, 0, rowCopy);
    recordBytes = static_cast<uint32_t>(size);
    view = RefsRowRecordRow(rowCopy);
    return api::OK;
}

api::status_t CmsTableCursor::CopyCurrentRecord() {
    const uint32_t size = RefsRecordBytes(current, UINT32_MAX);
    if (!size) return REFS_DISK_CORRUPT;
    if (api::status_t st = ReserveRecord(size)) return st;
    std::memcpy(rowCopy, current, size);
    recordBytes = size;
    // The view points into the copy, so it lasts only until the next reserve or free.
    view = RefsRowRecordRow(rowCopy);
    return api::OK;
}

api::status_t CmsTableCursor::SaveCurrentRow() {
    if (flags & REFS_CURSOR_WHOLE_ROW) return CopyCurrentRecord();
    // Without the whole-row flag only the key is kept, and the saved record has an empty value.
    const CmsRow r = RefsRowRecordRow(current);
    return SetStartRecord({r.keyLength, r.key, 0, nullptr});
}

} // namespace VORN
