// Btrfs B-tree access: node loading with bounds checks, masked searches,
// stepping, filtered enumeration and the cache of open subvolume trees.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfssuper.h"
#include "fslib/btrfstree.h"

namespace VORN::Btrfs {

namespace {

// Three-way masked comparison of the search key against an item key.
int CompareMasked(const BtrfsSearchKey& key, const BtrfsKey& item) {
    // Fields are compared in the order object id, type, offset, and the first selected field that
    // differs decides. Fields left out of the mask count as equal, so with the object id alone
    // selected, all items of one object compare as 0.
    if (key.mask & BTRFS_KEY_OBJECTID) {
        if (key.objectId != item.objectId) return key.objectId < item.objectId ? -1 : 1;
    }
    if (key.mask & BTRFS_KEY_TYPE) {
        if (key.type != item.type) return key.type < item.type ? -1 : 1;
    }
    if (key.mask & BTRFS_KEY_OFFSET) {
        if (key.offset != item.offset) return key.offset < item.offset ? -1 : 1;
    }
    return 0;
}

// Which item answers a search when several qualify or none is equal. The mode steers both the
// choice of child in FindChild and the choice of item in SearchLeaf.
enum class Mode { FirstNotLess, LastNotGreater, Exact };

// The bits are tested in this order, so a mask with both bounds set searches for the first item
// not less than the key. A mask with neither bound needs an item equal on the selected fields.
Mode ModeOf(uint8_t mask) {
    if (mask & BTRFS_KEY_NOT_BELOW) return Mode::FirstNotLess;
    if (mask & BTRFS_KEY_NOT_ABOVE) return Mode::LastNotGreater;
    return Mode::Exact;
}

} // namespace

// The on-disk key is packed into 17 bytes: object id at 0, type at 8, offset at 9, all
// little-endian. Items and key pointers both begin with it, which lets KeyAt serve either kind of
// node.
BtrfsKey ReadBtrfsKey(const uint8_t* p) { return BtrfsKey{api::GetLe64(p), p[8], api::GetLe64(p + 9)}; }

// Both predicates speak of the key, not of the item: key 5 against item 7 is "not above", and on
// equality both are true.
bool BtrfsKeyNotAbove(const BtrfsSearchKey& key, const BtrfsKey& item) { return CompareMasked(key, item) <= 0; }
bool BtrfsKeyNotBelow(const BtrfsSearchKey& key, const BtrfsKey& item) { return CompareMasked(key, item) >= 0; }

// --- nodes ---------------------------------------------------------------------------------

CBtrfsTreeNode::~CBtrfsTreeNode() { FreeChain(); }

// Turns the node into an unloaded root for a new address. Dropping the payload and the child chain
// here is what makes the next Load read from disk instead of returning early on m_loaded.
void CBtrfsTreeNode::Reset(uint64_t deviceOffset, uint64_t logical) {
    FreeChain();
    m_parent = nullptr;
    // A root has no slot in a parent. Next tests the parent for null before it uses this index, so
    // the value never enters its arithmetic.
    m_index = ~0u;
    m_key = {};
    m_deviceOffset = deviceOffset;
    m_logical = logical;
    m_generation = 0;
    m_loaded = 0;
}

// Releases the node's descendants and its own payload. FreeChildren, in contrast, leaves this node
// loaded.
void CBtrfsTreeNode::FreeChain() {
    if (m_child) {
        Free(m_child); // its destructor frees its own descendants
        m_child = nullptr;
    }
    if (m_payload) m_memMgr->Free(m_payload);
    m_payload = nullptr;
    m_payloadCapacity = m_payloadSize = 0;
    m_loaded = 0;
}

// Does not check the index; callers keep i below ItemCount. The entry size depends on m_level, so
// the level must be set before any key is read. The 64-bit product keeps a large index from
// wrapping.
BtrfsKey CBtrfsTreeNode::KeyAt(uint32_t i) const {
    return ReadBtrfsKey(m_payload + uint64_t(i) * (m_level ? BTRFS_KEY_PTR_SIZE : BTRFS_ITEM_SIZE));
}

// An item holds its data offset at byte 17, right after the key, and the data size at byte 21. The
// offset counts from the end of the block header, which is where m_payload starts.
const uint8_t* CBtrfsTreeNode::DataOf(uint32_t i) const { return m_payload + api::GetLe32(ItemAt(i) + 17); }
uint32_t CBtrfsTreeNode::DataSizeOf(uint32_t i) const { return api::GetLe32(ItemAt(i) + 21); }

// Everything an item or key pointer names must lie inside the payload.
api::status_t CBtrfsTreeNode::Validate() const {
    const uint64_t entry = m_level ? BTRFS_KEY_PTR_SIZE : BTRFS_ITEM_SIZE;
    // The item count comes from disk, so the whole table is checked in 64-bit arithmetic before
    // the loop below reads entries from it.
    if (uint64_t(m_itemCount) * entry > m_payloadSize) return api::ERR_INCONSISTENT;
    // Key pointers carry no offsets into the payload, so an inner node needs no check beyond its
    // table.
    if (m_level) return api::OK;
    for (uint32_t i = 0; i < m_itemCount; ++i) {
        // Both values are widened before they are added. Offset 0xFFFFFFF0 with size 0x20 gives
        // 0x100000010 and is refused; a 32-bit sum would wrap to 0x10 and pass.
        const uint64_t offset = api::GetLe32(ItemAt(i) + 17), size = api::GetLe32(ItemAt(i) + 21);
        if (offset + size > m_payloadSize) return api::ERR_INCONSISTENT;
    }
    return api::OK;
}

// Reads the block at m_deviceOffset, checks its header and copies what follows it into m_payload.
// m_loaded is set only after every check has passed, so a refused block is read again on the next
// call.
api::status_t CBtrfsTreeNode::Load(uint8_t expectedLevel) {
    if (m_loaded) return api::OK;
    CBtrFsSuperBlock* sb = m_superBlock;
    api::ILog* log = sb->GetLog();
    const uint32_t sector = sb->GetBlockSize();
    const uint32_t size = expectedLevel ? sb->NodeSize() : sb->LeafSize();
    // The format's nodes are at most 64 KiB; larger sizes come from damage.
    if (size <= BTRFS_HEADER_SIZE || size > BTRFS_MAX_NODE_SIZE || sector == 0 || m_deviceOffset % sector || m_deviceOffset == 0) {
        if (log) log->Print(api::LOG_W, 0, "Bad tree block %llx", (unsigned long long)m_logical);
        return api::ERR_INCONSISTENT;
    }
    CUnixBlockPtr block;
    if (api::status_t st = block.Read(sb, m_deviceOffset / sector, false, size))
        return API_ERR_ROOT(log, st, api::LOG_SRC_OWN, "Tree node read failed");
    // A read may succeed with fewer bytes than asked for, and the header fields and the copy below
    // rely on the full size.
    if (block.Get()->Length() < size) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint8_t* raw = block.Data();
    // The header must name the address it was reached by: a misdirected or
    // stale block is refused.
    if (api::GetLe64(raw + 48) != m_logical) {
        if (log) log->Print(api::LOG_W, 0, "Bad tree block %llx", (unsigned long long)api::GetLe64(raw + 48));
        return api::ERR_INCONSISTENT;
    }
    if (std::memcmp(raw + 32, sb->Fsid(), 16) != 0)
        return API_ERR_ROOT(log, api::ERR_INCONSISTENT, api::LOG_SRC_OWN, "Wrong fs id in tree node header");
    // The level must be the one the caller expects. As LoadFromParent asks for one less at each
    // step, a descent always ends, even if damaged pointers form a loop.
    if (raw[100] != expectedLevel) {
        if (log) log->Print(api::LOG_W, 0, "Bad tree block %llx", (unsigned long long)m_logical);
        return api::ERR_INCONSISTENT;
    }
    const uint32_t payload = size - BTRFS_HEADER_SIZE;
    // A node object is reused for sibling blocks, so its buffer is kept when it is large enough
    // and replaced when it is not.
    if (m_payloadCapacity < payload) {
        if (m_payload) m_memMgr->Free(m_payload);
        // Cleared before the allocation, so that after a failure the null buffer has capacity 0
        // and a later Load allocates again.
        m_payloadCapacity = 0;
        m_payload = static_cast<uint8_t*>(m_memMgr->Alloc(payload, 0));
        if (!m_payload) return API_ERR(log, api::ERR_NOMEMORY);
        m_payloadCapacity = payload;
    }
    m_payloadSize = payload;
    std::memcpy(m_payload, raw + BTRFS_HEADER_SIZE, payload);
    m_generation = api::GetLe64(raw + 80);
    m_itemCount = api::GetLe32(raw + 96);
    // Validate reads m_level and m_itemCount, so both are stored before it runs.
    m_level = raw[100];
    if (Validate() != api::OK) {
        if (log) log->Print(api::LOG_W, 0, "Bad tree block %llx", (unsigned long long)m_logical);
        // With no items left, nothing can index into the refused payload.
        m_itemCount = 0;
        return api::ERR_INCONSISTENT;
    }
    m_loaded = 1;
    return api::OK;
}

// Fills the node from slot index of a loaded inner node. A key pointer is the 17-byte key, then
// the child's logical address at 17 and its generation at 25.
api::status_t CBtrfsTreeNode::LoadFromParent(CBtrfsTreeNode* parent, uint32_t index) {
    if (!parent || index >= parent->ItemCount() || parent->Level() == 0) return api::ERR_INVALIDARG;
    m_parent = parent;
    m_index = index;
    // The object may still hold the sibling it was last used for; without this, Load would return
    // that old block as if it were the new one.
    m_loaded = 0;
    const uint8_t* ptr = parent->m_payload + uint64_t(index) * BTRFS_KEY_PTR_SIZE;
    m_key = ReadBtrfsKey(ptr);
    m_logical = api::GetLe64(ptr + 17);
    m_generation = api::GetLe64(ptr + 25);
    // Nodes of the chunk tree go through the system chunks, because the general address mapping is
    // itself described by the chunk tree.
    m_deviceOffset = m_chunkPath ? m_superBlock->MapSystemChunk(m_logical) : m_superBlock->MapLogical(m_logical);
    if (api::status_t st = Load(parent->Level() - 1)) return API_ERR(m_superBlock->GetLog(), st);
    return api::OK;
}

// A node owns at most one child, so a tree holds a single path from root to leaf in memory. An
// existing child object is reused along with its buffer, and only its descendants are released.
// Pointers into the old child's payload are invalid afterwards.
api::status_t CBtrfsTreeNode::LoadChild(uint32_t index) {
    if (m_child) {
        m_child->FreeChildren();
    } else {
        m_child = New<CBtrfsTreeNode>(m_memMgr, m_superBlock);
        if (!m_child) return API_ERR(m_superBlock->GetLog(), api::ERR_NOMEMORY);
    }
    // Passed down before loading, since LoadFromParent picks the address mapping by it.
    m_child->m_chunkPath = m_chunkPath;
    if (api::status_t st = m_child->LoadFromParent(this, index)) return API_ERR(m_superBlock->GetLog(), st);
    return api::OK;
}

void CBtrfsTreeNode::FreeChildren() {
    if (m_child) Free(m_child);
    m_child = nullptr;
}

// Binary search for the first item not less than the key, or ItemCount if there is none. The mask
// must select leading key fields, or the items are not ordered for this comparison. Object ids 5,
// 7, 7, 9 with key 7 probe slots 2, 1 and 0 and give 1, the start of the run.
uint32_t CBtrfsTreeNode::LowerBound(const BtrfsSearchKey& key) const {
    uint32_t lo = 0, hi = ItemCount();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (BtrfsKeyNotAbove(key, KeyAt(mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Takes the lower bound if it equals the key, otherwise the item before it. With offsets 0, 10,
// 20, key 15 has lower bound 2 and gives 1; a key below the first item gives -1.
int64_t CBtrfsTreeNode::FindLastNotAbove(const BtrfsSearchKey& key) const {
    const uint32_t count = ItemCount();
    if (count == 0) return -1;
    const uint32_t i = LowerBound(key);
    // All items are less than the key, so the last one is the answer.
    if (i == count) return int64_t(count) - 1;
    if (CompareMasked(key, KeyAt(i)) == 0) return i;
    return int64_t(i) - 1;
}

// Picks the child to descend into. A pointer's key is the first key of its child, so a key that
// falls between two pointers belongs to the left one. With pointers 10, 20, 30, key 25 gives child
// 1. Key 20 gives child 1 for LastNotGreater but child 0 for the other modes.
int64_t CBtrfsTreeNode::FindChild(const BtrfsSearchKey& key) const {
    const uint32_t count = ItemCount();
    if (count == 0) return -1;
    const uint32_t i = LowerBound(key);
    if (i == count) return int64_t(count) - 1;
    const bool equal = CompareMasked(key, KeyAt(i)) == 0;
    // There is no child to the left of slot 0; a key below the first pointer lies before the whole
    // node.
    if (i == 0) return equal ? 0 : -1;
    // Looking for the first item of a run of equal keys: items equal on the
    // selected fields may also end the previous child.
    if (equal && ModeOf(key.mask) == Mode::LastNotGreater) return i;
    return int64_t(i) - 1;
}

// Applies the search mode within one leaf. A result of -1 speaks for this leaf alone; Search
// decides whether a neighbour has to be consulted.
int64_t CBtrfsTreeNode::SearchLeaf(const BtrfsSearchKey& key) const {
    if (m_level != 0 || !m_loaded) return -1;
    switch (ModeOf(key.mask)) {
    case Mode::LastNotGreater: return FindLastNotAbove(key);
    case Mode::FirstNotLess: {
        const uint32_t i = LowerBound(key);
        return i < ItemCount() ? int64_t(i) : -1;
    }
    case Mode::Exact: {
        const uint32_t i = LowerBound(key);
        return i < ItemCount() && CompareMasked(key, KeyAt(i)) == 0 ? int64_t(i) : -1;
    }
    }
    return -1;
}

// --- trees ---------------------------------------------------------------------------------

CBtrfsTree::~CBtrfsTree() { Destroy(); }

void CBtrfsTree::Free(CBtrfsTree* tree) { Delete(tree); }

// Freeing the root releases the whole path, including the node m_leaf points to, so m_leaf is
// cleared with it. A second call finds no root and does nothing.
void CBtrfsTree::Destroy() {
    if (!m_root) return;
    if (api::ILog* log = m_superBlock->GetLog())
        log->Print(api::LOG_D1, 0, "Destroy tree Id = 0x%llx", (unsigned long long)m_id);
    CBtrfsTreeNode::Free(m_root);
    m_root = nullptr;
    m_leaf = nullptr;
}

// Can be called again on the same tree: the root object is reused and the position and enumeration
// state start over. The logical address is needed besides the device offset because Load compares
// it with the block header.
api::status_t CBtrfsTree::Init(uint64_t deviceOffset, uint8_t level, uint64_t logical) {
    api::ILog* log = m_superBlock->GetLog();
    if (!m_root) {
        m_root = CBtrfsTreeNode::New<CBtrfsTreeNode>(m_memMgr, m_superBlock);
        if (!m_root) return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (log)
        log->Print(api::LOG_D1, 0, "Init tree Id = 0x%llx,  Addr = 0x%llx", (unsigned long long)m_id,
                   (unsigned long long)deviceOffset);
    m_root->Reset(deviceOffset, logical);
    m_root->SetChunkPath(m_id == BTRFS_CHUNK_TREE);
    m_leaf = nullptr;
    m_current = 0;
    m_started = 0;
    // An impossible level is treated like a damaged block, without reading anything.
    api::status_t st = level > BTRFS_MAX_LEVEL ? api::ERR_INCONSISTENT : m_root->Load(level);
    if (st == api::ERR_INCONSISTENT) {
        if (log) {
            log->Print(api::LOG_W, 0, "Can't load root node");
            log->Print(api::LOG_W, 0, "Can't init tree %llx", (unsigned long long)m_id);
        }
        return api::ERR_INCONSISTENT;
    }
    if (st) return API_ERR(log, st);
    // In a tree of one node the root is also the current leaf. In deeper trees m_leaf stays null
    // until First or Search has descended.
    if (m_root->Level() == 0) m_leaf = m_root;
    return api::OK;
}

// Needs a current leaf with m_current below its item count. The pointers handed out lead into the
// leaf's payload and hold only until the tree moves to another leaf; SearchCopy and NextMatchCopy
// are for callers that keep the bytes longer.
api::status_t CBtrfsTree::Answer(const uint8_t** data, const uint8_t** item) {
    if (data) *data = m_leaf->DataOf(m_current);
    if (item) *item = m_leaf->ItemAt(m_current);
    return api::OK;
}

BtrfsKey CBtrfsTree::CurrentKey() const { return m_leaf ? m_leaf->KeyAt(m_current) : BtrfsKey{}; }
uint32_t CBtrfsTree::CurrentDataSize() const { return m_leaf ? m_leaf->DataSizeOf(m_current) : 0; }

// Follows slot 0 down to the leftmost leaf under node. That leaf may be empty, so callers check
// its item count before they use m_current.
api::status_t CBtrfsTree::DescendFirst(CBtrfsTreeNode* node) {
    api::ILog* log = m_superBlock->GetLog();
    while (node->Level() != 0) {
        if (node->ItemCount() == 0) return API_ERR(log, api::ERR_INVALIDARG);
        if (api::status_t st = node->LoadChild(0)) return API_ERR(log, st);
        node = node->Child();
    }
    m_leaf = node;
    m_current = 0;
    return api::OK;
}

api::status_t CBtrfsTree::First(const uint8_t** item) {
    if (!m_root || m_root->ItemCount() == 0) return api::ERR_NOMATCH;
    // Must be cleared before FreeChildren, which would leave it pointing at a freed node.
    m_leaf = nullptr; // the path below the root goes
    m_root->FreeChildren();
    if (api::status_t st = DescendFirst(m_root)) return st;
    if (m_leaf->ItemCount() == 0) return Next(item); // an empty leaf inside the tree
    return Answer(nullptr, item);
}

// Moves one item to the right in key order. At the end of the tree the position stays put, so a
// repeated call reports ERR_NOMATCH again.
api::status_t CBtrfsTree::Next(const uint8_t** item) {
    if (!m_leaf) return api::ERR_NOMATCH;
    if (m_current + 1 < m_leaf->ItemCount()) {
        ++m_current;
        return Answer(nullptr, item);
    }
    // Climb to the first ancestor with a further key pointer; empty leaves
    // on the way are passed over (the walk only ever moves right).
    CBtrfsTreeNode* node = m_leaf;
    for (;;) {
        CBtrfsTreeNode* parent = node->Parent();
        // The parent is tested first because the root has none. In a parent of 3 pointers, a node
        // in slot 2 has no right neighbour (2 + 1 >= 3), so the climb goes one level higher.
        while (parent && node->IndexInParent() + 1 >= parent->ItemCount()) {
            node = parent;
            parent = node->Parent();
        }
        if (!parent) return api::ERR_NOMATCH;
        // LoadChild reuses the nodes of this branch. If it fails, a null leaf makes later Next
        // calls return ERR_NOMATCH instead of reading half-replaced nodes.
        m_leaf = nullptr; // the branch it was on goes
        if (api::status_t st = parent->LoadChild(node->IndexInParent() + 1))
            return API_ERR(m_superBlock->GetLog(), st);
        if (api::status_t st = DescendFirst(parent->Child())) return st;
        if (m_leaf->ItemCount() != 0) return Answer(nullptr, item);
        node = m_leaf;
    }
}

// Finds the item the mask asks for and makes it the current one. The position is shared with
// First, Next and NextMatch, so a search in the middle of an enumeration moves that enumeration
// too.
api::status_t CBtrfsTree::Search(const BtrfsSearchKey* key, const uint8_t** data, const uint8_t** item) {
    api::ILog* log = m_superBlock->GetLog();
    if (!key) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_root) return api::ERR_NOMATCH;
    const Mode mode = ModeOf(key->mask);
    int64_t index = -1;
    bool descend = true;
    // The current leaf first: lookups that stay in one leaf read nothing.
    if (m_leaf) {
        index = m_leaf->SearchLeaf(*key);
        if (index >= 0) {
            descend = false;
            if (m_leaf->Parent()) {
                // The last item of this leaf may not be the last match, as the next leaf can begin
                // with a closer one. Without a parent there is no other leaf to ask.
                if (mode == Mode::LastNotGreater && uint64_t(index) + 1 == m_leaf->ItemCount()) descend = true;
                // In the same way, a match in slot 0 may continue a run that began in the previous
                // leaf.
                if (mode != Mode::LastNotGreater && index == 0) descend = true;
            }
        }
    }
    if (descend) {
        if (m_root->Level() == 0) {
            m_leaf = m_root;
            index = m_leaf->SearchLeaf(*key);
        } else {
            m_leaf = nullptr;
            m_root->FreeChildren();
            CBtrfsTreeNode* node = m_root;
            while (node->Level() != 0) {
                if (node->ItemCount() == 0) return API_ERR(log, api::ERR_INVALIDARG);
                const int64_t i = node->FindChild(*key);
                if (i < 0) return API_ERR(log, api::ERR_INVALIDARG);
                if (api::status_t st = node->LoadChild(uint32_t(i))) return st;
                node = node->Child();
            }
            m_leaf = node;
            index = m_leaf->SearchLeaf(*key);
            // FindChild may have gone one child to the left. With leaves {10, 15} and {20, 30},
            // the first item not less than 18 is sought in the first leaf and not found there;
            // stepping past its end reaches 20.
            if (index < 0 && mode != Mode::LastNotGreater) {
                // The answer starts the next leaf.
                m_current = m_leaf->ItemCount() ? m_leaf->ItemCount() - 1 : 0;
                if (api::status_t st = Next()) return st;
                index = m_current;
                // Next takes whatever item follows, so an exact search has to compare it again.
                if (mode == Mode::Exact && CompareMasked(*key, m_leaf->KeyAt(m_current)) != 0) return api::ERR_NOMATCH;
            }
        }
    }
    if (index < 0) return api::ERR_NOMATCH;
    // The position moves before the checks below, so it may rest on a neighbouring item even when
    // the search returns ERR_NOMATCH.
    m_current = uint32_t(index);
    const BtrfsKey k = m_leaf->KeyAt(m_current);
    // The nearest item can belong to something else: if object 257 has no items, the first one not
    // less than it may be of object 258. Each selected field is therefore checked on its own.
    if ((key->mask & BTRFS_KEY_OBJECTID) && k.objectId != key->objectId) return api::ERR_NOMATCH;
    if ((key->mask & BTRFS_KEY_TYPE) && k.type != key->type) return api::ERR_NOMATCH;
    if ((key->mask & BTRFS_KEY_NOT_ABOVE) && k.offset > key->offset) return api::ERR_NOMATCH;
    if ((key->mask & BTRFS_KEY_NOT_BELOW) && k.offset < key->offset) return api::ERR_NOMATCH;
    if ((key->mask & BTRFS_KEY_EQUAL) && k.offset != key->offset) return api::ERR_NOMATCH;
    return Answer(data, item);
}

// Copies at most dataCapacity bytes: an item of 100 bytes and a capacity of 64 give 64 bytes and
// OK. CurrentDataSize then tells the full size. With shorter data the rest of the buffer is left
// untouched. The item buffer must hold BTRFS_ITEM_SIZE bytes.
api::status_t CBtrfsTree::SearchCopy(const BtrfsSearchKey* key, void* data, void* item, uint32_t dataCapacity) {
    const uint8_t *d = nullptr, *it = nullptr;
    if (api::status_t st = Search(key, &d, &it)) return st;
    const uint32_t size = m_leaf->DataSizeOf(m_current);
    if (data) std::memcpy(data, d, size < dataCapacity ? size : dataCapacity);
    if (item) std::memcpy(item, it, BTRFS_ITEM_SIZE);
    return api::OK;
}

// Clearing m_started makes the next NextMatch begin afresh instead of continuing from the current
// item.
void CBtrfsTree::SetFilter(uint8_t mask, uint64_t objectId, uint8_t type) {
    m_filter = BtrfsSearchKey{objectId, type, 0, mask};
    m_started = 0;
}

bool CBtrfsTree::MatchesFilter(const BtrfsKey& k) const { return CompareMasked(m_filter, k) == 0; }

// The first call after SetFilter finds a starting item, and later calls step on from the current
// position. Nothing else is remembered, so the caller must not move the tree between calls if it
// wants the full enumeration.
api::status_t CBtrfsTree::NextMatch(const uint8_t** data, const uint8_t** item) {
    const bool empty = m_filter.mask == 0 && m_filter.objectId == 0 && m_filter.type == 0;
    const uint8_t both = BTRFS_KEY_OBJECTID | BTRFS_KEY_TYPE;
    // With object id and type both given, the matches are adjacent, so a search jumps to them
    // instead of walking from the first item.
    if (!m_started && (m_filter.mask & both) == both) {
        const BtrfsSearchKey key{m_filter.objectId, m_filter.type, 0, 0x0B};
        if (api::status_t st = Search(&key)) return st;
        // Set after the search has succeeded; a failed start is tried again by the next call.
        m_started = 1;
        return Answer(data, item);
    }
    api::status_t st;
    if (!m_started) {
        m_started = 1;
        st = First();
        while (st == api::OK && !empty && !MatchesFilter(m_leaf->KeyAt(m_current))) st = Next();
        if (st) return st;
        return Answer(data, item);
    }
    if ((st = Next())) return st;
    while (!empty && !MatchesFilter(m_leaf->KeyAt(m_current))) {
        // Items are sorted by object id first, so once the filter compares lower, no match can
        // follow. A filter for object 256, type 96 stops at an item of object 256, type 108. A
        // filter on the type alone has to walk to the end of the tree.
        if ((m_filter.mask & BTRFS_KEY_OBJECTID) && CompareMasked(m_filter, m_leaf->KeyAt(m_current)) < 0)
            return api::ERR_NOMATCH; // past every item the filter can match
        if ((st = Next())) return st;
    }
    return Answer(data, item);
}

api::status_t CBtrfsTree::NextMatchCopy(void* data, void* item, uint32_t dataCapacity) {
    const uint8_t *d = nullptr, *it = nullptr;
    if (api::status_t st = NextMatch(&d, &it)) return st;
    const uint32_t size = m_leaf->DataSizeOf(m_current);
    if (data) std::memcpy(data, d, size < dataCapacity ? size : dataCapacity);
    if (item) std::memcpy(item, it, BTRFS_ITEM_SIZE);
    return api::OK;
}

// Replaces the tree's filter and moves its position. Counting ends at the first status other than
// OK.
uint64_t CBtrfsTree::CountMatches(uint8_t mask, uint64_t objectId, uint8_t type) {
    SetFilter(mask, objectId, type);
    uint64_t count = 0;
    while (NextMatch() == api::OK) ++count;
    return count;
}

// --- cache of subvolume trees ---------------------------------------------------------------

CBtrfsTreeCache::~CBtrfsTreeCache() {
    while (m_head) {
        // Read before the tree is freed, since the link is stored in the tree itself.
        CBtrfsTree* next = m_head->m_next;
        CBtrfsTree::Free(m_head);
        m_head = next;
    }
}

uint32_t CBtrfsTreeCache::Count() const {
    uint32_t n = 0;
    for (CBtrfsTree* t = m_head; t; t = t->m_next) ++n;
    return n;
}

// Returns the default tree, a tree already open, or a newly loaded one. Openers of the same id
// share one object, including its position and filter. Each successful open needs a CloseTree,
// which does nothing for the default tree.
api::status_t CBtrfsTreeCache::OpenTree(uint64_t id, CBtrfsTree** out) {
    api::ILog* log = m_superBlock->GetLog();
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (CBtrfsTree* def = m_superBlock->DefaultTree(); def && def->Id() == id) {
        *out = def;
        return api::OK;
    }
    CBtrfsTree** link = &m_head;
    // The list is kept in ascending id order, so the loop can stop at the first larger id. link
    // then addresses the pointer where a new tree belongs, be it m_head or some tree's m_next.
    for (; *link && (*link)->Id() <= id; link = &(*link)->m_next) {
        if ((*link)->Id() == id) {
            // One more reference would wrap the count to 0 while the tree is in use.
            if ((*link)->m_references == ~0u) return API_ERR(log, api::ERR_NOMEMORY);
            ++(*link)->m_references;
            *out = *link;
            return api::OK;
        }
    }
    BtrfsKey key{};
    const uint8_t* rootItem = m_superBlock->FindRootItem(id, &key);
    if (!rootItem) return api::ERR_INVALIDARG;
    CBtrfsTree* tree = CBtrfsTree::New<CBtrfsTree>(m_memMgr, m_superBlock, id);
    if (!tree) return API_ERR(log, api::ERR_NOMEMORY);
    tree->SetRootKey(key);
    // The root item gives the logical address of the tree's top node at byte 176 and its level at
    // byte 238.
    const uint64_t bytenr = api::GetLe64(rootItem + 176);
    const uint8_t level = rootItem[238];
    // The tree is linked into the list only after Init has succeeded, so a failed one can simply
    // be freed.
    if (api::status_t st = tree->Init(m_superBlock->MapLogical(bytenr), level, bytenr)) {
        CBtrfsTree::Free(tree);
        return API_ERR(log, st);
    }
    tree->m_references = 1;
    tree->m_next = *link;
    *link = tree;
    *out = tree;
    return api::OK;
}

api::status_t CBtrfsTreeCache::OpenTreeTraced(const uint64_t* id, CBtrfsTree** out) {
    if (!id) return API_ERR(m_superBlock->GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = OpenTree(*id, out)) return API_ERR(m_superBlock->GetLog(), st);
    return api::OK;
}

// Looks the tree up by address before touching its count, so a pointer that is not in the list is
// ignored. A tree opened twice survives the first close and is freed by the second.
void CBtrfsTreeCache::CloseTree(CBtrfsTree* tree) {
    if (!tree || tree == m_superBlock->DefaultTree()) return;
    for (CBtrfsTree** link = &m_head; *link; link = &(*link)->m_next) {
        if (*link != tree) continue;
        if (--tree->m_references == 0) {
            *link = tree->m_next;
            CBtrfsTree::Free(tree);
        }
        return;
    }
}

} // namespace VORN::Btrfs
