// The composite of a B+ table whose root is the value of a row of a parent
// table while its other nodes are ordinary nodes: the B+ table reads the
// root through it like any other root node.
#pragma once
#include <cstdint>
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"

namespace VORN {

// The root is a private node outside the node cache (REFS_NODE_UNHASHED |
// REFS_NODE_ROW_ROOT, held by the composite): a zeroed 80-byte block header
// before a copy of the row's first RootBytes() - 80 value bytes, so the
// node parser reads it as a block of that size. Children go through the
// composite that reads the table's other nodes. A read for update (or a
// root made afresh) makes the row when it is missing and hands out the copy
// to change in place; from then on the copy is the root, read again from
// the row only once RootChanged has put it back (the parent recording the
// row's undo). A change rolled back restores the copy through the table's
// undo records and the row through the parent's.
class CmsRowRootComposite final : public CmsCompositeBase {
public:
    // Takes references on both; row: where the root lives (its minimum
    // length the root's size), children: reads the nodes below the root.
    CmsRowRootComposite(api::IMemoryManager* mm, CmsEmbeddedComposite* row, CmsCompositeBase* children);
    ~CmsRowRootComposite() override;

    api::status_t ReadRoot(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate, CmsNode** node,
                           uint8_t** data) override;
    api::status_t CreateRoot(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node, uint8_t** data) override;
    api::status_t ReadChild(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference, uint32_t length,
                            bool forUpdate, CmsNode** node, uint8_t** data) override;
    api::status_t NewNode(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node, uint8_t** data) override;
    CmsNode* Cached(uint64_t address) override { return m_children->Cached(address); }
    // Rewrites the parent row with the root's bytes when they differ from
    // the row as the last root read found it (no look-up of its own).
    api::status_t RootChanged(CmsTrCtx* tr) override;
    uint32_t NodeBytes() const override { return m_children->NodeBytes(); }
    uint32_t RootBytes() const override;
    // An embedded root carries no addresses to check.
    const uint64_t* Identity() const override { return m_identity; }
    bool ReadOnly() const override { return m_children->ReadOnly(); }
    void Hold(CmsNode* node) override;
    void Drop(CmsNode* node) override;
    void StampNode(CmsCompositeStamp* out) const override { m_row->StampNode(out); }

    CmsEmbeddedComposite* RowComposite() const override { return m_row; }
    // The root as last kept (its row may be gone), handed out once: the
    // caller gives the table's nodes back. Null when none is kept or it was
    // handed out already.
    const uint8_t* TakeKeptRoot(uint32_t* bytes);
    // Nodes below the root are placed, and so given back, by whatever
    // places the children composite's: for a table kept in a row of a
    // table that is itself kept in a row, that is the outer table's placer.
    CmsCompositeBase* NodePlacer() override { return m_children->NodePlacer(); }

private:
    api::status_t PrepareNode();
    // The row read (for update: made when missing), copied into the node with `copy`.
    api::status_t ReadRow(CmsTrCtx* tr, bool forUpdate, bool copy);
    void HandOut(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate, CmsNode** node, uint8_t** data);

    CmsEmbeddedComposite* m_row;
    CmsCompositeBase* m_children;
    CmsNode m_node{};
    uint64_t m_identity[4]{};
    bool m_changing = false;   // the copy holds changes the row has not
    bool m_rootTaken = false;  // TakeKeptRoot handed the root out
    // The parent row's value as last read or written.
    uint8_t* m_rowValue = nullptr;
    uint32_t m_rowLength = 0, m_rowRoom = 0;
};

} // namespace VORN
