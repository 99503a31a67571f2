// Opening an HFS+ B-tree with its header checks, and creating an empty one.
#include "api/byteorder.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

namespace {

// Tree-file clump sizes in MiB by volume size class.
constexpr uint16_t kClumpCatalog[15] = {4, 6, 8, 11, 32, 49, 74, 111, 169, 256, 294, 338, 388, 446, 512};
// Entry i of each table serves one size class, and DefaultClumpSize caps its index at 14, so a
// table needs 15 entries. The largest value, 512 MiB, still fits the 32-bit byte count that is
// returned.
constexpr uint16_t kClumpExtents[15] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};
constexpr uint16_t kClumpAttributes[15] = {4, 6, 8, 11, 64, 84, 111, 147, 194, 256, 294, 338, 388, 446, 512};

} // namespace

// From 1 GiB up the size comes from a table, below that from a fraction of the volume; both are
// then rounded to whole blocks and nodes. A 100 GiB catalog: q is 50, halved five times to 1, so
// index is 6 and the clump 74 MiB. For the same volume the extents tree gets 7 MiB and the
// attributes tree 111 MiB.
uint32_t CTreeHfs::DefaultClumpSize(uint32_t blockSize, uint32_t nodeSize, uint64_t volumeSize, uint32_t fileId) {
    constexpr uint64_t kGiB = 1ull << 30;
    uint64_t clump;
    if (volumeSize >= kGiB) {
        uint32_t index = 0;
        if (volumeSize >= 2 * kGiB) {
            uint64_t q = volumeSize / (2 * kGiB);
            uint32_t log = 0;
            while (q > 1) {
                q >>= 1;
                log++;
            }
            // Index 0 is left to volumes from 1 GiB to just under 2 GiB. 2 GiB gives 1, 4 GiB
            // gives 2, and from 16 TiB on the index stays at 14.
            index = 1 + log;
            if (index > 14) index = 14;
        }
        const uint16_t* table = fileId == HFS_ID_EXTENTS ? kClumpExtents
                                : fileId == HFS_ID_ATTRIBUTES ? kClumpAttributes
                                                              : kClumpCatalog;
        clump = uint64_t(table[index]) << 20;
    } else {
        // A 512 MiB volume gives 4 MiB. The floor of eight nodes keeps very small volumes from
        // getting a clump that holds hardly any nodes.
        clump = volumeSize / 128;
        if (clump < 8ull * nodeSize) clump = 8ull * nodeSize;
    }
    const uint32_t unit = blockSize > nodeSize ? blockSize : nodeSize;
    // Rounds down to a multiple of the larger unit. With power-of-two sizes that is also a
    // multiple of the smaller one, so a clump splits neither a block nor a node. A result of zero
    // becomes one unit, and the test on unit avoids a division by zero.
    if (unit) clump = clump / unit * unit;
    if (clump == 0) clump = unit;
    return uint32_t(clump);
}

// Sets the key order that searches depend on. It uses m_keyCompareType, so the header has to be
// read first.
api::status_t CTreeHfs::ChooseCompare() {
    const HfsVolumeHeader* vh = m_host->GetTreeVolumeHeader();
    switch (m_fileId) {
    case HFS_ID_EXTENTS:
        m_compare = CompareExtentKeys;
        return api::OK;
    case HFS_ID_ATTRIBUTES:
        m_compare = CompareAttributeKeys;
        return api::OK;
    case HFS_ID_CATALOG:
        // Binary order needs both an HFSX volume and the binary key type in the tree header. On a
        // plain HFS+ volume the key type is ignored.
        m_compare = vh->version == HFS_VERSION_X && m_keyCompareType == HFS_KEY_BINARY ? CompareCatalogKeysBinary
                                                                                         : CompareCatalogKeys;
        return api::OK;
    default:
        return HFS_TREE_ERR(api::ERR_INVALIDARG);
    }
}

api::status_t CTreeHfs::Open() {
    // Node 0 is read with a provisional size and dropped again. The tree file
    // may be smaller than that (512 to 2048-byte nodes): read what it holds.
    m_nodeSize = 4096;
    // Shift 12 matches the provisional 4096 bytes; both are set again once the real node size is
    // known.
    m_nodeShift = 12;
    {
        uint8_t head[sizeof(HfsNodeDescriptor) + sizeof(HfsBTHeaderRec)];
        uint32_t done = 0;
        api::status_t st = m_host->TreeForkIo(m_fileId, &m_runs, false, 0, head, sizeof(head), &done);
        m_reads++;
        if (st) return API_ERR(m_log, st);
        if (done < sizeof(head)) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        // A stand-alone node on the stack lets ReadHeaderFrom parse the buffer without the node
        // cache, which could not hold a node of the right size yet.
        HfsNode fake{};
        fake.data = head;
        ReadHeaderFrom(&fake);
    }
    m_headerDirty = false;

    uint32_t shift = 0;
    while (shift < 16 && (1u << shift) != m_nodeSize) shift++;
    // The loop stops only at an exact power of two, so 8192 gives 13, while 5000 runs on to 16 and
    // is refused here. Accepted sizes are 512 to 32768 bytes.
    if (shift < 9 || shift > 15) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Unsupported node size %u", m_nodeSize);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    m_nodeShift = shift;
    if (!(m_attributes & HFS_BT_BIG_KEYS)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "HFS+ tree must use big keys");
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    // The free count must be below the total because the header node itself is in use. An empty
    // total of 0 fails here too, so later code can count on at least one node.
    if (m_freeNodes >= m_totalNodes || m_rootNode >= m_totalNodes || m_firstLeafNode >= m_totalNodes ||
        m_lastLeafNode >= m_totalNodes) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "HFS+ tree header: (f=%x, r=%x, fL=%x, lL=%x) >= total %x", m_freeNodes,
                         m_rootNode, m_firstLeafNode, m_lastLeafNode, m_totalNodes);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    // A search path has one entry per height, so a deeper tree would index past its entries.
    if (m_treeDepth > HFS_PATH_HEIGHTS) {
        if (m_log) m_log->Print(api::LOG_W, 0, "HFS+ tree depth %x is too big (max=%x)", m_treeDepth, HFS_PATH_HEIGHTS);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    if (m_btreeType != 0 && m_btreeType != 128 && m_btreeType != 255) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Unknown HFS+ tree type %x", m_btreeType);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    api::status_t st = ChooseCompare();
    if (st) return st;
    if (m_fileId != HFS_ID_EXTENTS) m_attributes |= HFS_BT_BIG_KEYS | HFS_BT_VARIABLE_INDEX_KEYS;

    const HfsVolumeHeader* vh = m_host->GetTreeVolumeHeader();
    const HfsForkData* fork = m_host->GetTreeFork(m_fileId);
    // The product is taken in 64 bits, as blocks times block size can exceed 32 bits. A missing
    // fork counts as 0 nodes and so fails the next test, since the total is at least 1 by now.
    const uint64_t sizeNodes = fork ? uint64_t(fork->totalBlocks) * vh->blockSize / m_nodeSize : 0;
    if (sizeNodes < m_totalNodes) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "HFS+ tree total nodes %x is out of logical size %x nodes", m_totalNodes,
                         uint32_t(sizeNodes));
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "%s nodes: total %x, free %x, size %x", TreeName(), m_totalNodes, m_freeNodes,
                     m_nodeSize);
    return api::OK;
}

// Fills the members by tree kind, then builds node 0 in memory and has Extend give the tree its
// first space. The new tree has depth 0 and no root, which Search reads as empty.
api::status_t CTreeHfs::Create(uint32_t nodeShift, uint8_t keyCompareType, uint64_t initialSize) {
    const HfsVolumeHeader* vh = m_host->GetTreeVolumeHeader();
    const bool hfsx = vh->version == HFS_VERSION_X;
    m_compare = nullptr;
    m_btreeType = 0;
    switch (m_fileId) {
    case HFS_ID_ATTRIBUTES:
        m_compare = CompareAttributeKeys;
        m_maxKeyLength = HFS_ATTR_KEY_MAX;
        m_keyCompareType = 0;
        m_attributes = HFS_BT_BIG_KEYS | HFS_BT_VARIABLE_INDEX_KEYS;
        break;
    case HFS_ID_CATALOG:
        if (!hfsx || keyCompareType == HFS_KEY_CASE_FOLDING) m_compare = CompareCatalogKeys;
        else if (keyCompareType == HFS_KEY_BINARY) m_compare = CompareCatalogKeysBinary;
        m_maxKeyLength = HFS_CATALOG_KEY_MAX;
        m_keyCompareType = keyCompareType;
        m_attributes = HFS_BT_BIG_KEYS | HFS_BT_VARIABLE_INDEX_KEYS;
        break;
    case HFS_ID_EXTENTS:
        m_compare = CompareExtentKeys;
        m_maxKeyLength = HFS_EXTENT_KEY_MAX;
        m_keyCompareType = 0;
        m_attributes = HFS_BT_BIG_KEYS;
        break;
    default:
        break;
    }
    // A null m_compare stands for an unknown file ID or, on HFSX, a key type that is neither case
    // folding nor binary.
    if (nodeShift < 9 || nodeShift > 15 || !m_compare) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    // Cached nodes have the old node size, so they must go before m_nodeSize changes.
    DiscardCache();
    m_nodeShift = nodeShift;
    m_nodeSize = 1u << nodeShift;
    const uint64_t volumeSize = uint64_t(vh->totalBlocks) * vh->blockSize;
    m_clumpSize = DefaultClumpSize(vh->blockSize, m_nodeSize, volumeSize, m_fileId);
    m_treeDepth = 0;
    m_rootNode = m_leafRecords = m_firstLeafNode = m_lastLeafNode = 0;
    m_totalNodes = m_freeNodes = 0;

    HfsNode* node0;
    api::status_t st = GetNode(0, true, &node0);
    if (st) return st;
    node0->data[8] = uint8_t(HFS_NODE_HEADER);
    api::PutBe16(node0->data + 10, 3);
    // The three records of the header node: the header at 14, user data at 120 and the node map at
    // 248. The fourth offset marks the end of the map, where the four 2-byte offsets begin: 4088
    // in a 4096-byte node.
    SetOffset(node0, 0, 14);
    SetOffset(node0, 1, 120);
    SetOffset(node0, 2, 248);
    SetOffset(node0, 3, uint16_t(m_nodeSize - 8));
    node0->data[14 + 36] = m_btreeType;
    node0->data[14 + 37] = m_keyCompareType;
    // The map counts from the top bit of its first byte, so 0x80 marks node 0 itself as used.
    node0->data[248] = 0x80;
    WriteHeaderInto(node0);
    m_headerDirty = false;
    // The total is still 0 here, so this asks for at least one node. Node 0 stays held until
    // Extend is done and is released on failure as well.
    st = Extend(m_totalNodes + 1, initialSize, m_clumpSize);
    PutNode(node0);
    return st;
}

} // namespace VORN
