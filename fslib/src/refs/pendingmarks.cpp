// Pending cluster marks of a B+ table: clusters whose state is settled when
// the table's group is written, kept as one bit per cluster in in-memory rows
// of 512-cluster chunks.
#include <cstring>
#include "api/bitrun.h"
#include "api/byteorder.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kBitmapBytes = REFS_PENDING_CHUNK / 8;
static_assert(REFS_PENDING_BITS_AT + kBitmapBytes <= REFS_PENDING_VALUE, "the bitmap lies inside the value");

} // namespace

api::status_t CmsBPlusTable::MarkPendingRange(CmsTrCtx* tr, uint64_t start, uint64_t count, bool mark) {
    if (count > ~uint64_t{0} - start) return REFS_INVALID_PARAMETER;
    if (!m_pending) {
        const CmsSchemaTable* schemas = tr->Volume()->schemas;
        const uint8_t* schema = schemas ? schemas->Find(REFS_PENDING_SCHEMA) : nullptr;
        m_pending = CmsTable::New<CmsAvlTable>(GetMemoryManager(), schema);
        if (!m_pending) return api::ERR_NOMEMORY;
        if (api::status_t st = MarkDirty(tr, 0)) return st;
    }
    const uint64_t end = start + count;
    if (mark && count) tr->NoteMarkedRange(this, start, end);
    while (start < end) {
        const uint64_t chunk = start & ~uint64_t{REFS_PENDING_CHUNK - 1};
        uint8_t value[REFS_PENDING_VALUE] = {};
        api::PutLe64(value, chunk);
        api::PutLe64(value + 8, REFS_PENDING_CHUNK);
        const CmsRow key{16, value, 0, nullptr};
        CmsRow row{};
        api::status_t st = m_pending->FindAt(tr, key, 0, &row, nullptr, nullptr);
        if (st == REFS_NOT_FOUND) {
            if ((st = MarkDirty(tr, 0))) return st;
            const uint8_t* record = nullptr;
            // The key is the value's first 16 bytes: one copy is stored.
            if ((st = m_pending->Insert(tr, {16, value, REFS_PENDING_VALUE, value}, 0, 0, &record, nullptr)))
                return st;
            row = RefsRowRecordRow(record);
        } else if (st) {
            return st;
        }
        if (row.valueLength < REFS_PENDING_BITS_AT + kBitmapBytes) return REFS_DISK_CORRUPT;
        uint8_t* stored = const_cast<uint8_t*>(row.value) + REFS_PENDING_BITS_AT;
        const uint64_t last = end - chunk < REFS_PENDING_CHUNK ? end : chunk + REFS_PENDING_CHUNK;
        if (mark) api::SetBits(stored, start - chunk, last - start);
        else api::ClearBits(stored, start - chunk, last - start);
        start = last;
    }
    return api::OK;
}

api::status_t CmsBPlusTable::DeletePending(CmsTrCtx* tr) {
    if (!m_pending) return api::OK;
    for (;;) {
        CmsRow row{};
        api::status_t st = m_pending->FindAt(tr, {}, REFS_FIND_FIRST, &row, nullptr, nullptr);
        if (st == REFS_NOT_FOUND) return api::OK;
        if (st) return st;
        // The key lies in the record being freed: delete by a copy.
        uint8_t key[16] = {};
        std::memcpy(key, row.key, row.keyLength < sizeof(key) ? row.keyLength : sizeof(key));
        if ((st = m_pending->Delete(tr, {16, key, 0, nullptr}, 0))) return st;
    }
}

} // namespace VORN
