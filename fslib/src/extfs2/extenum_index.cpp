// Building and growing the hashed index of an ext directory: converting a
// linear directory, splitting a full leaf, adding the second level and
// splitting a full index node. New leaves and nodes are appended at the end
// of the directory, so blocks the index names already are never reused.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/extenum.h"
#include "fslib/extinode.h"

namespace VORN::ExtFS2 {

// One live directory entry copied out of its block together with its hash, so the block buffer can
// be reused while the entries are regrouped. The name has no terminating zero; nameLength gives
// its bytes.
struct CExtFsEntryNumerator::Sorted {
    uint32_t hash;
    uint32_t minor;
    uint32_t inode;
    uint8_t type;
    uint8_t nameLength;
    uint8_t name[EXT_DE_MAX_NAME];
};

namespace {

// Owns a buffer of the memory manager.
class Buffer {
public:
    // A request for zero bytes still allocates one. A failed allocation leaves m_data null, so
    // test the object as a bool before using As.
    Buffer(api::IMemoryManager* mm, uint64_t bytes) : m_mm(mm), m_data(mm->Alloc(bytes ? bytes : 1, 0)) {}
    ~Buffer() {
        if (m_data) m_mm->Free(m_data);
    }
    // Two copies would free the same memory twice.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    template <class T>
    T* As() const {
        return static_cast<T*>(m_data);
    }
    explicit operator bool() const { return m_data != nullptr; }

private:
    api::IMemoryManager* m_mm;
    void* m_data;
};

} // namespace

// Reads count blocks from first and returns their live entries in hash order. On OK the caller
// owns the list and frees it through m_memMgr, even when n is 0; on failure the list is already
// freed and *out stays null.
api::status_t CExtFsEntryNumerator::CollectSorted(uint64_t first, uint64_t count, Sorted** out, uint32_t* n) {
    api::ILog* log = GetLog();
    *out = nullptr;
    *n = 0;
    const uint32_t bs = m_blockSize;
    // Upper bound on live entries: a name of at least one byte after the 8-byte header, rounded up
    // to a multiple of 4, needs 12 bytes. A 4096-byte block gives 342.
    const uint64_t capacity = count * (bs / 12 + 1);
    auto* list = static_cast<Sorted*>(m_memMgr->Alloc(capacity * sizeof(Sorted), 0));
    Buffer scratch(m_memMgr, bs);
    if (!list || !scratch) {
        if (list) m_memMgr->Free(list);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    uint32_t seed[4];
    std::memcpy(seed, static_cast<const uint8_t*>(Sb()->GetRawSuperBlock()) + EXT_SB_HASH_SEED, sizeof(seed));
    const uint8_t version = LookupVersion(m_rootVersion);
    const bool filetype = Sb()->Incompat() & EXT_INCOMPAT_FILETYPE;
    const uint64_t inodes = Sb()->GetTotalInodes();
    uint8_t* b = scratch.As<uint8_t>();
    uint32_t found = 0;
    api::status_t st = api::OK;
    for (uint64_t block = first; block < first + count && st == api::OK; ++block) {
        if ((st = ReadWriteDirBlock(b, block, false)) != api::OK) break;
        for (uint32_t off = 0; off < bs;) {
            const uint8_t* r = b + off;
            // A header that would cross the end of the block is not read; the zero length makes
            // the check below reject it.
            const uint32_t rl = off + 8 <= bs ? DecodeRecLen(r) : 0;
            const uint32_t nl = off + 8 <= bs ? r[EXT_DE_NAME_LEN] : 0;
            const uint32_t inode = off + 8 <= bs ? ExtGet<uint32_t>(r, EXT_DE_INODE) : 0;
            // The lower bound on the record length also makes the walk advance, since a length of
            // 0 would loop forever. The name must fit its record, and the record its block.
            if (rl < 8 || rl % 4 || rl < 8 + nl || off + rl > bs || inode > inodes || (inode && nl == 0)) {
                st = API_ERR_FMT(log, api::ERR_INCONSISTENT, "nentry: name_len=%x, rec_len=%llx; offset=%llx (%llx)",
                                 nl, (unsigned long long)rl, (unsigned long long)(block * bs + off),
                                 (unsigned long long)block);
                break;
            }
            // "." and ".." live in block 0 in front of the index root, so they must not be packed
            // into a leaf. Records with inode 0 are stepped over in the same way.
            const bool dots = nl <= 2 && r[EXT_DE_NAME] == '.' && (nl == 1 || r[EXT_DE_NAME + 1] == '.');
            if (inode && !dots && found < capacity) {
                Sorted& s = list[found++];
                s.inode = inode;
                s.type = filetype ? r[EXT_DE_FILE_TYPE] : 0;
                s.nameLength = uint8_t(nl);
                std::memcpy(s.name, r + EXT_DE_NAME, nl);
                ExtNameHash(s.name, nl, version, seed, &s.hash, &s.minor);
            }
            off += rl;
        }
    }
    if (st) {
        m_memMgr->Free(list);
        return st;
    }
    // Equal hashes become neighbours, which the packing and splitting code relies on when it
    // compares adjacent entries. Entries equal in both hash and minor come out in no fixed order.
    std::sort(list, list + found, [](const Sorted& a, const Sorted& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.minor < b.minor;
    });
    *out = list;
    *n = found;
    return api::OK;
}

// Lays entries [from, to) back to back. An empty range yields an empty leaf. False means the range
// did not fit and the buffer is only partly filled.
bool CExtFsEntryNumerator::PackLeaf(uint8_t* buffer, const Sorted* entries, uint32_t from, uint32_t to) const {
    MakeEmptyLeaf(buffer);
    const uint32_t capacity = LeafCapacity();
    uint32_t off = 0;
    uint8_t* last = nullptr;
    for (uint32_t i = from; i < to; ++i) {
        const Sorted& s = entries[i];
        const uint32_t need = ExtEntrySize(s.nameLength);
        if (off + need > capacity) return false;
        uint8_t* e = buffer + off;
        ExtPut<uint32_t>(e, EXT_DE_INODE, s.inode);
        EncodeRecLen(e, need);
        e[EXT_DE_NAME_LEN] = s.nameLength;
        e[EXT_DE_FILE_TYPE] = s.type;
        std::memcpy(e + EXT_DE_NAME, s.name, s.nameLength);
        // Remembered because the final entry's length is stretched afterwards to cover the free
        // space behind it.
        last = e;
        off += need;
    }
    // The last entry reaches the end of the leaf.
    if (last) EncodeRecLen(last, capacity - uint32_t(last - buffer));
    return true;
}

// Works in two passes over one sorted list: the first sizes the leaves and fills the root in
// memory, the second writes them. Until *wrote is set no block has been written, so the caller can
// tell a harmless failure from a partial one. OK does not prove a conversion: an unsupported hash
// version also returns OK, with m_indexed unchanged.
api::status_t CExtFsEntryNumerator::ConvertToHTree(bool* wrote) {
    api::ILog* log = GetLog();
    *wrote = false;
    const uint32_t bs = m_blockSize;
    const uint64_t blocks = DirBlocks();
    Buffer head(m_memMgr, bs), leaf(m_memMgr, bs);
    if (!head || !leaf) return API_ERR(log, api::ERR_NOMEMORY);
    if (!m_root) {
        m_root = static_cast<uint8_t*>(m_memMgr->Alloc(bs, 0));
        if (!m_root) return API_ERR(log, api::ERR_NOMEMORY);
    }
    const auto* raw = static_cast<const uint8_t*>(Sb()->GetRawSuperBlock());
    // Must be set before CollectSorted, which derives its hash function from m_rootVersion.
    m_rootVersion = raw[EXT_SB_DEF_HASH_VERSION];
    // A root with another hash would not be read by anybody.
    if (m_rootVersion > EXT_HASH_TEA) return api::OK;
    uint8_t* b0 = head.As<uint8_t>();
    if (api::status_t st = ReadWriteDirBlock(b0, 0, false)) return API_ERR(log, st);
    if (DecodeRecLen(b0) != 12 || b0[EXT_DE_NAME_LEN] != 1 || b0[12 + EXT_DE_NAME_LEN] != 2)
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Directory 0x%llx: no \".\" and \"..\" in block 0",
                           (unsigned long long)Dir()->GetId());
    Sorted* list = nullptr;
    uint32_t n = 0;
    if (api::status_t st = CollectSorted(0, blocks, &list, &n)) return API_ERR(log, st);
    // Leaves in hash order; a leaf whose first hash repeats the last of the one
    // before carries the continuation bit in its index entry.
    const uint32_t limit = RootLimit();
    const uint32_t capacity = LeafCapacity();
    uint8_t* root = m_root;
    // Keeps the "." and ".." records, 12 bytes each. The ".." record is then stretched to the end
    // of the block, 4084 bytes for a 4096-byte block, so a linear reader skips the index as slack.
    std::memcpy(root, b0, 24);
    std::memset(root + 24, 0, bs - 24);
    EncodeRecLen(root + 12, bs - 12);
    root[EXT_DX_ROOT_INFO + 4] = m_rootVersion;
    root[EXT_DX_ROOT_INFO + 5] = 8;
    ExtPut<uint16_t>(root, EXT_DX_ROOT_ENTRIES, uint16_t(limit));
    uint32_t leaves = 0;
    uint32_t start = 0;
    api::status_t st = api::OK;
    // Runs at least once, so a directory without entries still gets one empty leaf.
    do {
        uint32_t end = start, bytes = 0;
        while (end < n && bytes + ExtEntrySize(list[end].nameLength) <= capacity) bytes += ExtEntrySize(list[end++].nameLength);
        // One slot stays free: with a limit of 508 the root takes at most 507 leaves. Failing here
        // leaves the directory blocks untouched.
        if (leaves + 1 >= limit) {
            st = API_ERR(log, api::ERR_FS_NOCLUSTERS);
            break;
        }
        // The low bit is the continuation mark. If one leaf ends with hash 0x5a2c10 and the next
        // starts with it, the next is indexed as 0x5a2c11.
        const uint32_t hash = start == 0 ? 0 : list[start].hash | (list[start].hash == list[start - 1].hash ? 1u : 0u);
        // The first pair has no hash; its slot holds the limit and the count. Writing the old
        // value back for leaf 0 preserves the limit stored above.
        ExtPut<uint32_t>(root, EXT_DX_ROOT_ENTRIES + 8 * leaves, leaves ? hash : ExtGet<uint32_t>(root, EXT_DX_ROOT_ENTRIES));
        ExtPut<uint32_t>(root, EXT_DX_ROOT_ENTRIES + 8 * leaves + 4, leaves + 1);
        ++leaves;
        start = end;
    } while (start < n);
    if (st == api::OK) {
        ExtPut<uint16_t>(root, EXT_DX_ROOT_ENTRIES + 2, uint16_t(leaves));
        // Leaves first, the root last; former blocks no leaf took are emptied.
        uint8_t* lb = leaf.As<uint8_t>();
        // With 10 old blocks and 7 leaves, blocks 1 to 7 become leaves and 8 and 9 are emptied.
        // With 1 old block and 2 leaves, the directory grows to 3 blocks.
        const uint64_t last = leaves + 1 > blocks ? leaves + 1 : blocks;
        start = 0;
        for (uint64_t block = 1; block < last && st == api::OK; ++block) {
            // Has to group entries exactly as the first pass did, otherwise the hashes in the root
            // would not match the leaves. Past the last leaf the range is empty.
            uint32_t end = start, bytes = 0;
            while (block <= leaves && end < n && bytes + ExtEntrySize(list[end].nameLength) <= capacity)
                bytes += ExtEntrySize(list[end++].nameLength);
            (void)PackLeaf(lb, list, start, end);
            start = end;
            *wrote = true;
            st = WriteLeaf(lb, block);
        }
        if (st == api::OK) st = WriteIndex(root, 0, EXT_DX_ROOT_ENTRIES);
    }
    m_memMgr->Free(list);
    if (st) return API_ERR(log, st);
    // The index flag is set only after the root is written, so a failed conversion does not mark
    // the directory as indexed.
    Dir()->AddFlags(EXT_INDEX_FL);
    Dir()->SetDirty(true);
    m_indexed = 1;
    m_levels = 0;
    m_loaded = ~0ull;
    if (log) log->Print(api::LOG_T, 6, "Directory converted to HTree format");
    return api::OK;
}

// Makes room near m_leaf, relying on the index position left by the lookup that found it. If the
// index block holding its pair is full, only the index is enlarged and the leaf stays as it was.
// After OK the caller must therefore look the name up again and may need another split.
api::status_t CExtFsEntryNumerator::SplitLeaf() {
    api::ILog* log = GetLog();
    const bool twoLevels = m_levels == 1;
    uint8_t* holder = twoLevels ? m_node : m_root;
    const uint32_t base = twoLevels ? EXT_DX_NODE_ENTRIES : EXT_DX_ROOT_ENTRIES;
    const uint64_t holderBlock = twoLevels ? m_nodeBlock : 0;
    if (Count(holder, base) + 1 >= Limit(holder, base)) return twoLevels ? SplitNode() : AddLevel();
    const uint32_t at = twoLevels ? m_nodeAt : m_rootAt;
    // Guards against a stale position, which would put the new pair beside the wrong leaf.
    if (PairBlock(holder, base, at) != m_leaf)
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Directory 0x%llx: leaf 0x%llx has no index entry",
                           (unsigned long long)Dir()->GetId(), (unsigned long long)m_leaf);
    Sorted* list = nullptr;
    uint32_t n = 0;
    if (api::status_t st = CollectSorted(m_leaf, 1, &list, &n)) return API_ERR(log, st);
    Buffer scratch(m_memMgr, m_blockSize);
    if (!scratch || n < 2) {
        m_memMgr->Free(list);
        if (!scratch) return API_ERR(log, api::ERR_NOMEMORY);
        return API_ERR_FMT(log, api::ERR_FS_NOCLUSTERS, "This directory can't contain any more entries");
    }
    // The first half ends at split; a hash is not cut in two unless the
    // whole leaf shares it, and then the second half says it continues.
    int64_t split = n / 2 - 1;
    while (split + 1 < int64_t(n) && list[split].hash == list[split + 1].hash) ++split;
    // Hashes 10, 20, 20, 20, 30, 40 start with split at 2, move it to 3, and put 30 and 40 in the
    // new leaf.
    bool continued = false;
    // The run of equal hashes reached the end, so look for its start instead: 10, 20, 20, 20 ends
    // with split at 0. If all are equal, split drops to -1, hence the signed type, and the leaf is
    // cut in the middle.
    if (split + 1 >= int64_t(n)) {
        split = n / 2 - 1;
        while (split >= 0 && list[split].hash == list[split + 1].hash) --split;
        if (split < 0) {
            split = n / 2 - 1;
            continued = true;
        }
    }
    const uint32_t cut = uint32_t(split + 1);
    const uint32_t hash = list[cut].hash | (continued ? 1u : 0u);
    const uint64_t newBlock = DirBlocks();
    uint8_t* b = scratch.As<uint8_t>();
    api::status_t st = api::OK;
    (void)PackLeaf(b, list, cut, n);
    // The upper half is written to its new block before the old leaf is shortened, so a failed
    // first write loses no entries.
    if ((st = WriteLeaf(b, newBlock)) == api::OK) {
        (void)PackLeaf(b, list, 0, cut);
        st = WriteLeaf(b, m_leaf);
    }
    m_memMgr->Free(list);
    if (st) return API_ERR(log, st);
    InsertPair(holder, base, at, hash, uint32_t(newBlock));
    if ((st = WriteIndex(holder, holderBlock, base)) != api::OK) return API_ERR(log, st);
    m_loaded = ~0ull;
    return api::OK;
}

// Turns a full one-level index into two levels without touching a leaf. The leaf that caused it is
// still full, and m_nodeAt is not set here, so a new lookup has to follow.
api::status_t CExtFsEntryNumerator::AddLevel() {
    api::ILog* log = GetLog();
    const uint32_t bs = m_blockSize;
    if (!m_node) {
        m_node = static_cast<uint8_t*>(m_memMgr->Alloc(bs, 0));
        if (!m_node) return API_ERR(log, api::ERR_NOMEMORY);
    }
    // Every entry of the root moves into one node; the root points at it alone.
    const uint32_t count = Count(m_root, EXT_DX_ROOT_ENTRIES);
    const uint64_t block = DirBlocks();
    std::memset(m_node, 0, bs);
    EncodeRecLen(m_node, bs);
    // This also copies the root's limit and count from the first slot; the next two writes replace
    // them with the node's own.
    std::memcpy(m_node + EXT_DX_NODE_ENTRIES, m_root + EXT_DX_ROOT_ENTRIES, 8 * size_t(count));
    ExtPut<uint16_t>(m_node, EXT_DX_NODE_ENTRIES, uint16_t(NodeLimit()));
    ExtPut<uint16_t>(m_node, EXT_DX_NODE_ENTRIES + 2, uint16_t(count));
    // The node goes out before the root is changed, so on failure the root still names the leaves
    // directly.
    if (api::status_t st = WriteIndex(m_node, block, EXT_DX_NODE_ENTRIES)) return API_ERR(log, st);
    m_nodeBlock = block;
    m_root[EXT_DX_ROOT_INFO + 6] = 1;
    ExtPut<uint16_t>(m_root, EXT_DX_ROOT_ENTRIES + 2, 1);
    ExtPut<uint32_t>(m_root, EXT_DX_ROOT_ENTRIES + 4, uint32_t(block));
    std::memset(m_root + EXT_DX_ROOT_ENTRIES + 8, 0, 8 * size_t(count - 1));
    if (api::status_t st = WriteIndex(m_root, 0, EXT_DX_ROOT_ENTRIES)) return API_ERR(log, st);
    m_levels = 1;
    if (log) log->Print(api::LOG_T, 6, "HTree in Directory has 2 level now");
    return api::OK;
}

// Halves the full node in m_node and adds the new one to the root. The position in m_nodeAt may
// afterwards belong to the new node, so the caller looks up again.
api::status_t CExtFsEntryNumerator::SplitNode() {
    api::ILog* log = GetLog();
    if (Count(m_root, EXT_DX_ROOT_ENTRIES) + 1 >= Limit(m_root, EXT_DX_ROOT_ENTRIES))
        return API_ERR_FMT(log, api::ERR_FS_NOCLUSTERS, "Hash tree 2nd level can't contain anymore inodes");
    if (PairBlock(m_root, EXT_DX_ROOT_ENTRIES, m_rootAt) != m_nodeBlock)
        return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t bs = m_blockSize;
    Buffer scratch(m_memMgr, bs);
    if (!scratch) return API_ERR(log, api::ERR_NOMEMORY);
    // The node keeps its first half; the second half moves to a new node.
    const uint32_t count = Count(m_node, EXT_DX_NODE_ENTRIES);
    const uint32_t keep = count / 2;
    const uint32_t moved = count - keep;
    // Taken before the move, because this pair becomes the first of the new node, where the hash
    // slot holds limit and count. The hash survives only in the root. With 510 pairs, keep is 255
    // and pair 255 supplies it.
    const uint32_t hash = PairHash(m_node, EXT_DX_NODE_ENTRIES, keep);
    const uint64_t block = DirBlocks();
    uint8_t* b = scratch.As<uint8_t>();
    std::memset(b, 0, bs);
    EncodeRecLen(b, bs);
    std::memcpy(b + EXT_DX_NODE_ENTRIES, m_node + EXT_DX_NODE_ENTRIES + 8 * keep, 8 * size_t(moved));
    ExtPut<uint16_t>(b, EXT_DX_NODE_ENTRIES, uint16_t(NodeLimit()));
    ExtPut<uint16_t>(b, EXT_DX_NODE_ENTRIES + 2, uint16_t(moved));
    if (api::status_t st = WriteIndex(b, block, EXT_DX_NODE_ENTRIES)) return API_ERR(log, st);
    std::memset(m_node + EXT_DX_NODE_ENTRIES + 8 * keep, 0, 8 * size_t(moved));
    ExtPut<uint16_t>(m_node, EXT_DX_NODE_ENTRIES + 2, uint16_t(keep));
    if (api::status_t st = WriteIndex(m_node, m_nodeBlock, EXT_DX_NODE_ENTRIES)) return API_ERR(log, st);
    // The root has a free slot for this pair because of the check at the top.
    InsertPair(m_root, EXT_DX_ROOT_ENTRIES, m_rootAt, hash, uint32_t(block));
    if (api::status_t st = WriteIndex(m_root, 0, EXT_DX_ROOT_ENTRIES)) return API_ERR(log, st);
    return api::OK;
}

} // namespace VORN::ExtFS2
