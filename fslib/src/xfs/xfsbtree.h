// The read-only XFS B+tree reader shared by the free-space-by-block trees of
// the allocation groups (short form: group-relative 32-bit pointers) and the
// block-map trees of inode forks (long form: 64-bit file-system blocks). It
// keeps the last leaf it used with the key range its ancestors give it, so
// ascending look-ups through one leaf read nothing.
#pragma once
#include <cstdint>
#include "fslib/xfs.h"

namespace VORN::Xfs {

enum class XfsTreeKind : uint8_t { FreeSpaceByBlock = 1, BlockMap = 4 };

// A leaf record in host order: short form (start, count), long form the two
// halves of the packed extent.
struct XfsTreeRecord {
    uint64_t a;
    uint64_t b;
};

class CXfsBTree : public UMemBased<CXfsBTree> {
public:
    CXfsBTree(api::IMemoryManager* mm, CXfsSuperBlock* sb, XfsTreeKind kind)
        : UMemBased(mm), m_superBlock(sb), m_kind(kind) {}
    ~CXfsBTree();
    void Destroy() { Delete(this); }

    // Opens the tree at a top block (group-relative for the short form).
    // expectedLevel: the level the top block must have, -1 for any.
    api::status_t Open(uint64_t topPointer, uint32_t group, int32_t expectedLevel);
    // The record with the largest start not above key (all zero when none)
    // and the start of the record after it (0 when there is none).
    api::status_t Lookup(uint64_t key, XfsTreeRecord* record, uint64_t* nextKey);
    bool IsOpenAt(uint64_t topPointer, uint32_t group) const {
        return m_top.count && m_topPointer == topPointer && m_group == group;
    }

private:
    struct Node {
        uint64_t* keys = nullptr; // node: keys; leaf: record first halves
        uint64_t* vals = nullptr; // node: pointers; leaf: record second halves
        uint32_t capacity = 0;
        uint32_t count = 0;
        uint16_t level = 0;
    };
    api::status_t Load(uint64_t pointer, Node* node);
    uint64_t RecordKey(const Node& leaf, uint32_t i) const;
    void FreeNode(Node* node);
    void SearchLeaf(uint64_t key, XfsTreeRecord* record, uint64_t* nextKey) const;

    CXfsSuperBlock* m_superBlock;
    XfsTreeKind m_kind;
    uint32_t m_group = 0;
    uint64_t m_topPointer = 0;
    Node m_top;
    Node m_step;
    Node m_leaf;
    bool m_leafValid = false;
    uint64_t m_leafLow = 0;
    uint64_t m_leafHigh = 0; // 0: no bound
};

// Fills bytes of the volume bitmap (one bit per linear block, set = used)
// from the free-space-by-block trees.
api::status_t ReadFreeSpaceBitmap(CXfsSuperBlock* sb, uint64_t firstByte, uint8_t* buffer, uint64_t count);

} // namespace VORN::Xfs
