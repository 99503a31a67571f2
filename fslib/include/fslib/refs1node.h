// Nodes of the ReFS v1 B+ tables as a table sees them: node buffers handed
// out by the table's container, the container and page-allocator interfaces
// a table reaches its pages through, and the node layout inside a page (the
// 32-byte index header, the key index and child references).
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/status.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1page.h"
#include "fslib/refsobject.h"

namespace VORN {

class CmsBPlusTable1;
class CmsTrCtx1;

// Node flags of an index header.
inline constexpr uint8_t REFS1_NODE_INNER = 0x1;
inline constexpr uint8_t REFS1_NODE_ROOT = 0x2;
inline constexpr uint8_t REFS1_LEVEL_UNKNOWN = 0xF8;
// A non-root node: body u32 8, the index header at page offset 56.
inline constexpr uint32_t REFS1_NODE_BODY_HEADER = 8;
inline constexpr uint32_t REFS1_NODE_HEADER_AT = REFS1_PAGE_HEADER + REFS1_NODE_BODY_HEADER;
inline constexpr uint32_t REFS1_NODE_ROOM = REFS1_PAGE_BYTES - REFS1_NODE_HEADER_AT; // N - 56
// A child reference: u64 page and a CRC-64 descriptor of one page.
inline constexpr uint32_t REFS1_CHILD_REF_BYTES = 8 + REFS1_PAGE_DESCRIPTOR_BYTES;

// Read flags a table passes to its container.
inline constexpr uint32_t REFS1_READ_UPDATE = 0x4;
inline constexpr uint32_t REFS1_READ_CACHED_ONLY = 0x200;

// A node buffer of the volume's page cache. The container pins it for the
// table; the table gives it back with ReleaseNode.
struct CmsNode1 {
    uint64_t page;
    uint8_t* data;          // REFS1_PAGE_BYTES
    CmsBPlusTable1* table;  // the table it was read for
    uint8_t level;          // REFS1_LEVEL_UNKNOWN until read
    bool checked;           // its node layout passed the table's bounds check
    bool dirty;
    uint32_t pins;
    uint32_t generation;    // raised when rows move inside it
};

// Pages of a table's nodes: given by the table's allocator, read and cached
// by the volume's page cache.
class CmsAllocator1 : public CmsReferenced {
public:
    using CmsReferenced::CmsReferenced;
    // One free page for a node of `table`; REFS_DISK_FULL when none is left.
    virtual api::status_t AllocatePage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page) = 0;
    virtual void FreePage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t page) = 0;
    // Gives every region of a dropped table back.
    virtual api::status_t FreeAllRegions(CmsTrCtx1*) { return api::OK; }
    // Inside one of its own allocations, whose working set its nested steps
    // mark and whose roll-back undoes them.
    virtual bool MidAllocation() const { return false; }
    // A page taken mid-allocation for a node copy stands whatever becomes of
    // that allocation: the tree names the copy from then on. held false:
    // the page went back at once.
    virtual void HoldCopyPage(uint64_t, bool) {}
};

// Where a table's root lives (a root page kept by the volume, or a parent
// row), and the page cache behind it.
class CmsContainer1 : public CmsReferenced {
public:
    using CmsReferenced::CmsReferenced;
    // Container flags: 1 keeps no write-back state, 2 merges at once.
    uint32_t containerFlags = 0;

    // The root area: the node holding it, and the area's bytes.
    virtual api::status_t ReadRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t readFlags, CmsNode1** node,
                                   uint8_t** area, uint32_t* areaBytes) = 0;
    // The node a child reference names (u64 page, then its descriptor of
    // refBytes - 8 bytes), its checksum verified unless it is cached; level
    // is told to the cache (9 for an unknown level).
    virtual api::status_t LoadNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, const uint8_t* ref, uint32_t refBytes,
                                   uint32_t level, uint32_t readFlags, CmsNode1** node) = 0;
    // A fresh zero-filled node on a new page of the table's allocator.
    virtual api::status_t NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) = 0;
    // A pinned node of the cache, or null.
    virtual CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) = 0;
    // Calls fn for every cached node of the table until it answers false.
    virtual void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void* data, CmsNode1* node), void* data) = 0;
    virtual void ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool failed) = 0;
    // The node is no longer part of the tree: its page goes back after commit.
    virtual void MarkNodeDropped(CmsTrCtx1* ctx, CmsNode1* node) = 0;
    virtual void MarkNodeChanged(CmsNode1* node) { node->dirty = true; }
    // A registered table's root will be rewritten in its parent's row.
    virtual api::status_t ReserveRootUpdate(CmsTrCtx1*, CmsBPlusTable1*) { return api::OK; }
    // Gives up the root node of a dropped table (*node becomes null); a root
    // that is not a node of its own cannot be dropped.
    virtual api::status_t DropRootNode(CmsTrCtx1*, CmsNode1**) { return api::status_t(0xC0000001); }
    // The table is gone: its cached nodes name no table until one reads them.
    virtual void ForgetTable(const CmsBPlusTable1*) {}
};

// The index header of a node at h (offsets from h).
struct CmsIndexHeader1 {
    uint8_t* h;
    uint32_t FirstRow() const { return api::GetLe32(h); }
    uint32_t RowEnd() const { return api::GetLe32(h + 4); }
    uint32_t Free() const { return api::GetLe32(h + 8); }
    uint8_t Level() const { return h[12]; }
    uint8_t Flags() const { return h[13]; }
    uint32_t KeyIndex() const { return api::GetLe32(h + 16); }
    uint32_t Count() const { return api::GetLe32(h + 20); }
    uint32_t KeyIndexEnd() const { return api::GetLe32(h + 24); }
    bool Inner() const { return Flags() & REFS1_NODE_INNER; }
    void SetRowEnd(uint32_t v) { api::PutLe32(h + 4, v); }
    void SetFree(uint32_t v) { api::PutLe32(h + 8, v); }
    void SetLevel(uint8_t v) { h[12] = v; }
    void SetFlags(uint8_t v) { h[13] = v; }
    void SetKeyIndex(uint32_t v) { api::PutLe32(h + 16, v); }
    void SetCount(uint32_t v) { api::PutLe32(h + 20, v); }
    uint32_t EntryOffset(uint32_t i) const { return api::GetLe16(h + KeyIndex() + 4 * i); }
    uint8_t* Row(uint32_t i) const { return h + EntryOffset(i); }
    // An empty node of room bytes behind its header.
    void Init(uint32_t room, uint8_t level, uint8_t flags);
};

// Bounds of a node read from disk: header fields, key index entries and
// rows (key and value inside their row, rows inside the row area) stay
// within room bytes from h: 0, else 0xC0000102.
api::status_t RefsCheckNode1(const uint8_t* h, uint32_t room);
// The child reference stored as an inner row's value: 0 when it holds a page
// and a descriptor whose checksums fit the value and cover one page.
api::status_t RefsCheckChildRef1(const CmsRow& row);

} // namespace VORN
