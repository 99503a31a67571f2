// The table interface of the ReFS v1 object store (17 operations), the row
// format shared by all v1 tables, and the generic operations on top of the
// interface: reading through a cursor, copying a row out, and values of
// chunked tables stored as a series of chunks behind an 8-byte head
// {u32 total value length, u32 offset of this chunk}.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/avltable.h"
#include "fslib/refs1schema.h"
#include "fslib/refs1trctx.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"

namespace VORN {

class CmsTableCursor1;

// Row header (16 bytes), then key and value, each 8-byte aligned.
inline constexpr uint32_t REFS1_ROW_HEADER = 16;
inline constexpr uint16_t REFS1_ROW_KEYLESS = 0x2;  // keyless last entry of an inner node
inline constexpr uint16_t REFS1_ROW_DEAD = 0x4;
inline constexpr uint16_t REFS1_ROW_IN_MEMORY = 0x4000;
inline constexpr uint32_t REFS1_CHUNK_HEAD = 8;

// Table flags.
inline constexpr uint32_t REFS1_TABLE_EMBEDDED = 0x1;
inline constexpr uint32_t REFS1_TABLE_OPENED = 0x20;
inline constexpr uint32_t REFS1_TABLE_DROPPED = 0x40;
inline constexpr uint32_t REFS1_TABLE_DROPPED_DIRTY = 0x2000;
inline constexpr uint32_t REFS1_TABLE_AUXILIARY = 0x4000;
inline constexpr uint32_t REFS1_TABLE_ON_REQUEST = 0x8000;


// A chunked table's key without its 8-byte head.
inline CmsKey1 RefsStripHead1(CmsKey1 k) {
    return k.length >= REFS1_CHUNK_HEAD ? CmsKey1{k.length - REFS1_CHUNK_HEAD, k.data + REFS1_CHUNK_HEAD}
                                        : CmsKey1{0, k.data};
}

// Row sizes and layout.
inline uint32_t RefsRound8(uint32_t v) { return (v + 7) & ~7u; }
// Size of the row BuildRow lays out (the key stored inside the value when it
// lies wholly inside it); 0 when it would not fit 32 bits.
uint32_t RefsRowSize1(const CmsRow& row);
void RefsBuildRow1(uint8_t* out, const CmsRow& row, uint16_t rowFlags, uint32_t zeroTail);
// The key and value of a stored row, bounded by `room` bytes; false when the
// header's fields leave the room.
bool RefsParseRow1(const uint8_t* row, uint32_t room, CmsRow* out);

class CmsTable1 : public CmsReferenced, public CmsUndoTarget1 {
public:
    CmsTable1(api::IMemoryManager* mm, const CmsSchemaDesc1& desc) : CmsReferenced(mm), schema(desc) {}

    // slot 2
    virtual api::status_t ReadRootData(CmsTrCtx1* ctx, bool forUpdate, uint8_t** data, uint32_t* length,
                                       CmsNodeRef1* ref, uint32_t passFlag) = 0;
    virtual api::status_t EnsureEmpty(CmsTrCtx1* ctx) = 0;
    virtual bool IsSameTable(const CmsTable1* other) const = 0;
    virtual api::status_t Open(CmsTrCtx1* ctx, void* allocator, uint64_t objectId, bool load, uint32_t level,
                               const CmsRow* initialRow, bool reopen) = 0;
    virtual api::status_t Find(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags, void* hint) = 0;
    virtual api::status_t GetLastRow(CmsTrCtx1* ctx, CmsRowBuffer* out) = 0;
    virtual api::status_t FindAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref,
                                 void* hint) = 0;
    virtual api::status_t GetNextFrom(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, uint32_t reserved, CmsRow* out,
                                      CmsNodeRef1* ref, CmsNodeRef1* position) = 0;
    virtual void ReleaseNodeRef(CmsTrCtx1* ctx, CmsNodeRef1* ref, bool failed) = 0;
    virtual api::status_t CursorNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t level) = 0;
    virtual void CloseCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor) = 0;
    virtual void ResetPosition(CmsNodeRef1* ref) = 0;
    virtual api::status_t Insert(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                                 CmsNodeRef1* position, void* prebuilt) = 0;
    virtual api::status_t Delete(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) = 0;
    // slot 16
    virtual api::status_t Update(CmsTrCtx1* ctx, const CmsRow& row) = 0;

    // Tables record no undo of their own unless they say so.
    api::status_t ApplyUndo(CmsTrCtx1*, CmsUndoRecord1*) override { return REFS_NOT_SUPPORTED; }

    // Generic operations.
    bool Chunked() const { return (schema.flags & REFS1_SCHEMA_CHUNKED) != 0; }
    api::status_t FindRow(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags);
    api::status_t FindRowAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref, void* hint);
    api::status_t GetNextRowFrom(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, uint32_t reserved, CmsRow* out,
                                 CmsNodeRef1* ref, CmsNodeRef1* position);
    api::status_t ReadNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t flags, CmsRowBuffer* out,
                           uint32_t level);
    api::status_t CopyRowToBuffer(CmsTrCtx1* ctx, const CmsRow& row, CmsRowBuffer* out);
    api::status_t InsertChunked(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                                CmsNodeRef1* position, void* prebuilt);
    api::status_t UpdateChunked(CmsTrCtx1* ctx, const CmsRow& row);
    api::status_t DeleteChunked(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags);
    api::status_t UpdateRow(CmsTrCtx1* ctx, const CmsRow& row);
    // The insert the schema asks for: chunked when its keys carry the head.
    api::status_t InsertRow(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail);

    CmsSchemaDesc1 schema;
    uint32_t tableFlags = 0;
    CmsTable1* owner = nullptr; // the table this one belongs to, or none

private:
    api::status_t WithHead(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer** buffer);
};

} // namespace VORN
