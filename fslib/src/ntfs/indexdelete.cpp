// Index deletion: an entry leaves its node, a node entry is replaced by its
// successor from a leaf, blocks left without keys are freed and the entry
// above them placed again, an index without keys turns small, the
// allocation is cut after the last block in use.
#include <cstddef>
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

uint16_t FlagsOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_FLAGS); }
// An entry's length covers its header, key and, where flagged, the trailing sub-node VCN, so
// adding it to an entry's offset gives the offset of the next one.
uint32_t LengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_LENGTH); }
bool IsLast(const uint8_t* e) { return (FlagsOf(e) & NTFS_IE_LAST) != 0; }

// The entry's sub-node VCN, or NTFS_NO_SUBNODE (none, or all ones, or too
// short to hold one).
uint32_t SubnodeOf(const uint8_t* e) {
    // The 16-byte entry header plus the 8-byte VCN make 24 the smallest length that can carry a
    // sub-node; below that, reading the last 8 bytes would reach into the header.
    if (!(FlagsOf(e) & NTFS_IE_SUBNODE) || LengthOf(e) < 24) return NTFS_NO_SUBNODE;
    // The VCN sits in the last 8 bytes of the entry, wherever the key ends: for an entry of 96
    // bytes it is at offset 88.
    const uint64_t vcn = NtfsGet64(e + LengthOf(e) - 8);
    return vcn >= NTFS_NO_SUBNODE ? NTFS_NO_SUBNODE : static_cast<uint32_t>(vcn);
}

// Entries of a node in order, bounded by its index length.
uint8_t* First(uint8_t* header) {
    const uint32_t entries = NtfsGet32(header + NTFS_IH_ENTRIES), length = NtfsGet32(header + NTFS_IH_LENGTH);
    // The sum is taken in 64 bits so that a huge entries offset cannot wrap round and pass the
    // bound. The entry's 16-byte header must fit before its length field may be read.
    if (uint64_t{entries} + 16 > length) return nullptr;
    uint8_t* e = header + entries;
    return LengthOf(e) >= 16 && uint64_t{entries} + LengthOf(e) <= length ? e : nullptr;
}
// Null means either that e was the end entry or that the node is malformed. Loops that must tell
// the two apart test IsLast themselves and break before stepping on. The minimum length of 16 also
// guarantees that each step moves forward.
uint8_t* Next(uint8_t* header, uint8_t* e) {
    if (IsLast(e)) return nullptr;
    const uint32_t length = NtfsGet32(header + NTFS_IH_LENGTH);
    const uint64_t at = static_cast<uint64_t>(e - header) + LengthOf(e);
    if (at + 16 > length) return nullptr;
    uint8_t* n = header + at;
    return LengthOf(n) >= 16 && at + LengthOf(n) <= length ? n : nullptr;
}

// The entry of a node whose sub-node is vcn (and the one before it), null
// when there is none or the node is malformed.
uint8_t* ChildEntry(uint8_t* header, uint32_t vcn, uint8_t** before) {
    uint8_t* previous = nullptr;
    // The end entry is tested as well, since it can carry a sub-node for the keys above the last
    // one. When the match is the first entry, *before becomes null; without a match it is not
    // written.
    for (uint8_t* e = First(header); e; previous = e, e = Next(header, e)) {
        if (SubnodeOf(e) == vcn) {
            if (before) *before = previous;
            return e;
        }
        if (IsLast(e)) break;
    }
    return nullptr;
}

uint8_t* BlockHeader(NtfsIndexNode* node) { return node->block + NTFS_INDX_HEADER; }
// Bit 0 of the node's flags is set when its entries have sub-nodes, so a clear bit marks the
// lowest level.
bool IsLeafBlock(NtfsIndexNode* node) { return (BlockHeader(node)[NTFS_IH_FLAGS] & 1) == 0; }
// A block whose first entry is its last one holds no key.
bool Keyless(uint8_t* header) {
    // A malformed node yields no first entry and so does not count as keyless, which keeps it from
    // being freed as an empty one.
    const uint8_t* e = First(header);
    return e && IsLast(e);
}

NtfsIndexNode* NodeOfListLink(NtfsListLink* l) {
    // The link is embedded in the node, so stepping back by its offset gives the node that owns
    // it.
    return reinterpret_cast<NtfsIndexNode*>(reinterpret_cast<uint8_t*>(l) - offsetof(NtfsIndexNode, list));
}

} // namespace

// Closes the gap by moving the tail down; afterwards entry addresses what used to follow it, and
// callers rely on that as an insertion point. With an index length of 200, cutting 80 bytes at
// offset 40 moves 80 bytes from 120 to 40 and leaves a length of 120. The end entry must not be
// passed, as the node would lose its terminator. The allocated size stays, and marking the node
// dirty is left to the caller.
void CNtfsIndex::CutEntry(uint8_t* header, uint8_t* entry) {
    const uint32_t length = LengthOf(entry), indexLength = NtfsGet32(header + NTFS_IH_LENGTH);
    std::memmove(entry, entry + length, static_cast<size_t>(header + indexLength - entry - length));
    NtfsPut32(header + NTFS_IH_LENGTH, indexLength - length);
}

// Resizes the root value so that its entry area has no spare room. The part of the value outside
// that area is kept: with a value of 240, 224 allocated and an index length of 144, the new size
// is 240 - 224 + 144 = 160.
api::status_t CNtfsIndex::FitRoot() {
    uint8_t* header = GetRootHeader();
    if (!header) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    const uint32_t indexLength = NtfsGet32(header + NTFS_IH_LENGTH), allocated = NtfsGet32(header + NTFS_IH_ALLOCATED);
    if (indexLength == allocated) return api::OK;
    const uint32_t valueLength = NtfsGet32(m_root->GetHeader() + NTFS_AH_VALUE_LENGTH);
    if (api::status_t st = m_root->SetAllocatedSize(uint64_t{valueLength} - allocated + indexLength, 0, false))
        return API_ERR(m_volume->GetLog(), st);
    // The root header is fetched anew, because the resize may have moved the value and left the
    // earlier pointer stale.
    NtfsPut32(GetRootHeader() + NTFS_IH_ALLOCATED, indexLength);
    m_root->MarkDirty();
    return api::OK;
}

uint32_t CNtfsIndex::BlockCount() const {
    if (!m_allocation) return 0;
    // A partial block at the end is not counted: with a block shift of 12, a data size of 20480
    // gives 5 blocks, and so does 20481. A small index has no allocation and counts 0.
    const uint64_t blocks = NtfsGet64(m_allocation->GetHeader() + NTFS_AH_DATA_SIZE) >> m_blockShift;
    return blocks > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<uint32_t>(blocks);
}

// Lookup leaves the position of the match in m_path and m_rootEntry, and RemoveEntry works from
// there. A missing key is an ordinary result: the path is released and ERR_NOFILEEXISTS is
// returned without being logged.
api::status_t CNtfsIndex::Delete(const uint8_t* key, uint32_t keyLength, const NtfsCollation* context) {
    api::ILog* log = m_volume->GetLog();
    int32_t comparison = 0;
    uint8_t* found = nullptr;
    if (api::status_t st = Lookup(key, keyLength, context, &comparison, &found)) return API_ERR(log, st);
    if (comparison != 0) {
        IndexPathRelease(&m_path);
        m_rootEntry = nullptr;
        return api::ERR_NOFILEEXISTS;
    }
    const api::status_t st = RemoveEntry(context);
    return st ? API_ERR(log, st) : api::OK;
}

// Removes the entry the current path points at, so a successful Lookup must come first. A path
// count of 0 means the entry is in the root; otherwise it is in the last block of the path. Both
// paths and m_rootEntry are given up on return, whatever the result, so a second removal needs a
// new Lookup.
api::status_t CNtfsIndex::RemoveEntry(const NtfsCollation* context) {
    api::ILog* log = m_volume->GetLog();
    IndexPathRelease(&m_deletePath);
    ++m_path.changes;
    const uint32_t level = m_path.count;
    uint8_t* header = level ? BlockHeader(m_path.nodes[level - 1]) : GetRootHeader();
    uint8_t* f = level ? m_path.entries[level - 1] : m_rootEntry;
    auto done = [&](api::status_t st) {
        IndexPathRelease(&m_path);
        IndexPathRelease(&m_deletePath);
        m_rootEntry = nullptr;
        return st ? API_ERR(log, st) : api::OK;
    };
    // The position comes from an earlier call, so it is checked against the node again. The end
    // entry is refused because it holds no key and closes the node.
    if (!header || !f || f < header || IsLast(f) || LengthOf(f) < 16 ||
        static_cast<uint64_t>(f - header) + LengthOf(f) > NtfsGet32(header + NTFS_IH_LENGTH))
        return done(api::ERR_INVALIDARG);
    // The VCNs from the root down to f's node: the way to a leaf emptied below.
    uint32_t chain[2 * NTFS_INDEX_MAX_DEPTH];
    uint32_t chainLength = 0;
    for (uint32_t i = 0; i < level; ++i) chain[chainLength++] = m_path.nodes[i]->vcn;

    if (FlagsOf(f) & NTFS_IE_SUBNODE) {
        const uint32_t child = SubnodeOf(f);
        // The keys between f and the next entry g lie below g's sub-node, so the smallest key
        // there is f's successor. Both sub-nodes must exist: f's is handed on to whatever takes
        // its place.
        uint8_t* g = Next(header, f);
        if (child == NTFS_NO_SUBNODE || !g || SubnodeOf(g) == NTFS_NO_SUBNODE) return done(api::ERR_INCONSISTENT);
        uint8_t* copy = nullptr;
        // There are three outcomes: an error, a copy of the successor, or success with a null copy
        // when the blocks followed below g hold no key. With a copy, m_deletePath stays filled
        // only if taking the successor emptied a leaf.
        if (api::status_t st = TakeSuccessor(g, &copy)) return done(st);
        if (copy) {
            // The successor takes f's place and its sub-node.
            for (uint32_t i = 0; i < m_deletePath.count && chainLength < 2 * NTFS_INDEX_MAX_DEPTH; ++i)
                chain[chainLength++] = m_deletePath.nodes[i]->vcn;
            // The copy already has room for a VCN. Whatever is in that slot is replaced by f's
            // child, so the keys smaller than f stay reachable to the left of the new separator.
            NtfsPut64(copy + LengthOf(copy) - 8, child);
            CutEntry(header, f);
            api::status_t st;
            if (level == 0) {
                st = InsertIntoRoot(copy, f, context);
            } else {
                // After the cut, f addresses the entry that followed the removed one, which is
                // exactly where the successor belongs.
                m_path.entries[level - 1] = f;
                st = InsertIntoBlock(copy, context, level - 1);
            }
            m_memMgr->Free(copy);
            if (st) return done(st);
        } else {
            // Nothing below g: its blocks go and g points where f did.
            if (api::status_t st = FreeSubtree(g, true)) return done(st);
            // This must come after FreeSubtree, which reads the old VCN out of g. With f gone, g
            // becomes the upper bound of f's former subtree, so no key below it is lost.
            NtfsPut64(g + LengthOf(g) - 8, child);
            CutEntry(header, f);
            if (level) m_path.nodes[level - 1]->dirty = 1;
            else m_root->MarkDirty();
            m_record->MarkDirty();
        }
    } else if (level == 0) {
        CutEntry(header, f);
        m_root->MarkDirty();
        m_record->MarkDirty();
        m_rootEntry = nullptr;
        // Without sub-nodes nothing needs rebalancing, and the root only gives back the bytes of
        // the entry.
        return done(FitRoot());
    } else {
        NtfsIndexNode* node = m_path.nodes[level - 1];
        CutEntry(header, f);
        node->dirty = 1;
        m_record->MarkDirty();
        if (IsLeafBlock(node) && Keyless(header)) {
            // The emptied leaf moves to the second path.
            m_deletePath.nodes[0] = node;
            m_deletePath.entries[0] = First(header);
            m_deletePath.count = 1;
            // The pin moves over with the node. Clearing the slot and lowering the count keeps the
            // release of m_path from dropping the same pin a second time.
            m_path.nodes[level - 1] = nullptr;
            m_path.entries[level - 1] = nullptr;
            --m_path.count;
        }
    }
    // An empty second path means that no leaf was emptied. Otherwise only the VCNs in chain are
    // carried on: inserting the successor may have split nodes, so the old pointers are dropped
    // and PathTo walks down again.
    if (m_deletePath.count == 0) return done(api::OK);
    IndexPathRelease(&m_path);
    IndexPathRelease(&m_deletePath);
    m_rootEntry = nullptr;
    api::status_t st = PathTo(chain, chainLength);
    if (st == api::OK) st = Rebalance(context);
    return done(st);
}

// Takes the smallest key below entry out of its block and returns it as an allocated copy shaped
// as a node entry; the caller frees it and fills in the sub-node VCN. m_deletePath stays pinned
// only when the key came from a leaf that is now keyless, which tells RemoveEntry to rebalance.
api::status_t CNtfsIndex::TakeSuccessor(uint8_t* entry, uint8_t** copy) {
    api::ILog* log = m_volume->GetLog();
    *copy = nullptr;
    IndexPathRelease(&m_deletePath);
    // Down along first entries; the deepest block whose first entry is a key holds the successor.
    int32_t keyLevel = -1;
    // A keyless block is passed through by its end entry, so the walk goes on to the lowest level.
    // If the path is A, B, C and only A's first entry is a key, keyLevel ends at 0 and A holds the
    // successor.
    for (uint8_t* e = entry; FlagsOf(e) & NTFS_IE_SUBNODE;) {
        const uint32_t vcn = SubnodeOf(e);
        if (vcn == NTFS_NO_SUBNODE || m_deletePath.count >= NTFS_INDEX_MAX_DEPTH) {
            IndexPathRelease(&m_deletePath);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        NtfsIndexNode* node = nullptr;
        if (api::status_t st = GetNode(vcn, &node, 0)) {
            IndexPathRelease(&m_deletePath);
            return API_ERR(log, st);
        }
        m_deletePath.nodes[m_deletePath.count] = node;
        m_deletePath.entries[m_deletePath.count] = nullptr;
        // The node is counted before its entries are examined, so the release on a malformed block
        // covers its pin too.
        ++m_deletePath.count;
        e = First(BlockHeader(node));
        if (!e) {
            IndexPathRelease(&m_deletePath);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        m_deletePath.entries[m_deletePath.count - 1] = e;
        if (!IsLast(e)) keyLevel = static_cast<int32_t>(m_deletePath.count) - 1;
    }
    if (keyLevel < 0) {
        IndexPathRelease(&m_deletePath);
        return api::OK;
    }
    // Blocks below the successor's hold no key: they leave the path.
    while (m_deletePath.count > static_cast<uint32_t>(keyLevel) + 1) {
        --m_deletePath.count;
        PutNode(m_deletePath.nodes[m_deletePath.count]);
        m_deletePath.nodes[m_deletePath.count] = nullptr;
    }
    NtfsIndexNode* node = m_deletePath.nodes[keyLevel];
    uint8_t* header = BlockHeader(node);
    uint8_t* p = m_deletePath.entries[keyLevel];
    const uint32_t length = LengthOf(p);
    // The extra 8 bytes are for the sub-node VCN that a leaf entry lacks but needs once it stands
    // in a node higher up.
    auto* out = static_cast<uint8_t*>(m_memMgr->Alloc(length + 8, 0));
    if (!out) {
        IndexPathRelease(&m_deletePath);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    std::memcpy(out, p, length);
    if (FlagsOf(p) & NTFS_IE_SUBNODE) {
        // If the successor has a sub-node, the walk has shown that the blocks followed below it
        // hold no keys. They are freed while the entry is still in place, since its VCN leads to
        // them.
        if (api::status_t st = FreeSubtree(p, true)) {
            m_memMgr->Free(out);
            IndexPathRelease(&m_deletePath);
            return API_ERR(log, st);
        }
        if (length < 24) {
            m_memMgr->Free(out);
            IndexPathRelease(&m_deletePath);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
    } else {
        // A leaf entry of 88 bytes becomes 96 and gets the sub-node flag. The new last 8 bytes
        // have no meaning until the caller writes the VCN.
        NtfsPut16(out + NTFS_IE_LENGTH, static_cast<uint16_t>(length + 8));
        NtfsPut16(out + NTFS_IE_FLAGS, static_cast<uint16_t>(FlagsOf(out) | NTFS_IE_SUBNODE));
    }
    CutEntry(header, p);
    node->dirty = 1;
    m_record->MarkDirty();
    *copy = out;
    // The path is kept only for an emptied leaf. In the other cases its count drops to 0, which
    // RemoveEntry reads as nothing left to rebalance.
    if (!(IsLeafBlock(node) && Keyless(header))) IndexPathRelease(&m_deletePath);
    return api::OK;
}

// Frees the block entry points to and the blocks below it. The entry itself is not changed, so the
// caller must cut it or point it elsewhere, or it would refer to freed blocks.
api::status_t CNtfsIndex::FreeSubtree(uint8_t* entry, bool trim) {
    api::ILog* log = m_volume->GetLog();
    // A sound tree visits each block once; more means a cycle.
    uint32_t budget = BlockCount() + 1;
    if (api::status_t st = FreeSubtreeAt(entry, 0, &budget)) return API_ERR(log, st);
    // Shifting a VCN by m_unitsShift gives its bitmap bit: with a shift of 3, VCN 16 is bit 2. If
    // a block after this one is still in use, the end of the allocation cannot move back to here
    // and trimming is skipped.
    if (!trim || AttrBitmapFindNextUsed((SubnodeOf(entry) >> m_unitsShift) + uint64_t{1}, m_bitmap) != NTFS_NO_BIT)
        return api::OK;
    const api::status_t st = TrimAllocation();
    return st ? API_ERR(log, st) : api::OK;
}

// Works bottom up: the children go first, because their VCNs are read from this block's entries.
// Depth bounds the recursion, and the shared budget bounds the total number of blocks visited.
api::status_t CNtfsIndex::FreeSubtreeAt(uint8_t* entry, uint32_t depth, uint32_t* budget) {
    api::ILog* log = m_volume->GetLog();
    const uint32_t vcn = SubnodeOf(entry);
    if (vcn == NTFS_NO_SUBNODE || depth >= NTFS_INDEX_MAX_DEPTH || *budget == 0 || !m_bitmap)
        return API_ERR(log, api::ERR_INCONSISTENT);
    --*budget;
    NtfsIndexNode* node = nullptr;
    if (api::status_t st = GetNode(vcn, &node, 0)) return API_ERR(log, st);
    api::status_t st = api::OK;
    if (!IsLeafBlock(node)) {
        uint8_t* header = BlockHeader(node);
        uint8_t* e = First(header);
        for (; e && st == api::OK; e = Next(header, e)) {
            if (FlagsOf(e) & NTFS_IE_SUBNODE) st = FreeSubtreeAt(e, depth + 1, budget);
            // The break leaves e on the end entry. A null e after the loop therefore means that
            // the chain of entries broke off early, and the block is treated as inconsistent.
            if (IsLast(e)) break;
        }
        if (!e && st == api::OK) st = api::ERR_INCONSISTENT;
    }
    PutNode(node);
    if (st) return API_ERR(log, st);
    // A freed block is never written again.
    node->dirty = 0;
    if (!AttrBitmapClearBit(vcn >> m_unitsShift, m_bitmap)) return API_ERR(log, api::ERR_INCONSISTENT);
    return api::OK;
}

// Searches the tree from node, or from the root when node is null, for the entry whose sub-node is
// vcn. With *found set, a null *parent means the root holds that entry; otherwise the parent comes
// back pinned and the caller must put it.
api::status_t CNtfsIndex::FindParent(uint32_t vcn, NtfsIndexNode* node, NtfsIndexNode** parent, bool* found) {
    *parent = nullptr;
    *found = false;
    uint32_t budget = BlockCount() + 1;
    return FindParentAt(vcn, node, parent, found, 0, &budget);
}

api::status_t CNtfsIndex::FindParentAt(uint32_t vcn, NtfsIndexNode* node, NtfsIndexNode** parent, bool* found,
                                       uint32_t depth, uint32_t* budget) {
    api::ILog* log = m_volume->GetLog();
    uint8_t* header = node ? BlockHeader(node) : GetRootHeader();
    if (!header || depth > NTFS_INDEX_MAX_DEPTH) return API_ERR(log, api::ERR_INCONSISTENT);
    uint8_t* e = First(header);
    for (; e; e = Next(header, e)) {
        if (SubnodeOf(e) == vcn) {
            // This extra pin belongs to the caller. The recursion level above puts its own pin on
            // the way out, and without the extra one the node could go away before it is used.
            if (node) ++node->pins;
            *parent = node;
            *found = true;
            return api::OK;
        }
        if (IsLast(e)) break;
    }
    if (!e) return API_ERR(log, api::ERR_INCONSISTENT);
    // The node's own entries were all checked first, so children are loaded only when the parent
    // lies deeper. Each child loaded costs one unit of the budget, which stops the search in a
    // tree with a cycle.
    for (e = First(header); e; e = Next(header, e)) {
        const uint32_t child = SubnodeOf(e);
        if (child != NTFS_NO_SUBNODE) {
            if (*budget == 0) return API_ERR(log, api::ERR_INCONSISTENT);
            --*budget;
            NtfsIndexNode* below = nullptr;
            if (api::status_t st = GetNode(child, &below, 0)) return API_ERR(log, st);
            const api::status_t st = FindParentAt(vcn, below, parent, found, depth + 1, budget);
            PutNode(below);
            if (st || *found) return st;
        }
        if (IsLast(e)) break;
    }
    return api::OK;
}

// Rebuilds m_path from VCNs listed from the top block to the leaf. With the chain {4, 9}, the root
// must have an entry for 4, and block 4 an entry for 9. If a link is missing, the way is worked
// out once more from the leaf's VCN; a second mismatch is an error.
api::status_t CNtfsIndex::PathTo(const uint32_t* chain, uint32_t count) {
    api::ILog* log = m_volume->GetLog();
    IndexPathRelease(&m_path);
    m_rootEntry = nullptr;
    if (count == 0 || count > NTFS_INDEX_MAX_DEPTH) return API_ERR(log, api::ERR_INCONSISTENT);
    uint32_t way[NTFS_INDEX_MAX_DEPTH];
    std::memcpy(way, chain, sizeof(uint32_t) * count);
    for (uint32_t attempt = 0;; ++attempt) {
        // Follow the way from the root; each step must be an entry's sub-node.
        uint8_t* header = GetRootHeader();
        bool sound = true;
        for (uint32_t i = 0; i < count && sound; ++i) {
            uint8_t* e = header ? ChildEntry(header, way[i], nullptr) : nullptr;
            if (!e) {
                sound = false;
                break;
            }
            // The entry just found belongs to the level above: the root for the first step, block
            // i - 1 after that. The last block has no further step and keeps its first entry as
            // position.
            if (i == 0) m_rootEntry = e;
            else m_path.entries[i - 1] = e;
            NtfsIndexNode* node = nullptr;
            if (api::status_t st = GetNode(way[i], &node, 0)) {
                IndexPathRelease(&m_path);
                return API_ERR(log, st);
            }
            m_path.nodes[i] = node;
            m_path.entries[i] = First(BlockHeader(node));
            m_path.count = i + 1;
            header = BlockHeader(node);
        }
        if (sound) return api::OK;
        IndexPathRelease(&m_path);
        m_rootEntry = nullptr;
        if (attempt) return API_ERR(log, api::ERR_INCONSISTENT);
        // The tree above moved (a split): climb from the leaf by searching.
        uint32_t found[NTFS_INDEX_MAX_DEPTH];
        // The climb collects VCNs from the leaf upwards and ends when the parent is the root,
        // which has no VCN. If a split put block 7 between the root and 4, found becomes {9, 4,
        // 7}.
        uint32_t n = 0, vcn = way[count - 1];
        found[n++] = vcn;
        for (;;) {
            NtfsIndexNode* parent = nullptr;
            bool hit = false;
            if (api::status_t st = FindParent(vcn, nullptr, &parent, &hit)) return API_ERR(log, st);
            if (!hit) return API_ERR(log, api::ERR_INCONSISTENT);
            if (!parent) break;
            vcn = parent->vcn;
            PutNode(parent);
            if (n == NTFS_INDEX_MAX_DEPTH) return API_ERR(log, api::ERR_INCONSISTENT);
            found[n++] = vcn;
        }
        // The climb ran from bottom to top, while the walk needs top to bottom, so {9, 4, 7} turns
        // into {7, 4, 9}.
        for (uint32_t i = 0; i < n; ++i) way[i] = found[n - 1 - i];
        count = n;
    }
}

// Expects m_path to lead to the emptied leaf. The blocks from the leaf up to the nearest node with
// a key are freed. That node loses one separator along with them, and the separator is inserted
// again so that its key is not lost.
api::status_t CNtfsIndex::Rebalance(const NtfsCollation* context) {
    api::ILog* log = m_volume->GetLog();
    const uint32_t count = m_path.count;
    if (count == 0 || !m_bitmap) return API_ERR(log, api::ERR_INCONSISTENT);
    // A leaf that got a key again meanwhile needs nothing.
    if (!Keyless(BlockHeader(m_path.nodes[count - 1]))) return api::OK;
    // The lowest node above the leaf that still holds a key; the blocks below it go.
    uint32_t below = 0;
    // The scan starts just above the leaf. With three blocks where only nodes[0] has a key, below
    // becomes 1 and nodes[1] and nodes[2] are freed. If no block above the leaf has a key, it
    // stays 0 and the root is the node to change.
    for (uint32_t j = count - 1; j-- > 0;)
        if (!Keyless(BlockHeader(m_path.nodes[j]))) {
            below = j + 1;
            break;
        }
    uint8_t* header = below ? BlockHeader(m_path.nodes[below - 1]) : GetRootHeader();
    if (below == 0 && Keyless(header)) return MakeSmall();
    const uint32_t h = m_path.nodes[below]->vcn;
    uint8_t* before = nullptr;
    uint8_t* r = ChildEntry(header, h, &before);
    if (!r) return API_ERR(log, api::ERR_INCONSISTENT);
    uint8_t* move = r;
    // The end entry cannot be removed. It takes over the sub-node of the entry before it, and that
    // entry is the one placed again: its former left subtree now lies under the end entry, and its
    // key returns through Insert.
    if (IsLast(r)) {
        if (!before) return API_ERR(log, api::ERR_INCONSISTENT);
        const uint32_t sub = SubnodeOf(before);
        if (sub != NTFS_NO_SUBNODE) {
            NtfsPut64(r + LengthOf(r) - 8, sub);
        } else {
            // The entry before has no sub-node to hand over, so the end entry drops its own VCN.
            // Nothing follows it in the node, so lowering both its length and the index length by
            // 8 is enough and no bytes move.
            NtfsPut16(r + NTFS_IE_LENGTH, static_cast<uint16_t>(LengthOf(r) - 8));
            NtfsPut16(r + NTFS_IE_FLAGS, static_cast<uint16_t>(FlagsOf(r) & ~NTFS_IE_SUBNODE));
            NtfsPut32(header + NTFS_IH_LENGTH, NtfsGet32(header + NTFS_IH_LENGTH) - 8);
        }
        move = before;
    }
    // The entry to place again, without its sub-node.
    uint32_t length = LengthOf(move);
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(length, 0));
    if (!copy) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(copy, move, length);
    // The VCN is stripped because the copy goes back in as a plain key. It named either the block
    // being freed or the subtree that the end entry has taken over.
    if (FlagsOf(copy) & NTFS_IE_SUBNODE) {
        length -= 8;
        NtfsPut16(copy + NTFS_IE_LENGTH, static_cast<uint16_t>(length));
        NtfsPut16(copy + NTFS_IE_FLAGS, static_cast<uint16_t>(FlagsOf(copy) & ~NTFS_IE_SUBNODE));
    }
    CutEntry(header, move);
    if (below) m_path.nodes[below - 1]->dirty = 1;
    else m_root->MarkDirty();
    m_record->MarkDirty();
    api::status_t st = api::OK;
    // One failed clear does not stop the loop, so the remaining blocks are still released; the
    // error is kept and then prevents the insertion.
    for (uint32_t j = below; j < count; ++j) {
        NtfsIndexNode* node = m_path.nodes[j];
        if (node->dirty && log) log->Print(32, 8, "Forget dirty node (2) v=%x", node->vcn);
        node->dirty = 0;
        if (!AttrBitmapClearBit(node->vcn >> m_unitsShift, m_bitmap) && st == api::OK) st = api::ERR_INCONSISTENT;
    }
    // The path is dropped before Insert, since it pins blocks that have just been marked free.
    IndexPathRelease(&m_path);
    m_rootEntry = nullptr;
    if (st == api::OK) st = Insert(copy, context, true);
    m_memMgr->Free(copy);
    if (st == api::OK) st = TrimAllocation();
    return st ? API_ERR(log, st) : api::OK;
}

// Turns the index back into one held by the root alone. Allocation and bitmap are both removed, as
// there are no blocks left for them to describe, and the root is reset and saved into the record.
api::status_t CNtfsIndex::MakeSmall() {
    api::ILog* log = m_volume->GetLog();
    IndexPathRelease(&m_deletePath);
    ReleaseNodes();
    for (CAttribute** a : {&m_allocation, &m_bitmap}) {
        if (!*a) continue;
        // Each attribute is cut to size zero while it is still part of the record, and only then
        // removed and deleted.
        if (api::status_t st = (*a)->SetAllocatedSize(0, 0, false)) return API_ERR(log, st);
        if (api::status_t st = (*a)->RemoveFrom(m_record)) return API_ERR(log, st);
        DeleteNtfsAttribute(m_memMgr, *a);
    }
    if (!m_root->ResetIndexRoot(nullptr)) return API_ERR(log, api::ERR_NOMEMORY);
    m_root->MarkDirty();
    m_record->MarkDirty();
    if (api::status_t st = m_root->Save(m_record)) return API_ERR(log, st);
    return api::OK;
}

// Cuts the allocation after the highest used block and shortens the bitmap to match. Free blocks
// in the middle stay. If no bit is set, nothing is cut here.
api::status_t CNtfsIndex::TrimAllocation() {
    api::ILog* log = m_volume->GetLog();
    if (!m_allocation || !m_bitmap) return api::OK;
    const uint64_t last = AttrBitmapFindLastUsed(m_bitmap);
    if (last == NTFS_NO_BIT) return api::OK;
    const uint64_t size = (last + 1) << m_blockShift;
    if (size >= NtfsGet64(m_allocation->GetHeader() + NTFS_AH_DATA_SIZE)) return api::OK;
    if (api::status_t st = m_allocation->SetAllocatedSize(size, 0, false)) return API_ERR(log, st);
    m_allocation->MarkDirty();
    if (api::status_t st = m_allocation->Save(m_record)) return API_ERR(log, st);
    // One bit per block, rounded up to whole bytes and then to a multiple of 8. If the last used
    // bit is 63, 8 bytes are enough; with bit 64, 65 bits need 9 bytes and 16 are kept.
    const uint64_t bytes = ((last + 1 + 7) / 8 + 7) & ~7ull;
    const uint8_t* b = m_bitmap->GetHeader();
    const uint64_t present = m_bitmap->IsResident() ? NtfsGet32(b + NTFS_AH_VALUE_LENGTH) : NtfsGet64(b + NTFS_AH_DATA_SIZE);
    if (bytes < present) {
        if (api::status_t st = m_bitmap->SetAllocatedSize(bytes, 0, false)) return API_ERR(log, st);
        m_bitmap->MarkDirty();
        if (api::status_t st = m_bitmap->Save(m_record)) return API_ERR(log, st);
    }
    // Cached blocks past the new end are gone.
    const uint64_t end = size >> m_vcnShift;
    for (NtfsListLink* l = m_nodes.next; l != &m_nodes;) {
        NtfsIndexNode* node = NodeOfListLink(l);
        // The next link is read first, because the node holding the current one may be freed
        // below.
        l = l->next;
        if (node->vcn < end) continue;
        if (node->dirty && log) log->Print(32, 8, "Forget dirty node (3) v=%x", node->vcn);
        node->dirty = 0;
        // A pinned node still has a holder, so it only loses its dirty mark and stays in the
        // cache. The others leave both the tree and the list before their memory is freed.
        if (node->pins) continue;
        CRbTree::Erase(&node->link, &m_cache);
        node->list.Unlink();
        m_memMgr->Free(node->block);
        m_memMgr->Free(node);
    }
    return api::OK;
}

// Overwrites the unused bytes behind the entries of each block in use. *changed counts the blocks
// handed to WriteNode, including those that were already dirty for another reason and one whose
// write fails.
api::status_t CNtfsIndex::WipeBlockSlack(api::IMessage* sink, void* fillContext, NtfsFillCallback fill,
                                         uint32_t* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = 0;
    if (!m_allocation) return api::OK;
    const uint32_t blocks = BlockCount();
    for (uint32_t b = 0; b < blocks; ++b) {
        // A free block's bytes are no entries of ours: only blocks in use are read.
        if (!m_bitmap || AttrBitmapTestFree(b, m_bitmap)) continue;
        NtfsIndexNode* node = nullptr;
        if (api::status_t st = GetNode(b << m_unitsShift, &node, 0)) return API_ERR(log, st);
        uint8_t* header = BlockHeader(node);
        const uint32_t used = NtfsGet32(header + NTFS_IH_LENGTH), allocated = NtfsGet32(header + NTFS_IH_ALLOCATED);
        uint8_t* slack = header + used;
        const uint32_t length = allocated - used;
        if (fill) {
            fill(fillContext, slack, length);
            node->dirty = 1;
        } else {
            // Without a callback the slack is zeroed only if a byte in it is not zero, so blocks
            // already wiped are not written again.
            for (uint32_t i = 0; i < length; ++i)
                if (slack[i]) {
                    std::memset(slack, 0, length);
                    node->dirty = 1;
                    break;
                }
        }
        api::status_t st = api::OK;
        if (node->dirty) {
            ++*changed;
            st = WriteNode(node, false);
        }
        PutNode(node);
        if (st) return API_ERR(log, st);
        // The break is checked after the block has been written and put, so stopping leaves no pin
        // behind and no block half done.
        if (sink && sink->IsBreak(0)) return API_ERR(log, api::ERR_USERBREAK);
    }
    return api::OK;
}

// With a null fileName, the entry at the current path is removed, so a lookup must have set that
// path before.
api::status_t CNtfsIndex::DeleteFileName(const uint8_t* fileName) {
    api::ILog* log = m_volume->GetLog();
    const NtfsCollation context = Context(false);
    if (fileName) {
        // The key is the fixed part of the file name attribute plus two bytes per character unit:
        // a name of 5 units adds 10 bytes. The length is in bytes here, unlike the unit count that
        // UpdateFileName passes.
        const uint32_t keyLength = NTFS_FN_NAME + 2u * fileName[NTFS_FN_NAME_LENGTH];
        const api::status_t st = Delete(fileName, keyLength, &context);
        return st == api::ERR_NOFILEEXISTS || st == api::OK ? st : API_ERR(log, st);
    }
    const api::status_t st = RemoveEntry(&context);
    return st ? API_ERR(log, st) : api::OK;
}

// Changes an entry in place. The name and the entry's length stay as they are, so the entry keeps
// its position and no block splits. Null arguments leave their field alone, and checkOnly only
// tells whether the name exists.
api::status_t CNtfsIndex::UpdateFileName(const uint8_t* fileName, bool checkOnly, const uint8_t* duplicated,
                                         const uint32_t* recordNumber, const uint8_t* nameSpace) {
    api::ILog* log = m_volume->GetLog();
    const NtfsCollation context = Context(true);
    const uint32_t units = fileName[NTFS_FN_NAME_LENGTH];
    if (units == 0) return API_ERR(log, api::ERR_INVALIDARG);
    int32_t comparison = 0;
    uint8_t* e = nullptr;
    if (api::status_t st = Lookup(fileName + NTFS_FN_NAME, units, &context, &comparison, &e)) return API_ERR(log, st);
    // The fields changed below lie in the fixed part before the name, so a key shorter than that
    // part is refused. A missing name gives the same result.
    if (comparison != 0 || NtfsGet16(e + NTFS_IE_KEY_LENGTH) < NTFS_FN_NAME) return api::ERR_INVALIDARG;
    if (checkOnly) return api::OK;
    uint8_t* key = e + NTFS_IE_KEY;
    bool changed = false;
    // Comparing first means that an update with equal values leaves the node and the record clean.
    if (duplicated && std::memcmp(key + NTFS_FN_DUP, duplicated, NTFS_DUP_SIZE) != 0) {
        std::memcpy(key + NTFS_FN_DUP, duplicated, NTFS_DUP_SIZE);
        changed = true;
    }
    if (recordNumber && NtfsGet32(e + NTFS_IE_REFERENCE) != *recordNumber) {
        // A new record number: the high part cleared, the sequence kept.
        NtfsPut32(e + NTFS_IE_REFERENCE, *recordNumber);
        NtfsPut16(e + NTFS_IE_REFERENCE + 4, 0);
        changed = true;
    }
    if (nameSpace && key[NTFS_FN_NAMESPACE] != *nameSpace) {
        key[NTFS_FN_NAMESPACE] = *nameSpace;
        changed = true;
    }
    if (!changed) return api::OK;
    // The path left by Lookup tells where the entry lives: the last block on it, or the root when
    // it is empty. The change is only marked here, not written.
    if (m_path.count) m_path.nodes[m_path.count - 1]->dirty = 1;
    else m_root->MarkDirty();
    m_record->MarkDirty();
    return api::OK;
}

} // namespace VORN
