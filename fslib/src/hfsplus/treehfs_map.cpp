// Node allocation of an HFS+ B-tree from its map records (header node, then
// the chain of map nodes), and the growth of the tree file by whole clumps.
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

api::status_t CTreeHfs::NextMapNode(HfsNode* current, HfsNode** next) {
    *next = nullptr;
    uint32_t number = 0;
    int8_t kind = HFS_NODE_HEADER;
    if (current) {
        number = api::GetBe32(current->data);
        if (number == 0) return api::OK; // end of the chain
        if (number >= m_totalNodes) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        kind = HFS_NODE_MAP;
    }
    HfsNode* n;
    api::status_t st = GetNode(number, false, &n);
    if (st) return st;
    if (int8_t(n->data[8]) != kind) {
        PutNode(n);
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    }
    *next = n;
    return api::OK;
}

namespace {

struct MapRecord {
    uint8_t* bits;
    uint32_t count; // bits
};

} // namespace

// Walks the map records: calls visit(node, record, first bit of the record)
// until it returns true; *stopped tells whether it did. A chain longer than
// the tree or broken gives 0xA000101C.
template <class F>
static api::status_t WalkMap(CTreeHfs* t, F visit, bool* stopped) {
    *stopped = false;
    HfsNode* n = nullptr;
    uint64_t before = 0;
    uint32_t steps = 0;
    for (;;) {
        HfsNode* next;
        api::status_t st = t->NextMapNode(n, &next);
        if (n && n->useCount > 0) n->useCount--;
        if (st) return st;
        if (!next) return api::OK;
        n = next;
        if (++steps > t->totalNodes() + 1) {
            n->useCount--;
            return API_ERR(t->log(), api::ERR_INCONSISTENT);
        }
        HfsRecordRef ref;
        st = t->GetRecordRef(n, int8_t(n->data[8]) == HFS_NODE_HEADER ? 2 : 0, &ref);
        if (st) {
            n->useCount--;
            return st;
        }
        MapRecord rec{ref.data, ref.dataSize * 8};
        if (visit(n, rec, before)) {
            n->useCount--;
            *stopped = true;
            return api::OK;
        }
        before += rec.count;
    }
}

// A changed map record: the header goes into node 0 at once when the bit lay
// there, else it is marked for the next flush.
void CTreeHfs::MapChanged(HfsNode* n) {
    MarkDirty(n);
    if (n->number == 0) {
        WriteHeaderInto(n);
        m_headerDirty = false;
    } else {
        m_headerDirty = true;
    }
}

api::status_t CTreeHfs::MapBit(uint32_t number, bool set, bool* wasSet) {
    api::status_t err = api::OK;
    bool stopped;
    api::status_t st = WalkMap(this, [&](HfsNode* n, MapRecord& rec, uint64_t before) {
        if (number >= before + rec.count) return false;
        const uint64_t bit = number - before;
        const uint8_t mask = uint8_t(0x80 >> (bit & 7));
        if (wasSet) *wasSet = (rec.bits[bit >> 3] & mask) != 0;
        if (set) {
            rec.bits[bit >> 3] |= mask;
        } else {
            rec.bits[bit >> 3] &= uint8_t(~mask);
            if (number < m_freeHint) m_freeHint = number;
        }
        MapChanged(n);
        return true;
    }, &stopped);
    if (st) return st;
    if (!stopped) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    return err;
}

// The scan starts at m_freeHint, below which every node is in use, so a
// growing tree does not walk its whole map at every split. A map changed
// behind the hint's back (it holds no free node past it) gets one scan
// from node 0 before the tree counts as full.
api::status_t CTreeHfs::AllocateNode(HfsNode** out) {
    uint64_t found = ~0ull;
    bool full = false;
    bool stopped = false;
    api::status_t st = api::OK;
    for (uint32_t from : {m_freeHint, 0u}) {
        st = WalkMap(this, [&](HfsNode* n, MapRecord& rec, uint64_t before) {
            if (before + rec.count <= from) return false;
            const uint64_t start = from > before ? from - before : 0;
            const uint64_t run = start + GetSetRunLengthMsb(rec.bits, start, rec.count - start);
            if (run >= rec.count) return false;
            if (before + run >= m_totalNodes) {
                full = true;
                return true;
            }
            found = before + run;
            rec.bits[run >> 3] |= uint8_t(0x80 >> (run & 7));
            if (m_freeNodes) m_freeNodes--;
            MapChanged(n);
            return true;
        }, &stopped);
        if (st || (stopped && !full) || from == 0) break;
        full = false;
    }
    if (st) return st;
    if (full) return HFS_TREE_ERR(api::ERR_FS_NOCLUSTERS);
    if (!stopped) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    st = GetNode(uint32_t(found), true, out);
    if (st) {
        // No node object for it: the node goes back to the map, or the tree
        // would keep a node marked used that no link reaches.
        (void)FreeNode(uint32_t(found));
        return st;
    }
    m_freeHint = uint32_t(found + 1);
    if (m_reservationActive) m_reservedUsed++;
    return api::OK;
}

api::status_t CTreeHfs::FreeNode(uint32_t number) {
    m_freeNodes++;
    api::status_t st = MapBit(number, false, nullptr);
    if (st) m_freeNodes--;
    return st;
}

uint32_t CTreeHfs::MapCapacity(uint32_t nodes) const {
    uint64_t cap = uint64_t(m_nodeSize) * 8 - 2048;
    while (cap < nodes) cap += uint64_t(m_nodeSize) * 8 - 160;
    return cap > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(cap);
}

api::status_t CTreeHfs::Extend(uint32_t nodes, uint64_t size, uint32_t clump) {
    if (m_totalNodes >= nodes) return api::OK;
    const HfsVolumeHeader* vh = m_host->GetTreeVolumeHeader();
    const HfsForkData* fork = m_host->GetTreeFork(m_fileId);
    const uint32_t blockSize = vh->blockSize;
    if (blockSize == 0 || !fork) return HFS_TREE_ERR(api::ERR_INCONSISTENT);

    // The last map node and the bits all map records hold.
    uint64_t mapBits = 0;
    uint32_t lastMap = 0;
    bool stopped;
    api::status_t st = WalkMap(this, [&](HfsNode* n, MapRecord& rec, uint64_t before) {
        mapBits = before + rec.count;
        lastMap = n->number;
        return false;
    }, &stopped);
    if (st) return st;

    const uint64_t wanted = size ? size : uint64_t(nodes) * m_nodeSize;
    if (clump == HFS_TREE_NO_CLUMP) clump = fork->clumpSize;
    if (!clump) clump = vh->dataClumpSize;
    if (!clump) clump = 65536;
    uint64_t clumpBlocks = (uint64_t(clump) + blockSize - 1) / blockSize;
    if (!clumpBlocks) clumpBlocks = 1;
    uint64_t blocks = (wanted + blockSize - 1) / blockSize;
    blocks = (blocks + clumpBlocks - 1) / clumpBlocks * clumpBlocks;
    // Never shrink the file here.
    if (blocks < fork->totalBlocks) blocks = fork->totalBlocks;
    const uint64_t newSize = blocks * blockSize;
    const uint64_t g64 = newSize / m_nodeSize;
    if (g64 > 0xFFFFFFFFull || g64 < nodes) return HFS_TREE_ERR(api::ERR_FS_NOCLUSTERS);
    const uint32_t g = uint32_t(g64);
    const uint32_t e = m_totalNodes ? m_totalNodes : 1;
    if (m_log) m_log->Print(api::LOG_I, 4, "Extend %s: %x => %x", TreeName(), e, g);

    st = m_host->TreeResizeFork(m_fileId, &m_runs, newSize, clump);
    if (st) return API_ERR(m_log, st);
    m_totalNodes = g;
    m_headerDirty = true;

    uint32_t d = 0;
    if (mapBits < g) {
        const uint64_t perNode = m_nodeSize - 20;
        d = uint32_t(((g - mapBits) / 8 + perNode - 1) / perNode);
        if (d == 0) d = 1;
        if (uint64_t(e) + d > g) return HFS_TREE_ERR(api::ERR_FS_NOCLUSTERS);
        HfsNode* last;
        st = GetNode(lastMap, false, &last);
        if (st) return st;
        api::PutBe32(last->data, e);
        MarkDirty(last);
        PutNode(last);
        for (uint32_t i = 0; i < d; i++) {
            HfsNode* m;
            st = GetNode(e + i, true, &m);
            if (st) return st;
            api::PutBe32(m->data, i + 1 < d ? e + i + 1 : 0);
            m->data[8] = uint8_t(HFS_NODE_MAP);
            api::PutBe16(m->data + 10, 1);
            SetOffset(m, 1, uint16_t(m_nodeSize - 6));
            PutNode(m);
        }
        for (uint32_t i = 0; i < d; i++) {
            st = MapBit(e + i, true, nullptr);
            if (st) return st;
        }
    }

    const bool journal = m_host->SuspendTreeJournal();
    const uint32_t firstZero = e + d > 1 ? e + d : 1;
    if (g > firstZero)
        st = m_host->TreeFillFork(m_fileId, &m_runs, uint64_t(firstZero) * m_nodeSize,
                                  uint64_t(g - firstZero) * m_nodeSize);
    m_freeNodes += g - e - d;
    m_headerDirty = true;
    m_host->ResumeTreeJournal(journal);
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace VORN
