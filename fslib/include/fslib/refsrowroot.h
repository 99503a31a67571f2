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
// composite that reads the table's other nodes. Changing the root is not
// done here: reads for update and a root made afresh answer
// REFS_NOT_SUPPORTED.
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
    uint32_t NodeBytes() const override { return m_children->NodeBytes(); }
    uint32_t RootBytes() const override;
    // An embedded root carries no addresses to check.
    const uint64_t* Identity() const override { return m_identity; }
    bool ReadOnly() const override { return m_children->ReadOnly(); }
    void Hold(CmsNode* node) override;
    void Drop(CmsNode* node) override;
    void StampNode(CmsCompositeStamp* out) const override { m_row->StampNode(out); }

    CmsEmbeddedComposite* Row() const { return m_row; }

private:
    CmsEmbeddedComposite* m_row;
    CmsCompositeBase* m_children;
    CmsNode m_node{};
    uint64_t m_identity[4]{};
};

} // namespace VORN
