// Copy-on-write root containers of ReFS v1 tables: the table's root is a
// node of its own, named by a root reference {u64 page, checksum
// descriptor} its owner keeps. The root is read and verified once, then
// through the page cache; a change of it may copy it to a new page, whose
// number goes into the reference.
#pragma once
#include <cstdint>
#include "fslib/refs1node.h"

namespace VORN {

class CmsObjectTable1;

// Container flags.
inline constexpr uint32_t REFS1_CONTAINER_EMBEDDED = 0x2;
inline constexpr uint32_t REFS1_CONTAINER_COW = 0x4;
inline constexpr uint32_t REFS1_CONTAINER_RESERVED = 0x40;

// The volume's page cache as the containers use it.
class CmsPageCache1 {
public:
    virtual ~CmsPageCache1() = default;
    // The node at page (verified against descriptor when it is read from the
    // disk); pinned for the caller.
    virtual api::status_t GetPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t page, uint32_t flags,
                                  const uint8_t* descriptor, CmsNode1** node) = 0;
    // The node for change: a node not yet changed since its last write-back
    // is copied to a new page (*page becomes it, *older the node it left,
    // pinned as well); otherwise *older is null.
    virtual api::status_t GetPageForWrite(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page, uint32_t flags,
                                          CmsNode1** node, CmsNode1** older) = 0;
    virtual api::status_t NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) = 0;
    virtual CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) = 0;
    virtual void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) = 0;
    virtual void ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool failed) = 0;
    virtual void MarkNodeDropped(CmsTrCtx1* ctx, CmsNode1* node) = 0;
    // The table is gone: its cached nodes name no table until one reads them.
    virtual void ForgetTable(const CmsBPlusTable1*) {}
};

class CmsCowRootContainer final : public CmsContainer1 {
public:
    static constexpr uint32_t kReferenceBytes = 8 + 8 + 64;
    // reference: a stored root reference of referenceBytes to copy (its
    // descriptor checked first), or none for a fresh one at page with the
    // volume's checksum method. objects: the holder that
    // reserves the object-table update of a root change, or none.
    CmsCowRootContainer(api::IMemoryManager* mm, CmsPageCache1* cache, const uint8_t* reference,
                        uint32_t referenceBytes, uint64_t page, uint8_t checksumMethod, CmsObjectTable1* objects);

    api::status_t ReadRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t readFlags, CmsNode1** node,
                           uint8_t** area, uint32_t* areaBytes) override;
    api::status_t LoadNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, const uint8_t* ref, uint32_t refBytes,
                           uint32_t level, uint32_t readFlags, CmsNode1** node) override;
    api::status_t NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) override {
        return m_cache->NewNode(ctx, table, node);
    }
    CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) override { return m_cache->CachedNode(table, page); }
    void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) override {
        m_cache->ForEachCachedNode(table, fn, data);
    }
    void ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool failed) override { m_cache->ReleaseNode(ctx, node, failed); }
    void MarkNodeDropped(CmsTrCtx1* ctx, CmsNode1* node) override { m_cache->MarkNodeDropped(ctx, node); }
    void ForgetTable(const CmsBPlusTable1* table) override { m_cache->ForgetTable(table); }
    // Once per object: one object-table update is reserved for the root's
    // new location.
    api::status_t ReserveRootUpdate(CmsTrCtx1* ctx, CmsBPlusTable1* table) override;

    // The root node is no longer part of the tree: dropped in the cache,
    // context flag 0x4000 set, released.
    api::status_t DropRootNode(CmsTrCtx1* ctx, CmsNode1** node) override;
    // The root node itself, or the copy it just left.
    bool IsRootNode(const CmsNode1* node) const;
    uint64_t RootPage() const { return api::GetLe64(m_reference); }
    const uint8_t* Reference() const { return m_reference; }
    // The reference, for the write-back to store the root's checksum in.
    uint8_t* ReferenceForUpdate() { return m_reference; }
    uint32_t ReferenceBytes() const { return m_referenceBytes; }
    uint32_t flags = REFS1_CONTAINER_COW;

private:
    CmsPageCache1* m_cache;
    CmsObjectTable1* m_objects;
    uint8_t m_reference[kReferenceBytes]{};
    uint32_t m_referenceBytes = 0;
    uint64_t m_previousRoot = ~uint64_t{0};
    bool m_loaded = false;
};

class CmsEmbeddedContainer;

// What MoveParentRow leaves to undo a move.
struct CmsParentMove1 {
    CmsBPlusTable1* oldParent = nullptr;
    uint8_t* oldKey = nullptr;
    uint32_t oldKeyLength = 0;
    CmsEmbeddedContainer* container = nullptr;
    CmsBPlusTable1* table = nullptr;
    // Gives back the old parent's reference and the old key copy.
    void ForgetMove(api::IMemoryManager* mm);
};

// An embedded container: the table's root lies in the value of a row of a
// parent table (its first rootArea bytes), the row made on the first change.
class CmsEmbeddedContainer final : public CmsContainer1 {
public:
    // parent: a reference is taken; the key is copied by Init.
    CmsEmbeddedContainer(api::IMemoryManager* mm, CmsBPlusTable1* parent, uint32_t rootArea, uint16_t depth);
    ~CmsEmbeddedContainer() override;
    api::status_t Init(const uint8_t* key, uint32_t keyLength);

    // Finds the parent row (creating it first for a change); 0xC0000102
    // when its value is shorter than the root area.
    api::status_t ReadRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t readFlags, CmsNode1** node,
                           uint8_t** area, uint32_t* areaBytes) override;
    api::status_t LoadNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, const uint8_t* ref, uint32_t refBytes,
                           uint32_t level, uint32_t readFlags, CmsNode1** node) override;
    api::status_t NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) override;
    CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) override;
    void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) override;
    void ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool failed) override;
    void MarkNodeDropped(CmsTrCtx1* ctx, CmsNode1* node) override;
    void MarkNodeChanged(CmsNode1* node) override;
    void ForgetTable(const CmsBPlusTable1* table) override;
    // The update of an embedded root is its parent row's.
    api::status_t ReserveRootUpdate(CmsTrCtx1*, CmsBPlusTable1*) override { return api::status_t(0xC00000BB); }

    // Inserts the parent row: the initial value (at least the root area)
    // or the root area in zeros; a row already there counts as made.
    api::status_t CreateParentRow(CmsTrCtx1* ctx, const uint8_t* initial, uint32_t length);
    // Deletes the parent row when CreateParentRow inserted it (the undo of
    // the table's creation); 0 when there is none.
    api::status_t DeleteInsertedRow(CmsTrCtx1* ctx);

    // Moves the parent row to newParent under newKey (the same table may be
    // named); the row keeps its value. *undo receives what the move needs to
    // be undone: the old parent (with the reference the container held) and
    // the old key, both given back by ForgetMove. A failure leaves the row
    // and the container where they were.
    api::status_t MoveParentRow(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsParentMove1* undo,
                                CmsBPlusTable1* newParent, const uint8_t* newKey, uint32_t newKeyLength);
    CmsBPlusTable1* ParentTable() const { return m_parent; }
    const uint8_t* Key() const { return m_key; }
    uint32_t KeyLength() const { return m_keyLength; }

    uint32_t flags = REFS1_CONTAINER_EMBEDDED;
    uint16_t depth;
    uint32_t rootArea;
    // The page of the parent node searched when a find failed, 0xBADF00D
    // when there was none.
    uint64_t failedPage = 0;

private:
    CmsContainer1* ParentContainer() const;

    CmsBPlusTable1* m_parent;
    uint8_t* m_key = nullptr;
    uint32_t m_keyLength = 0;
};

inline constexpr uint32_t REFS1_CONTAINER_ROW_KNOWN = 0x8;
inline constexpr uint32_t REFS1_CONTAINER_ROW_MARKED = 0x10;
// The parent row was inserted by this container (not found in place).
inline constexpr uint32_t REFS1_CONTAINER_ROW_INSERTED = 0x20;
inline constexpr uint16_t REFS1_ROW_TABLE_ROOT = 0x8;

} // namespace VORN
