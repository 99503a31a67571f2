// ext4 extent trees: loading and writing nodes with their checksum tails,
// lookup (full and sequential), insertion with growth in width and depth,
// lengthening an extent, and truncation.
#include "fslib/extextent.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"

namespace VORN::ExtFS2 {

namespace {

// Holds the extent tree of one inode as a cursor path in memory: a node owns a decoded copy of its
// entries and at most one child object, and an object with m_leafExtent set stands for a single
// extent of its depth-0 parent. Load decodes a node, lookups and Insert step down by re-pointing
// the child, and changes stay in the entry arrays until Flush writes the path bottom up.
// Re-pointing flushes and frees whatever hung below, so pointers to deeper nodes do not survive
// the next lookup or change. Growth and truncation drop the path first for the same reason.
uint32_t BlockCapacity(uint32_t blockSize) { return (blockSize - 16) / EXT_EXTENT_ENTRY_SIZE; }

} // namespace

// Writes nothing back: m_dirty is not looked at here, so whoever frees a changed node must have
// called Flush before.
CExtentNode::~CExtentNode() {
    FreeChild();
    FreeEntries();
}

api::ILog* CExtentNode::Log() const { return m_inode ? m_inode->GetLog() : nullptr; }

void CExtentNode::FreeEntries() {
    if (m_entries) m_memMgr->Free(m_entries);
    m_entries = nullptr;
}

void CExtentNode::FreeChild() {
    if (m_child) Free(m_child);
    m_child = nullptr;
}

// m_capacity must be set before the call, since it sizes the array. An existing array is kept as
// it is, even if the capacity has changed since.
api::status_t CExtentNode::AllocEntries() {
    if (m_entries) return api::OK;
    m_entries = static_cast<ExtentEntry*>(m_memMgr->Alloc(uint64_t(m_capacity) * sizeof(ExtentEntry), api::MEM_ZERO));
    if (!m_entries) return API_ERR(Log(), api::ERR_NOMEMORY);
    return api::OK;
}

// The root has no block of its own, its bytes sit in the inode, and its null parent is what ends
// the upward walks in Insert and NextLogicalStart.
void CExtentNode::InitRoot() {
    m_index = EXT_EXTENT_NO_INDEX;
    m_leafExtent = 0;
    m_root = 1;
    m_parent = nullptr;
}

// Copies the parent's entry and leaves the node unloaded: with a capacity of 0 and no entries it
// needs Load or CreateHeader before it can be searched or filled. Clearing m_dirty discards
// pending changes, which is why Reinit flushes first.
api::status_t CExtentNode::InitFromEntry(CExtentNode* parent, uint32_t index) {
    if (!parent || index >= parent->m_count) return API_ERR(Log(), api::ERR_INVALIDARG);
    // A re-pointed object starts without entries or a path below.
    FreeChild();
    FreeEntries();
    const ExtentEntry& e = parent->m_entries[index];
    m_parent = parent;
    m_index = uint16_t(index);
    m_block = e.block;
    m_first = e.first;
    m_length = e.length;
    m_leafExtent = e.leaf;
    m_initialised = e.initialised;
    // Provisional until Load reads the real depth. Under a depth-0 parent the object is an extent
    // and stays at 0 instead of wrapping to 65535.
    m_depth = parent->m_depth ? uint16_t(parent->m_depth - 1) : 0;
    m_capacity = 0;
    m_count = 0;
    m_dirty = 0;
    m_root = 0;
    return api::OK;
}

// Points an object already in the path at another entry. If the flush fails the object keeps its
// old position, so its unwritten changes are still there.
api::status_t CExtentNode::Reinit(CExtentNode* parent, uint32_t index) {
    if (api::status_t st = Flush()) return API_ERR(Log(), st);
    if (api::status_t st = InitFromEntry(parent, index)) return API_ERR(Log(), st);
    return api::OK;
}

// With raw given, the node is decoded from those bytes and held to the root's capacity; with null
// it is read from m_block. An extent is refused because its m_block is file data, not a node.
api::status_t CExtentNode::Load(const uint8_t* raw) {
    api::ILog* log = Log();
    if (m_leafExtent) return API_ERR(log, api::ERR_INVALIDARG);
    // A node already in memory is not read again, which would overwrite changes that have not been
    // flushed.
    if (m_entries) return api::OK;
    CExtSuperBlock* sb = m_inode->Sb();
    const uint32_t bs = sb->GetBlockSize();
    // Declared out here because raw points into its buffer until the last entry is decoded.
    CUnixBlockPtr ptr;
    uint32_t room = EXT_EXTENT_ROOT_CAPACITY;
    if (!raw) {
        if (m_block >= sb->GetTotalBlocks())
            return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Inode 0x%llx: extent node 0x%llx outside the volume",
                               (unsigned long long)m_inode->GetId(), (unsigned long long)m_block);
        if (api::status_t st = ptr.Read(sb, m_block)) return API_ERR(log, st);
        raw = ptr.Data();
        // With 4096-byte blocks and the 12-byte header and entries of ext4 this gives 4084 / 12 =
        // 340 entries.
        room = (bs - EXT_EXTENT_HEADER_SIZE) / EXT_EXTENT_ENTRY_SIZE;
    }
    if (ExtGet<uint16_t>(raw, EXT_EH_MAGIC) != EXT_EXTENT_MAGIC) return API_ERR(log, api::ERR_INVALIDARG);
    const uint16_t count = ExtGet<uint16_t>(raw, EXT_EH_ENTRIES);
    const uint16_t capacity = ExtGet<uint16_t>(raw, EXT_EH_MAX);
    const uint16_t depth = ExtGet<uint16_t>(raw, EXT_EH_DEPTH);
    // Entries beyond the capacity or the node's room, and a child that is not
    // exactly one level below its parent (which also ends any loop), are damage.
    if (capacity == 0 || capacity > room || count > capacity || (m_parent && depth + 1 != m_parent->m_depth))
        return API_ERR_FMT(log, api::ERR_INCONSISTENT,
                           "Inode 0x%llx: extent node 0x%llx: entries %u, max %u, depth %u",
                           (unsigned long long)m_inode->GetId(), (unsigned long long)m_block, count, capacity, depth);
    m_count = count;
    m_capacity = capacity;
    m_depth = depth;
    if (api::status_t st = AllocEntries()) return st;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = raw + EXT_EXTENT_HEADER_SIZE + EXT_EXTENT_ENTRY_SIZE * i;
        ExtentEntry& e = m_entries[i];
        e.first = ExtGet<uint32_t>(p, 0);
        if (depth == 0) {
            const uint16_t len = ExtGet<uint16_t>(p, 4);
            // Block numbers have 48 bits, and the halves lie differently by entry type: an extent
            // has the high 16 bits at offset 6 and the low 32 at 8, an index entry the low 32 at 4
            // and the high 16 at 8.
            e.block = uint64_t(ExtGet<uint16_t>(p, 6)) << 32 | ExtGet<uint32_t>(p, 8);
            e.leaf = 1;
            // One 16-bit field carries both length and state. With ext4's limit of 32768, a stored
            // 32768 is an initialised extent of that length, while 32769 is an uninitialised one
            // of length 1.
            e.initialised = len <= EXT_EXTENT_MAX_LENGTH;
            e.length = uint16_t(e.initialised ? len : len - EXT_EXTENT_MAX_LENGTH);
        } else {
            e.block = uint64_t(ExtGet<uint16_t>(p, 8)) << 32 | ExtGet<uint32_t>(p, 4);
            e.leaf = 0;
            e.initialised = 0;
            e.length = 0;
        }
    }
    return api::OK;
}

// The checksum goes behind the last possible entry, not the last used one, so it also covers
// unused slots. For 340 entries, 12 + 12 * 340 = 4092 bytes are covered and the 4-byte tail ends
// exactly at 4096. A node whose capacity leaves no room for the tail is left without one.
void CExtentNode::SetChecksum(uint8_t* bytes) const {
    const uint32_t covered = EXT_EXTENT_HEADER_SIZE + EXT_EXTENT_ENTRY_SIZE * uint32_t(m_capacity);
    if (covered + 4 > m_inode->Sb()->GetBlockSize()) return;
    ExtPut<uint32_t>(bytes, covered, Crc32c(m_inode->ChecksumSeed(), bytes, covered));
}

// Writes the path from the deepest node up. If a child fails, this node is not written and stays
// dirty, so a later Flush can try again.
api::status_t CExtentNode::Flush() {
    api::ILog* log = Log();
    if (m_child)
        if (api::status_t st = m_child->Flush()) return API_ERR(log, st);
    // An extent object has nothing to write itself: SetLength and MarkInitialised put their change
    // into the parent's entry, and the parent's flush stores it.
    if (!m_dirty || m_leafExtent) return api::OK;
    CExtSuperBlock* sb = m_inode->Sb();
    CUnixBlockPtr ptr;
    uint8_t* raw = nullptr;
    if (m_root) {
        raw = m_inode->Raw() + EXT_I_BLOCK;
    } else {
        if (m_block >= sb->GetTotalBlocks()) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = ptr.Read(sb, m_block)) return API_ERR(log, st);
        raw = ptr.Data();
    }
    // The magic is not written here; Load has checked it or CreateHeader has put it into the
    // buffer.
    ExtPut<uint16_t>(raw, EXT_EH_ENTRIES, m_count);
    ExtPut<uint16_t>(raw, EXT_EH_MAX, m_capacity);
    ExtPut<uint16_t>(raw, EXT_EH_DEPTH, m_depth);
    for (uint32_t i = 0; i < m_count; ++i) {
        uint8_t* p = raw + EXT_EXTENT_HEADER_SIZE + EXT_EXTENT_ENTRY_SIZE * i;
        const ExtentEntry& e = m_entries[i];
        ExtPut<uint32_t>(p, 0, uint32_t(e.first));
        if (e.leaf) {
            // Reverses the decoding in Load: an uninitialised extent of 5 blocks is stored as
            // 32768 + 5 = 32773.
            ExtPut<uint16_t>(p, 4, uint16_t(e.initialised ? e.length : e.length + EXT_EXTENT_MAX_LENGTH));
            ExtPut<uint16_t>(p, 6, uint16_t(e.block >> 32));
            ExtPut<uint32_t>(p, 8, uint32_t(e.block));
        } else {
            ExtPut<uint32_t>(p, 4, uint32_t(e.block));
            ExtPut<uint16_t>(p, 8, uint16_t(e.block >> 32));
            ExtPut<uint16_t>(p, 10, 0);
        }
    }
    if (m_root) {
        m_inode->SetDirty(true);
    } else {
        // Must follow the last header and entry write, as the checksum is taken over the finished
        // bytes.
        if (sb->HasMetadataCsum()) SetChecksum(raw);
        (void)ptr.SetDirty(true);
    }
    m_dirty = 0;
    return api::OK;
}

// The child is gone afterwards whether or not its flush worked, so callers may set m_child anew;
// the returned status is the only trace of a failed write.
api::status_t CExtentNode::DropChild() {
    api::status_t st = api::OK;
    if (m_child) st = m_child->Flush();
    FreeChild();
    if (st) return API_ERR(Log(), st);
    return api::OK;
}

// Writes and frees the whole path, this node's entries included. The node must be loaded again
// before FindChild or Insert, which refuse a missing array.
api::status_t CExtentNode::ReleasePath() {
    const api::status_t st = Flush();
    FreeChild();
    FreeEntries();
    if (st) return API_ERR(Log(), st);
    return api::OK;
}

// Turns the node into an empty one at depth 0. Where the node belongs higher up, the growth code
// or the depth correction at the start of Insert sets the real depth afterwards.
api::status_t CExtentNode::CreateHeader() {
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "Create header for extent block");
    CExtSuperBlock* sb = m_inode->Sb();
    if (m_root) {
        m_capacity = EXT_EXTENT_ROOT_CAPACITY;
        ExtPut<uint16_t>(m_inode->Raw(), EXT_I_BLOCK + EXT_EH_MAGIC, EXT_EXTENT_MAGIC);
        m_inode->SetDirty(true);
    } else {
        // The 16 bytes are the header plus the checksum tail, so a node created here has room for
        // SetChecksum's 4 bytes: (4096 - 16) / 12 = 340.
        m_capacity = uint16_t(BlockCapacity(sb->GetBlockSize()));
        CUnixBlockPtr ptr;
        if (api::status_t st = ptr.Read(sb, m_block, true)) return API_ERR(log, st);
        ExtPut<uint16_t>(ptr.Data(), EXT_EH_MAGIC, EXT_EXTENT_MAGIC);
        (void)ptr.SetDirty(true);
    }
    m_count = 0;
    m_depth = 0;
    m_dirty = 1;
    return AllocEntries();
}

// Returns the last entry whose first block is not above the one asked for, or EXT_EXTENT_NO_INDEX
// if there is none. With entries starting at 0, 10 and 20, block 15 gives index 1. The extent
// found may end before the block, so a hit does not mean that the block is mapped. Entries must be
// sorted by first block.
uint32_t CExtentNode::Search(uint64_t block) const {
    if (m_count == 0 || block < m_entries[0].first) return EXT_EXTENT_NO_INDEX;
    uint32_t lo = 0, hi = m_count - 1u;
    while (lo < hi) {
        // Rounded up so that lo = mid makes progress: with lo 1 and hi 2, rounding down would give
        // 1 again and never end.
        const uint32_t mid = (lo + hi + 1) / 2;
        if (m_entries[mid].first <= block)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Steps one level down without reading the child; the caller loads it if it is a node. The same
// child object is reused by later calls, so an earlier result changes under whoever still holds
// it.
api::status_t CExtentNode::FindChild(uint64_t block, CExtentNode** child) {
    api::ILog* log = Log();
    *child = nullptr;
    if (m_leafExtent || m_count == 0 || !m_entries) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t index = Search(block);
    // A block before the first entry is looked up in the first child: the
    // answer is the hole before its first extent.
    if (index == EXT_EXTENT_NO_INDEX) index = 0;
    if (m_child) {
        if (api::status_t st = m_child->Reinit(this, index)) return API_ERR(log, st);
    } else {
        CExtentNode* node = Create(m_memMgr, m_inode);
        if (!node) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = node->InitFromEntry(this, index)) {
            Free(node);
            return API_ERR(log, st);
        }
        // Attached only once it is set up, so a failure above leaves no half-made child in the
        // path.
        m_child = node;
    }
    *child = m_child;
    return api::OK;
}

// Climbs until some level has an entry to the right and returns where that one starts, or 0 if
// nothing follows. From the last of 3 extents in a node that is entry 0 of 2 in its parent, the
// answer is the first block of the parent's entry 1.
uint64_t CExtentNode::NextLogicalStart() const {
    for (const CExtentNode* n = this; n->m_parent; n = n->m_parent)
        if (uint32_t(n->m_index) + 1 < n->m_parent->m_count) return n->m_parent->m_entries[n->m_index + 1].first;
    return 0;
}

// Shortcut for sequential access: tries the entry after the current one, climbing when a level
// cannot decide. From index 0 of entries starting at 0, 10 and 20, blocks 10 and 15 both lead to
// entry 1, while block 20 is refused. A refusal comes back unlogged, since it only means that a
// full lookup is needed.
api::status_t CExtentNode::FindNextExtent(uint64_t block, CExtentNode** leaf) {
    api::ILog* log = Log();
    *leaf = nullptr;
    if (!m_leafExtent || m_root) return API_ERR(log, api::ERR_INVALIDARG);
    CExtentNode* level = this;
    uint32_t taken = 0;
    for (;;) {
        CExtentNode* parent = level->m_parent;
        if (!parent) return api::ERR_INVALIDARG; // reached the root: the caller walks from the top
        const uint32_t i = level->m_index;
        if (i + 1 < parent->m_count && parent->m_entries[i + 1].first == block) {
            taken = i + 1;
        } else if (i + 2 < parent->m_count) {
            if (parent->m_entries[i + 1].first < block && parent->m_entries[i + 2].first > block)
                taken = i + 1;
            else
                return api::ERR_INVALIDARG;
        } else {
            level = parent;
            continue;
        }
        // level is parent's loaded child: it is re-pointed (the old cursor below it is written and freed).
        if (api::status_t st = level->Reinit(parent, taken)) return API_ERR(log, st);
        // From here only node and locals may be used: if level is an ancestor, re-pointing it has
        // freed the path below, this object included.
        CExtentNode* node = level;
        while (!node->m_leafExtent) {
            if (api::status_t st = node->Load(nullptr)) return st;
            // FindChild would take the first child for such a block; here the shortcut gives up
            // instead and leaves the hole to the full lookup.
            if (node->m_count == 0 || block < node->m_entries[0].first) return api::ERR_INVALIDARG;
            CExtentNode* next = nullptr;
            if (api::status_t st = node->FindChild(block, &next)) return st;
            node = next;
        }
        *leaf = node;
        return api::OK;
    }
}

// Returns the slot that keeps the entries sorted and, if the node has room, shifts the later ones
// up to open it. With entries at 0, 10 and 20, block 15 gets slot 2 and entry 20 moves to slot 3.
// m_count is unchanged, so the caller must fill the slot and count it.
uint32_t CExtentNode::FindInsertPosition(uint64_t block) {
    if (m_count == 0) return 0;
    const uint32_t last = Search(block);
    const uint32_t position = last == EXT_EXTENT_NO_INDEX ? 0 : last + 1;
    if (position < m_count && m_count < m_capacity)
        std::memmove(&m_entries[position + 1], &m_entries[position], (m_count - position) * sizeof(ExtentEntry));
    return position;
}

// Takes the length in its on-disk form, where a value above the maximum means uninitialised: 32778
// is stored as 10 uninitialised blocks. Counting the entry and marking the node dirty are left to
// the caller.
void CExtentNode::StoreLeaf(uint32_t position, uint64_t volumeBlock, uint64_t block, uint32_t length) {
    ExtentEntry& e = m_entries[position];
    e.block = volumeBlock;
    e.first = block;
    e.leaf = 1;
    e.initialised = length <= EXT_EXTENT_MAX_LENGTH;
    e.length = uint16_t(e.initialised ? length : length - EXT_EXTENT_MAX_LENGTH);
}

// Allocates the block for a new child and writes the index entry for it. It overwrites the slot
// without shifting, so a gap in the middle must be open already. The new block gets its header
// only in CreateIndexNode.
api::status_t CExtentNode::InsertIndexNode(uint32_t position, uint64_t block) {
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "InsertIndexNode: index = 0x%x, m_Count = 0x%x", position, unsigned(m_count));
    if (position > m_count || position >= m_capacity) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t fresh = 0, got = 0;
    if (api::status_t st = m_inode->Sb()->AllocateBlocks(0, 1, &fresh, &got)) return API_ERR(log, st);
    if (got == 0) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    ExtentEntry& e = m_entries[position];
    e.block = fresh;
    e.first = block;
    e.length = 0;
    e.leaf = 0;
    e.initialised = 0;
    ++m_count;
    m_dirty = 1;
    return api::OK;
}

// Needs the entry at this position to be in place and counted, as the child takes its block number
// from there. The new node is not attached: the caller owns it until it stores it in m_child or
// frees it.
api::status_t CExtentNode::CreateIndexNode(uint32_t position, CExtentNode** child) {
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "Create index node, Pos = 0x%x", position);
    *child = nullptr;
    CExtentNode* node = Create(m_memMgr, m_inode);
    if (!node) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = node->InitFromEntry(this, position);
    if (!st) st = node->CreateHeader();
    if (st) {
        Free(node);
        return API_ERR(log, st);
    }
    *child = node;
    return api::OK;
}

// Opens no gap and carries no new first block up to the parents; with position equal to m_count it
// appends.
api::status_t CExtentNode::InsertExtentAt(uint32_t position, uint64_t volumeBlock, uint64_t block, uint32_t length) {
    if (position > m_count || position >= m_capacity) return API_ERR(Log(), api::ERR_INVALIDARG);
    StoreLeaf(position, volumeBlock, block, length);
    ++m_count;
    m_dirty = 1;
    return api::OK;
}

// Stores the extent below this node and returns an object pointing at it. A full node is grown
// first and the insertion starts over in the node the growth yields; an index node passes the call
// down to the child that covers the block. The entries must be loaded.
api::status_t CExtentNode::Insert(uint64_t volumeBlock, uint64_t block, uint32_t length, CExtentNode** leaf) {
    api::ILog* log = Log();
    *leaf = nullptr;
    if (m_leafExtent || !m_entries) return API_ERR(log, api::ERR_INVALIDARG);
    // A child fresh from CreateHeader says depth 0. Under a parent of depth 2 it has to be 1, or
    // the extent would be stored one level too high and Load would reject the node later.
    if (m_parent && m_parent->m_depth != 0 && m_parent->m_depth != m_depth + 1) {
        m_depth = uint16_t(m_parent->m_depth - 1);
        m_dirty = 1;
    }
    if (m_count >= m_capacity) {
        // Nothing of this object is used after the growth: it may be freed by it.
        for (CExtentNode* n = this; n->m_parent; n = n->m_parent)
            if (n->m_parent->m_count < n->m_parent->m_capacity) {
                // The climb only passes full parents, so n is full itself, as GrowInWidth demands,
                // and is the lowest node whose parent can take another entry.
                CExtentNode* target = nullptr;
                if (api::status_t st = n->GrowInWidth(block, &target)) return API_ERR(log, st);
                return target->Insert(volumeBlock, block, length, leaf);
            }
        CExtentNode* root = this;
        while (root->m_parent) root = root->m_parent;
        // Every level up to the root is full. Moving the root's entries into a new child leaves
        // the root with a single entry, so the retry can split that child if it is still full.
        if (api::status_t st = root->GrowInDepth()) return API_ERR(log, st);
        return root->m_child->Insert(volumeBlock, block, length, leaf);
    }
    if (m_depth == 0) {
        const uint32_t position = FindInsertPosition(block);
        if (position > m_count) return API_ERR(log, api::ERR_INVALIDARG);
        StoreLeaf(position, volumeBlock, block, length);
        ++m_count;
        m_dirty = 1;
        if (position == 0) {
            // The new first block is carried up while this is its parent's first entry.
            m_first = block;
            // An index entry must not start after the first block below it. If 50 is inserted
            // before 100, the parent's entry 0 becomes 50 too, and the walk stops at the first
            // node that is not its parent's entry 0.
            for (CExtentNode* n = this; n->m_parent && n->m_index == 0; n = n->m_parent) {
                n->m_parent->m_entries[0].first = block;
                n->m_parent->m_first = block;
                n->m_parent->m_dirty = 1;
            }
        }
        if (m_child) {
            // The old child's index may be stale after the shift, but an extent object writes
            // nothing on Flush, so it can simply be pointed at the new entry.
            if (api::status_t st = m_child->Reinit(this, position)) return API_ERR(log, st);
        } else {
            CExtentNode* node = Create(m_memMgr, m_inode);
            if (!node) return API_ERR(log, api::ERR_NOMEMORY);
            (void)node->InitFromEntry(this, position);
            m_child = node;
        }
        *leaf = m_child;
        return api::OK;
    }
    if (m_count > 0) {
        uint32_t index = Search(block);
        // Below the first entry: the first child takes it, and the new first
        // block is carried up from its leaf.
        if (index == EXT_EXTENT_NO_INDEX) index = 0;
        if (m_child) {
            // The flush inside Reinit matters even if the index stays the same: the entries are
            // freed and the Load below reads them back from the block.
            if (api::status_t st = m_child->Reinit(this, index)) return API_ERR(log, st);
        } else {
            CExtentNode* node = Create(m_memMgr, m_inode);
            if (!node) return API_ERR(log, api::ERR_NOMEMORY);
            (void)node->InitFromEntry(this, index);
            m_child = node;
        }
        if (api::status_t st = m_child->Load(nullptr)) return API_ERR(log, st);
        return m_child->Insert(volumeBlock, block, length, leaf);
    }
    // An index node without entries (a fresh sibling) gets its first child.
    if (api::status_t st = DropChild()) return API_ERR(log, st);
    // Has to come before CreateIndexNode, which reads the new block's number from this entry.
    if (api::status_t st = InsertIndexNode(0, block)) return API_ERR(log, st);
    CExtentNode* child = nullptr;
    if (api::status_t st = CreateIndexNode(0, &child)) return API_ERR(log, st);
    m_child = child;
    return child->Insert(volumeBlock, block, length, leaf);
}

// Adds a level under the root, which cannot move out of the inode: its entries go to a new block
// and the root keeps one index entry for it. A root with 4 extents at depth 0 ends at depth 1 with
// 1 entry, over a depth-0 child holding the 4.
api::status_t CExtentNode::GrowInDepth() {
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "Extent tree grows in depth. New depth = %d", int(m_depth) + 1);
    if (!m_root || m_count == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = DropChild()) return API_ERR(log, st);
    // InsertIndexNode overwrites slot 0, so the old entry is kept for the child and for undoing a
    // failed allocation.
    const ExtentEntry saved = m_entries[0];
    const uint16_t oldCount = m_count;
    // Entry 0 becomes the index entry of the new child; the count is put back below.
    m_count = 0;
    api::status_t st = InsertIndexNode(0, saved.first);
    if (st) {
        m_entries[0] = saved;
        m_count = oldCount;
        return API_ERR(log, st);
    }
    CExtentNode* child = nullptr;
    if ((st = CreateIndexNode(0, &child)) != api::OK) return API_ERR(log, st);
    std::memcpy(child->m_entries, m_entries, oldCount * sizeof(ExtentEntry));
    // The copy above brought along the new index entry in slot 0; the child needs the old one
    // there.
    child->m_entries[0] = saved;
    child->m_count = oldCount;
    child->m_depth = m_depth;
    child->m_first = saved.first;
    child->m_dirty = 1;
    ++m_depth;
    m_count = 1;
    m_dirty = 1;
    m_child = child;
    return api::OK;
}

// Gives a full node a sibling and returns the one of the two that should take the block. The
// parent must have room and hold this node as its loaded child. Unless the result is this node,
// this object has been freed.
api::status_t CExtentNode::GrowInWidth(uint64_t block, CExtentNode** node) {
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "Extent tree grows in width");
    *node = nullptr;
    CExtentNode* parent = m_parent;
    if (!parent || parent->m_count >= parent->m_capacity || m_count < m_capacity || m_count == 0 ||
        parent->m_child != this)
        return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = DropChild()) return API_ERR(log, st);
    // A block at or past the last entry's start moves nothing: the sibling starts empty, so
    // appending leaves full nodes behind instead of half-filled ones.
    const bool split = block < m_entries[m_count - 1].first;
    uint32_t position = 0;
    if (split) {
        // The upper half goes to a sibling right after this node, whatever
        // the block, so the parent stays sorted.
        position = uint32_t(m_index) + 1;
        if (position < parent->m_count)
            std::memmove(&parent->m_entries[position + 1], &parent->m_entries[position],
                         (parent->m_count - position) * sizeof(ExtentEntry));
    } else {
        position = parent->FindInsertPosition(block);
    }
    if (api::status_t st = parent->InsertIndexNode(position, block)) return API_ERR(log, st);
    CExtentNode* sibling = nullptr;
    if (api::status_t st = parent->CreateIndexNode(position, &sibling)) return API_ERR(log, st);
    sibling->m_depth = m_depth;
    CExtentNode* target = sibling;
    if (split) {
        // With entries at 0, 10, 20 and 30, this node keeps 0 and 10 and the sibling gets 20 and
        // 30. Block 15 then goes here, block 25 to the sibling.
        const uint32_t keep = m_count / 2;
        const uint32_t moved = m_count - keep;
        std::memcpy(sibling->m_entries, &m_entries[keep], moved * sizeof(ExtentEntry));
        sibling->m_count = uint16_t(moved);
        sibling->m_first = sibling->m_entries[0].first;
        // The entry was created with the block to insert as its start; after a split it must name
        // the first entry that really moved.
        parent->m_entries[position].first = sibling->m_first;
        m_count = uint16_t(keep);
        m_dirty = 1;
        sibling->m_dirty = 1;
        if (block < sibling->m_first) target = this;
    }
    if (target == this) {
        // The parent holds only one loaded child, so the half not needed next is written out and
        // freed.
        const api::status_t st = sibling->Flush();
        Free(sibling);
        if (st) return API_ERR(log, st);
        *node = this;
        return api::OK;
    }
    // The sibling becomes the parent's loaded child; this object goes.
    const api::status_t st = Flush();
    parent->m_child = sibling;
    Free(this);
    if (st) {
        return API_ERR(log, st);
    }
    *node = sibling;
    return api::OK;
}

// Changes the object and the parent's entry together, since only the parent's copy is written. No
// blocks are allocated or freed here.
api::status_t CExtentNode::SetLength(uint32_t length) {
    if (length > EXT_EXTENT_MAX_LENGTH || !m_leafExtent || !m_parent) return API_ERR(Log(), api::ERR_INVALIDARG);
    m_length = uint16_t(length);
    m_parent->m_entries[m_index].length = uint16_t(length);
    m_parent->m_dirty = 1;
    return api::OK;
}

// Applies to the whole extent; the parent's next flush then stores the plain length without the
// uninitialised offset.
api::status_t CExtentNode::MarkInitialised() {
    if (!m_leafExtent || !m_parent) return API_ERR(Log(), api::ERR_INVALIDARG);
    m_initialised = 1;
    m_parent->m_entries[m_index].initialised = 1;
    m_parent->m_dirty = 1;
    return api::OK;
}

// Truncates the subtree under one entry, through the loaded child if it is that node, else through
// a temporary one. The child's own block and the entry for it are left to the caller.
api::status_t CExtentNode::TruncateBranch(uint64_t block, uint32_t childIndex) {
    api::ILog* log = Log();
    if (log)
        log->Print(api::LOG_T, 6, "TruncateBranch: Vcn = 0x%x, m_Count = 0x%x, ChildIndex = 0x%x", unsigned(block),
                   unsigned(m_count), childIndex);
    if (childIndex >= m_count) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = api::OK;
    if (m_child && !m_child->m_leafExtent && m_child->m_index == childIndex) {
        st = m_child->Load(nullptr);
        if (!st) st = m_child->Truncate(block);
    } else {
        CExtentNode* temp = Create(m_memMgr, m_inode);
        if (!temp) return API_ERR(log, api::ERR_NOMEMORY);
        st = temp->InitFromEntry(this, childIndex);
        if (!st) st = temp->Load(nullptr);
        if (!st) st = temp->Truncate(block);
        // Freeing the temporary node writes nothing, so its shortened entries must be flushed
        // here.
        if (!st) st = temp->Flush();
        Free(temp);
    }
    const api::status_t dropped = DropChild();
    if (st) return API_ERR(log, st);
    if (dropped) return API_ERR(log, dropped);
    return api::OK;
}

// Drops the mappings from this block on and frees their blocks, working from the last entry back
// to the one that covers the block. An empty node is a success with nothing to do.
api::status_t CExtentNode::Truncate(uint64_t block) {
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "Truncate: Vcn = 0x%x, m_Count = 0x%x", unsigned(block), unsigned(m_count));
    if (m_leafExtent || m_count == 0 || !m_entries) return api::OK;
    CExtSuperBlock* sb = m_inode->Sb();
    const bool dropData = (m_inode->GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR;
    // A block below the first entry means that the whole node goes. TruncateBranch(0, i) relies on
    // this to empty a subtree, and Search below can then find an entry.
    if (block < m_entries[0].first) block = m_entries[0].first;
    const uint32_t m = Search(block);
    if (m == EXT_EXTENT_NO_INDEX) return API_ERR(log, api::ERR_INVALIDARG);
    // The path below may point at entries that go.
    if (api::status_t st = DropChild()) return API_ERR(log, st);
    m_dirty = 1;
    while (m_count > m + 1) {
        const uint32_t i = m_count - 1u;
        const ExtentEntry e = m_entries[i];
        if (e.leaf) {
            if (e.length)
                if (api::status_t st = sb->FreeBlocks(e.block, e.length, dropData)) return API_ERR(log, st);
        } else {
            if (api::status_t st = TruncateBranch(0, i)) return API_ERR(log, st);
            if (api::status_t st = sb->FreeBlocks(e.block, 1, true)) return API_ERR(log, st);
        }
        // Lowered after each freed entry, so an error on the way leaves the count covering just
        // the entries not yet dropped.
        m_count = uint16_t(i);
    }
    const ExtentEntry e = m_entries[m];
    if (!e.leaf) {
        if (api::status_t st = TruncateBranch(block, m)) return API_ERR(log, st);
        // Nothing is left below when the cut is at the entry's start, so the child's block goes
        // too; otherwise the child stays with its remaining entries.
        if (block == e.first) {
            if (api::status_t st = sb->FreeBlocks(e.block, 1, true)) return API_ERR(log, st);
            m_count = uint16_t(m);
        }
    } else if (block == e.first) {
        if (e.length)
            if (api::status_t st = sb->FreeBlocks(e.block, e.length, dropData)) return API_ERR(log, st);
        m_count = uint16_t(m);
    } else if (block < e.first + e.length) {
        // For an extent at 100 of length 50 cut at 120, keep is 20: the 30 blocks from e.block +
        // 20 are freed and the length becomes 20. A cut in the hole behind the extent changes
        // nothing.
        const uint64_t keep = block - e.first;
        if (api::status_t st = sb->FreeBlocks(e.block + keep, e.length - keep, dropData)) return API_ERR(log, st);
        m_entries[m].length = uint16_t(keep);
    }
    // An emptied root starts again as a leaf: an index root without entries is damage to others.
    if (m_root && m_count == 0) m_depth = 0;
    return api::OK;
}

} // namespace VORN::ExtFS2
