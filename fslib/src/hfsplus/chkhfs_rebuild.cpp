// Rebuilding damaged HFS+ B-trees: the leaf records of the old tree file go
// into a new tree built in newly taken blocks while the old blocks stay
// untouched; only a complete new tree replaces the old one in the header.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

namespace {

// The new tree file: at most eight runs of the volume's blocks, written
// through the volume's block I/O.
class CRebuildHost final : public IHfsTreeHost {
public:
    explicit CRebuildHost(CFileSystemHfs* volume) : m_volume(volume) {}
    ~CRebuildHost() = default;

    api::ILog* GetTreeLog() override { return nullptr; }
    const HfsVolumeHeader* GetTreeVolumeHeader() override { return m_volume->Header(); }
    // The id is ignored because one host serves a single tree; RebuildTree reads and copies this
    // fork directly.
    const HfsForkData* GetTreeFork(uint32_t) override { return &fork; }
    // Maps the offset through the eight extents and goes on in the next when one runs out. With
    // 4096-byte blocks and extents 100+4 and 200+4, offset 20480 is file block 5: the first extent
    // is passed, the device block is 201, and 12288 bytes of room remain.
    api::status_t TreeForkIo(uint32_t, CRunList*, bool write, uint64_t offset, void* buffer, uint32_t length,
                             uint32_t* done) override {
        *done = 0;
        const uint32_t bs = m_volume->Header()->blockSize;
        auto* p = static_cast<uint8_t*>(buffer);
        while (*done < length) {
            const uint64_t pos = offset + *done;
            uint64_t fileBlock = pos / bs, first = 0;
            bool mapped = false;
            for (const HfsExtentDescriptor& x : fork.extents) {
                if (x.blockCount && fileBlock < first + x.blockCount) {
                    const uint64_t device = (uint64_t(x.startBlock) + (fileBlock - first)) * bs + pos % bs;
                    const uint64_t room = (first + x.blockCount) * bs - pos;
                    const uint32_t n = uint32_t(room < length - *done ? room : length - *done);
                    if (api::status_t st =
                            m_volume->BlockIo(&device, n, p + *done, write ? HFS_IO_WRITE : HFS_IO_READ))
                        return st;
                    *done += n;
                    mapped = true;
                    break;
                }
                first += x.blockCount;
            }
            // Past the last extent the call returns OK with a short count, so callers must compare
            // done with the length, as TreeFillFork does.
            if (!mapped) return api::OK;
        }
        return api::OK;
    }
    api::status_t TreeFillFork(uint32_t id, CRunList* runs, uint64_t offset, uint64_t length) override {
        uint8_t zero[4096] = {};
        for (uint64_t at = 0; at < length;) {
            const uint32_t n = uint32_t(length - at < sizeof zero ? length - at : sizeof zero);
            uint32_t done = 0;
            if (api::status_t st = TreeForkIo(id, runs, true, offset + at, zero, n, &done)) return st;
            if (done < n) return api::ERR_INCONSISTENT;
            at += n;
        }
        return api::OK;
    }
    // Growth takes more runs of the volume, up to eight in all.
    api::status_t TreeResizeFork(uint32_t, CRunList*, uint64_t newSize, uint32_t) override {
        // Grows the fork and does not shrink it. A request for 10000 bytes with 4096-byte blocks
        // takes 3 blocks and sets the logical size to 12288, the whole of the space taken.
        const uint32_t bs = m_volume->Header()->blockSize;
        const uint64_t want = (newSize + bs - 1) / bs;
        if (want > 0xFFFFFFFFull) return api::ERR_FS_NOCLUSTERS;
        while (fork.totalBlocks < want) {
            uint32_t slot = 0;
            while (slot < 8 && fork.extents[slot].blockCount) slot++;
            // The fork lives in the header's eight slots alone, so space too fragmented for them
            // counts as no space. Runs already taken stay in the fork until FreeAll.
            if (slot == 8) return api::ERR_FS_NOCLUSTERS;
            uint64_t first = 0;
            // Unlike in FixOverlaps, a shorter run is accepted here, and the loop asks for the
            // rest.
            const uint64_t got = m_volume->Bitmap()->FindFree(want - fork.totalBlocks, m_hint, nullptr, nullptr,
                                                              BITMAP_FIND_MARK, &first);
            if (!got) return api::ERR_FS_NOCLUSTERS;
            fork.extents[slot].startBlock = uint32_t(first);
            fork.extents[slot].blockCount = uint32_t(got);
            fork.totalBlocks += uint32_t(got);
            m_hint = first + got;
        }
        fork.logicalSize = uint64_t(fork.totalBlocks) * bs;
        return api::OK;
    }
    uint64_t GetTreeFreeBlocks() override { return m_volume->Bitmap()->GetFreeCount(); }
    bool SuspendTreeJournal() override { return false; }
    void ResumeTreeJournal(bool) override {}

    // Gives every run taken back.
    void FreeAll() {
        for (HfsExtentDescriptor& x : fork.extents) {
            if (x.blockCount) m_volume->Bitmap()->MarkFree(x.startBlock, x.blockCount);
            // Clearing the slot along with the free makes a second call harmless.
            x = HfsExtentDescriptor{};
        }
        fork.totalBlocks = 0;
        fork.logicalSize = 0;
    }

    HfsForkData fork{};

private:
    CFileSystemHfs* m_volume;
    uint64_t m_hint = 0;
};

// A leaf record's data size must fit its tree and kind.
bool RecordSizeFits(uint32_t fileId, const uint8_t* data, uint32_t size) {
    if (fileId == HFS_ID_EXTENTS) return size == 64;
    if (fileId != HFS_ID_CATALOG) return true;
    if (size < 2) return false;
    switch (api::GetBe16(data)) {
    case HFS_REC_FOLDER: return size == sizeof(HfsCatalogFolder);
    case HFS_REC_FILE: return size == sizeof(HfsCatalogFile);
    case HFS_REC_FOLDER_THREAD:
    // A thread has 10 fixed bytes and up to 255 name units of two bytes, which gives 520 at most.
    case HFS_REC_FILE_THREAD: return size >= 10 && size <= 520;
    default: return false;
    }
}

struct Copy {
    CTreeHfs* target;
    HfsTreeConverters conv;
    uint32_t fileId;
    uint32_t maxKey;
    api::IMessage* sink;
};

} // namespace

// Copies the leaf records of the old tree one by one into a new tree on its own host, which orders
// and indexes them afresh. Until the copy is complete the header fork is unchanged, so a failure
// just drops the new tree and its blocks. On success the slot gets a new CTreeHfs opened through
// the usual host.
api::status_t CCheckHfs::RebuildTree(uint32_t index) {
    CTreeHfs** slot = index == 0 ? &m_extents : index == 1 ? &m_catalog : &m_attributes;
    CTreeHfs* old = *slot;
    const uint32_t fileId = index == 0 ? HFS_ID_EXTENTS : index == 1 ? HFS_ID_CATALOG : HFS_ID_ATTRIBUTES;
    HfsForkData* fork = fileId == HFS_ID_EXTENTS ? &m_vh.extentsFile
                        : fileId == HFS_ID_CATALOG ? &m_vh.catalogFile
                                                   : &m_vh.attributesFile;
    if (!old || !fork->logicalSize) return api::ERR_INVALIDARG;
    uint32_t inHeader = 0;
    // Blocks reached from the header alone. If this differs from totalBlocks, the fork continues
    // in overflow records and the rebuild is refused further down.
    for (const HfsExtentDescriptor& x : fork->extents) inHeader += x.blockCount;
    const uint32_t nodeSize = old->nodeSize();
    const uint64_t oldNodes = uint64_t(fork->totalBlocks) * m_vh.blockSize / nodeSize;
    if (m_sink) {
        const uint64_t total = oldNodes;
        m_sink->SetTotal(1, &total, "Rebuilding %s (%u nodes)", HfsTreeLabel(fileId), unsigned(oldNodes));
    }
    // Discarded and not flushed, so nothing is written to the old blocks and the nodes are read
    // anew.
    old->DiscardCache();

    // The old map decides which leaves still belong to the tree.
    const uint64_t mapBytes = (oldNodes + 7) / 8;
    auto* used = static_cast<uint8_t*>(m_memMgr->Alloc(mapBytes ? mapBytes : 1, api::MEM_ZERO));
    if (!used) return api::ERR_NOMEMORY;
    bool mapRead = true;
    {
        uint64_t at = 0;
        uint32_t next = 0;
        // The map starts in record 2 of header node 0 and goes on in record 0 of the linked map
        // nodes. The step limit ends the walk if damaged links form a loop.
        for (uint32_t steps = 0; at < mapBytes && steps <= oldNodes; steps++) {
            HfsNode* m = nullptr;
            HfsRecordRef ref;
            if (old->GetNode(next, false, &m) || CHfsTreeChecker::CheckTable(old, m) ||
                old->GetRecordRef(m, next == 0 ? 2 : 0, &ref)) {
                if (m) old->ReleaseNode(m);
                mapRead = false;
                break;
            }
            // The last map record may reach past the tree's node count, so the copy is cut to what
            // the buffer still takes.
            const uint64_t n = ref.size < mapBytes - at ? ref.size : mapBytes - at;
            std::memcpy(used + at, ref.data, n);
            at += n;
            next = api::GetBe32(m->data);
            old->ReleaseNode(m);
            if (!next || next >= oldNodes) break;
        }
        // A map read in part is not used at all; the loop below then looks at each node and picks
        // the leaves by kind.
        if (at < mapBytes) mapRead = false;
    }

    // New space for a tree of the old size, the old blocks kept as they are.
    void* hostMemory = m_memMgr->Alloc(sizeof(CRebuildHost), 0);
    void* treeMemory = m_memMgr->Alloc(sizeof(CTreeHfs), 0);
    if (!hostMemory || !treeMemory) {
        if (hostMemory) m_memMgr->Free(hostMemory);
        if (treeMemory) m_memMgr->Free(treeMemory);
        m_memMgr->Free(used);
        return api::ERR_NOMEMORY;
    }
    auto* host = ::new (hostMemory) CRebuildHost(this);
    auto* fresh = ::new (treeMemory) CTreeHfs(m_memMgr, host, fileId);
    // Create takes the node size as a power of two: 8192 gives 13. The search starts at 512 bytes,
    // the smallest node size.
    uint32_t shift = 9;
    while ((1u << shift) < nodeSize) shift++;
    api::status_t st = inHeader == fork->totalBlocks ? api::OK : api::ERR_NOTSUPPORTED; // overflow records stay out
    if (!st) st = host->TreeResizeFork(fileId, nullptr, fork->logicalSize, 0);
    if (!st) st = fresh->Create(shift, old->keyCompareType(), fork->logicalSize);
    // The two bytes added are the key's length field, which ref.keySize includes and maxKeyLength
    // does not.
    Copy copy{fresh, {}, fileId, uint32_t(old->maxKeyLength()) + 2, m_sink};
    InitTreeConverters(&copy.conv, fileId);
    for (uint32_t i = 1; !st && i < oldNodes; i++) {
        // Map bits run from the high end of each byte: node 10 is bit 0x20 of byte 1. Node 0 is
        // the header, so the loop starts at 1.
        if (mapRead && !(used[i / 8] & (0x80 >> (i % 8)))) continue;
        HfsNode* n = nullptr;
        // An unreadable node might have held records, so the rebuild gives up here and does not
        // build a tree that lacks them.
        if (old->GetNode(i, false, &n)) {
            st = api::ERR_NOTSUPPORTED;
            break;
        }
        if (int8_t(n->data[8]) == HFS_NODE_LEAF && CHfsTreeChecker::CheckTable(old, n) == api::OK) {
            const uint32_t count = api::GetBe16(n->data + 10);
            for (uint32_t r = 0; r < count && !st; r++) {
                HfsRecordRef ref;
                if (old->GetRecordRef(n, r, &ref) || ref.keySize > copy.maxKey ||
                    !RecordSizeFits(fileId, ref.data, ref.dataSize)) {
                    st = api::ERR_NOTSUPPORTED;
                    break;
                }
                alignas(8) uint8_t diskKey[hfstree::kKeyBuffer] = {};
                alignas(8) uint8_t hostKey[hfstree::kKeyBuffer] = {};
                std::memcpy(diskKey, ref.record, ref.keySize);
                copy.conv.keyFromDisk(hostKey, diskKey);
                // Swapping needs a writable host-order copy, since ref.data points into the old
                // tree's node. It is freed after the insert whatever the result.
                auto* hostData = static_cast<uint8_t*>(m_memMgr->Alloc(ref.dataSize + 8, api::MEM_ZERO));
                if (!hostData) {
                    st = api::ERR_NOMEMORY;
                    break;
                }
                copy.conv.recordFromDisk(hostData, ref.data, ref.dataSize);
                st = fresh->InsertRecord(hostKey, hfstree::KeyFirst(fileId, hostKey), hostData, ref.dataSize);
                // Of records with equal keys, the one in the lower-numbered node is therefore
                // kept.
                if (st == api::ERR_ALREADYEXISTS) st = api::OK; // a stale copy of a record already taken
                else if (st && st != api::ERR_NOMEMORY) st = api::ERR_NOTSUPPORTED;
                m_memMgr->Free(hostData);
            }
        }
        old->ReleaseNode(n);
        HfsCheckAdvance(m_sink, 1);
        if (!st && HfsCheckBreak(m_sink)) st = api::ERR_USERBREAK;
        // Keeps memory bounded while large trees are copied: new nodes have to be written out,
        // whereas old ones are unchanged and can simply be dropped.
        if (!st && fresh->stats().cached > 100) st = fresh->Flush();
        if (old->stats().cached > 100) old->DiscardCache();
    }
    // The new tree must be complete on disk before the header fork is switched to it.
    if (!st) st = fresh->Flush();
    m_memMgr->Free(used);
    if (st) {
        if (st == api::ERR_NOTSUPPORTED) HFS_CHECK_MSG(m_sink, "Failed to rebuild tree.");
        // The cache is dropped first, as its nodes belong to blocks about to be freed. The tree
        // goes before the host because it does its I/O through it, and FreeAll needs the host
        // still alive.
        fresh->DiscardCache();
        fresh->~CTreeHfs();
        m_memMgr->Free(treeMemory);
        host->FreeAll();
        host->~CRebuildHost();
        m_memMgr->Free(hostMemory);
        return st;
    }
    // The new tree takes the old one's place; the old blocks go free.
    for (const HfsExtentDescriptor& x : fork->extents)
        if (x.blockCount && m_bitmap->IsUsed(x.startBlock, x.blockCount)) m_bitmap->MarkFree(x.startBlock, x.blockCount);
    *fork = host->fork;
    // The host does not fill in a clump size, so the copied fork would otherwise carry 0.
    fork->clumpSize = fresh->clumpSize();
    fresh->~CTreeHfs();
    m_memMgr->Free(treeMemory);
    host->~CRebuildHost();
    m_memMgr->Free(hostMemory);
    old->~CTreeHfs();
    m_memMgr->Free(old);
    *slot = nullptr;
    // Marked before the allocation below, which can fail after the fork has already changed.
    MarkHeader(HFS_DIRTY_PRIMARY | 0x2);
    void* p = m_memMgr->Alloc(sizeof(CTreeHfs), 0);
    if (!p) return api::ERR_NOMEMORY;
    *slot = ::new (p) CTreeHfs(m_memMgr, static_cast<IHfsTreeHost*>(this), fileId);
    // m_forks may still point to the old tree destroyed above, so it has to get the new one before
    // the next overflow or attribute lookup.
    if (fileId == HFS_ID_EXTENTS) m_forks->SetExtentsTree(*slot);
    if (fileId == HFS_ID_ATTRIBUTES) m_forks->SetAttributesTree(*slot);
    return (*slot)->Open();
}

// Runs the needed rebuilds inside one transaction. If that grows too big it is aborted and begun
// again, up to HFS_CHECK_MAX_REBUILDS times; after that ERR_NOTSUPPORTED tells RepairPass to
// report the volume as unrepairable.
api::status_t CCheckHfs::RebuildTrees() {
    // New tree space is taken from the volume's bitmap, and CheckPass may have stopped before
    // loading it.
    if (!m_bitmapLoaded) {
        if (api::status_t st = LoadBitmap(true)) return st;
        m_bitmapLoaded = true;
    }
    // Catalog first: its overflow lookups still use the old extents tree.
    static constexpr uint32_t kOrder[3] = {1, 0, 2};
    for (uint32_t attempt = 0;; attempt++) {
        if (attempt == HFS_CHECK_MAX_REBUILDS) return api::ERR_NOTSUPPORTED;
        BeginTransaction();
        api::status_t st = api::OK;
        for (uint32_t index : kOrder) {
            if (!m_verdict[index].rebuild) continue;
            st = RebuildTree(index);
            if (st) break;
            m_verdict[index].rebuild = false;
        }
        if (st == api::ERR_FS_TRANSTOOBIG) {
            AbortTransaction();
            continue;
        }
        // Other errors, a user break among them, also abort the transaction but are not retried.
        if (st) {
            AbortTransaction();
            return st;
        }
        return EndTransaction();
    }
}

} // namespace VORN
