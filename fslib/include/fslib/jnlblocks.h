// The blocks that the block journals (HFS+ and the NTFS volume's own) hold in
// memory: sets of blocks keyed by their home (a block number or a byte
// offset), each an intrusive red-black tree, and the pool of spare blocks
// that later transactions reuse.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "fslib/rbtree.h"

namespace VORN {

struct JnlBlock {
    RbNode rb; // first: a tree node is its block
    uint64_t home;
    JnlBlock* nextFree;
    uint8_t* data;
};

inline JnlBlock* JnlBlockOf(RbNode* node) { return reinterpret_cast<JnlBlock*>(node); }

// The set's block with that home, or null.
JnlBlock* JnlFindBlock(RbNode* set, uint64_t home);
// Links a block whose home is not in the set yet.
void JnlInsertBlock(RbNode** set, JnlBlock* b);

class JnlBlockPool {
public:
    explicit JnlBlockPool(api::IMemoryManager* mm) : m_mm(mm) {}
    ~JnlBlockPool() { Release(); }
    JnlBlockPool(const JnlBlockPool&) = delete;
    JnlBlockPool& operator=(const JnlBlockPool&) = delete;

    // A spare block, or a new zeroed one with blockSize bytes of data; null
    // without memory.
    JnlBlock* Take(uint32_t blockSize);
    // Keeps the block as a spare while fewer than keep are kept, else frees it.
    void Give(JnlBlock* b, uint64_t keep);
    // Unlinks every block of a set and gives it back; the count becomes 0.
    void Drain(RbNode** set, uint32_t* count, uint64_t keep);
    // Frees every spare block.
    void Release();

    uint32_t SpareCount() const { return m_spareCount; }
    bool HasSpare() const { return m_spare != nullptr; }

private:
    api::IMemoryManager* m_mm;
    JnlBlock* m_spare = nullptr;
    uint32_t m_spareCount = 0;
};

} // namespace VORN
