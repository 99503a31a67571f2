// The node cache of an HFS+ B-tree: nodes by number in a red-black tree, a
// dirty list, the kept and active lists, and the write-back in ascending
// node order.
#include "api/byteorder.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

namespace {

HfsNode* FromRb(RbNode* rb) { return reinterpret_cast<HfsNode*>(rb); }
static_assert(offsetof(HfsNode, rb) == 0);

// A node object and its buffer are one block: the buffer follows the object.
constexpr size_t kNodeHead = (sizeof(HfsNode) + 15) & ~size_t(15);

void FreeNodeMemory(api::IMemoryManager* mm, HfsNode* n) { mm->Free(n); }

// Two lists ascending by node number, linked by listNext, into one.
HfsNode* MergeByNumber(HfsNode* a, HfsNode* b) {
    HfsNode* head = nullptr;
    HfsNode** tail = &head;
    while (a && b) {
        HfsNode** from = b->number < a->number ? &b : &a;
        *tail = *from;
        tail = &(*from)->listNext;
        *from = (*from)->listNext;
    }
    *tail = a ? a : b;
    return head;
}

} // namespace

CTreeHfs::CTreeHfs(api::IMemoryManager* mm, IHfsTreeHost* host, uint32_t fileId)
    : m_mm(mm), m_host(host), m_log(host ? host->GetTreeLog() : nullptr), m_fileId(fileId), m_runs(mm, CRunList::NO_LIMIT) {
    InitTreeConverters(&m_conv, fileId);
}

CTreeHfs::~CTreeHfs() { DiscardCache(); }

const char* CTreeHfs::TreeName() const {
    switch (m_fileId) {
    case HFS_ID_EXTENTS: return "ExtTree";
    case HFS_ID_CATALOG: return "CatTree";
    case HFS_ID_ATTRIBUTES: return "AttTree";
    default: return "Unknown";
    }
}

HfsNode* CTreeHfs::FindCached(uint32_t number) {
    if (number < m_slotCount) return m_slots[number];
    RbNode* rb = m_cache.root;
    while (rb) {
        HfsNode* n = FromRb(rb);
        if (number < n->number) rb = rb->left;
        else if (number > n->number) rb = rb->right;
        else return n;
    }
    return nullptr;
}

// The slots grow to four times the cached nodes, or to the tree's node count
// when that costs at most 16 slots per cached node, so that in a tree of
// modest size every node has one. Without memory for more slots the old ones
// keep serving.
void CTreeHfs::IndexNode(HfsNode* n) {
    uint64_t want = 64;
    while (want < uint64_t(m_cached) * 4) want *= 2;
    uint64_t all = want;
    while (all < m_totalNodes) all *= 2;
    if (all <= want * 16) want = all;
    if (want > m_slotCount && want <= 0x10000000u) {
        auto* slots = static_cast<HfsNode**>(m_mm->Alloc(want * sizeof(HfsNode*), api::MEM_ZERO));
        if (slots) {
            m_mm->Free(m_slots);
            m_slots = slots;
            m_slotCount = uint32_t(want);
            for (RbNode* rb = CRbTree::First(m_cache.root); rb; rb = CRbTree::Next(rb)) {
                HfsNode* c = FromRb(rb);
                if (c->number < m_slotCount) m_slots[c->number] = c;
            }
        }
    }
    if (n->number < m_slotCount) m_slots[n->number] = n;
}

void CTreeHfs::UnindexNode(const HfsNode* n) {
    if (n->number < m_slotCount) m_slots[n->number] = nullptr;
}

void CTreeHfs::DirtyUnlink(HfsNode* n) {
    if (!n->onDirtyList) return;
    if (n->dirtyPrev) n->dirtyPrev->dirtyNext = n->dirtyNext;
    else m_dirtyHead = n->dirtyNext;
    if (n->dirtyNext) n->dirtyNext->dirtyPrev = n->dirtyPrev;
    else m_dirtyTail = n->dirtyPrev;
    n->dirtyPrev = n->dirtyNext = nullptr;
    n->onDirtyList = false;
}

void CTreeHfs::MarkDirty(HfsNode* n) {
    Unkeep(n);
    n->dirty = true;
    n->tableChecked = false;
    DirtyUnlink(n);
    n->dirtyPrev = m_dirtyTail;
    n->dirtyNext = nullptr;
    if (m_dirtyTail) m_dirtyTail->dirtyNext = n;
    else m_dirtyHead = n;
    m_dirtyTail = n;
    n->onDirtyList = true;
}

// A freed node object and its buffer go to a spare list: a walk along the
// leaves frees and takes nodes all the time. A spare saves an allocation;
// its stale bytes never reach the disk, since a read overwrites the whole
// buffer and a new node is zeroed or written whole.
void CTreeHfs::FreeNodeObject(HfsNode* n) {
    ListUnlink(n);
    if (n->kept) m_keptCount--;
    CRbTree::Erase(&n->rb, &m_cache.root);
    UnindexNode(n);
    DirtyUnlink(n);
    m_cached--;
    ReturnNodeObject(n);
}

void CTreeHfs::ReturnNodeObject(HfsNode* n) {
    // A buffer of another node size (the header changed it) is no spare.
    if (m_spareCount + m_keptCount >= SpareLimit() || n->size != m_nodeSize) {
        FreeNodeMemory(m_mm, n);
        return;
    }
    n->dirtyNext = m_spares;
    m_spares = n;
    m_spareCount++;
}

void CTreeHfs::DropSpare() {
    HfsNode* n = m_spares;
    m_spares = n->dirtyNext;
    m_spareCount--;
    FreeNodeMemory(m_mm, n);
}

void CTreeHfs::DropSpares() {
    while (m_spares) {
        HfsNode* next = m_spares->dirtyNext;
        FreeNodeMemory(m_mm, m_spares);
        m_spares = next;
    }
    m_spareCount = 0;
}

// A clean node no one holds stays indexed: the next search or insertion
// that passes it finds it without a read, as after a flush most of the
// nodes written are wanted again. No one else writes the tree file while
// the tree is open (a repair that does discards the cache), so a kept node
// holds what the file holds. Kept nodes and spares together stay within
// SpareLimit(): past it a spare goes first, as a kept node still saves a
// read, then the oldest kept node.
void CTreeHfs::KeepNode(HfsNode* n, bool evict) {
    if (n->kept) return;
    ListUnlink(n);
    n->kept = true;
    n->listNext = nullptr;
    n->listPrev = m_keptTail;
    if (m_keptTail) m_keptTail->listNext = n;
    else m_keptHead = n;
    m_keptTail = n;
    m_keptCount++;
    if (!evict) return;
    const uint32_t limit = SpareLimit();
    while (m_keptCount + m_spareCount > limit) {
        if (m_spares) DropSpare();
        else if (m_keptHead != n) FreeNodeObject(m_keptHead);
        else break;
    }
}

void CTreeHfs::Unkeep(HfsNode* n) {
    if (!n->kept) return;
    ListUnlink(n);
    n->kept = false;
    m_keptCount--;
    ActiveLink(n);
}

// A cached node not kept is on the active list, so that a flush finds the
// nodes it writes or keeps without passing the kept ones.
void CTreeHfs::ActiveLink(HfsNode* n) {
    n->listNext = nullptr;
    n->listPrev = m_activeTail;
    if (m_activeTail) m_activeTail->listNext = n;
    else m_activeHead = n;
    m_activeTail = n;
}

// Off the kept list or the active list, whichever n is on.
void CTreeHfs::ListUnlink(HfsNode* n) {
    HfsNode*& head = n->kept ? m_keptHead : m_activeHead;
    HfsNode*& tail = n->kept ? m_keptTail : m_activeTail;
    if (n->listPrev) n->listPrev->listNext = n->listNext;
    else head = n->listNext;
    if (n->listNext) n->listNext->listPrev = n->listPrev;
    else tail = n->listPrev;
    n->listPrev = n->listNext = nullptr;
}

// The active list in ascending node order: a bottom-up merge sort, bins[i]
// holding a sorted run of 2^i nodes, that takes no memory.
void CTreeHfs::SortActive() {
    HfsNode* bins[32] = {};
    for (HfsNode* n = m_activeHead; n;) {
        HfsNode* run = n;
        n = n->listNext;
        run->listNext = nullptr;
        uint32_t i = 0;
        for (; i < 31 && bins[i]; i++) {
            run = MergeByNumber(bins[i], run);
            bins[i] = nullptr;
        }
        bins[i] = bins[i] ? MergeByNumber(bins[i], run) : run;
    }
    HfsNode* sorted = nullptr;
    for (HfsNode* run : bins)
        if (run) sorted = sorted ? MergeByNumber(run, sorted) : run;
    HfsNode* prev = nullptr;
    for (HfsNode* n = sorted; n; n = n->listNext) {
        n->listPrev = prev;
        prev = n;
    }
    m_activeHead = sorted;
    m_activeTail = prev;
}

// Kept nodes and spares down to the limit: spares first, then kept leaves,
// as index nodes lie on every path.
void CTreeHfs::TrimKept() {
    const uint32_t limit = SpareLimit();
    while (m_spares && m_keptCount + m_spareCount > limit) DropSpare();
    for (HfsNode* n = m_keptHead; n && m_keptCount + m_spareCount > limit;) {
        HfsNode* next = n->listNext;
        if (int8_t(n->data[8]) == HFS_NODE_LEAF) FreeNodeObject(n);
        n = next;
    }
    while (m_keptCount + m_spareCount > limit && m_keptHead) FreeNodeObject(m_keptHead);
}

// A node object with an m_nodeSize buffer of undefined content.
HfsNode* CTreeHfs::TakeNodeObject() {
    // At the limit the oldest kept node gives its object.
    if (!m_spares && m_keptHead && m_keptCount + m_spareCount >= SpareLimit()) FreeNodeObject(m_keptHead);
    while (m_spares) {
        HfsNode* n = m_spares;
        m_spares = n->dirtyNext;
        m_spareCount--;
        if (n->size != m_nodeSize) {
            FreeNodeMemory(m_mm, n);
            continue;
        }
        uint8_t* data = n->data;
        std::memset(n, 0, sizeof(*n));
        n->data = data;
        n->size = m_nodeSize;
        return n;
    }
    auto* block = static_cast<uint8_t*>(m_mm->Alloc(kNodeHead + m_nodeSize, 0));
    if (!block) return nullptr;
    auto* n = reinterpret_cast<HfsNode*>(block);
    std::memset(n, 0, sizeof(*n));
    n->data = block + kNodeHead;
    n->size = m_nodeSize;
    return n;
}

// Kept nodes and spares together: as many as the cache held in use at its
// fullest (the next round wants about that many again), at least
// kMinSpares, and never more buffers than kSpareBytes.
uint32_t CTreeHfs::SpareLimit() const {
    const uint32_t cap = kSpareBytes / (m_nodeSize ? m_nodeSize : 1);
    const uint32_t want = m_peak < cap ? m_peak : cap;
    return want > kMinSpares ? want : kMinSpares;
}

api::status_t CTreeHfs::ReadNode(HfsNode* n) {
    n->tableChecked = false;
    uint32_t done = 0;
    api::status_t st = m_host->TreeForkIo(m_fileId, &m_runs, false, uint64_t(n->number) * m_nodeSize, n->data,
                                          m_nodeSize, &done);
    m_reads++;
    if (st) return API_ERR(m_log, st);
    if (done < m_nodeSize) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    return api::OK;
}

api::status_t CTreeHfs::WriteNode(HfsNode* n) {
    uint32_t done = 0;
    api::status_t st = m_host->TreeForkIo(m_fileId, &m_runs, true, uint64_t(n->number) * m_nodeSize, n->data,
                                          m_nodeSize, &done);
    m_writes++;
    if (st) return API_ERR(m_log, st);
    if (done < m_nodeSize) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    n->dirty = false;
    return api::OK;
}

api::status_t CTreeHfs::FlushNode(HfsNode* n) {
    if (!n->dirty) return api::OK;
    api::status_t st = WriteNode(n);
    if (st) return st;
    DirtyUnlink(n);
    return api::OK;
}

api::status_t CTreeHfs::GetNode(uint32_t number, bool isNew, HfsNode** out) {
    HfsNode* n = FindCached(number);
    if (n) {
        m_hits++;
        if (n->kept) {
            Unkeep(n);
            if (m_cached - m_keptCount > m_peak) m_peak = m_cached - m_keptCount;
        }
    } else {
        n = TakeNodeObject();
        if (!n) return HFS_TREE_ERR(api::ERR_NOMEMORY);
        n->number = number;
        if (!isNew) {
            api::status_t st = ReadNode(n);
            if (st) {
                ReturnNodeObject(n);
                return st;
            }
        }
        RbNode** link = &m_cache.root;
        RbNode* parent = nullptr;
        while (*link) {
            parent = *link;
            link = number < FromRb(parent)->number ? &parent->left : &parent->right;
        }
        CRbTree::LinkNode(&n->rb, parent, link);
        CRbTree::InsertFixup(&n->rb, &m_cache.root);
        ActiveLink(n);
        if (++m_cached - m_keptCount > m_peak) m_peak = m_cached - m_keptCount;
        IndexNode(n);
    }
    if (isNew) {
        std::memset(n->data, 0, m_nodeSize);
        SetOffset(n, 0, sizeof(HfsNodeDescriptor));
        MarkDirty(n);
    }
    n->useCount = n->useCount <= 0 ? 1 : n->useCount + 1;
    *out = n;
    return api::OK;
}

// A released node no one refers to is kept when clean; a dirty one stays
// for the next flush.
void CTreeHfs::ReleaseNode(HfsNode* n) {
    if (!n) return;
    if (--n->useCount <= 0 && !n->dirty) KeepNode(n, true);
}

void CTreeHfs::PutNode(HfsNode* n) {
    if (n && n->useCount > 0) n->useCount--;
}

void CTreeHfs::ResetPath(HfsTreePath* path) {
    for (auto& e : path->entries) {
        PutNode(e.node);
        e.node = nullptr;
        e.index = 0;
    }
}

void CTreeHfs::ReleasePath(HfsTreePath* path) {
    for (auto& e : path->entries) {
        if (e.node && e.node->useCount > 0) e.node->useCount--;
        e.node = nullptr;
        e.index = 0;
    }
    path->valid = false;
}

void CTreeHfs::WriteHeaderInto(HfsNode* node0) {
    uint8_t* h = node0->data + sizeof(HfsNodeDescriptor);
    api::PutBe16(h + 0, m_treeDepth);
    api::PutBe32(h + 2, m_rootNode);
    api::PutBe32(h + 6, m_leafRecords);
    api::PutBe32(h + 10, m_firstLeafNode);
    api::PutBe32(h + 14, m_lastLeafNode);
    api::PutBe16(h + 18, uint16_t(m_nodeSize));
    api::PutBe16(h + 20, m_maxKeyLength);
    api::PutBe32(h + 22, m_totalNodes);
    api::PutBe32(h + 26, m_freeNodes);
    api::PutBe32(h + 32, m_clumpSize);
    api::PutBe32(h + 38, m_attributes);
    MarkDirty(node0);
}

void CTreeHfs::ReadHeaderFrom(const HfsNode* node0) {
    const uint8_t* h = node0->data + sizeof(HfsNodeDescriptor);
    m_treeDepth = api::GetBe16(h + 0);
    m_rootNode = api::GetBe32(h + 2);
    m_leafRecords = api::GetBe32(h + 6);
    m_firstLeafNode = api::GetBe32(h + 10);
    m_lastLeafNode = api::GetBe32(h + 14);
    m_nodeSize = api::GetBe16(h + 18);
    m_maxKeyLength = api::GetBe16(h + 20);
    m_totalNodes = api::GetBe32(h + 22);
    m_freeNodes = api::GetBe32(h + 26);
    m_clumpSize = api::GetBe32(h + 32);
    m_btreeType = h[36];
    m_keyCompareType = h[37];
    m_attributes = api::GetBe32(h + 38);
}

api::status_t CTreeHfs::WriteDirtyNodes() {
    // Every cached node that is not kept goes through the list in node
    // order; dirty ones are written, clean unreferenced ones kept (appended
    // in that order). Nothing is freed during the walk (keeping never evicts
    // here); the trim comes after.
    api::status_t first = api::OK;
    SortActive();
    for (HfsNode* next = m_activeHead; next;) {
        HfsNode* n = next;
        next = n->listNext;
        if (n->dirty) {
            api::status_t st = WriteNode(n);
            if (st) {
                if (!first) first = st;
                continue;
            }
        }
        DirtyUnlink(n);
        if (n->useCount <= 0) KeepNode(n, false);
    }
    TrimKept();
    return first;
}

api::status_t CTreeHfs::Flush() {
    m_path.valid = false;
    ResetPath(&m_path);
    if (m_headerDirty) {
        HfsNode* node0;
        api::status_t st = GetNode(0, false, &node0);
        if (st) return st;
        WriteHeaderInto(node0);
        m_headerDirty = false;
        PutNode(node0);
    }
    return WriteDirtyNodes();
}

void CTreeHfs::DiscardCache() {
    ResetPath(&m_path);
    while (m_cache.root) FreeNodeObject(FromRb(m_cache.root));
    DropSpares();
    m_mm->Free(m_slots);
    m_slots = nullptr;
    m_slotCount = 0;
    m_dirtyHead = m_dirtyTail = nullptr;
    m_keptHead = m_keptTail = nullptr;
    m_keptCount = 0;
    m_activeHead = m_activeTail = nullptr;
    m_freeHint = 0; // the map may be read afresh, or was changed directly
    if (m_log)
        m_log->Print(api::LOG_I, 4, "~%s: Max %u, Hit %u, Read %u, Write %u", TreeName(), m_peak, m_hits, m_reads,
                     m_writes);
}

api::status_t CTreeHfs::Reload() {
    DiscardCache();
    HfsNode* node0;
    api::status_t st = GetNode(0, false, &node0);
    if (st) return st;
    ReadHeaderFrom(node0);
    m_headerDirty = false;
    ReleaseNode(node0);
    return api::OK;
}

} // namespace VORN
