// A stream's extent table read as extent rows for the look-ups.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1stream.h"
#include "fslib/refs1table.h"

namespace VORN {

namespace {

// The range key that finds the row holding `block`.
struct BlockKey {
    BlockKey(uint64_t block, uint64_t count) {
        api::PutLe64(bytes, block);
        api::PutLe64(bytes + 8, count);
    }
    CmsKey1 Key() const { return {16, bytes}; }
    uint8_t bytes[16];
};

} // namespace

api::status_t CmsExtentTableSource1::Answer(const CmsRow& row, CmsExtent1* out) {
    CmsExtent1 e{};
    if (RefsParseExtent1(row.value, row.valueLength, &e)) return REFS_DISK_CORRUPT;
    // The key names the row's range; a row saying otherwise breaks the order.
    if (row.keyLength < 16 || api::GetLe64(row.key) != e.virtualStart || api::GetLe64(row.key + 8) != e.length)
        return REFS_DISK_CORRUPT;
    e.checksums = nullptr;
    *out = e;
    std::memcpy(m_lastKey, row.key, 16);
    m_have = true;
    return api::OK;
}

api::status_t CmsExtentTableSource1::AtOrBefore(uint64_t block, CmsExtent1* out) {
    m_have = false;
    const BlockKey k(block, 1);
    CmsRow row{};
    CmsNodeRef1 ref{};
    api::status_t st = m_table->FindAt(m_ctx, k.Key(), 0, &row, &ref, nullptr);
    if (!st) st = Answer(row, out);
    m_table->ReleaseNodeRef(m_ctx, &ref, st != api::OK && st != REFS_NOT_FOUND);
    return st;
}

// The cursor starts at the row holding `block` when there is one; the
// look-ups ask only for blocks no row holds.
api::status_t CmsExtentTableSource1::After(uint64_t block, CmsExtent1* out) {
    m_have = false;
    const BlockKey k(block, 1);
    CmsRow row{};
    CmsNodeRef1 ref{};
    api::status_t st = m_table->GetNextFrom(m_ctx, k.Key(), 1, 0, &row, &ref, nullptr);
    if (!st) st = Answer(row, out);
    m_table->ReleaseNodeRef(m_ctx, &ref, false);
    return st == REFS_NOT_FOUND ? REFS_END_OF_WALK : st;
}

api::status_t CmsExtentTableSource1::Next(CmsExtent1* out) {
    if (!m_have) return REFS_END_OF_WALK;
    // The first row past the last one answered: the cursor from its end
    // starts at the row holding that block, or the first one after it.
    const uint64_t end = api::GetLe64(m_lastKey) + api::GetLe64(m_lastKey + 8);
    if (end < api::GetLe64(m_lastKey)) return REFS_END_OF_WALK;
    return After(end, out);
}

} // namespace VORN
