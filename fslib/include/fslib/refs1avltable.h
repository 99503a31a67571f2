// The in-memory table of the ReFS v1 object store: rows in the shared row
// format (flag 0x4000), each behind an AVL link header, ordered through the
// search context the operation pushes on its transaction.
#pragma once
#include <cstdint>
#include "fslib/avltable.h"
#include "fslib/refs1table.h"

namespace VORN {

// Position outcomes.
inline constexpr uint32_t REFS1_AT_EXACT = 1;
inline constexpr uint32_t REFS1_AT_BEFORE = 2;
inline constexpr uint32_t REFS1_AT_AFTER = 3;

// Delete flag: unlink the row but leave its node to the caller, who found
// it before and frees it with FreeRowByValue.
inline constexpr uint32_t REFS1_DELETE_KEEP = 0x1;

class CmsAvlTable1 : public CmsTable1 {
public:
    // A table of a schema that can be searched (RefsCheckSchema1), else
    // REFS_INVALID_PARAMETER; ERR_NOMEMORY without memory.
    static api::status_t Create(api::IMemoryManager* mm, const CmsSchemaDesc1& schema, CmsAvlTable1** out);
    CmsAvlTable1(api::IMemoryManager* mm, const CmsSchemaDesc1& desc);

    api::status_t ReadRootData(CmsTrCtx1*, bool, uint8_t**, uint32_t*, CmsNodeRef1*, uint32_t) override;
    api::status_t EnsureEmpty(CmsTrCtx1*) override;
    bool IsSameTable(const CmsTable1* other) const override { return other == this; }
    api::status_t Open(CmsTrCtx1*, void*, uint64_t, bool, uint32_t, const CmsRow*, bool) override { return api::OK; }
    api::status_t Find(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags, void* hint) override;
    api::status_t GetLastRow(CmsTrCtx1* ctx, CmsRowBuffer* out) override;
    api::status_t FindAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref,
                         void* hint) override;
    api::status_t GetNextFrom(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, uint32_t reserved, CmsRow* out,
                              CmsNodeRef1* ref, CmsNodeRef1* position) override;
    void ReleaseNodeRef(CmsTrCtx1*, CmsNodeRef1*, bool) override {}
    api::status_t CursorNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t level) override;
    void CloseCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor) override;
    void ResetPosition(CmsNodeRef1*) override {}
    // prebuilt: a row made by AllocRowNode, linked as it is.
    api::status_t Insert(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                         CmsNodeRef1* position, void* prebuilt) override;
    api::status_t Delete(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) override;
    api::status_t Update(CmsTrCtx1* ctx, const CmsRow& row) override;

    // A node holding the row built from row; null without memory.
    uint8_t* AllocRowNode(const CmsRow& row, uint32_t zeroTail);
    // Frees the node of a stored row given its value pointer and key length.
    void FreeRowByValue(const uint8_t* value, uint32_t keyLength);
    void FreeRow(uint8_t* row);
    uint32_t RowCount() const { return m_rows.elementCount; }

private:
    // Looks key up with the context's routines; the outcome and node.
    api::status_t Lookup(CmsTrCtx1* ctx, CmsKey1 key, uint32_t callerFlags, uint8_t* prepared, AvlNode** node,
                         uint32_t* result);
    api::status_t Link(CmsTrCtx1* ctx, uint8_t* row, CmsNodeRef1* position);

    CAvlTable m_rows{};
};

} // namespace VORN
