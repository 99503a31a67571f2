// The journals' block sets and their pool of spare blocks.
#include "fslib/jnlblocks.h"

namespace VORN {

JnlBlock* JnlFindBlock(RbNode* set, uint64_t home) {
    while (set) {
        JnlBlock* b = JnlBlockOf(set);
        if (home < b->home) set = set->left;
        else if (home > b->home) set = set->right;
        else return b;
    }
    return nullptr;
}

// Blocks with an equal home go to the right and are not refused, so a caller that wants one block
// per home must look it up with JnlFindBlock first.
void JnlInsertBlock(RbNode** set, JnlBlock* b) {
    RbNode** link = set;
    RbNode* parent = nullptr;
    while (*link) {
        parent = *link;
        link = b->home < JnlBlockOf(parent)->home ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&b->rb, parent, link);
    CRbTree::InsertFixup(&b->rb, set);
}

// A spare block keeps its old contents, while a new one is zeroed. The size is not compared for
// spares, so one pool serves one block size. Header and data share an allocation, and one Free
// releases both.
JnlBlock* JnlBlockPool::Take(uint32_t blockSize) {
    if (m_spare) {
        JnlBlock* b = m_spare;
        m_spare = b->nextFree;
        m_spareCount--;
        return b;
    }
    auto* b = static_cast<JnlBlock*>(m_mm->Alloc(sizeof(JnlBlock) + blockSize, api::MEM_ZERO));
    if (!b) return nullptr;
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    return b;
}

// The block must already be out of its tree, as Drain ensures. Once keep spares are held, further
// blocks are freed.
void JnlBlockPool::Give(JnlBlock* b, uint64_t keep) {
    if (m_spareCount < keep) {
        b->nextFree = m_spare;
        m_spare = b;
        m_spareCount++;
    } else {
        m_mm->Free(b);
    }
}

void JnlBlockPool::Drain(RbNode** set, uint32_t* count, uint64_t keep) {
    while (*set) {
        JnlBlock* b = JnlBlockOf(*set);
        CRbTree::Erase(&b->rb, set);
        Give(b, keep);
    }
    *count = 0;
}

void JnlBlockPool::Release() {
    while (m_spare) {
        JnlBlock* b = m_spare;
        m_spare = b->nextFree;
        m_mm->Free(b);
    }
    m_spareCount = 0;
}

} // namespace VORN
