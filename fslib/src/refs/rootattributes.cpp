// What a B+ table keeps about its root outside the root node: the external
// root data written into its row in the parent, and the root attributes.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Undo record types and the flags of a type-24 record.
constexpr uint32_t kUndoAttributes = 24;
constexpr uint32_t kUndoExternal = 29;
constexpr uint8_t kHadSaved = 1, kHadTracked = 2, kHadAtWrite = 4, kNoSaved = 8;
// 16 bytes of current attributes, 16 of saved ones and a flag byte at offset 32.
constexpr uint32_t kAttributesRecord = 33;

} // namespace

// The pointer is the table's own buffer, which a later SetRootData may overwrite or free, so it
// must not be kept across one.
const uint8_t* CmsBPlusTable::ExternalRootData(uint32_t* length) const {
    *length = m_externalLength;
    return m_external;
}

// Replaces the external data as a whole. The old bytes are logged before anything changes, so a
// rollback after a later failure simply writes back what is still there. A table whose root is not
// kept in a row returns OK with its data unchanged.
api::status_t CmsBPlusTable::SetRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length) {
    if (length && !data) return REFS_INVALID_PARAMETER;
    CmsBPlusTable* g = this;
    // {u32 8, u32 old length, old bytes}
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoExternal, 8 + g->m_externalLength, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) {
        api::PutLe32(undo->data, 8);
        api::PutLe32(undo->data + 4, g->m_externalLength);
        if (g->m_externalLength) std::memcpy(undo->data + 8, g->m_external, g->m_externalLength);
    }
    tr->PushUndoRecord(undo, nullptr, nullptr);
    if (!(flags & REFS_BTABLE_ROOT_IN_ROW)) return api::OK;
    if (api::status_t st = MarkDirty(tr, REFS_DIRTY_FOR_WRITE)) return st;
    // Capacity grows in steps of 8 bytes, so a length of 13 takes 16, while m_externalLength keeps
    // the exact 13.
    const uint32_t rounded = (length + 7) & ~7u;
    if (rounded > g->m_externalCapacity) {
        auto* grown = static_cast<uint8_t*>(GetMemoryManager()->Alloc(rounded, api::MEM_ZERO));
        if (!grown) return api::ERR_NOMEMORY;
        if (g->m_externalLength) std::memcpy(grown, g->m_external, g->m_externalLength);
        if (g->m_external) GetMemoryManager()->Free(g->m_external);
        g->m_external = grown;
        g->m_externalCapacity = rounded;
    }
    if (length) std::memcpy(g->m_external, data, length);
    g->m_externalLength = length;
    flags |= REFS_BTABLE_EXTERNAL_DATA;
    return api::OK;
}

// A null value empties the external data, since it passes a length of zero.
api::status_t CmsBPlusTable::SetRootData8(CmsTrCtx* tr, const uint64_t* value) {
    uint8_t bytes[8];
    if (value) api::PutLe64(bytes, *value);
    return SetRootData(tr, value ? bytes : nullptr, value ? 8 : 0);
}

// Must run before the attributes or their flags change, because it copies both as they stand.
api::status_t CmsBPlusTable::RecordRootAttributesUndo(CmsTrCtx* tr) {
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoAttributes, kAttributesRecord, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) {
        std::memcpy(undo->data, m_attributes, 16);
        std::memcpy(undo->data + 16, m_savedAttributes, 16);
        uint8_t f = 0;
        if (flags & REFS_BTABLE_ATTRIBUTES) f |= kHadTracked;
        if (flags & REFS_BTABLE_ATTRIBUTES_SAVED) f |= kHadSaved;
        else f |= kNoSaved;
        if (flags & REFS_BTABLE_ATTRIBUTES_AT_WRITE) f |= kHadAtWrite;
        undo->data[32] = f;
    }
    tr->PushUndoRecord(undo, nullptr, nullptr);
    return api::OK;
}

// Mode 0 logs undo for a changed value. Any other mode logs none and marks the attributes as set
// at write, and mode 1 also skips keeping the previous value.
api::status_t CmsBPlusTable::SetRootAttributes(CmsTrCtx* tr, const uint8_t value[16], uint32_t mode) {
    const bool changed = !(flags & REFS_BTABLE_ATTRIBUTES) || std::memcmp(value, m_attributes, 16) != 0;
    if (changed && mode == 0) {
        if (api::status_t st = RecordRootAttributesUndo(tr)) return st;
    }
    (void)Enlist(tr);
    // The previous value is saved only once: going from A to B to C in mode 0 keeps A as long as
    // the saved flag stands.
    if (changed && mode != 1 && !(flags & (REFS_BTABLE_ATTRIBUTES_SAVED | REFS_BTABLE_ATTRIBUTES_AT_WRITE))) {
        if (api::status_t st = MarkDirty(tr, REFS_DIRTY_FOR_WRITE)) return st;
        std::memcpy(m_savedAttributes, m_attributes, 16);
        flags |= REFS_BTABLE_ATTRIBUTES_SAVED;
    }
    flags |= REFS_BTABLE_ATTRIBUTES;
    if (mode != 0) {
        if (api::status_t st = MarkDirty(tr, REFS_DIRTY_FOR_WRITE)) return st;
        flags |= REFS_BTABLE_ATTRIBUTES_AT_WRITE;
    }
    // Written last, so a failed MarkDirty leaves the current attributes as they were.
    std::memcpy(m_attributes, value, 16);
    return api::OK;
}

// Replaces the saved copy and leaves the current attributes alone. With the saved flag set,
// SetRootAttributes will not overwrite this copy.
api::status_t CmsBPlusTable::SetSavedRootAttributes(CmsTrCtx* tr, const uint8_t value[16]) {
    if (api::status_t st = MarkDirty(tr, REFS_DIRTY_FOR_WRITE)) return st;
    std::memcpy(m_savedAttributes, value, 16);
    flags |= REFS_BTABLE_ATTRIBUTES_SAVED;
    return api::OK;
}

// Undoes a root-attribute change (24) or an external root data change (29).
bool CmsBPlusTable::RollbackOutsideRoot(const CmsUndoRecord* r) {
    if (r->type == kUndoAttributes && r->data && r->length >= kAttributesRecord) {
        const uint8_t f = r->data[32];
        std::memcpy(m_attributes, r->data, 16);
        if (!(f & kNoSaved)) std::memcpy(m_savedAttributes, r->data + 16, 16);
        // All three flags are cleared and then rebuilt from the record, so one set after the
        // record was made does not survive the rollback.
        flags &= ~(REFS_BTABLE_ATTRIBUTES | REFS_BTABLE_ATTRIBUTES_SAVED | REFS_BTABLE_ATTRIBUTES_AT_WRITE);
        if (f & kHadTracked) flags |= REFS_BTABLE_ATTRIBUTES;
        if (f & kHadSaved) flags |= REFS_BTABLE_ATTRIBUTES_SAVED;
        if (f & kHadAtWrite) flags |= REFS_BTABLE_ATTRIBUTES_AT_WRITE;
        return true;
    }
    if (r->type == kUndoExternal && r->data && r->length >= 8) {
        CmsBPlusTable* g = this;
        const uint32_t old = api::GetLe32(r->data + 4);
        // The buffer only grows, so the old bytes fit where they were.
        if (old <= r->length - 8 && old <= g->m_externalCapacity) {
            if (old) std::memcpy(g->m_external, r->data + 8, old);
            g->m_externalLength = old;
        }
        return true;
    }
    // False means the record has another type, no data or too few bytes, and nothing was changed.
    return false;
}

} // namespace VORN
