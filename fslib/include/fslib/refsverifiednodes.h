// Node blocks recently read and verified, kept by place and checksum.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "fslib/refsnode.h"
#include "fslib/refsnodeio.h"

namespace VORN {

// A node read again at the same place against the same checksum values is
// copied from here instead of being read and verified again: a walk of a
// tree reads its upper nodes once per row otherwise. Only blocks whose
// reference carries a checksum are kept (the values are part of the key),
// and any write over a kept block's clusters forgets it. Memory for every
// block is taken in one piece with the first one kept (not one allocation
// per node read); none to be had only means nothing is kept until Clear.
class RefsVerifiedNodes {
public:
    // Blocks of at most `budget` bytes together (0 keeps nothing).
    explicit RefsVerifiedNodes(api::IMemoryManager* mm, uint64_t budget = 0) : m_mm(mm), m_budget(budget) {}
    RefsVerifiedNodes(const RefsVerifiedNodes&) = delete;
    RefsVerifiedNodes& operator=(const RefsVerifiedNodes&) = delete;
    ~RefsVerifiedNodes() { Clear(); }

    // Keeps at most that many bytes of blocks from now on; the kept ones go.
    void SetBudget(uint64_t budget);
    // Copies the block kept for that place and reference into block (bytes
    // long); false when none is kept.
    bool Find(const RefsNodeLocation& where, const RefsPageReference& ref, uint8_t* block, uint64_t bytes);
    // Keeps a copy of a block just verified against ref at that place.
    void Keep(const RefsNodeLocation& where, const RefsPageReference& ref, const uint8_t* block, uint64_t bytes);
    // Forgets every block on any of clusters [first, first + count).
    void Forget(uint64_t first, uint64_t count);
    // Forgets every block and frees their memory.
    void Clear();
    uint32_t Kept() const;

private:
    static constexpr uint32_t kMaxValues = 256;
    static constexpr uint32_t kWays = 4;   // blocks per set, the set chosen by the first cluster
    struct Entry {
        RefsNodeLocation where;
        uint8_t type;
        uint32_t length;
        uint64_t bytes;
        uint64_t used;   // last use, for replacement
        uint8_t* data;   // the block, then the checksum values (room for m_slotBytes)
        bool held;
    };
    static bool Contiguous(const RefsNodeLocation& where);
    Entry* Set(uint64_t firstCluster);
    static bool Same(const Entry& e, const RefsNodeLocation& where, const RefsPageReference& ref, uint64_t bytes);
    void Drop(Entry* e);

    api::IMemoryManager* m_mm;
    uint64_t m_budget;
    uint32_t m_capacity = 0;   // entries, fixed by the first block kept
    uint64_t m_slotBytes = 0;  // block bytes each entry has room for
    bool m_noRoom = false;     // the one allocation failed: nothing kept until Clear
    Entry* m_entries = nullptr;
    uint64_t m_tick = 0;
};

} // namespace VORN
