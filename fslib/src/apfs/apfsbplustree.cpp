// The APFS B-tree cursor: opening a tree, seeking in the three key orders,
// walking leaves in key order and object-map look-ups.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfsbtree.h"
#include "fslib/apfssuper.h"

namespace VORN::apfs {

// --- one level of the path -----------------------------------------------------------------------

CApfsTreeLevel::CApfsTreeLevel(api::IMemoryManager* mm, CApfsSuperBlock* sb, CApfsBPlusTree* omap)
    : UMemBased(mm), m_superBlock(sb), m_omap(omap), m_node(CApfsTable::New<CApfsTable>(mm, sb)) {}

CApfsTreeLevel::~CApfsTreeLevel() {
    FreeChain();
    Delete(m_node);
}

// Frees the levels below this one and keeps this level with its own node. Each level is cut off
// from its child before Delete(), so the FreeChain() call in its destructor finds nothing and the
// stack stays flat. An m_current that pointed below here dangles afterwards, so callers must
// replace it before using it.
void CApfsTreeLevel::FreeChain() {
    // Iterative: a deep path must not recurse.
    CApfsTreeLevel* level = m_child;
    m_child = nullptr;
    while (level) {
        CApfsTreeLevel* next = level->m_child;
        level->m_child = nullptr;
        Delete(level);
        level = next;
    }
}

// Loads the node that entry `index` of the parent points to and records parent and index, which
// Next() later climbs by. Without m_omap the entry holds a block address; with it, an object id
// that the map turns into one. LookupOmap() refuses a tree that has a map itself, so the
// translation cannot nest.
api::status_t CApfsTreeLevel::LoadChild(CApfsTreeLevel* parent, uint32_t index) {
    api::ILog* log = m_superBlock->GetLog();
    if (!parent) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_node) return API_ERR(log, api::ERR_NOMEMORY);
    CApfsTable* up = parent->m_node;
    if (index >= up->KeyCount()) return API_ERR(log, api::ERR_INVALIDARG);
    m_parent = parent;
    m_indexInParent = index;
    ApfsEntry e{};
    if (api::status_t st = up->GetEntry(index, &e)) return API_ERR(log, st);
    // A child pointer takes 8 bytes; an entry with no value or a shorter one leads nowhere and
    // counts as damage.
    if (e.ghost || e.valueLength < 8) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint64_t pointer = api::GetLe64(e.value);
    if (!m_omap) {
        if (api::status_t st = m_node->Load(pointer)) return API_ERR(log, st);
    } else {
        ApfsOmapValue v{};
        uint64_t xid = 0;
        bool found = false;
        if (api::status_t st = m_omap->LookupOmap(pointer, &v, &xid, &found)) return API_ERR(log, st);
        if (!found) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = m_node->Load(v.paddr)) return API_ERR(log, st);
        // The block carries its own object id. Comparing it with the id asked for catches a
        // mapping that leads to another object's block.
        if (m_node->ObjectId() != pointer) {
            if (log)
                log->Print(api::LOG_W, 0,
                           "Table ObjId=0x%llx and Block header ObjId=0x%llx are different. LcdOffset=0x%x, "
                           "LcdLen=0x%x, LcdBlock=0x%llx",
                           static_cast<unsigned long long>(pointer),
                           static_cast<unsigned long long>(m_node->ObjectId()), v.flags, v.size,
                           static_cast<unsigned long long>(v.paddr));
            m_node->Release();
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
    }
    // Each step goes one level down: a child pointer back up the tree (a
    // cycle) or a root flag below the root never passes.
    if (m_node->IsRoot() || up->Level() == 0 || m_node->Level() + 1 != up->Level()) {
        m_node->Release();
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    // The node now sits exactly one level below its parent, for example 1 under 2. As the level
    // falls with each step, a descent in First(), Seek() or Next() takes no more steps than the
    // root's level.
    return api::OK;
}

// Reuses an existing child level, after freeing what hangs below it and releasing its node, so a
// tree holds a single path at a time. *child is written last and only on success, which lets
// callers pass the address of the variable they call through.
api::status_t CApfsTreeLevel::Descend(uint32_t index, CApfsTreeLevel** child) {
    api::ILog* log = m_superBlock->GetLog();
    if (!m_child) {
        m_child = New<CApfsTreeLevel>(m_memMgr, m_superBlock, m_omap);
        if (!m_child) return API_ERR(log, api::ERR_NOMEMORY);
    } else {
        m_child->FreeChain();
        if (m_child->m_node) m_child->m_node->Release();
    }
    if (api::status_t st = m_child->LoadChild(this, index)) return API_ERR(log, st);
    *child = m_child;
    return api::OK;
}

// --- the cursor ----------------------------------------------------------------------------------

CApfsBPlusTree::~CApfsBPlusTree() { Delete(m_root); }

// `address` is the block of the root node or, with omapObject, of an object-map header whose bytes
// 48 to 55 give the root's block. An already opened cursor can be opened again and keeps its root
// level. The cursor then stands on the root, so in a deeper tree First() or Seek() must bring it
// to a leaf before Next() is used.
api::status_t CApfsBPlusTree::Open(uint64_t address, bool omapObject, CApfsBPlusTree* omap) {
    api::ILog* log = m_superBlock->GetLog();
    const uint64_t bs = m_superBlock->GetBlockSize();
    m_omapObject = omapObject;
    if (omapObject) {
        uint8_t header[72];
        // The product address * bs must fit in 64 bits, or the read would wrap round to a low
        // device offset.
        if (bs == 0 || address > ~0ull / bs) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = m_superBlock->ReadBytes(address * bs, header, sizeof(header))) return API_ERR(log, st);
        if (ObjType(header) != APFS_OBJ_OMAP) return API_ERR(log, api::ERR_INCONSISTENT);
        address = api::GetLe64(header + 48);
    }
    m_omap = omap;
    if (!m_root) {
        m_root = New<CApfsTreeLevel>(m_memMgr, m_superBlock, omap);
        if (!m_root) return API_ERR(log, api::ERR_NOMEMORY);
    } else {
        m_root->FreeChain();
        // A new level copies the map pointer from the level above it. With the chain just freed,
        // setting it here reaches all levels made later.
        m_root->m_omap = omap;
    }
    if (!m_root->m_node) return API_ERR(log, api::ERR_NOMEMORY);
    // Cleared before the load, so that after a failure Next() sees no position and answers
    // ERR_NOMATCH.
    m_current = nullptr;
    if (api::status_t st = m_root->m_node->Load(address)) return API_ERR(log, st);
    m_current = m_root;
    m_index = 0;
    return api::OK;
}

// Opens the same root with a separate path, so two walks over one tree do not disturb each other.
// Both share the object map and its cursor; this works because each LookupOmap() seeks afresh and
// keeps no position between calls.
api::status_t CApfsBPlusTree::OpenSame(CApfsBPlusTree* other) {
    if (!other || !other->m_omap || other->m_omapObject || !other->m_root)
        return API_ERR(m_superBlock->GetLog(), api::ERR_NOTSUPPORTED);
    return Open(other->m_root->m_node->Address(), false, other->m_omap);
}

// A leaf root is the whole tree and counts its own entries. Otherwise the total comes from the
// trailer at the end of the root's block, which nodes without the root flag do not have. A tree
// that is not loaded gives 0.
uint64_t CApfsBPlusTree::GetKeyCount() const {
    if (!m_root || !m_root->m_node || !m_root->m_node->Node()) return 0;
    const CApfsTable* root = m_root->m_node;
    if (root->IsLeaf()) return root->KeyCount();
    if (!root->IsRoot()) return 0;
    return api::GetLe64(root->Node() + m_superBlock->GetBlockSize() - 16); // bt_key_count of the trailer
}

api::status_t CApfsBPlusTree::ReadAt(CApfsTreeLevel* level, uint32_t index, ApfsEntry* out) {
    ApfsEntry e{};
    if (api::status_t st = level->m_node->GetEntry(index, &e)) return API_ERR(m_superBlock->GetLog(), st);
    if (out) *out = e;
    return api::OK;
}

// Follows entry 0 down to the leftmost leaf and stops before its first record, so the next Next()
// returns that record. An empty inner node is damage, while an empty leaf is accepted and left to
// Next().
api::status_t CApfsBPlusTree::First() {
    api::ILog* log = m_superBlock->GetLog();
    if (!m_root || !m_root->m_node->Node()) return API_ERR(log, api::ERR_INVALIDARG);
    m_descents = 0;
    m_current = nullptr; // the old path goes with the first descent
    CApfsTreeLevel* level = m_root;
    while (!level->m_node->IsLeaf()) {
        if (level->m_node->KeyCount() == 0) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = level->Descend(0, &level)) return API_ERR(log, st);
    }
    m_current = level;
    m_index = 0;
    return api::OK;
}

// Leaves the cursor on the entry found, not behind it, so a following Next() returns the same
// entry again. On ERR_NOMATCH m_index keeps FindKey()'s marker, a value from APFS_BEFORE_FIRST up,
// which StartMatches() examines.
api::status_t CApfsBPlusTree::Seek(const ApfsSearchKey& key, uint32_t mode, ApfsEntry* out) {
    api::ILog* log = m_superBlock->GetLog();
    if (mode & APFS_FIND_REFUSED) return API_ERR(log, api::ERR_NOTSUPPORTED);
    if (!m_root || !m_root->m_node->Node()) return API_ERR(log, api::ERR_INVALIDARG);
    m_descents = 0;
    // Neighbouring keys are usually in the current leaf.
    if (m_current && m_current != m_root && m_current->m_node->Node() && m_current->m_node->IsLeaf()) {
        const uint32_t r = m_current->m_node->FindKey(key, mode);
        // A hit on the leaf's last entry is not conclusive, as a closer key may open the next
        // leaf. In a leaf of 10 entries, 0 to 8 are accepted here and 9 starts again from the
        // root.
        if (r < APFS_BEFORE_FIRST && r + 1 < m_current->m_node->KeyCount()) {
            m_index = r;
            return ReadAt(m_current, r, out);
        }
    }
    // This may free the level m_current points to; the first turn of the loop sets it again before
    // anything reads it.
    m_root->FreeChain();
    CApfsTreeLevel* level = m_root;
    for (;;) {
        const uint32_t r = level->m_node->FindKey(key, mode);
        m_current = level;
        m_index = r;
        if (r >= APFS_BEFORE_FIRST) return api::ERR_NOMATCH;
        if (level->m_node->IsLeaf()) return ReadAt(level, r, out);
        if (api::status_t st = level->Descend(r, &level)) {
            m_current = m_root;
            m_index = APFS_NO_ENTRY;
            return API_ERR(log, st);
        }
    }
}

// Returns the entry at m_index and then advances. At the end of a leaf it climbs the path to the
// nearest level with a further child and goes down that child's leftmost branch.
api::status_t CApfsBPlusTree::Next(ApfsEntry* out) {
    api::ILog* log = m_superBlock->GetLog();
    if (!m_current || !m_current->m_node->Node()) return api::ERR_NOMATCH;
    for (;;) {
        CApfsTreeLevel* leaf = m_current;
        if (m_index >= leaf->m_node->KeyCount()) {
            if (leaf == m_root) return api::ERR_NOMATCH;
            // No well-formed walk loads more nodes than the device holds
            // blocks; a damaged tree that shares children could otherwise
            // walk for ever.
            const uint64_t bs = m_superBlock->GetBlockSize();
            // For a 1 GiB device with 4096-byte blocks the budget is 262145. m_descents adds up
            // over the whole walk, since only First() and Seek() reset it.
            const uint64_t budget = bs ? m_superBlock->GetDevice()->GetSize() / bs + 1 : 1;
            CApfsTreeLevel* level = leaf;
            // Example: the leaf is entry 4 of 5 counted from 0, and its parent is entry 1 of a
            // root with 3. The leaf is its parent's last child, so the climb goes up once, and the
            // descent then starts at root entry 2.
            while (level->m_parent && level->m_indexInParent + 1 >= level->m_parent->m_node->KeyCount())
                level = level->m_parent;
            if (!level->m_parent) return api::ERR_NOMATCH;
            CApfsTreeLevel* at = level->m_parent;
            const uint32_t next = level->m_indexInParent + 1;
            if (++m_descents > budget) return API_ERR(log, api::ERR_INCONSISTENT);
            m_current = nullptr; // the old leaf goes with the descent
            if (api::status_t st = at->Descend(next, &at)) return API_ERR(log, st);
            while (!at->m_node->IsLeaf()) {
                if (at->m_node->KeyCount() == 0) return API_ERR(log, api::ERR_INCONSISTENT);
                if (++m_descents > budget) return API_ERR(log, api::ERR_INCONSISTENT);
                if (api::status_t st = at->Descend(0, &at)) return API_ERR(log, st);
            }
            m_current = at;
            m_index = 0;
            // Goes round again instead of reading at once, because the new leaf may be empty too.
            continue;
        }
        ApfsEntry e{};
        if (api::status_t st = ReadAt(leaf, m_index, &e)) return st;
        ++m_index;
        // Entries without a value are passed over; m_index has already moved on, so the loop
        // advances.
        if (e.ghost) continue;
        if (out) *out = e;
        return api::OK;
    }
}

// Filters Next() by how each record's key compares with the key set before; without a key it is
// plain Next().
api::status_t CApfsBPlusTree::NextMatch(ApfsEntry* out) {
    if (!m_hasKey) return Next(out);
    const bool anyType = m_matchMode & APFS_MATCH_ANYTYPE;
    for (;;) {
        ApfsEntry e{};
        if (api::status_t st = Next(&e)) return st;
        const int c = ApfsCompareKey(e.key, e.keyLength, m_key, anyType);
        const bool pass = ((m_matchMode & APFS_MATCH_EQUAL) && c == 0) ||
                          ((m_matchMode & APFS_MATCH_NOTABOVE) && c <= 0) ||
                          ((m_matchMode & APFS_MATCH_NOTBELOW) && c >= 0);
        if (pass) {
            if (out) *out = e;
            return api::OK;
        }
        // Keys rise along the walk, so once one lies above m_key no later one can match. With
        // APFS_MATCH_NOTBELOW there is no upper end, and the caller has to stop by itself.
        if (!(m_matchMode & APFS_MATCH_NOTBELOW) && c > 0) return api::ERR_NOMATCH;
    }
}

// Prepares a NextMatch() loop over the records equal to `key`. With ids 5, 7, 7, 9 and key 7 the
// seek lands on 5; NextMatch() rejects it as too low, returns both 7s and ends at 9. *empty means
// that no loop is needed.
api::status_t CApfsBPlusTree::StartMatches(const ApfsSearchKey& key, bool* empty) {
    *empty = false;
    SetKey(key);
    SetMatchMode(APFS_MATCH_EQUAL);
    // The predecessor of the first matching record; none before it: from the first leaf.
    api::status_t st = Seek(key, APFS_FIND_PRED | APFS_FIND_ANYTYPE, nullptr);
    if (st == api::ERR_NOMATCH && m_index == APFS_BEFORE_FIRST) return First();
    if (st == api::ERR_NOMATCH) *empty = true;
    return st == api::ERR_NOMATCH ? api::OK : st;
}

// Finds the newest mapping of an object id by reading through all its mappings and overwriting the
// result each time. An id without a mapping is no error: the status is OK and *found stays false.
// The call moves this tree's cursor and replaces its key and match mode.
api::status_t CApfsBPlusTree::LookupOmap(uint64_t oid, ApfsOmapValue* value, uint64_t* xid, bool* found) {
    api::ILog* log = m_superBlock->GetLog();
    *found = false;
    if (m_omap) return API_ERR(log, api::ERR_NOTSUPPORTED);
    bool empty = false;
    if (api::status_t st = StartMatches(ApfsSearchKey{oid, 0, ApfsKeyKind::Header}, &empty)) return API_ERR(log, st);
    if (empty) return api::OK;
    // Mappings of one id are ordered by xid: the last one is the newest.
    for (;;) {
        ApfsEntry e{};
        const api::status_t st = NextMatch(&e);
        if (st == api::ERR_NOMATCH) return api::OK;
        if (st) return API_ERR(log, st);
        // The key is id and xid, the value flags, size and block address: 16 bytes each, checked
        // before the fields are read.
        if (e.keyLength < 16 || e.valueLength < 16) return API_ERR(log, api::ERR_INCONSISTENT);
        *xid = api::GetLe64(e.key + 8);
        value->flags = api::GetLe32(e.value);
        value->size = api::GetLe32(e.value + 4);
        value->paddr = api::GetLe64(e.value + 8);
        *found = true;
    }
}

} // namespace VORN::apfs
