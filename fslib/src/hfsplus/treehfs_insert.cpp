// Inserting into an HFS+ B-tree: a record goes into its leaf, else rotates
// records into the left sibling, else splits into a new right sibling (a new
// root when the root splits). Parent keys follow a node's first key. Parent
// levels are found again by key after every change below them, so a rotation
// or split of a parent never leaves a stale position behind.
#include "api/byteorder.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

using namespace hfstree;

// Leaf records, and index records in a tree with variable index keys, store the key at its own
// length. Other index nodes pad each key to the tree's maximum, so a key of 26 bytes takes 516
// when m_maxKeyLength is 516. A key longer than the maximum keeps its own length.
uint16_t CTreeHfs::KeyLengthForNode(const HfsNode* n, uint16_t own) const {
    if (int8_t(n->data[8]) == HFS_NODE_LEAF || (m_attributes & HFS_BT_VARIABLE_INDEX_KEYS)) return own;
    return m_maxKeyLength > own ? m_maxKeyLength : own;
}

// The room a record takes in a node: the 2-byte length field and the key rounded up to even, the
// padded data, and 2 bytes for its offset table entry. A stored key length of 7 with a 4-byte
// child number gives 10 + 4 + 2 = 16. Callers that place bytes subtract the 2 again.
uint32_t CTreeHfs::RequestSize(const Request& r) const {
    return RoundEven(r.storedKeyLength + 2u) + r.dataLength + 2;
}

// Hands out a copy, so the key outlives later changes to the node. The copy is in disk form with
// its big-endian length field in front, and size counts those 2 bytes. diskKey must hold
// kKeyBuffer bytes, as the whole buffer is zeroed before the key goes in.
api::status_t CTreeHfs::KeyOf(const HfsNode* n, uint32_t index, uint8_t* diskKey, uint32_t* size) const {
    HfsRecordRef ref;
    api::status_t st = GetRecordRef(n, index, &ref);
    if (st) return st;
    if (ref.keySize > kKeyBuffer) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    std::memset(diskKey, 0, kKeyBuffer);
    std::memcpy(diskKey, ref.record, ref.keySize);
    *size = ref.keySize;
    return api::OK;
}

// Grows the tree file when fewer than need nodes are free. If the map cannot cover the new total,
// one more node is asked for, to hold more map. With 1 free of 100 nodes and need 3 the target is
// 102, or 103 when the map is full.
api::status_t CTreeHfs::EnsureFree(uint32_t need) {
    if (m_freeNodes >= need) return api::OK;
    uint32_t target = m_totalNodes + (need - m_freeNodes);
    if (MapCapacity(m_totalNodes) < target) target++;
    return Extend(target, 0, HFS_TREE_NO_CLUMP);
}

// Puts the tree's path at the record of the given height that leads to child,
// found by a key of the child (its first key, or the one it had).
api::status_t CTreeHfs::FindChild(uint32_t height, const uint8_t* diskKey, uint32_t child) {
    alignas(8) uint8_t host[kKeyBuffer] = {};
    m_conv.keyFromDisk(host, diskKey);
    bool found;
    api::status_t st = Descend(host, KeyFirst(m_fileId, host), &m_path, height, &found);
    if (st) return st;
    auto& e = m_path.entries[height];
    // Without an exact match the index is where the key would be inserted, and the record covering
    // it is the one before. Among keys 10, 20 and 30, a search for 25 gives index 2 and steps back
    // to 20. A key below the first stays at index 0.
    if (!found && e.index > 0) e.index--;
    uint32_t number;
    st = GetChildPointer(e.node, uint32_t(e.index), &number);
    if (st) return st;
    // The key alone does not prove the right record was reached, so the child number is compared
    // before a caller changes or removes that record.
    if (number != child) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    return api::OK;
}

// Gives the parent's record for child the child's present first key. The record is looked up by
// oldDiskKey, since the parent still carries the old key at this point. The change climbs further
// when that record is the first of its own node.
api::status_t CTreeHfs::ReplaceIndexKey(uint32_t height, const uint8_t* oldDiskKey, HfsNode* child) {
    alignas(8) uint8_t newKey[kKeyBuffer];
    uint32_t newSize;
    api::status_t st = KeyOf(child, 0, newKey, &newSize);
    if (st) return st;
    st = FindChild(height, oldDiskKey, child->number);
    if (st) return st;
    HfsNode* parent = m_path.entries[height].node;
    const uint32_t index = uint32_t(m_path.entries[height].index);
    HfsRecordRef ref;
    st = GetRecordRef(parent, index, &ref);
    if (st) return st;
    const uint16_t own = uint16_t(newSize - 2);
    const uint16_t stored = KeyLengthForNode(parent, own);
    alignas(8) uint8_t parentOld[kKeyBuffer];
    uint32_t parentOldSize;
    // The parent's first key is saved before the record is overwritten or removed. The level above
    // still knows the parent by it, and after the change it can no longer be read from the node.
    st = KeyOf(parent, 0, parentOld, &parentOldSize);
    if (st) return st;
    if (RoundEven(stored + 2u) == RoundEven(ref.keySize) && ref.dataSize == 4) {
        // Same room: overwrite in place.
        std::memset(ref.record, 0, RoundEven(ref.keySize));
        std::memcpy(ref.record, newKey, newSize);
        // The copied key brings its own length. In a node with padded keys the length field must
        // give the padded length, or the child number behind the key would be looked for too
        // early. The bytes in between were zeroed above.
        if (stored != own) api::PutBe16(ref.record, stored);
        MarkDirty(parent);
        if (index == 0 && height < m_treeDepth) return ReplaceIndexKey(height + 1, parentOld, parent);
        return api::OK;
    }
    // The new key needs different room, so the record is removed and inserted again at the same
    // index. This may rotate or split the parent like an ordinary insertion. parentOld is passed
    // on because reading the first key now would miss the removed record when index is 0.
    st = RemoveRecord(parent, index);
    if (st) return st;
    uint8_t child32[4];
    api::PutBe32(child32, child->number);
    const Request r{nullptr, newKey, stored, child32, 4, 4};
    m_path.entries[height].index = int32_t(index);
    return InsertAtWithOldFirst(height, r, parentOld);
}

// Adds the pointer to a node made by a split. The level is searched afresh by key, since an
// earlier step may have split or rotated it. A key already present means two children would share
// it, which is refused as inconsistent.
api::status_t CTreeHfs::InsertIndex(uint32_t height, const uint8_t* diskKey, uint32_t childNumber) {
    alignas(8) uint8_t host[kKeyBuffer] = {};
    m_conv.keyFromDisk(host, diskKey);
    bool found;
    api::status_t st = Descend(host, KeyFirst(m_fileId, host), &m_path, height, &found);
    if (st) return st;
    if (found) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    const uint16_t own = api::GetBe16(diskKey);
    uint8_t child32[4];
    api::PutBe32(child32, childNumber);
    // A request without a converter carries its key in disk form already. The stored length can be
    // worked out only now, as it depends on the node the search arrived at.
    const Request r{nullptr, diskKey, KeyLengthForNode(m_path.entries[height].node, own), child32, 4, 4};
    return InsertAt(height, r);
}

// Sizes the records as if r were already in n at index, table entry included. With index 2,
// positions 0 and 1 are n's own, position 2 is r and position 3 is n's record 2. This lets a
// rotation or split be planned before either node changes.
uint32_t CTreeHfs::CandidateSize(const HfsNode* n, uint32_t index, const Request& r, uint32_t pos) const {
    if (pos == index) return RequestSize(r);
    uint32_t size = 0;
    (void)GetRecordSize(n, pos < index ? pos : pos - 1, &size);
    return size + 2;
}

// Plans a move of leading records, r counted among them, until the left node is at least as full
// as n. With 1000 bytes used on the left, 4200 wanted in n and records of 100 bytes, 16 records
// move and both end at 2600. When no such move makes both fit, placed stays false, nothing has
// changed and the caller splits.
api::status_t CTreeHfs::RotateLeft(HfsNode* n, HfsNode* left, uint32_t index, const Request& r, bool* placed) {
    *placed = false;
    const uint32_t nr = NumRecords(n);
    uint32_t used = UsedBytes(left);
    uint32_t own = UsedBytes(n) + RequestSize(r);
    uint32_t count = 0, last = 0;
    while (used < own && count <= nr) {
        last = CandidateSize(n, index, r, count);
        used += last;
        own -= last;
        count++;
    }
    // The last step may have overfilled the left node, so it is taken back. In nodes of 4096
    // bytes, 4000 used against 4200 with a 100-byte record gives 4100 on both sides; undoing it
    // leaves count 0 and no rotation.
    if (used > m_nodeSize && count) {
        count--;
        used -= last;
        own += last;
    }
    if (own > m_nodeSize || count == 0) return api::OK;
    api::status_t st = MoveFirstToLeft(n, left, index, r, count);
    if (st) return st;
    *placed = true;
    return api::OK;
}

// Copies n's records first to last - 1 to dst from byte at and table entry
// entry on, with r's record (when given) before n's record index.
void CTreeHfs::CopyRecords(HfsNode* dst, uint32_t at, uint32_t entry, const HfsNode* n, uint32_t first, uint32_t last,
                           const Request* r, uint32_t index) {
    const uint32_t from = Offset(n, first), to = Offset(n, last);
    uint8_t* out = dst->data + at;
    if (!r) {
        std::memcpy(out, n->data + from, to - from);
        // The loop includes last, whose entry is not a copied record but the end of the copied
        // bytes, so dst also gets its free space offset.
        for (uint32_t i = first; i <= last; i++) SetOffset(dst, entry++, uint16_t(at + Offset(n, i) - from));
        return;
    }
    const uint32_t split = Offset(n, index), rSize = RequestSize(*r) - 2;
    std::memcpy(out, n->data + from, split - from);
    FillRecord(out + (split - from), *r);
    std::memcpy(out + (split - from) + rSize, n->data + split, to - split);
    // Entry index is used twice: unshifted it is where r starts, and shifted by r's size it is
    // where the record after r starts. With offsets 14, 34, 54, 74, r of 10 bytes at index 1 and
    // the copy placed at 14, the entries become 14, 34, 44, 64, 84.
    for (uint32_t i = first; i <= index; i++) SetOffset(dst, entry++, uint16_t(at + Offset(n, i) - from));
    for (uint32_t i = index; i <= last; i++) SetOffset(dst, entry++, uint16_t(at + Offset(n, i) - from + rSize));
}

// The first count of the nr + 1 records (n's, with r at index) go to the end
// of the left node as one copy on each side of r, and n's remaining bytes
// move down once. n's freed bytes and table entries are zeroed as removing
// the records one by one would zero them; r, when it stays, goes into n.
api::status_t CTreeHfs::MoveFirstToLeft(HfsNode* n, HfsNode* left, uint32_t index, const Request& r, uint32_t count) {
    api::status_t st = CheckTableOnce(n);
    if (!st) st = CheckTableOnce(left);
    if (st) return st;
    const uint32_t nr = NumRecords(n), l = NumRecords(left);
    Request lr = r;
    // r's stored key length was worked out for n. It is derived again for the left node from the
    // key's own length, which is read in host or disk form depending on whether the request has a
    // converter.
    lr.storedKeyLength = KeyLengthForNode(left, r.conv ? HostKeyLength(r.key) : api::GetBe16(r.key));
    if (count == 0 || count > nr + 1 || index > nr || !RequestFits(r) || !RequestFits(lr))
        return HFS_TREE_ERR(api::ERR_INVALIDARG);
    const bool leftGetsR = index < count;
    const uint32_t movedN = leftGetsR ? count - 1 : count; // n's records that move
    // Every record about to move is looked up once before the first byte changes, so a malformed
    // one fails the call with both nodes intact.
    for (uint32_t i = 0; i < movedN; i++) {
        HfsRecordRef ref;
        if ((st = GetRecordRef(n, i, &ref))) return st;
    }
    const uint32_t base = Offset(n, 0), cut = Offset(n, movedN), end = Offset(n, nr);
    const uint32_t moved = cut - base;
    const uint32_t lrSize = RequestSize(lr) - 2;
    const uint32_t rSize = RequestSize(r) - 2;
    const uint32_t at = Offset(left, l);
    // Both room checks count the table that will exist afterwards: one entry per record and one
    // for the free space. The left node ends with l + count records; n, when it takes r, ends with
    // nr - movedN + 1. They also come before any change.
    if (at + moved + (leftGetsR ? lrSize : 0) + 2 * (l + count + 1) > m_nodeSize) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    if (!leftGetsR && end - moved + rSize + 2 * (nr - movedN + 2) > m_nodeSize) return HFS_TREE_ERR(api::ERR_INVALIDARG);

    CopyRecords(left, at, l, n, 0, movedN, leftGetsR ? &lr : nullptr, index);
    api::PutBe16(left->data + 10, uint16_t(l + count));
    MarkDirty(left);

    // movedN is 0 when r alone goes left, and then n needs no change. Otherwise n's bytes are
    // closed up only after the copy above has read them.
    if (movedN) {
        std::memmove(n->data + base, n->data + cut, end - cut);
        std::memset(n->data + end - moved, 0, moved);
        // Entries move down in ascending order, so each is read before it is overwritten. With
        // offsets 14, 34, 54, 74 and one 20-byte record gone, the table becomes 14, 34, 54 and the
        // fourth entry is zeroed below.
        for (uint32_t k = 0; k + movedN <= nr; k++) SetOffset(n, k, uint16_t(Offset(n, k + movedN) - moved));
        for (uint32_t k = nr - movedN + 1; k <= nr; k++) SetOffset(n, k, 0);
        api::PutBe16(n->data + 10, uint16_t(nr - movedN));
        MarkDirty(n);
    }
    // count of n's records have left from the front, so r's position in n drops by the same
    // number.
    if (!leftGetsR) return PutRecord(n, index - count, r, false, nullptr);
    return api::OK;
}

// Works from the last record backwards until the right node is at least as full as what n keeps.
// The right side starts at the descriptor plus the 2-byte free space entry. With 4116 bytes wanted
// in n and 41 candidates of 100 bytes, 21 go right (2116) and 20 stay (2016). It changes no node,
// so a failure here costs nothing.
api::status_t CTreeHfs::SplitCount(const HfsNode* n, uint32_t index, const Request& r, uint32_t* count) const {
    const uint32_t nr = NumRecords(n);
    uint32_t own = UsedBytes(n) + RequestSize(r);
    uint32_t right = sizeof(HfsNodeDescriptor) + 2;
    uint32_t c = 0, last = 0;
    while (right < own && c <= nr) {
        last = CandidateSize(n, index, r, nr - c);
        right += last;
        own -= last;
        c++;
    }
    // As in a rotation, the last record is handed back if it overfilled the right node. n must
    // then hold the rest; if it cannot, the split is refused.
    if (right > m_nodeSize && c) {
        c--;
        own += last;
    }
    if (own > m_nodeSize || c == 0) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    *count = c;
    return api::OK;
}

// The last count of the nr + 1 records (n's, with r at index) go to the
// empty right node as one copy on each side of r. n's freed bytes and table
// entries are zeroed as removing the records one by one would zero them, and
// nothing else of n changes: free space another writer left dirty stays so.
api::status_t CTreeHfs::SplitRight(HfsNode* n, HfsNode* right, uint32_t index, const Request& r, uint32_t count) {
    api::status_t st = CheckTableOnce(n);
    if (st) return st;
    const uint32_t nr = NumRecords(n);
    if (count == 0 || count > nr + 1 || index > nr || NumRecords(right) != 0 || !RequestFits(r))
        return HFS_TREE_ERR(api::ERR_INVALIDARG);
    const uint32_t keep = nr + 1 - count; // records n keeps, r among them when it stays
    const bool rightGetsR = index >= keep;
    // When n keeps r, one of its kept places belongs to r, so its own records move from one index
    // earlier. With 4 records and count 2, keep is 3: r at index 3 goes right along with record 3,
    // while r at index 1 stays and records 2 and 3 move.
    const uint32_t firstMoved = rightGetsR ? keep : keep - 1;
    for (uint32_t i = firstMoved; i < nr; i++) {
        HfsRecordRef ref;
        if ((st = GetRecordRef(n, i, &ref))) return st;
    }
    const uint32_t desc = sizeof(HfsNodeDescriptor);
    const uint32_t rSize = RequestSize(r) - 2;
    const uint32_t from = Offset(n, firstMoved), to = Offset(n, nr);
    if (desc + (to - from) + (rightGetsR ? rSize : 0) + 2 * (count + 1) > m_nodeSize)
        return HFS_TREE_ERR(api::ERR_INVALIDARG);
    if (!rightGetsR && from + rSize + 2 * (keep + 1) > m_nodeSize) return HFS_TREE_ERR(api::ERR_INVALIDARG);

    // The copy to the right node must come first: making room for r in n below may overwrite the
    // bytes that move.
    CopyRecords(right, desc, 0, n, firstMoved, nr, rightGetsR ? &r : nullptr, index);
    api::PutBe16(right->data + 10, uint16_t(count));
    MarkDirty(right);

    uint32_t freeStart = from;
    if (!rightGetsR) {
        const uint32_t at = Offset(n, index);
        std::memmove(n->data + at + rSize, n->data + at, from - at);
        FillRecord(n->data + at, r);
        // Entries shift up from the highest, so each is read before it is replaced. Entry index
        // keeps its offset, which is now r's, and entry keep becomes the new free space offset.
        for (uint32_t i = keep; i > index; i--) SetOffset(n, i, uint16_t(Offset(n, i - 1) + rSize));
        freeStart = from + rSize;
    }
    // When r is larger than the bytes that moved out, it has covered them already and nothing is
    // left to zero.
    if (freeStart < to) std::memset(n->data + freeStart, 0, to - freeStart);
    for (uint32_t i = keep + 1; i <= nr; i++) SetOffset(n, i, 0);
    api::PutBe16(n->data + 10, uint16_t(keep));
    MarkDirty(n);
    return api::OK;
}

// Notes the node's first key before the insertion, so the parent's record can still be found by it
// afterwards. An empty node has none and passes null, which skips the parent update.
api::status_t CTreeHfs::InsertAt(uint32_t height, const Request& r) {
    alignas(8) uint8_t oldFirst[kKeyBuffer] = {};
    HfsNode* n = m_path.entries[height].node;
    if (!n) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    if (NumRecords(n) > 0) {
        uint32_t size;
        api::status_t st = KeyOf(n, 0, oldFirst, &size);
        if (st) return st;
    }
    return InsertAtWithOldFirst(height, r, NumRecords(n) > 0 ? oldFirst : nullptr);
}

// The parent's key for n follows n's first key when that changed.
api::status_t CTreeHfs::FollowFirstKey(uint32_t height, HfsNode* n, const uint8_t* oldFirst) {
    // The root has no parent to follow it, and without an old key there is no parent record to
    // look up.
    if (height >= m_treeDepth || !oldFirst) return api::OK;
    alignas(8) uint8_t now[kKeyBuffer];
    uint32_t size;
    api::status_t st = KeyOf(n, 0, now, &size);
    if (st) return st;
    if (size == api::GetBe16(oldFirst) + 2u && std::memcmp(now, oldFirst, size) == 0) return api::OK;
    return ReplaceIndexKey(height + 1, oldFirst, n);
}

// Tries the node itself, then its left sibling, then a split, and climbs to the parent level when
// a first key changed or a node was added. The path must stand at the insertion position. oldFirst
// is the first key the parent knows n by, which may differ from the present one when the caller
// has just removed a record.
api::status_t CTreeHfs::InsertAtWithOldFirst(uint32_t height, const Request& r, const uint8_t* oldFirst) {
    HfsNode* n = m_path.entries[height].node;
    const uint32_t index = uint32_t(m_path.entries[height].index);
    const bool isRoot = height == m_treeDepth;
    // Keep the node while the levels above are searched again.
    n->useCount++;
    // The searches above replace the path's entries and with them the path's own hold on n. The
    // destructor gives this extra count back on every return. PutNode only lowers the count, so it
    // cannot evict the node.
    struct Hold {
        CTreeHfs* t;
        HfsNode* n;
        ~Hold() { t->PutNode(n); }
    } hold{this, n};

    bool fitted = false;
    api::status_t st = PutRecord(n, index, r, true, &fitted);
    if (st) return st;
    if (fitted) return FollowFirstKey(height, n, oldFirst);

    const uint32_t leftNo = api::GetBe32(n->data + 4);
    if (leftNo) {
        HfsNode* left;
        st = GetNode(leftNo, false, &left);
        if (st) return st;
        // The siblings must name each other and agree in kind and height before records cross
        // between them; otherwise records could land in a node from another level or chain.
        if (api::GetBe32(left->data) != n->number) {
            PutNode(left);
            return HFS_TREE_ERR(api::ERR_INVALIDARG);
        }
        if (left->data[8] != n->data[8] || left->data[9] != n->data[9]) {
            PutNode(left);
            return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        }
        bool placed = false;
        st = RotateLeft(n, left, index, r, &placed);
        PutNode(left);
        if (st) return st;
        if (placed) {
            m_rotations++;
            // Only n can need a new parent key here. The left node gained records at its end, so
            // its first key is unchanged.
            return FollowFirstKey(height, n, oldFirst);
        }
    }

    const bool leaf = int8_t(n->data[8]) == HFS_NODE_LEAF;
    if (height == 1 && !leaf) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    // A split root adds a level, and the path has no entry for one above HFS_PATH_HEIGHTS. This,
    // the split plan and the right sibling's links are checked before a node is allocated, so a
    // refusal leaves the chain as it was.
    if (isRoot && m_treeDepth >= HFS_PATH_HEIGHTS) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    uint32_t count;
    st = SplitCount(n, index, r, &count);
    if (st) return st;
    const uint32_t rightNo = api::GetBe32(n->data);
    HfsNode* rightOld = nullptr;
    if (rightNo) {
        st = GetNode(rightNo, false, &rightOld);
        if (st) return st;
        if (api::GetBe32(rightOld->data + 4) != n->number || rightOld->data[8] != n->data[8] ||
            rightOld->data[9] != n->data[9]) {
            PutNode(rightOld);
            return HFS_TREE_ERR(api::ERR_INVALIDARG);
        }
    }
    HfsNode* s;
    st = AllocateNode(&s);
    if (st) {
        PutNode(rightOld);
        return st;
    }
    // The new node goes between n and its old right sibling. If n is 5, its right sibling 9 and
    // the new node 12, the chain becomes 5, 12, 9 in both directions. The new node takes n's kind
    // and height, as it lies on the same level.
    if (rightOld) {
        api::PutBe32(rightOld->data + 4, s->number);
        MarkDirty(rightOld);
        PutNode(rightOld);
    }
    api::PutBe32(s->data, rightNo);
    api::PutBe32(s->data + 4, n->number);
    s->data[8] = n->data[8];
    s->data[9] = n->data[9];
    api::PutBe32(n->data, s->number);
    MarkDirty(n);
    // A leaf without a right sibling was the last of the tree, so the new node takes that place in
    // the header.
    if (leaf && rightNo == 0) {
        m_lastLeafNode = s->number;
        m_headerDirty = true;
    }
    struct Hold sHold{this, s};
    st = SplitRight(n, s, index, r, count);
    if (st) return st;
    m_splits++;

    alignas(8) uint8_t sKey[kKeyBuffer];
    uint32_t sKeySize;
    st = KeyOf(s, 0, sKey, &sKeySize);
    if (st) return st;
    if (!isRoot) {
        // n's own key is corrected before the new node's key is added. Each step searches the
        // parent level again, so a parent split by the first does not mislead the second.
        st = FollowFirstKey(height, n, oldFirst);
        if (st) return st;
        return InsertIndex(height + 1, sKey, s->number);
    }

    // The root split: a new root above both halves.
    alignas(8) uint8_t nKey[kKeyBuffer];
    uint32_t nKeySize;
    st = KeyOf(n, 0, nKey, &nKeySize);
    if (st) return st;
    HfsNode* root;
    st = AllocateNode(&root);
    if (st) return st;
    root->data[8] = uint8_t(HFS_NODE_INDEX);
    root->data[9] = uint8_t(m_treeDepth + 1);
    uint8_t child32[4];
    api::PutBe32(child32, n->number);
    Request ir{nullptr, nKey, KeyLengthForNode(root, uint16_t(nKeySize - 2)), child32, 4, 4};
    st = PutRecord(root, 0, ir, false, nullptr);
    if (!st) {
        uint8_t s32[4];
        api::PutBe32(s32, s->number);
        Request sr{nullptr, sKey, KeyLengthForNode(root, uint16_t(sKeySize - 2)), s32, 4, 4};
        st = PutRecord(root, 1, sr, false, nullptr);
    }
    if (st) {
        PutNode(root);
        return st;
    }
    // The tree's root and depth change only once both child records are in the new root, so a
    // failed PutRecord leaves them naming the old one.
    m_treeDepth++;
    m_newRoots++;
    m_rootNode = root->number;
    m_headerDirty = true;
    auto& e = m_path.entries[m_treeDepth];
    // The path gives up what it held at this height and takes over the count that came with the
    // new root, which is why root is not released here.
    PutNode(e.node);
    e.node = root;
    e.index = 0;
    return api::OK;
}

// Adds one record and answers ERR_ALREADYEXISTS when the key is present. The leaf record count
// grows only after the record is in place.
api::status_t CTreeHfs::InsertRecord(const void* key, uint32_t first, const void* data, uint32_t length) {
    if (m_faultHook) {
        if (api::status_t st = m_faultHook(m_faultContext, true)) return st;
    }
    m_changes++;
    if (!m_compare) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    const auto* k = static_cast<const uint8_t*>(key);
    const uint16_t own = HostKeyLength(k);
    const uint32_t dataLength = RoundEven(length);
    // A record must fit an empty node beside the descriptor, its own table entry and the free
    // space entry. With 4096-byte nodes and the 14-byte descriptor, key, data and own entry may
    // take 4080 bytes together. Data is padded to even length, and the request carries both the
    // padded and the true length.
    if (own > m_maxKeyLength || own + 2u > kKeyBuffer ||
        uint64_t(RoundEven(own + 2u)) + dataLength + 2 > m_nodeSize - sizeof(HfsNodeDescriptor) - 2)
        return HFS_TREE_ERR(api::ERR_NAMETOOLONG);
    const Request r{&m_conv, k, own, static_cast<const uint8_t*>(data), dataLength, length};

    // An empty tree has no root to search. One leaf becomes root, first leaf and last leaf at
    // once, and these fields are set only after the record went in.
    if (m_treeDepth == 0) {
        api::status_t st = EnsureFree(1);
        if (st) return st;
        HfsNode* n;
        st = AllocateNode(&n);
        if (st) return st;
        n->data[8] = uint8_t(HFS_NODE_LEAF);
        n->data[9] = 1;
        st = PutRecord(n, 0, r, false, nullptr);
        if (!st) {
            m_treeDepth = 1;
            m_rootNode = m_firstLeafNode = m_lastLeafNode = n->number;
            m_leafRecords = 1;
            m_headerDirty = true;
        }
        PutNode(n);
        return st;
    }
    bool found = false;
    api::status_t st = Search(key, first, &m_path, &found, nullptr, nullptr, nullptr, nullptr);
    if (st) return st;
    if (found) return api::ERR_ALREADYEXISTS;
    auto& leaf = m_path.entries[1];
    // Past index 0 the leaf's first key cannot change, so no parent key has to follow. If the
    // record also fits, the insertion ends here without needing free nodes. At index 0 the full
    // path through InsertAt is taken even when there is room.
    if (leaf.index > 0) {
        bool fitted = false;
        st = PutRecord(leaf.node, uint32_t(leaf.index), r, true, &fitted);
        if (st) return st;
        if (fitted) {
            m_leafRecords++;
            m_headerDirty = true;
            return api::OK;
        }
    }
    // Each level may split once and the root split adds one more node, so a tree of depth 3 may
    // need 4. They are secured before the first change, as running out half-way would leave a
    // split without its parent record.
    st = EnsureFree(m_treeDepth + 1u);
    if (st) return st;
    st = InsertAt(1, r);
    if (st) return st;
    m_leafRecords++;
    m_headerDirty = true;
    return api::OK;
}

// Makes sure enough nodes are free for a group of operations and, given a handle, books them.
// counts holds the inserts in its low 16 bits and the deletes in its high 16. For 0x00010002 at
// depth 3 the need is 1 * 1 + 2 * 2 + 1 = 6. Depths below 2 count as 2, so d - 2 cannot wrap.
api::status_t CTreeHfs::ReserveNodes(uint32_t counts, HfsTreeReservation* handle) {
    const uint32_t inserts = counts & 0xFFFF, deletes = counts >> 16;
    const uint32_t d = m_treeDepth > 2 ? m_treeDepth : 2;
    const uint32_t need = deletes * (d - 2) + inserts * (d - 1) + 1;
    // A nested step takes its nodes from the active reservation while it
    // still covers them: the outer operation reserved for its steps, and a
    // step refused half-way through (a file moved to its indirect node
    // without the link that replaces its name) would lose the file.
    if (handle && m_reservationActive && m_reserved > m_reservedUsed && m_reserved - m_reservedUsed >= need) {
        handle->count = need;
        handle->used = 0;
        handle->owner = false;
        return api::OK;
    }
    // Nodes already booked are not available to this request, even though the map still counts
    // them as free.
    const uint32_t avail = m_freeNodes > m_reserved ? m_freeNodes - m_reserved : 0;
    if (avail < need) {
        const HfsVolumeHeader* vh = m_host->GetTreeVolumeHeader();
        const HfsForkData* fork = m_host->GetTreeFork(m_fileId);
        const uint32_t bs = vh->blockSize ? vh->blockSize : 1;
        // Part of the volume is held back from tree growth: 250 MiB in blocks, or a sixteenth of
        // the volume if that is less. With 4096-byte blocks that is 64000 blocks, but a volume of
        // 262144 blocks holds back 16384. Requests that include deletes are not refused for lack
        // of usable space, since deleting is how space is regained.
        uint64_t keep = 262144000ull / bs;
        if (keep > vh->totalBlocks / 16) keep = vh->totalBlocks / 16;
        const uint64_t freeBlocks = m_host->GetTreeFreeBlocks();
        const uint64_t usable = freeBlocks > keep ? freeBlocks - keep : 0;
        if (usable == 0 && deletes == 0) return HFS_TREE_ERR(api::ERR_FS_NOCLUSTERS);
        const uint32_t missing = need - avail;
        const uint64_t clumpBlocks = ((fork ? fork->clumpSize : m_clumpSize) + uint64_t(bs) - 1) / bs;
        uint32_t clump = HFS_TREE_NO_CLUMP;
        // With less usable space than one clump, growth is limited to what is usable. The cast
        // loses nothing: usable is below the clump's block count, so its bytes stay below the
        // clump size.
        if (usable < clumpBlocks) {
            const uint64_t missingBlocks = (uint64_t(missing) * m_nodeSize + bs - 1) / bs;
            if (deletes == 0 && missingBlocks > usable) return HFS_TREE_ERR(api::ERR_FS_NOCLUSTERS);
            clump = uint32_t(usable * bs);
        }
        uint32_t target = m_totalNodes + missing;
        if (MapCapacity(m_totalNodes) < target) target++;
        api::status_t st = Extend(target, 0, clump);
        if (st) return st;
    }
    // Without a handle the nodes are made available but not booked. A handle inside an active
    // reservation adds its need to the shared total and is not the owner; otherwise it starts the
    // reservation and owns it.
    if (handle) {
        handle->count = need;
        handle->used = 0;
        if (m_reservationActive) {
            handle->owner = false;
            m_reserved += need;
        } else {
            handle->owner = true;
            m_reserved = need;
            m_reservedUsed = 0;
            m_reservationActive = true;
        }
    }
    return api::OK;
}

// Clears the whole reservation, including what nested handles added, so it belongs at the end of
// the owning operation.
void CTreeHfs::EndReservation() {
    m_reserved = 0;
    m_reservedUsed = 0;
    m_reservationActive = false;
}

} // namespace VORN
