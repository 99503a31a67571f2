// Searching an HFS+ B-tree with a path from the root to a leaf, moving along
// the leaves, saved positions, and replacing a record in place.
#include "api/byteorder.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

using namespace hfstree;

// Path entries are indexed by height, with the leaves at 1, so entry 0 is not used. The node is
// checked against the height the caller expects, which stops a wrong child pointer from leading
// into another level of the tree.
api::status_t CTreeHfs::LoadPathLevel(HfsTreePath* path, uint32_t height, uint32_t number) {
    if (height == 0 || height > HFS_PATH_HEIGHTS) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    // Node 0 is the header node and can't be part of a path.
    if (number == 0 || number >= m_totalNodes) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    auto& e = path->entries[height];
    // A node the path already holds is kept, which spares a lookup when searches land close
    // together. Otherwise the new node is fetched before the old one is released, so a failed read
    // leaves the entry as it was.
    if (!e.node || e.node->number != number) {
        HfsNode* n;
        api::status_t st = GetNode(number, false, &n);
        if (st) return st;
        PutNode(e.node);
        e.node = n;
    }
    e.index = 0;
    HfsNode* n = e.node;
    const int8_t kind = int8_t(n->data[8]);
    if (n->data[9] != height) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Incorrect node height: %u != %u", n->data[9], height);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    if (height == 1 && kind != HFS_NODE_LEAF) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Incorrect node type (%d): expected leaf", kind);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    if (height > 1 && kind != HFS_NODE_INDEX) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Incorrect node type (%d): expected index", kind);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    return CheckTableOnce(n);
}

// Walks from the root down to stopHeight; the entry of that height holds the
// match or the insertion point.
api::status_t CTreeHfs::Descend(const void* key, uint32_t first, HfsTreePath* path, uint32_t stopHeight,
                                bool* found) {
    *found = false;
    // The generation changes with each descent and each GetRecord call, so a value noted earlier
    // shows that the path has been used since.
    path->generation++;
    path->valid = true;
    if (stopHeight == 0 || stopHeight > m_treeDepth) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    HfsSearchKey prepared;
    // The key is prepared once and then compared with records at every level.
    PrepareSearchKey(m_compare, key, first, &prepared);
    uint32_t number = m_rootNode;
    for (uint32_t h = m_treeDepth; h >= stopHeight; h--) {
        api::status_t st = LoadPathLevel(path, h, number);
        if (st) {
            path->valid = false;
            return st;
        }
        HfsNode* n = path->entries[h].node;
        // Binary search that leaves lo at the first record greater than the key when there is no
        // match. With four records and a key between records 1 and 2, mid 1 moves lo to 2, mid 2
        // moves hi to 1, and lo stays 2. A node without records skips the loop with lo at 0.
        int lo = 0, hi = int(NumRecords(n)) - 1;
        bool match = false;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            // The table is checked: each record lies inside the node, and
            // only its key has to fit the record.
            const uint32_t start = Offset(n, uint32_t(mid)), size = Offset(n, uint32_t(mid) + 1) - start;
            const uint8_t* record = n->data + start;
            // The stored length doesn't count its own two bytes, hence the 2 added. A record
            // shorter than that has no length to read.
            const uint32_t keySize = size < 2 ? 0 : api::GetBe16(record) + 2u;
            if (size < 2 || RoundEven(keySize) > size) {
                path->valid = false;
                return HFS_TREE_ERR(api::ERR_INCONSISTENT);
            }
            const int c = CompareSearchKey(prepared, record, keySize);
            if (c < 0) hi = mid - 1;
            else if (c > 0) lo = mid + 1;
            else {
                lo = mid;
                match = true;
                break;
            }
        }
        if (h == stopHeight) {
            path->entries[h].index = lo;
            path->level = h;
            *found = match;
            return api::OK;
        }
        // An index record covers the keys from its own up to the next record's, so without a match
        // the child is the one before the insertion point: lo 2 leads to record 1. A key smaller
        // than the first record still goes to child 0.
        const int idx = match ? lo : (lo > 0 ? lo - 1 : 0);
        path->entries[h].index = idx;
        st = GetChildPointer(n, uint32_t(idx), &number);
        if (st) {
            path->valid = false;
            return st;
        }
    }
    return HFS_TREE_ERR(api::ERR_INCONSISTENT);
}

// The lengths are limits on the way in and copied byte counts on the way out; a size or keySize of
// 0 adds no second limit. Longer data is cut without an error: a 64-byte record with a length of
// 40 gives 40 bytes. Key or data is left out when its buffer or its length pointer is null.
api::status_t CTreeHfs::CopyOut(const HfsNode* n, uint32_t index, void* record, uint32_t size, uint32_t* length,
                                void* keyOut, uint32_t keySize, uint32_t* keyLength) {
    HfsRecordRef ref;
    api::status_t st = GetRecordRef(n, index, &ref);
    if (st) return st;
    if (keyOut && keyLength) {
        // The key goes through zeroed, aligned buffers, as the conversion works on a whole key
        // while the caller may want only part of it.
        alignas(8) uint8_t disk[kKeyBuffer] = {};
        alignas(8) uint8_t host[kKeyBuffer] = {};
        std::memcpy(disk, ref.record, ref.keySize < kKeyBuffer ? ref.keySize : kKeyBuffer);
        m_conv.keyFromDisk(host, disk);
        uint32_t n2 = *keyLength < ref.keySize ? *keyLength : ref.keySize;
        if (keySize && n2 > keySize) n2 = keySize;
        if (n2 > kKeyBuffer) n2 = kKeyBuffer;
        std::memcpy(keyOut, host, n2);
        *keyLength = n2;
    }
    if (record && length) {
        uint32_t n2 = *length < ref.dataSize ? *length : ref.dataSize;
        if (size && n2 > size) n2 = size;
        m_conv.recordFromDisk(record, ref.data, n2);
        *length = n2;
    }
    return api::OK;
}

// A missing key is not an error: the result is OK with found false, the outputs untouched and the
// path at the insertion point in the leaf. Without a path of its own the caller shares m_path, and
// the next such call moves it.
api::status_t CTreeHfs::Search(const void* key, uint32_t first, HfsTreePath* path, bool* found, void* record,
                               uint32_t* recordLength, void* keyOut, uint32_t* keyLength) {
    *found = false;
    if (!m_compare) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    if (m_treeDepth == 0) return api::OK;
    if (!path) path = &m_path;
    ResetPath(path);
    api::status_t st = Descend(key, first, path, 1, found);
    if (st) return st;
    if (*found) return CopyOut(path->entries[1].node, uint32_t(path->entries[1].index), record, 0, recordLength,
                               keyOut, 0, keyLength);
    return api::OK;
}

// Like Search, but a missing key becomes ERR_NOFILEEXISTS. The length holds the copied byte count
// only when the call succeeds.
api::status_t CTreeHfs::SearchRecord(const void* key, uint32_t first, void* record, uint32_t size, uint32_t* length,
                                     HfsTreePath* path) {
    bool found = false;
    *length = size;
    api::status_t st = Search(key, first, path, &found, record, length, nullptr, nullptr);
    if (st) return st;
    if (!found) return api::ERR_NOFILEEXISTS;
    return api::OK;
}

// Moves the path's leaf to a sibling, freeing the leaf it leaves when nothing
// holds it and it is clean.
api::status_t CTreeHfs::StepLeaf(HfsTreePath* path, uint32_t number, uint32_t* steps) {
    // A link of 0 marks the end of the leaf chain in either direction.
    if (number == 0) return api::ERR_NOFILEEXISTS;
    // A chain can't have more leaves than the tree has nodes, so a higher count means that the
    // links form a loop.
    if (++*steps > m_totalNodes) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    HfsNode* old = path->entries[1].node;
    // The path counts as invalid until the sibling has loaded and passed its checks.
    path->valid = false;
    api::status_t st = LoadPathLevel(path, 1, number);
    if (st) return st;
    if (old != path->entries[1].node && !old->dirty && old->useCount <= 0) FreeNodeObject(old);
    path->valid = true;
    if (NumRecords(path->entries[1].node) == 0) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    return api::OK;
}

// Moves count records from the current position, backward when negative, and 0 reads the current
// one. The path must already stand on a leaf, from Search or SeekPosition.
api::status_t CTreeHfs::GetRecord(int32_t count, void* record, uint32_t size, uint32_t* length, void* keyOut,
                                  uint32_t keySize, uint32_t* keyLength, HfsTreePath* path) {
    if (!path) path = &m_path;
    if (m_leafRecords == 0 || m_treeDepth == 0) return api::ERR_NOFILEEXISTS;
    path->generation++;
    auto& e = path->entries[1];
    if (!e.node) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    uint32_t steps = 0;
    if (count > 0) {
        int64_t left = count;
        // At index 7 of 10 records a count of 5 uses up 3 here, steps to the next leaf with 2 left
        // and ends at index 2. The forward link is at the start of the node.
        while (left >= int64_t(NumRecords(e.node)) - e.index) {
            left -= int64_t(NumRecords(e.node)) - e.index;
            api::status_t st = StepLeaf(path, api::GetBe32(e.node->data), &steps);
            if (st) return st;
            e.index = 0;
        }
        e.index += int32_t(left);
    } else if (count < 0) {
        // Negated in 64 bits, as the smallest int32_t has no positive counterpart. From index 2 a
        // count of -5 uses up 3, steps to the last record of the previous leaf and goes 2 further
        // back, to index 7 if that leaf has 10 records.
        int64_t left = -int64_t(count);
        while (e.index < left) {
            left -= e.index + 1;
            api::status_t st = StepLeaf(path, api::GetBe32(e.node->data + 4), &steps);
            if (st) return st;
            e.index = NumRecords(e.node) - 1;
        }
        e.index -= int32_t(left);
    }
    // After a search without a match the index may be one past the last record, which a count of 0
    // would otherwise read.
    if (e.index < 0 || uint32_t(e.index) >= NumRecords(e.node)) return api::ERR_NOFILEEXISTS;
    if (length) *length = size;
    if (keyLength) *keyLength = keySize;
    return CopyOut(e.node, uint32_t(e.index), record, size, length, keyOut, keySize, keyLength);
}

// Packs node number and record index into one value: node 5, index 3 with 4096-byte nodes gives
// 20483. The index stays below the node size, so SeekPosition can split the value again. The
// result is -1 when the path holds no node, and the optional key conversion is done even then.
int64_t CTreeHfs::GetPosition(HfsTreePath* path, const void* hostKey, void* diskKey) {
    if (!path) path = &m_path;
    if (hostKey && diskKey) m_conv.keyToDisk(diskKey, hostKey);
    const uint32_t level = path->level ? path->level : 1;
    if (level > HFS_PATH_HEIGHTS || !path->entries[level].node) return -1;
    return int64_t(path->entries[level].node->number) * m_nodeSize + path->entries[level].index;
}

// Reverses GetPosition for leaf positions: 20483 splits into node 5 and index 3. A number that now
// belongs to an index node fails in LoadPathLevel.
api::status_t CTreeHfs::SeekPosition(uint64_t cookie, void* record, uint32_t size, uint32_t* length, void* keyOut,
                                     uint32_t keySize, uint32_t* keyLength, HfsTreePath* path) {
    if (!path) path = &m_path;
    const uint64_t node = cookie / m_nodeSize;
    const uint32_t index = uint32_t(cookie % m_nodeSize);
    if (m_leafRecords == 0 || node == 0 || node >= m_totalNodes) return api::ERR_NOFILEEXISTS;
    ResetPath(path);
    api::status_t st = LoadPathLevel(path, 1, uint32_t(node));
    if (st) return st;
    path->level = 1;
    path->valid = true;
    path->entries[1].index = 0;
    // The index is passed as a step count from record 0, so if the leaf has fewer records than
    // before, the position carries over into the next leaf.
    return GetRecord(int32_t(index), record, size, length, keyOut, keySize, keyLength, path);
}

// Overwrites the record the path stands on, without a search of its own. Sizes can't change, and
// data must hold at least as many bytes as the stored record. A new key has to keep the record's
// place in the order, as only its length is compared.
api::status_t CTreeHfs::ReplaceRecord(const void* key, const void* data, HfsTreePath* path) {
    if (!path) path = &m_path;
    auto& e = path->entries[1];
    if (!e.node) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    HfsRecordRef ref;
    api::status_t st = GetRecordRef(e.node, uint32_t(e.index), &ref);
    if (st) return st;
    if (key) {
        alignas(8) uint8_t disk[kKeyBuffer] = {};
        m_conv.keyToDisk(disk, key);
        // Checked before the first write, so a refused key leaves the node unchanged.
        if (api::GetBe16(disk) + 2u != ref.keySize) return HFS_TREE_ERR(api::ERR_INVALIDARG);
        std::memcpy(ref.record, disk, ref.keySize);
    }
    if (data) m_conv.recordToDisk(ref.data, data, ref.dataSize);
    MarkDirty(e.node);
    return api::OK;
}

// Collects the extents the tree lists under the bad-block file ID. The search and the steps after
// it share m_path, so nothing else may use that path in between.
api::status_t CTreeHfs::LoadBadBlocks(CRunList* runs) {
    HfsExtentKey key{};
    key.keyLength = HFS_EXTENT_KEY_MAX;
    key.forkType = HFS_FORK_DATA;
    key.fileID = HFS_ID_BAD_BLOCKS;
    key.startBlock = 0;
    HfsExtentDescriptor ext[8];
    bool found = false;
    uint32_t recLen = sizeof(ext);
    alignas(8) HfsExtentKey got{};
    uint32_t keyLen = sizeof(got);
    api::status_t st = Search(&key, HFS_ID_BAD_BLOCKS, nullptr, &found, ext, &recLen, &got, &keyLen);
    if (st) return st;
    // No record means no bad blocks, and runs stays as it was.
    if (!found) return api::OK;
    if (!runs->Add(0, CRunList::SPARSE_LCN, m_host->GetTreeVolumeHeader()->totalBlocks))
        return HFS_TREE_ERR(api::ERR_NOMEMORY);
    // Each bad extent is kept at its own volume block over a hole that spans
    // the volume, so that a volume block looks up directly.
    uint32_t number = 0;
    for (;;) {
        if (recLen != sizeof(ext)) return HFS_TREE_ERR(api::ERR_NOTRECOGNIZED);
        for (const auto& x : ext) {
            // Unused slots among the eight extents have a count of 0.
            if (x.blockCount == 0) continue;
            if (m_log)
                m_log->Print(api::LOG_T, 6, "Bad block %u: [0x%x 0x%x)", number, x.startBlock,
                             x.startBlock + x.blockCount);
            number++;
            if (!runs->Add(x.startBlock, x.startBlock, x.blockCount)) return HFS_TREE_ERR(api::ERR_NOMEMORY);
        }
        recLen = sizeof(ext);
        keyLen = sizeof(got);
        st = GetRecord(1, ext, sizeof(ext), &recLen, &got, sizeof(got), &keyLen, nullptr);
        if (st == api::ERR_NOFILEEXISTS) return api::OK;
        if (st) return st;
        // Extent keys are ordered by file ID first, so the first record with another ID ends the
        // list.
        if (got.fileID != HFS_ID_BAD_BLOCKS || recLen != sizeof(ext) || keyLen != sizeof(got)) return api::OK;
    }
}

} // namespace VORN
