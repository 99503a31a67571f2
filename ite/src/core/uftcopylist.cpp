// The copy list: the target volume is scanned, its files paired with the
// source's by name and size, and both run lists walked side by side into
// copy runs sorted by target cluster.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "growarray.h"
#include "ite/dedup.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/fileinfoview.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"

namespace ite {

namespace {

// GenCopyListInt takes NAME_MARKED off root entries with these names before the two trees are
// linked.
const char* const kNeverPaired[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};

// A forward cursor over a run chain.
struct RunCursor {
    const AttrRecord* first;
    const AttrRecord* record;
    // Index of the run Load will take next, not of the current one, which lies at index - 1 once a
    // run is loaded.
    uint32_t index = 0;
    uint32_t cluster = 0;  // current cluster (SPARSE_RUN in a sparse run)
    uint64_t left = 0;     // bytes left in the current run
    // Scales run lengths into left. With 1, as UnpairedTargetData passes, left counts clusters
    // instead of bytes.
    uint64_t clusterSize;
    // Loads at once, so a new cursor stands on its first non-empty run, or is invalid if the chain
    // has none.
    explicit RunCursor(const AttrRecord* r, uint64_t cs) : first(r), record(r), clusterSize(cs) { Load(); }
    // Moves to the next run that has a length, going on to the following record when the current
    // one is used up. Once the chain has ended record is null, so further calls keep returning
    // false.
    bool Load() {
        while (record) {
            const RunWord* rl = RunListOf(record);
            // The first word of a run list is its number of runs; the entries follow directly
            // behind it.
            if (rl && index < rl[0]) {
                const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
                cluster = runs[index].first;
                left = uint64_t(runs[index].length) * clusterSize;
                ++index;
                // A run of length zero is passed over: left == 0 is what Valid() takes for the end
                // of the chain.
                if (left) return true;
                continue;
            }
            record = record->next;
            index = 0;
            // The chain goes on only through records tagged FATR_EXT_NEXT. A record with another
            // tag belongs to something else in the same list and must not be read as more runs.
            if (record && record->tag != FATR_EXT_NEXT) record = nullptr;
        }
        left = 0;
        return false;
    }
    bool Valid() const { return left != 0; }
};

} // namespace

// Notes a target cluster and the byte offset in it from which its contents lie past the source's
// valid data; GenCopyListInt works out both.
api::status_t UFileTree::AddTailZero(uint32_t cluster, uint32_t offset) {
    if (!GrowAppend(m_mm, m_tails, m_tailCount, m_tailCap, 64, TailZero{cluster, offset}))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// Leaves its result in m_copyList and m_tails. The target must be scanned first, then taken over
// by TakeTargetFs, and only then can the list be reset and the start links be looked up in both
// trees.
api::status_t UFileTree::GenCopyList(api::IDeviceRWBlock* target, uint32_t encoding, const void* sourceSub,
                                     const void* targetSub, const void* includeList, bool bitmap,
                                     IIndexStream* indexFile, bool newList, UFileTree* dedupTree) {
    if (!target) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "UFileTree::GenCopyList");
    if (m_msg) m_msg->Print(1, "Preparing to copy...");
    api::CMemBlock sourcePath(m_mm), targetPath(m_mm);
    api::status_t st = api::OK;
    if (sourceSub && !IsEmptyName(encoding, sourceSub)) st = ParseSubPath(encoding, sourceSub, sourcePath);
    if (st == api::OK && targetSub && !IsEmptyName(encoding, targetSub)) st = ParseSubPath(encoding, targetSub, targetPath);
    if (st != api::OK) return st;
    // A target tree left by BuildTargetTree is used again; one is made here only when there is
    // none.
    if (!m_target) {
        st = NewTargetTree(target);
        if (st != api::OK) return st;
    }
    st = m_target->ScanFS(bitmap || indexFile ? 0x41B : 0x1B, encoding, nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    // Block ids are copied between the trees before SaveIndexFile runs, so the index is written
    // from the state after that copy.
    if (dedupTree) {
        st = CopyBlockIds(m_target, dedupTree, false);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    if (indexFile) {
        st = m_target->SaveIndexFile(indexFile, 0);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // Sets m_targetClusterSize, which the Reset below and the rounding in GenCopyListInt depend
    // on.
    st = TakeTargetFs(m_target);
    if (st != api::OK) return st;
    m_sourceDevice = m_device;
    m_targetDevice = target;
    if (newList || !m_copyList) {
        if (m_copyList) {
            m_copyList->Clear();
            m_mm->Free(m_copyList);
        }
        void* mem = m_mm->Alloc(sizeof(SCopyList), api::MEM_ZERO);
        if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_copyList = ::new (mem) SCopyList();
        m_copyList->Setup(m_mm, m_log);
    }
    m_copyList->Reset(0, m_clusterSize, m_targetClusterSize, m_cluster0Sector, m_target->m_cluster0Sector, 0,
                      m_totalSectors);
    // Only the count is reset; the buffer and its capacity stay for GrowAppend to fill again.
    m_tailCount = 0;
    FileLink* sourceStart = m_rootLink;
    FileLink* targetStart = m_target->GetRootLink();
    if (sourcePath.Get()) st = FindSubPathLink(reinterpret_cast<const uint16_t*>(sourcePath.Get()), &sourceStart);
    if (st == api::OK && targetPath.Get())
        st = m_target->FindSubPathLink(reinterpret_cast<const uint16_t*>(targetPath.Get()), &targetStart);
    // With newList the marks are used as they stand, and includeList is not looked at.
    if (st == api::OK && !newList) st = SelectInclude(sourceStart, encoding, includeList);
    if (st == api::OK) st = GenCopyListInt(sourceStart, targetStart, dedupTree);
    // The target is closed even if resolving, selecting or pairing failed; that earlier error is
    // then the one returned, ahead of an error from closing.
    const api::status_t closed = m_target->CloseVorn(true);
    if (st != api::OK) return st;
    if (closed != api::OK) return API_ERR(m_log, closed);
    return api::OK;
}

// Accepts a pair only if both sides agree. If target id 0x40 carries compared id 0x52, the link of
// source id 0x52 that carries a compared id must name 0x40 in return; otherwise the result is
// null. comparedLink is filled in even then, and may itself be null.
FileLink* UFileTree::PairedSource(FileLink* targetLink, FileLink** comparedLink) {
    // The link of this id that carries the compared id.
    FileLink* tc = m_target->FindComparedLink(targetLink);
    if (comparedLink) *comparedLink = tc;
    FileLink* peer = tc ? FindLinkById(tc->comparedId) : nullptr;
    if (peer) peer = FindComparedLink(peer);
    return peer && peer->info && peer->comparedId == targetLink->info->id ? peer : nullptr;
}

// Counts target files that own real clusters but have no source to fill them. Files whose runs are
// all sparse are not counted, as nothing on the volume belongs to them.
uint32_t UFileTree::UnpairedTargetData() {
    uint32_t count = 0;
    if (!m_target) return 0;
    m_target->ForEachInfo([&](FileInfo* tfi, FileLink* tl) {
        if (!tfi->nameCount || tfi->IsDir() || !tfi->size || !tfi->attrs || PairedSource(tl, nullptr)) return;
        FileInfoView tv;
        tv.Load(tl);
        for (RunCursor c(tv.dataExt, 1); c.Valid(); c.Load()) {
            if (c.cluster == SPARSE_RUN) continue;
            if (m_log)
                m_log->Print(api::LOG_W, 0, "ERROR not paired id 0x%llx size 0x%llx",
                             static_cast<unsigned long long>(tfi->id), static_cast<unsigned long long>(tfi->size));
            ++count;
            // One allocated run is enough; the file is counted once however many runs it has.
            break;
        }
    });
    return count;
}

// Pairs the two trees anew, then visits the target's objects: for a paired and selected file it
// records the tail clusters to zero and adds the copy runs of its data.
api::status_t UFileTree::GenCopyListInt(FileLink* source, FileLink* target, UFileTree* dedupTree) {
    if (m_log) m_log->Print(api::LOG_T, 6, "GenCopyListInt\n");
    for (const char* special : kNeverPaired)
        if (FileLink* l = FindChild(m_rootLink, api::ENC_UTF8, special, false, false, true)) l->name->flags &= ~NAME_MARKED;
    // Pairs left from creating the tree are dropped on both sides, so that PairedSource sees only
    // what LinkSubdirs sets next.
    ClearComparedIds();
    m_target->ClearComparedIds();
    m_old = m_target;
    api::status_t st = LinkSubdirs(m_target, source, target, true, true);
    if (st != api::OK) return API_ERR(m_log, st);
    if (m_log) m_log->Print(api::LOG_T, 6, "CopyList");
    const uint64_t T = m_targetClusterSize;
    auto* store = static_cast<api::IDedupStore*>(m_dedupStore);
    // Without a store the block size is 0, which turns off the search for unchanged blocks in
    // CopyAttribute.
    const uint64_t blockSize = store ? store->GetBlockSize() : 0;
    api::status_t failure = api::OK;
    m_target->ForEachInfo([&](FileInfo* tfi, FileLink* tl) {
        // The callback cannot stop the iteration, so after a failure the remaining visits return
        // at once and the first error is kept.
        if (failure != api::OK || !tfi->nameCount) return;
        FileLink* tc = nullptr;
        FileLink* peer = PairedSource(tl, &tc);
        if (!peer) return;
        FileInfo* sfi = peer->info;
        if (!(sfi->state & (FST_SELECTED | FST_OPTION_I)) || (sfi->state & FST_NOT_PAIRED) || !sfi->attrs || !tfi->attrs)
            return;
        if (sfi->IsDir()) return;
        FileInfoView sv, tv;
        sv.Load(peer);
        tv.Load(tc);
        // The earlier version's records of this object.
        AttrRecord* oldIds = nullptr;
        // The earlier version is looked up by the target's id, not the source's. Without a match
        // oldIds stays null and the whole file is copied.
        if (dedupTree) {
            FileLink* ol = dedupTree->FindLinkById(tfi->id);
            if (ol && ol->info && ol->info->id == tfi->id) {
                FileInfoView ov;
                ov.Load(ol);
                oldIds = ov.blockId;
            }
        }
        const uint64_t copySize = sv.GetCopySize();
        if (sv.validSize && copySize != sfi->size && tv.GetCopySize() != copySize && T) {
            // Target clusters past the valid data are listed for zeroing. With T 4096, copySize
            // 10000 and a target copy size of 20000, end is 20480: the cluster at 8192 gets offset
            // 1808, those at 12288 and 16384 get offset 0.
            const uint64_t end = (tv.GetCopySize() + T - 1) / T * T;
            if (copySize % T && m_log)
                m_log->Print(api::LOG_T, 6, "ValidSize unaligned id 0x%llx size=0x%llx vs=0x%llx",
                             static_cast<unsigned long long>(sfi->id), static_cast<unsigned long long>(sfi->size),
                             static_cast<unsigned long long>(copySize));
            for (uint64_t at = copySize / T * T; at < end && failure == api::OK; at += T) {
                uint32_t left = 0;
                const uint32_t c = tv.MapVcn(static_cast<uint32_t>(at / T), &left);
                if (c == SPARSE_RUN) continue;
                failure = AddTailZero(c, at < copySize ? static_cast<uint32_t>(copySize - at) : 0);
            }
        }
        // Comes after the tail entries, so a file flagged FST_DATA_COMPLETE still has its tail
        // recorded but gets no copy runs.
        if (failure != api::OK || !sv.dataExt || !tv.dataExt || (sfi->state & FST_DATA_COMPLETE)) return;
        if (sfi->state & FST_UNCOMPRESS) tfi->state |= FST_UNCOMPRESS;
        failure = CopyAttribute(m_copyList, sfi, sv.dataExt, tv.dataExt, copySize, (sfi->state & FST_COMPRESSED) != 0,
                                oldIds, tv.blockId, blockSize);
    });
    if (failure != api::OK) return failure;
    if (m_log)
        m_log->Print(api::LOG_I, 4, "CopyList size 0x%llx", static_cast<unsigned long long>(m_copyList->totalBytes));
    return api::OK;
}

// Walks both run lists in step. A piece never crosses a run end on either side, so it is
// contiguous on both volumes and fits one CopyRun.
api::status_t UFileTree::CopyAttribute(SCopyList* list, FileInfo* source, const AttrRecord* sourceRuns,
                                       const AttrRecord* targetRuns, uint64_t valid, bool compressed,
                                       AttrRecord* oldIds, AttrRecord* newIds, uint64_t blockSize) {
    const uint64_t S = list->sourceClusterSize, T = list->targetClusterSize;
    RunCursor s(sourceRuns, S), t(targetRuns, T);
    if (!s.Valid() || !t.Valid()) {
        if (m_log) m_log->Print(api::LOG_T, 6, "CopyAttribute empty MAP");
        return api::OK;
    }
    UnchangedCursor unchanged;
    unchanged.now = newIds;
    unchanged.before = oldIds;
    unchanged.blockUnits = blockSize / 512;
    const bool compare = oldIds && newIds && unchanged.blockUnits;
    uint64_t pos = 0;
    while (s.Valid() && t.Valid()) {
        uint64_t h = std::min({s.left, t.left, MAX_RUN_BYTES});
        if (!compressed && pos < valid && valid < pos + h) {
            // The piece holding the end of the valid data is cut at the next source cluster
            // boundary. With S 4096, valid 10000, pos 0 and h 20480, the boundary is 12288 and h
            // becomes 12288.
            const uint64_t boundary = (valid + S - 1) / S * S;
            if (boundary > pos && boundary - pos < h) h = boundary - pos;
        }
        // Blocks whose records did not change need no copy.
        bool skip = false;
        uint64_t from = 0, length = 0;
        if (compare && FindUnchangedBlocks(&unchanged, pos, h, &from, &length)) {
            // An unchanged stretch starting right here is skipped up to the end of the piece. One
            // that starts later cuts the piece short, and the next round finds it at pos.
            if (from == pos) {
                h = std::min(h, length);
                skip = true;
            } else {
                h = from - pos;
            }
        }
        // A hole in the target can take no data, so only a hole in the source may face it. This is
        // checked even for a piece that would be skipped.
        if (t.cluster == SPARSE_RUN) {
            if (s.cluster != SPARSE_RUN) return API_ERR(m_log, api::ERR_INVALIDARG);
        } else if (!skip) {
            CopyRun run{};
            run.sourceCluster = (compressed || pos < valid) ? s.cluster : ZERO_FILL;
            run.targetCluster = t.cluster;
            // Counts 512-byte sectors shifted left by one, leaving the lowest bit clear: 8192
            // bytes are 16 sectors, stored as 32.
            run.length = static_cast<uint32_t>((h / 512) << 1);
            // Sector offsets inside the first cluster, needed when cluster sizes differ: at pos
            // 6144 with S 4096 and T 2048 they are 4 and 0.
            run.sourceOffset = static_cast<uint16_t>((pos % S) / 512);
            run.targetOffset = static_cast<uint16_t>((pos % T) / 512);
            if (m_log)
                m_log->Print(api::LOG_D2, 10, "AddCopyChain scls=0x%x len=0x%x soff=0x%x dcls=0x%x, doff=0x%x",
                             run.sourceCluster, run.length, run.sourceOffset, run.targetCluster, run.targetOffset);
            const api::status_t st = list->Add(run);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        // Adds the cluster boundaries crossed, counting the offset already reached: with S 4096,
        // 2048 bytes from pos 0 stay in the cluster, 2048 more move on by one. SPARSE_RUN is a
        // marker, not a number to count up.
        if (s.cluster != SPARSE_RUN) s.cluster += static_cast<uint32_t>((h + pos % S) / S);
        if (t.cluster != SPARSE_RUN) t.cluster += static_cast<uint32_t>((h + pos % T) / T);
        s.left -= h;
        t.left -= h;
        pos += h;
        // Kept before Load, which refills left and would hide that the run ended here.
        const bool sourceRunDone = s.left == 0;
        if (sourceRunDone) s.Load();
        if (t.left == 0) t.Load();
        if (!compressed && !sourceRunDone && pos >= valid) break;
    }
    (void)source;
    return api::OK;
}

} // namespace ite
