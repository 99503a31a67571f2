// The rows of the ReFS v1 volume information table: written by a format,
// read by every mount, changed at the first read-write mount.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1node.h"
#include "fslib/refs1page.h"
#include "fslib/refs1schema.h"
#include "fslib/refs1table.h"
#include "fslib/refs1volinfo.h"

namespace VORN {

namespace {

// Stores the volume record and the label as two rows of one table, each found by a 64-bit
// little-endian key. Changes to the record go through ReadRecord, an edit of the copied bytes and
// WriteRecord, so fields the edit does not touch survive. Nothing here commits: the rows are
// changed within the caller's transaction context.
struct RowKey {
    explicit RowKey(uint64_t k) { api::PutLe64(bytes, k); }
    // Points into this object, so the RowKey must outlive the key it returns.
    CmsKey1 Key() const { return {8, bytes}; }
    uint8_t bytes[8];
};

constexpr uint32_t kSplit = 50;

// The stored record, copied out; 0xC0000012 unless it holds 464 bytes of
// major version 1.
api::status_t ReadRecord(CmsTrCtx1* ctx, CmsTable1* table, uint8_t out[REFS1_VOLREC_BYTES],
                         CmsVolumeRecord1* record) {
    CmsRowBuffer row(ctx->memMgr);
    const RowKey key(REFS1_ROW_VOLUME_RECORD);
    if (api::status_t st = table->FindRow(ctx, key.Key(), &row, 0)) return st;
    const CmsRow& v = row.View();
    if (api::status_t st = RefsParseVolumeRecord1(v.value, v.valueLength, record)) return st;
    // Parsing has already checked that the value holds at least this many bytes.
    std::memcpy(out, v.value, REFS1_VOLREC_BYTES);
    return api::OK;
}

api::status_t WriteRecord(CmsTrCtx1* ctx, CmsTable1* table, const uint8_t record[REFS1_VOLREC_BYTES]) {
    const RowKey key(REFS1_ROW_VOLUME_RECORD);
    return table->UpdateRow(ctx, {8, key.bytes, REFS1_VOLREC_BYTES, record});
}

} // namespace

uint32_t RefsMaxLabelUnits1() {
    uint32_t maxRow = 0;
    for (const CmsSchemaDesc1& d : kRefs1FileSchemas)
        if (d.id == REFS1_VOLINFO_SCHEMA) maxRow = d.maxRow;
    // The largest row the table's insert takes, by the size it counts.
    const uint8_t key[8]{};
    uint32_t units = REFS_LABEL_MAX_BYTES / 2;
    // Counts down from the longest label, so the first size that passes both the schema's row
    // limit and the room in a node is the answer; 0 means none did.
    while (units) {
        const uint32_t size = RefsRowSize1({8, key, units * 2, nullptr});
        if (size <= uint64_t{maxRow} + 16 && size + 4 <= REFS1_NODE_ROOM - REFS1_INDEX_HEADER) break;
        --units;
    }
    return units;
}

api::status_t RefsWriteVolumeRows1(CmsTrCtx1* ctx, CmsTable1* table, uint64_t created, const uint16_t* label,
                                   uint32_t units) {
    // An empty label may be null. The limit on units also keeps the doubled byte count small.
    if (!ctx || !table || (units && !label) || units > REFS_LABEL_MAX_BYTES / 2) return api::ERR_INVALIDARG;
    uint8_t record[REFS1_VOLREC_BYTES];
    RefsBuildVolumeRecord1(created, record);
    const RowKey recordKey(REFS1_ROW_VOLUME_RECORD);
    if (api::status_t st = table->InsertRow(ctx, {8, recordKey.bytes, REFS1_VOLREC_BYTES, record}, kSplit, 0))
        return st;
    // The row holds UTF-16LE whatever the host's order.
    CmsRowBuffer value(ctx->memMgr);
    if (api::status_t st = value.Allocate(8, units * 2, 0, 0)) return st;
    const RowKey labelKey(REFS1_ROW_LABEL);
    std::memcpy(value.Key(), labelKey.bytes, 8);
    for (uint32_t i = 0; i < units; ++i) api::PutLe16(value.Value() + 2 * i, label[i]);
    // An empty label still gets its row, because RefsLoadVolumeRows1 fails when the row is
    // missing. If this insert fails, the record row is already in the table and undoing it is left
    // to the caller.
    return table->InsertRow(ctx, value.View(), kSplit, 0);
}

api::status_t RefsLoadVolumeRows1(CmsTrCtx1* ctx, CmsTable1* table, api::IMemoryManager* mm,
                                  CmsVolumeRecord1* record, uint16_t** label, uint32_t* units) {
    if (!ctx || !table || !record || (label && (!mm || !units))) return api::ERR_INVALIDARG;
    uint8_t bytes[REFS1_VOLREC_BYTES];
    if (api::status_t st = ReadRecord(ctx, table, bytes, record)) return st;
    // Without a label pointer only the record is read.
    if (!label) return api::OK;
    *label = nullptr;
    *units = 0;
    CmsRowBuffer row(ctx->memMgr);
    const RowKey key(REFS1_ROW_LABEL);
    if (api::status_t st = table->FindRow(ctx, key.Key(), &row, 0)) return st;
    const CmsRow& v = row.View();
    uint32_t n = 0;
    if (api::status_t st = RefsParseLabel(v.valueLength, &n)) return st;
    // An empty label succeeds with a null pointer and 0 units, so callers must not expect a
    // terminated string.
    if (!n) return api::OK;
    // The extra unit holds the terminator and is not counted in units. The caller owns the text
    // and frees it through mm.
    auto* text = static_cast<uint16_t*>(mm->Alloc((n + 1) * sizeof(uint16_t), 0));
    if (!text) return api::ERR_NOMEMORY;
    for (uint32_t i = 0; i < n; ++i) text[i] = api::GetLe16(v.value + 2 * i);
    text[n] = 0;
    *label = text;
    *units = n;
    return api::OK;
}

api::status_t RefsUpdateVolumeFlag1(CmsTrCtx1* ctx, CmsTable1* table, uint32_t flag, bool set) {
    if (!ctx || !table) return api::ERR_INVALIDARG;
    uint8_t bytes[REFS1_VOLREC_BYTES];
    CmsVolumeRecord1 record{};
    if (api::status_t st = ReadRecord(ctx, table, bytes, &record)) return st;
    // Edits the raw copy; the parsed record serves only to validate the row.
    RefsSetVolumeFlags(bytes, flag, set);
    return WriteRecord(ctx, table, bytes);
}

api::status_t RefsMarkFirstMountRow1(CmsTrCtx1* ctx, CmsTable1* table, bool* changed) {
    if (changed) *changed = false;
    if (!ctx || !table) return api::ERR_INVALIDARG;
    uint8_t bytes[REFS1_VOLREC_BYTES];
    CmsVolumeRecord1 record{};
    if (api::status_t st = ReadRecord(ctx, table, bytes, &record)) return st;
    // On a volume already marked, nothing is written and changed stays false. It turns true only
    // after the row update succeeded.
    if (!RefsMarkFirstMount1(bytes)) return api::OK;
    if (api::status_t st = WriteRecord(ctx, table, bytes)) return st;
    if (changed) *changed = true;
    return api::OK;
}

} // namespace VORN
