// NTFS index B+ trees: opening the root, the node cache of "INDX" blocks,
// search and the walks in key and storage order.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Opens an NTFS index, caches its blocks and finds entries in it. Load must come first and
// attaches root, allocation and bitmap attributes. Lookup descends from the root and leaves its
// position in m_path and m_rootEntry, from which NextEntry goes on in key order. ScanNext walks
// root and blocks in storage order and keeps its place in a byte position and m_scanNode. Blocks
// come from GetNode, which holds them in a tree by VCN and pins them, so pointers into a block
// stay good until the pin is given back.
constexpr uint32_t kMaxCandidates = 999;
constexpr uint32_t kFirstEntryArray = 50;

// The cast works only while the tree link is the first member of NtfsIndexNode.
NtfsIndexNode* NodeOf(RbNode* n) { return reinterpret_cast<NtfsIndexNode*>(n); }

uint16_t EntryFlags(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_FLAGS); }
uint32_t EntryLength(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_LENGTH); }

// The file name of a key (units copied out; length clamped to the key).
uint32_t KeyName(const uint8_t* key, uint32_t keyLength, uint16_t* out) {
    if (keyLength < NTFS_FN_NAME) return 0;
    uint32_t n = key[NTFS_FN_NAME_LENGTH];
    // A damaged length byte must not lead past the key. If it says 10 and the key has room for 4
    // units, 4 are read.
    if (NTFS_FN_NAME + 2 * n > keyLength) n = (keyLength - NTFS_FN_NAME) / 2;
    for (uint32_t i = 0; i < n; ++i) out[i] = NtfsGet16(key + NTFS_FN_NAME + 2 * i);
    return n;
}

// The first differing unit decides, and if there is none the shorter name sorts first: "ab" before
// "abc". Units have 16 bits, so their difference always fits the result.
int32_t CompareUnits(const uint16_t* a, uint32_t la, const uint16_t* b, uint32_t lb, const uint16_t* table,
                     bool fold) {
    const uint32_t n = la < lb ? la : lb;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t x = fold ? UpcaseUnit(a[i], table) : a[i], y = fold ? UpcaseUnit(b[i], table) : b[i];
        if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

// Compared, not subtracted, because the difference of two 32-bit values can wrap and give the
// wrong sign.
int32_t CompareU32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

} // namespace

// Names are compared without case first, and by exact units only when that ties on a
// case-sensitive mount. README and readme then give 0x52 - 0x72 = -32 instead of 0. DOS names
// never get the second comparison. This order keeps names that differ only in case side by side.
int32_t CollateFileName(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                        const NtfsCollation* context) {
    uint16_t a[255], b[255];
    uint32_t la;
    if (context && context->rawName) {
        // For a raw name keyLength counts UTF-16 units, not bytes, and is cut to what a can hold.
        la = keyLength > 255 ? 255 : keyLength;
        for (uint32_t i = 0; i < la; ++i) a[i] = NtfsGet16(key + 2 * i);
    } else {
        la = KeyName(key, keyLength, a);
    }
    const uint32_t lb = KeyName(entryKey, entryKeyLength, b);
    const uint16_t* table = context ? context->upcase : nullptr;
    int32_t c = CompareUnits(a, la, b, lb, table, true);
    if (c == 0 && context && context->caseSensitive && entryKeyLength > NTFS_FN_NAMESPACE &&
        entryKey[NTFS_FN_NAMESPACE] != NTFS_NS_DOS)
        c = CompareUnits(a, la, b, lb, table, false);
    return c;
}

// A key too short for a 32-bit value is ordered by length, which still gives a stable order
// without reading past it.
int32_t CollateUlong(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                     const NtfsCollation*) {
    if (keyLength < 4 || entryKeyLength < 4) return CompareU32(keyLength, entryKeyLength);
    return CompareU32(NtfsGet32(key), NtfsGet32(entryKey));
}

// The first word is the hash, and the second counts only when a context is passed. A search
// without context thus stops at any entry with that hash, while one with context needs the exact
// pair: equal hashes with 0x100 and 0x101 give 0 and -1.
int32_t CollateSecurityHash(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey,
                            uint32_t entryKeyLength, const NtfsCollation* context) {
    if (keyLength < 4 || entryKeyLength < 4) return CompareU32(keyLength, entryKeyLength);
    int32_t c = CompareU32(NtfsGet32(key), NtfsGet32(entryKey));
    if (c == 0 && context && keyLength >= 8 && entryKeyLength >= 8) c = CompareU32(NtfsGet32(key + 4), NtfsGet32(entryKey + 4));
    return c;
}

// Compares whole 32-bit words from the front. If the shared words are equal, the shorter key sorts
// first, and spare bytes behind the last whole word matter only through the length.
int32_t CollateUlongs(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                      const NtfsCollation*) {
    const uint32_t shorter = (keyLength < entryKeyLength ? keyLength : entryKeyLength) / 4;
    for (uint32_t i = 0; i < shorter; ++i)
        if (int32_t c = CompareU32(NtfsGet32(key + 4 * i), NtfsGet32(entryKey + 4 * i))) return c;
    return CompareU32(keyLength, entryKeyLength);
}

int32_t CollateReparseKey(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                          const NtfsCollation* context) {
    return CollateUlongs(key, keyLength, entryKey, entryKeyLength, context);
}

// Gives back one pin for each node of the path and returns the old depth. The nodes stay cached,
// but entry pointers taken from the path may no longer be used.
uint32_t IndexPathRelease(NtfsIndexPath* path) {
    const uint32_t count = path->count;
    for (uint32_t i = 0; i < count && i < NTFS_INDEX_MAX_DEPTH; ++i) {
        if (path->nodes[i] && path->nodes[i]->pins) --path->nodes[i]->pins;
        path->nodes[i] = nullptr;
        path->entries[i] = nullptr;
    }
    path->count = 0;
    return count;
}

CNtfsIndex::CNtfsIndex(api::IMemoryManager* mm, CFileSystemNtfs* volume, NtfsCollateFn collate, uint8_t minimumKey)
    : m_memMgr(mm), m_volume(volume), m_collate(collate), m_minimumKey(minimumKey) {}

NtfsCollation CNtfsIndex::Context(bool rawName) const {
    return {m_volume->GetUpcase(), static_cast<uint8_t>((m_volume->GetOptions() & NTFS_MOUNT_CASE_SENSITIVE) ? 1 : 0),
            static_cast<uint8_t>(rawName ? 1 : 0)};
}

// Worked out anew on each call from m_root's own header, so callers should not keep the pointer
// over a change to the root. It is null before Load.
uint8_t* CNtfsIndex::GetRootHeader() const {
    if (!m_root || !m_root->GetHeader()) return nullptr;
    uint8_t* h = m_root->GetHeader();
    return h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET) + NTFS_IR_HEADER;
}

// Leaves m_root in place. Load and Destroy delete the root themselves.
void CNtfsIndex::Close() {
    ReleaseNodes();
    DeleteNtfsAttribute(m_memMgr, m_allocation);
    DeleteNtfsAttribute(m_memMgr, m_bitmap);
    m_units = 0;
    if (m_checkBits) m_memMgr->Free(m_checkBits);
    m_checkBits = nullptr;
    m_checkBitsSize = 0;
}

// The index gives back its own pins first, so that ReleaseNodes can free those blocks in the usual
// way.
void CNtfsIndex::Destroy() {
    IndexPathRelease(&m_path);
    IndexPathRelease(&m_deletePath);
    if (m_scanNode) PutNode(m_scanNode);
    m_scanNode = nullptr;
    Close();
    // Pinned nodes outlive ReleaseNodes; the index is going, so they go too.
    while (m_nodes.IsLinked()) {
        NtfsIndexNode* n = IndexNodeOfLink(m_nodes.next);
        n->list.Unlink();
        m_memMgr->Free(n->block);
        m_memMgr->Free(n);
    }
    m_cache = nullptr;
    if (m_entries) m_memMgr->Free(m_entries);
    m_entries = nullptr;
    m_entryCapacity = 0;
    DeleteNtfsAttribute(m_memMgr, m_root);
    m_record = nullptr;
}

// Frees the unpinned nodes and keeps the pinned ones, since someone still points into them.
// Unwritten changes are given up in both cases, so a caller that wants them must write before this
// call.
void CNtfsIndex::ReleaseNodes() {
    IndexPathRelease(&m_path);
    if (m_scanNode) PutNode(m_scanNode);
    m_scanNode = nullptr;
    // The tree is dropped as a whole, which saves taking out nodes one at a time. The survivors
    // are linked in again below.
    m_cache = nullptr;
    NtfsListLink kept;
    while (m_nodes.IsLinked()) {
        NtfsIndexNode* n = IndexNodeOfLink(m_nodes.next);
        n->list.Unlink();
        if (n->dirty && m_volume->GetLog()) m_volume->GetLog()->Print(32, 8, "Forget dirty node (1) v=%x", n->vcn);
        if (n->pins == 0) {
            m_memMgr->Free(n->block);
            m_memMgr->Free(n);
            continue;
        }
        // The block keeps its changed bytes but will no longer be written on their account.
        n->dirty = 0;
        n->list.InsertAfter(kept.prev);
    }
    while (kept.IsLinked()) {
        NtfsIndexNode* n = IndexNodeOfLink(kept.next);
        n->list.Unlink();
        n->list.InsertAfter(m_nodes.prev);
        RbNode* parent = nullptr;
        RbNode** link = &m_cache;
        while (*link) {
            parent = *link;
            // VCNs are unique in the tree, so going left for smaller and right otherwise finds a
            // free leaf position.
            link = n->vcn < NodeOf(parent)->vcn ? &parent->left : &parent->right;
        }
        CRbTree::LinkNode(&n->link, parent, link);
        CRbTree::InsertFixup(&n->link, &m_cache);
    }
    // The old position is void. NextEntry relies on this null to refuse a walk that would
    // otherwise begin again.
    m_rootEntry = nullptr;
    m_path.changes = 0;
}

// Sizes and offsets from the disk are checked here once, and the search code builds on that. A
// small index has no allocation attribute and ends early with OK, with m_allocation null. Where an
// allocation exists, the bitmap is required as well.
api::status_t CNtfsIndex::Load(CFileRecord* record, const uint16_t* name, uint32_t nameLength) {
    api::ILog* log = m_volume->GetLog();
    Close();
    IndexPathRelease(&m_path);
    DeleteNtfsAttribute(m_memMgr, m_root);
    m_record = record;
    const uint8_t* h = record->FindAttribute(nullptr, nullptr, 0x90, name, nameLength, nullptr, nullptr);
    if (!h || h[NTFS_AH_NONRESIDENT]) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t valueOffset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), valueLength = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
    // 32 bytes are the 16 of the root header and the 16 of the index header behind it. The sums
    // are widened to 64 bits so that a large length cannot wrap past the test.
    if (uint64_t{valueOffset} + 32 > length || valueLength < 32 || uint64_t{valueOffset} + valueLength > length)
        return API_ERR(log, api::ERR_INCONSISTENT);
    m_root = NewNtfsAttribute(m_memMgr, m_volume);
    if (!m_root) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = m_root->Init(h, record, 0)) return API_ERR(log, st);
    // From here on the root is read through m_root's header and not through h.
    const uint8_t* value = m_root->GetHeader() + valueOffset;
    const uint32_t units = value[NTFS_IR_BLOCK_UNITS];
    m_blockSize = NtfsGet32(value + NTFS_IR_BLOCK_SIZE);
    if (units == 0) return API_ERR(log, api::ERR_INCONSISTENT);
    // Becomes the base-2 logarithm of the units per block: for 8 the loop passes 2, 4 and 8, stops
    // at 16 and leaves 3.
    m_unitsShift = 0;
    while ((2u << m_unitsShift) <= units) ++m_unitsShift;
    m_blockShift = NtfsShiftOf(m_blockSize);
    const uint32_t clusterSize = m_volume->GetClusterSize();
    // Blocks smaller than a cluster are numbered in 512-byte units, others in clusters. With
    // 4096-byte blocks and 8192-byte clusters, units is 8 and the shift 9; with 4096-byte clusters
    // units is 1 and the shift 12.
    if (m_blockSize < clusterSize) {
        if (m_blockSize != units * 512 || ((clusterSize / 512) & (units - 1))) return API_ERR(log, api::ERR_INCONSISTENT);
        m_vcnShift = 9;
    } else {
        if (uint64_t{m_blockSize} != uint64_t{units} << m_volume->GetClusterShift()) return API_ERR(log, api::ERR_INCONSISTENT);
        m_vcnShift = m_volume->GetClusterShift();
    }
    // Blocks must hold a header, the protection and one entry, and be whole sectors.
    if (m_blockSize < 512 || (m_blockSize & 511) || m_blockSize > (1u << 25)) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint8_t* ih = value + NTFS_IR_HEADER;
    const uint32_t indexLength = NtfsGet32(ih + NTFS_IH_LENGTH);
    // The entries must lie inside the value we hold.
    // and so must the room the header claims: insertion writes up to it.
    if (indexLength > NtfsGet32(ih + NTFS_IH_ALLOCATED) ||
        uint64_t{NtfsGet32(ih + NTFS_IH_ALLOCATED)} + NTFS_IR_HEADER > valueLength)
        return API_ERR(log, api::ERR_INCONSISTENT);

    const uint8_t* a = record->FindAttribute(nullptr, nullptr, 0xA0, name, nameLength, nullptr, nullptr);
    if (!a) return api::OK;
    if (!a[NTFS_AH_NONRESIDENT]) return API_ERR(log, api::ERR_INCONSISTENT);
    m_allocation = NewNtfsAttribute(m_memMgr, m_volume);
    if (!m_allocation) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = m_allocation->Init(a, record, 0)) {
        Close();
        return API_ERR(log, st);
    }
    const uint64_t dataSize = NtfsGet64(m_allocation->GetHeader() + NTFS_AH_DATA_SIZE);
    uint64_t allocUnits = (dataSize + m_volume->GetClusterMask()) >> m_volume->GetClusterShift();
    if (m_vcnShift == 9) allocUnits <<= (m_volume->GetClusterShift() - 9);
    // The allocation must be a whole number of blocks. With 8192-byte clusters and 16384 bytes of
    // data, 2 clusters become 32 sectors, which are 4 blocks of 8 sectors.
    if (allocUnits % units) {
        Close();
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    const uint8_t* b = record->FindAttribute(nullptr, nullptr, 0xB0, name, nameLength, nullptr, nullptr);
    // 0x20000000 bytes hold 2^32 bits, so staying below that keeps block numbers within 32 bits.
    if (!b || (b[NTFS_AH_NONRESIDENT] && NtfsGet64(b + NTFS_AH_DATA_SIZE) >= 0x20000000)) {
        Close();
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    m_bitmap = NewNtfsAttribute(m_memMgr, m_volume);
    if (!m_bitmap) {
        Close();
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (api::status_t st = m_bitmap->Init(b, record, 0)) {
        Close();
        return API_ERR(log, st);
    }
    return api::OK;
}

// Fills buffer with one verified block. A block beyond the initialized size is refused, because
// the disk holds no valid index data there.
api::status_t CNtfsIndex::ReadNode(uint32_t vcn, uint8_t* buffer) {
    api::ILog* log = m_volume->GetLog();
    const uint64_t offset = uint64_t{vcn} << m_vcnShift;
    if (!m_allocation || offset + m_blockSize > NtfsGet64(m_allocation->GetHeader() + NTFS_AH_INIT_SIZE))
        return API_ERR(log, api::ERR_INCONSISTENT);
    uint64_t done = 0;
    if (api::status_t st = m_allocation->Read(&offset, buffer, m_blockSize, &done)) return API_ERR(log, st);
    if (done != m_blockSize) return API_ERR(log, api::ERR_INCONSISTENT);
    // Each sector's last two bytes were replaced for the write and must be put back before the
    // entries are read.
    PostReadFixup(buffer, m_blockSize, false);
    const uint32_t usa = NtfsGet16(buffer + 4), count = NtfsGet16(buffer + 6);
    const uint8_t* ih = buffer + NTFS_INDX_HEADER;
    const uint32_t entries = NtfsGet32(ih + NTFS_IH_ENTRIES), length = NtfsGet32(ih + NTFS_IH_LENGTH),
                   allocated = NtfsGet32(ih + NTFS_IH_ALLOCATED);
    // The block must name the VCN that was asked for, which exposes a block written to the wrong
    // place. The update sequence has one value per sector and one more, 9 for 4096 bytes, and must
    // end before the entries. These must start on 8 bytes and leave room for at least one 16-byte
    // entry.
    if (NtfsGet32(buffer) != NTFS_INDX_SIGNATURE || usa < 40 || (usa & 1) || NtfsGet64(buffer + NTFS_INDX_VCN) != vcn ||
        count != m_blockSize / 512 + 1 || usa + 2ull * count >= uint64_t{entries} + NTFS_INDX_HEADER || (entries & 7) ||
        uint64_t{allocated} + NTFS_INDX_HEADER > m_blockSize || allocated < length || uint64_t{length} < uint64_t{entries} + 16)
        return API_ERR(log, api::ERR_INCONSISTENT);
    return api::OK;
}

// The node is returned with one pin more, which the caller must give back through PutNode or a
// path. With bit 0 of flags set nothing is read and a new node starts as zeros, for a block about
// to be built. If allocation or reading fails, the cache is unchanged.
api::status_t CNtfsIndex::GetNode(uint32_t vcn, NtfsIndexNode** out, uint32_t flags) {
    api::ILog* log = m_volume->GetLog();
    *out = nullptr;
    RbNode* parent = nullptr;
    RbNode** link = &m_cache;
    while (*link) {
        parent = *link;
        NtfsIndexNode* n = NodeOf(parent);
        if (n->vcn == vcn) {
            ++n->pins;
            *out = n;
            return api::OK;
        }
        // On a miss, parent and link are left at the free spot, so the new node can be linked
        // without a second search.
        link = vcn < n->vcn ? &parent->left : &parent->right;
    }
    auto* n = static_cast<NtfsIndexNode*>(m_memMgr->Alloc(sizeof(NtfsIndexNode), api::MEM_ZERO));
    uint8_t* block = n ? static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, api::MEM_ZERO)) : nullptr;
    if (!block) {
        if (n) m_memMgr->Free(n);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (!(flags & 1)) {
        if (api::status_t st = ReadNode(vcn, block)) {
            m_memMgr->Free(block);
            m_memMgr->Free(n);
            return st;
        }
    }
    ::new (&n->list) NtfsListLink();
    n->block = block;
    n->vcn = vcn;
    CRbTree::LinkNode(&n->link, parent, link);
    CRbTree::InsertFixup(&n->link, &m_cache);
    n->list.InsertAfter(m_nodes.prev);
    n->pins = 1;
    *out = n;
    return api::OK;
}

// A node without pins stays in the cache until ReleaseNodes, so asking for it again costs no read.
void CNtfsIndex::PutNode(NtfsIndexNode* node) {
    if (node && node->pins) --node->pins;
}

// The block is protected in place for the write. Unless keepProtected is set this is undone
// afterwards, even if the write failed, so that the cached entries remain readable. A failed write
// leaves the node dirty.
api::status_t CNtfsIndex::WriteNode(NtfsIndexNode* node, bool keepProtected) {
    api::ILog* log = m_volume->GetLog();
    const uint64_t offset = uint64_t{node->vcn} << m_vcnShift;
    if (!m_allocation || offset + m_blockSize > NtfsGet64(m_allocation->GetHeader() + NTFS_AH_INIT_SIZE))
        return API_ERR(log, api::ERR_INCONSISTENT);
    PreWriteFixup(node->block, m_blockSize);
    uint64_t done = 0;
    const api::status_t st = m_allocation->Write(&offset, node->block, m_blockSize, &done, false);
    if (!keepProtected) PostReadFixup(node->block, m_blockSize, false);
    if (st) return API_ERR(log, st);
    node->dirty = 0;
    return api::OK;
}

// The offset of the first entry counts from the index header, not from the block. Null means that
// no complete entry lies within the used length.
uint8_t* CNtfsIndex::FirstEntry(uint8_t* header) {
    const uint32_t entries = NtfsGet32(header + NTFS_IH_ENTRIES), length = NtfsGet32(header + NTFS_IH_LENGTH);
    if (uint64_t{entries} + 16 > length) return nullptr;
    uint8_t* e = header + entries;
    const uint32_t l = EntryLength(e);
    return l >= 16 && uint64_t{entries} + l <= length ? e : nullptr;
}

// e must belong to this header. The last-entry flag is not looked at, so callers stop on it
// themselves. The minimum of 16 bytes makes each step move forward, which rules out an endless
// walk.
uint8_t* CNtfsIndex::NextInNode(uint8_t* header, uint8_t* e) {
    const uint32_t length = NtfsGet32(header + NTFS_IH_LENGTH);
    const uint64_t at = static_cast<uint64_t>(e - header) + EntryLength(e);
    if (at + 16 > length) return nullptr;
    uint8_t* n = header + at;
    const uint32_t l = EntryLength(n);
    return l >= 16 && at + l <= length ? n : nullptr;
}

// The closing entry of a node has no key and is never valid. For others the key must have the
// index's minimum length and end inside the entry, so that the collation function can read it.
bool CNtfsIndex::ValidKey(const uint8_t* e) const {
    return !(EntryFlags(e) & NTFS_IE_LAST) && EntryLength(e) >= m_minimumKey + 16u &&
           NtfsGet16(e + NTFS_IE_KEY_LENGTH) >= m_minimumKey &&
           NTFS_IE_KEY + uint32_t{NtfsGet16(e + NTFS_IE_KEY_LENGTH)} <= EntryLength(e);
}

// Entries vary in length, so their addresses are gathered in m_entries to allow a binary search. A
// comparison of 0 is an exact hit. With -1 the result is the first entry above the key, whose
// subnode is where the key would be: for C among B, D and the closing entry it is D. Null means a
// damaged node or no memory.
uint8_t* CNtfsIndex::SearchNode(uint8_t* header, const uint8_t* key, uint32_t keyLength, const NtfsCollation* context,
                                int32_t* comparison) {
    uint32_t count = 0;
    const uint32_t allocated = NtfsGet32(header + NTFS_IH_ALLOCATED);
    for (uint8_t* e = FirstEntry(header);; e = NextInNode(header, e)) {
        if (!e) return nullptr;
        if (count == m_entryCapacity) {
            // An entry takes at least 16 bytes, so a node cannot hold more than allocated / 16.
            // The test runs when the array is full.
            if (m_entryCapacity && count > allocated / 16 + 2) return nullptr;
            // Grows from 50 to 104 and then 208, doubled and rounded to a multiple of 8.
            const uint32_t capacity = m_entryCapacity ? (2 * m_entryCapacity + 7) & ~7u : kFirstEntryArray;
            auto** grown = static_cast<uint8_t**>(m_memMgr->Alloc(sizeof(uint8_t*) * capacity, 0));
            if (!grown) return nullptr;
            if (m_entries) {
                std::memcpy(grown, m_entries, sizeof(uint8_t*) * count);
                m_memMgr->Free(m_entries);
            }
            m_entries = grown;
            m_entryCapacity = capacity;
        }
        m_entries[count++] = e;
        // The walk must reach the closing entry. Running out before it gives null above.
        if (EntryFlags(e) & NTFS_IE_LAST) break;
    }
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t* e = m_entries[mid];
        int32_t c = -1; // the key sorts before an entry without a usable key
        if (ValidKey(e)) c = m_collate(key, keyLength, e + NTFS_IE_KEY, NtfsGet16(e + NTFS_IE_KEY_LENGTH), context);
        if (c == 0) {
            *comparison = 0;
            return m_entries[mid];
        }
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    *comparison = -1;
    return m_entries[lo < count ? lo : count - 1];
}

// Depth 0 is the root, which is not in m_path, so depth 1 uses nodes[0].
uint8_t* CNtfsIndex::NodeHeader(uint32_t depth) const {
    return depth == 0 ? GetRootHeader() : m_path.nodes[depth - 1]->block + NTFS_INDX_HEADER;
}

// Goes down one level through the child VCN in the last 8 bytes of the entry, hence the minimum of
// 16 + 8 = 24. The depth limit also ends the descent if damaged blocks point to each other.
api::status_t CNtfsIndex::Push(uint8_t* e, uint8_t** first) {
    api::ILog* log = m_volume->GetLog();
    if (EntryLength(e) < 24) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint64_t vcn = NtfsGet64(e + EntryLength(e) - 8);
    if (m_path.count >= NTFS_INDEX_MAX_DEPTH || vcn > 0xFFFFFFFEull) return API_ERR(log, api::ERR_INCONSISTENT);
    NtfsIndexNode* node = nullptr;
    if (api::status_t st = GetNode(static_cast<uint32_t>(vcn), &node, 0)) return st;
    // The node enters the path before its entries are looked at, so its pin is given back with the
    // path if they turn out bad.
    m_path.nodes[m_path.count] = node;
    m_path.entries[m_path.count] = nullptr;
    ++m_path.count;
    *first = FirstEntry(node->block + NTFS_INDX_HEADER);
    if (!*first) return API_ERR(log, api::ERR_INCONSISTENT);
    m_path.entries[m_path.count - 1] = *first;
    return api::OK;
}

// A comparison of 0 means found. Otherwise *entry is the next greater one in the deepest node
// reached, and together with m_path it marks where the key belongs. The entry is valid until the
// path is released.
api::status_t CNtfsIndex::Lookup(const uint8_t* key, uint32_t keyLength, const NtfsCollation* context,
                                 int32_t* comparison, uint8_t** entry) {
    api::ILog* log = m_volume->GetLog();
    if (keyLength == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_root) return API_ERR(log, api::ERR_INVALIDARG);
    // Asking again for the key at the current position is answered without a new descent.
    uint8_t* current = m_path.count ? m_path.entries[m_path.count - 1] : m_rootEntry;
    if (current && ValidKey(current) &&
        m_collate(key, keyLength, current + NTFS_IE_KEY, NtfsGet16(current + NTFS_IE_KEY_LENGTH), context) == 0) {
        *comparison = 0;
        *entry = current;
        return api::OK;
    }
    IndexPathRelease(&m_path);
    ++m_path.changes;
    int32_t c = 0;
    uint8_t* e = SearchNode(GetRootHeader(), key, keyLength, context, &c);
    m_rootEntry = e;
    if (!e) return API_ERR(log, api::ERR_INCONSISTENT);
    while (c == -1 && (EntryFlags(e) & NTFS_IE_SUBNODE)) {
        if (EntryLength(e) < 24) return API_ERR(log, api::ERR_INCONSISTENT);
        // A VCN of all ones means that the entry has no child, whatever its flag says.
        if (NtfsGet64(e + EntryLength(e) - 8) == ~uint64_t{0}) break;
        uint8_t* first = nullptr;
        if (api::status_t st = Push(e, &first)) return st;
        e = SearchNode(NodeHeader(m_path.count), key, keyLength, context, &c);
        if (!e) return API_ERR(log, api::ERR_INCONSISTENT);
        // Push stored the child's first entry. The position must be the one the search chose, or
        // NextEntry would go on from the wrong place.
        m_path.entries[m_path.count - 1] = e;
    }
    *comparison = c;
    *entry = e;
    return api::OK;
}

// A null *entry starts the walk, and a null result ends it. The position comes from m_path and
// m_rootEntry, not from the entry passed in, so a Lookup in between moves the walk.
api::status_t CNtfsIndex::NextEntry(uint8_t** entry) {
    api::ILog* log = m_volume->GetLog();
    if (!m_root) return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t* e;
    // Continuing a walk whose position was lost would start it over.
    if (*entry && !m_rootEntry && m_path.count == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (!*entry) {
        IndexPathRelease(&m_path);
        ++m_path.changes;
        e = FirstEntry(GetRootHeader());
    } else {
        e = NextInNode(NodeHeader(m_path.count), m_path.count ? m_path.entries[m_path.count - 1] : m_rootEntry);
    }
    // Tells whether the subtree under e is still to be visited. Smaller keys lie below an entry,
    // so its child comes first. If the root has D over {B, C} and a closing entry over {F}, the
    // order is B, C, D, F.
    bool fresh = true;
    for (uint32_t candidates = 0;; ++candidates) {
        // Counts the steps of one call that gave no usable key, so a damaged tree cannot keep the
        // loop running.
        if (!e || candidates > kMaxCandidates) return API_ERR(log, api::ERR_INCONSISTENT);
        if (m_path.count) m_path.entries[m_path.count - 1] = e;
        else m_rootEntry = e;
        if (fresh && (EntryFlags(e) & NTFS_IE_SUBNODE)) {
            if (EntryLength(e) < 24) return API_ERR(log, api::ERR_INCONSISTENT);
            if (NtfsGet64(e + EntryLength(e) - 8) != ~uint64_t{0}) {
                if (api::status_t st = Push(e, &e)) return st;
                continue;
            }
        }
        if (ValidKey(e)) {
            *entry = e;
            return api::OK;
        }
        if (EntryFlags(e) & NTFS_IE_LAST) {
            if (m_path.count == 0) {
                *entry = nullptr;
                m_rootEntry = nullptr;
                return api::OK;
            }
            // The child is finished. Its pin is returned and the parent's entry is taken up again,
            // now for its own key and without another descent.
            PutNode(m_path.nodes[m_path.count - 1]);
            m_path.nodes[m_path.count - 1] = nullptr;
            --m_path.count;
            e = m_path.count ? m_path.entries[m_path.count - 1] : m_rootEntry;
            fresh = false;
            continue;
        }
        e = NextInNode(NodeHeader(m_path.count), e);
        fresh = true;
    }
}

// Block 13 is bit 5 of byte 1. A read that returns no byte counts as unused, while false means
// that the read itself failed.
bool CNtfsIndex::BlockInUse(uint32_t block, bool* used) {
    uint8_t byte = 0;
    const uint64_t offset = block / 8;
    uint64_t done = 0;
    if (m_bitmap->Read(&offset, &byte, 1, &done) != api::OK) return false;
    *used = done == 1 && (byte >> (block & 7)) & 1;
    return true;
}

// Looks for the next usable entry from the given block on. Positions are the record size plus the
// block's byte offset plus the entry's offset from its index header: 1024 + 16384 + 40 = 17448.
// Values below the record size are therefore left for the root.
api::status_t CNtfsIndex::ScanBlock(uint32_t block, uint8_t** entry, uint64_t* position, uint8_t* from) {
    api::ILog* log = m_volume->GetLog();
    const uint32_t recordSize = m_volume->GetRecordSize();
    const uint64_t blocks = m_units >> m_unitsShift;
    // No bit past the bitmap's value can be set: stop there.
    const uint8_t* bh = m_bitmap->GetHeader();
    const uint64_t bitmapBytes = bh[NTFS_AH_NONRESIDENT] ? NtfsGet64(bh + NTFS_AH_DATA_SIZE) : NtfsGet32(bh + NTFS_AH_VALUE_LENGTH);
    // from applies to the starting block alone and is cleared before the next one.
    for (uint64_t b = block; b < blocks && b / 8 < bitmapBytes; ++b, from = nullptr) {
        bool used = false;
        if (!BlockInUse(static_cast<uint32_t>(b), &used)) return API_ERR(log, api::ERR_INCONSISTENT);
        if (!used) continue;
        const uint32_t vcn = static_cast<uint32_t>(b << m_unitsShift);
        // One pin moves along with the scan, so the entry handed out stays valid until the scan
        // enters another block.
        if (!m_scanNode || m_scanNode->vcn != vcn) {
            if (m_scanNode) PutNode(m_scanNode);
            m_scanNode = nullptr;
            if (api::status_t st = GetNode(vcn, &m_scanNode, 0)) return st;
        }
        uint8_t* header = m_scanNode->block + NTFS_INDX_HEADER;
        uint8_t* e = from ? NextInNode(header, from) : FirstEntry(header);
        for (; e; e = NextInNode(header, e)) {
            if (ValidKey(e)) {
                *entry = e;
                *position = (uint64_t{vcn} << m_vcnShift) + recordSize + static_cast<uint64_t>(e - header);
                return api::OK;
            }
            if (EntryFlags(e) & NTFS_IE_LAST) break;
        }
        // A block must end with its closing entry. Running out of entries earlier means damage.
        if (!e) return API_ERR(log, api::ERR_INCONSISTENT);
    }
    *entry = nullptr;
    return api::OK;
}

void CNtfsIndex::CountUnits() {
    if (!m_allocation) {
        m_units = 0;
        return;
    }
    const uint64_t size = NtfsGet64(m_allocation->GetHeader() + NTFS_AH_DATA_SIZE);
    m_units = m_vcnShift == 9 ? (size + 511) >> 9 : (size + m_volume->GetClusterMask()) >> m_volume->GetClusterShift();
}

// Start with *entry null and *position 0, and pass both back unchanged to go on. The root comes
// first, then the used blocks by number, so keys are not in sorted order. Unlike NextEntry this
// leaves m_path alone.
api::status_t CNtfsIndex::ScanNext(uint8_t** entry, uint64_t* position) {
    api::ILog* log = m_volume->GetLog();
    if (!m_root) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t recordSize = m_volume->GetRecordSize();
    // Counted again on each call, because the allocation may have changed size since the last one.
    if (m_allocation) CountUnits();
    uint8_t* header = GetRootHeader();
    uint8_t* e = nullptr;
    if (*position >= recordSize) {
        if (!m_allocation) return API_ERR(log, api::ERR_INVALIDARG);
        const uint64_t bytes = *position - recordSize;
        // Rounds down to the block start, then converts to a VCN and to a block number. For 16424
        // bytes, 4096-byte blocks and 512-byte units this gives 16384, then 32, then 4.
        const uint32_t block = static_cast<uint32_t>((bytes >> m_blockShift) << m_blockShift >> m_vcnShift >> m_unitsShift);
        uint8_t* from = nullptr;
        if (*entry) {
            // Continue after the entry at that position in its block.
            const uint32_t vcn = block << m_unitsShift;
            if (!m_scanNode || m_scanNode->vcn != vcn) {
                if (m_scanNode) PutNode(m_scanNode);
                m_scanNode = nullptr;
                if (api::status_t st = GetNode(vcn, &m_scanNode, 0)) return st;
            }
            // Positions leave out the block header, so the rest is an offset from the index
            // header: 16424 - 16384 = 40.
            const uint64_t offset = bytes - (uint64_t{vcn} << m_vcnShift);
            uint8_t* blockHeader = m_scanNode->block + NTFS_INDX_HEADER;
            if (offset + 16 > NtfsGet32(blockHeader + NTFS_IH_LENGTH)) return API_ERR(log, api::ERR_INVALIDARG);
            from = blockHeader + offset;
        }
        return ScanBlock(block, entry, position, from);
    }
    if (*entry && *position) {
        if (*position + 16 > NtfsGet32(header + NTFS_IH_LENGTH)) return API_ERR(log, api::ERR_INVALIDARG);
        e = NextInNode(header, header + *position);
    } else {
        e = FirstEntry(header);
    }
    for (; e; e = NextInNode(header, e)) {
        if (ValidKey(e)) {
            *entry = e;
            *position = static_cast<uint64_t>(e - header);
            return api::OK;
        }
        if (EntryFlags(e) & NTFS_IE_LAST) break;
    }
    if (!e) return API_ERR(log, api::ERR_INCONSISTENT);
    // A small index lies wholly in the root, so the scan is complete here.
    if (!m_allocation) {
        *entry = nullptr;
        return api::OK;
    }
    return ScanBlock(0, entry, position, nullptr);
}

// Tries the entries one by one and does not depend on their order, so it can find a key that the
// tree search would miss. A key that is absent returns OK with a null entry and -1.
api::status_t CNtfsIndex::FindByScan(const uint8_t* key, uint32_t keyLength, const NtfsCollation* context,
                                     int32_t* comparison, uint8_t** entry) {
    if (keyLength == 0) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    uint8_t* e = nullptr;
    uint64_t position = 0;
    for (;;) {
        if (api::status_t st = ScanNext(&e, &position)) return st;
        if (!e) break;
        if (m_collate(key, keyLength, e + NTFS_IE_KEY, NtfsGet16(e + NTFS_IE_KEY_LENGTH), context) == 0) {
            *comparison = 0;
            *entry = e;
            return api::OK;
        }
    }
    *comparison = -1;
    *entry = nullptr;
    return api::OK;
}

// Each output may be null. If only empty is wanted, the scan stops at the first name that counts,
// which saves reading the rest of a large directory.
api::status_t CNtfsIndex::CountEntries(uint8_t* empty, uint32_t* directories, uint32_t* files) {
    if (empty) *empty = 1;
    if (directories) *directories = 0;
    if (files) *files = 0;
    const uint8_t* record = m_record ? m_record->GetBase()->GetBuffer() : nullptr;
    if (!record) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    const uint64_t self = uint64_t{m_record->GetNumber()} | uint64_t{NtfsGet16(record + NTFS_REC_SEQUENCE)} << 48;
    uint8_t* e = nullptr;
    uint64_t position = 0;
    for (;;) {
        if (api::status_t st = ScanNext(&e, &position)) return st;
        if (!e) return api::OK;
        const uint32_t keyLength = NtfsGet16(e + NTFS_IE_KEY_LENGTH);
        const uint8_t* key = e + NTFS_IE_KEY;
        // A file name key has 66 fixed bytes, so 67 or fewer hold no name. DOS names are left out
        // because the Win32 partner is counted already.
        if (keyLength <= 67 || key[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) continue;
        // An entry that names another parent does not belong in this directory. It is left out of
        // the counts and the volume is marked for checking.
        if (NtfsGet64(key + NTFS_FN_PARENT) != self) {
            m_volume->MarkVolumeDirty();
            continue;
        }
        if (empty) *empty = 0;
        const bool directory = NtfsGet32(key + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & 0x10000000;
        if (directory && directories) ++*directories;
        if (!directory && files) ++*files;
        if (empty && !directories && !files) return api::OK;
    }
}

// Bits in clear are removed before those in set are added, so a bit in both ends up set.
// Encryption cannot be combined with the compression bits in the low byte: 0x0001 with 0x4000 set
// is refused unless clear also takes 0x0001 away.
api::status_t CNtfsIndex::ChangeRootFlags(uint16_t set, uint16_t clear) {
    if (!m_root) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    uint8_t* h = m_root->GetHeader();
    const uint16_t old = NtfsGet16(h + NTFS_AH_FLAGS);
    const uint16_t flags = static_cast<uint16_t>((old & ~clear) | set);
    if (flags == old) return api::OK;
    if ((flags & 0x4000) && (flags & 0xFF)) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    NtfsPut16(h + NTFS_AH_FLAGS, flags);
    m_root->MarkDirty();
    if (m_record) m_record->MarkDirty();
    return api::OK;
}

bool CNtfsIndex::IsDirty() {
    if ((m_root && m_root->IsDirty()) || (m_allocation && m_allocation->IsDirty()) || (m_bitmap && m_bitmap->IsDirty()))
        return true;
    // A root whose claimed room differs from its used length counts as changed, even if no dirty
    // mark was set.
    if (const uint8_t* ih = GetRootHeader())
        if (NtfsGet32(ih + NTFS_IH_LENGTH) != NtfsGet32(ih + NTFS_IH_ALLOCATED)) return true;
    for (NtfsListLink* l = m_nodes.next; l != &m_nodes; l = l->next)
        if (IndexNodeOfLink(l)->dirty) return true;
    return false;
}

// Takes away the marks but not the changes: cached blocks keep their new bytes and are just no
// longer due for writing. The root's lengths are not adjusted, so IsDirty can still answer true.
void CNtfsIndex::ClearDirty() {
    if (m_root) m_root->ClearDirty();
    if (m_allocation) m_allocation->ClearDirty();
    if (m_bitmap) m_bitmap->ClearDirty();
    for (NtfsListLink* l = m_nodes.next; l != &m_nodes; l = l->next) IndexNodeOfLink(l)->dirty = 0;
}

} // namespace VORN
