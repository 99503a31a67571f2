// Walking the blocks and operations of redo log data.
#include "api/byteorder.h"
#include "fslib/refslogdata.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Walks redo log data as blocks, each block as operations, and reaches an operation's keys and
// fields through offset tables inside it. Both walkers keep their position in the caller's offset,
// move it only on success, and return false at the end of the data as well as on sizes that do not
// fit. The optional damaged flag tells the two apart; it is set but never cleared here. Results
// point into the caller's buffer, so that must outlive them.
bool RefsNextLogBlock(const uint8_t* data, uint32_t length, uint32_t* offset, uint32_t* number, RefsLogBlock* out,
                      bool* damaged) {
    if (*offset > length || length - *offset < 8) return false;
    const uint8_t* b = data + *offset;
    const uint64_t body = api::GetLe32(b), header = api::GetLe32(b + 4), left = length - *offset;
    // A zero body size ends the data quietly. The sum is taken in 64 bits and cannot wrap: with
    // 100 bytes left, header 8 and body 93 make 101 and count as damage.
    if (body < REFS_LOGOP_HEADER || header < 8 || header + body > left) {
        if (damaged && body) *damaged = true;
        return false;
    }
    out->body = b + header;
    out->length = uint32_t(body);
    out->number = (*number)++;
    *offset += uint32_t(header + body);
    return true;
}

bool RefsNextLogOp(const RefsLogBlock& block, uint32_t* offset, RefsLogOp* out, bool* damaged) {
    if (*offset > block.length || block.length - *offset < REFS_LOGOP_HEADER) return false;
    const uint8_t* o = block.body + *offset;
    const uint32_t size = api::GetLe32(o);
    if (size == 0) return false;
    if (size > block.length - *offset) {
        if (damaged) *damaged = true;
        return false;
    }
    out->at = o;
    out->size = size;
    out->type = api::GetLe32(o + 4);
    out->keyCount = api::GetLe32(o + 8);
    out->keyTable = api::GetLe32(o + 12);
    out->fieldCount = api::GetLe32(o + 16);
    out->fieldTable = api::GetLe32(o + 20);
    out->generation = api::GetLe64(o + 32);
    out->flags = api::GetLe32(o + 44);
    // Sizes under the header leave the header's own bytes as the operation.
    if (size < REFS_LOGOP_HEADER) out->keyCount = out->fieldCount = 0;
    // Hides the last field: a count of 3 becomes 2, so asking for index 2 then yields
    // REFS_DISK_CORRUPT.
    if ((out->flags & REFS_LOGOP_EXTRA_FIELD) && out->fieldCount) {
        --out->fieldCount;
        out->flags &= ~REFS_LOGOP_EXTRA_FIELD;
    }
    *offset += size;
    return true;
}

namespace {

api::status_t Entry(const RefsLogOp& op, uint32_t table, uint32_t count, uint32_t index, const uint8_t** at,
                    uint32_t* length) {
    if (index >= count) return REFS_DISK_CORRUPT;
    const uint64_t entry = uint64_t(table) + 8 * uint64_t(index);
    if (entry + 8 > op.size) return REFS_DISK_CORRUPT;
    const uint64_t offset = api::GetLe32(op.at + entry), size = api::GetLe32(op.at + entry + 4);
    // Testing the offset first keeps the subtraction from wrapping. An empty item may start right
    // at the operation's end, so callers must check the length before reading.
    if (offset > op.size || size > op.size - offset) return REFS_DISK_CORRUPT;
    *at = op.at + offset;
    *length = uint32_t(size);
    return api::OK;
}

} // namespace

api::status_t RefsLogOpKey(const RefsLogOp& op, uint32_t index, const uint8_t** at, uint32_t* length) {
    return Entry(op, op.keyTable, op.keyCount, index, at, length);
}

api::status_t RefsLogOpField(const RefsLogOp& op, uint32_t index, const uint8_t** at, uint32_t* length) {
    return Entry(op, op.fieldTable, op.fieldCount, index, at, length);
}

} // namespace VORN
