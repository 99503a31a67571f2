// Crosslinked blocks: the owners of every extent that touches a crosslinked
// run are collected, and the repair gives each its own copy of its blocks
// in newly taken space (largest first), writes the record back and frees
// the shared run.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// Cap of the copy buffer in bytes, 2 MiB; FixOverlaps still raises the size to one volume block if
// that is larger.
constexpr uint32_t kMaxCopy = 0x200000;

} // namespace

// Takes eight extents in host byte order, ending at the first with start block 0, and queues an
// owner for each that touches a crosslinked run. recordStart is the file block of the first
// extent, so it serves both as part of the record's key and as the base for fileBlock.
api::status_t CCheckHfs::FindOverlapOwners(uint32_t fileId, const uint16_t* name, uint16_t nameLength,
                                           const HfsExtentDescriptor* extents, uint32_t recordStart,
                                           uint8_t forkKind) {
    uint32_t fileBlock = recordStart;
    for (uint32_t i = 0; i < 8 && extents[i].startBlock; i++) {
        const uint32_t start = extents[i].startBlock, count = extents[i].blockCount;
        const uint64_t end = uint64_t(start) + count;
        // The first crosslinked run that may reach this extent.
        uint32_t lo = 0, hi = m_crosslinks.Count();
        // This binary search needs m_crosslinks sorted by start and free of overlaps. With runs
        // 10+5 and 30+10 and an extent 15+20, the run at 10 ends at 15 and is passed over, lo
        // becomes 1, and 30 < 35 makes the extent an owner.
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (uint64_t(m_crosslinks[mid].start) + m_crosslinks[mid].count <= start) lo = mid + 1;
            else hi = mid;
        }
        if (count && lo < m_crosslinks.Count() && m_crosslinks[lo].start < end) {
            HfsOverlapOwner owner{};
            owner.recordStart = recordStart;
            owner.start = start;
            owner.count = count;
            owner.fileId = fileId;
            owner.fileBlock = fileBlock;
            owner.forkKind = forkKind;
            // The clamp bounds the copy into owner.name; MoveOwner builds the attribute key from
            // this stored name and length.
            owner.nameLength = nameLength > 127 ? 127 : nameLength;
            if (name) std::memcpy(owner.name, name, owner.nameLength * 2u);
            // Owners stay sorted by falling block count, equal counts in the order found: a new 4
            // goes behind 8, 4, 4. FixOverlaps takes space in this order, so long runs get their
            // pick before short ones split the free space.
            uint32_t at = 0;
            while (at < m_owners.Count() && m_owners[at].count >= count) at++;
            if (!m_owners.Insert(at, owner)) return api::ERR_NOMEMORY;
        }
        // Extents that touch no crosslink count too, as the next extent's file block depends on
        // them.
        fileBlock += count;
    }
    return api::OK;
}

// Walks the forks of the header, then the leaf records of the catalog, the overflow tree and the
// attributes tree. Records too short for their kind are passed over by returning OK, while an
// error from FindOverlapOwners is returned to the walk.
api::status_t CCheckHfs::CollectOverlaps() {
    const struct {
        uint32_t id;
        const HfsForkData* fork;
    } systems[] = {{HFS_ID_ALLOCATION, &m_vh.allocationFile},
                   {HFS_ID_EXTENTS, &m_vh.extentsFile},
                   {HFS_ID_CATALOG, &m_vh.catalogFile},
                   {HFS_ID_ATTRIBUTES, &m_vh.attributesFile},
                   {HFS_ID_STARTUP, &m_vh.startupFile}};
    for (const auto& s : systems) {
        if (api::status_t st = FindOverlapOwners(s.id, nullptr, 0, s.fork->extents, 0, HFS_FORK_DATA)) return st;
    }
    api::status_t st = HfsForEachLeafRecord(m_catalog, m_sink, [this](const HfsRecordRef& ref) {
        if (ref.dataSize < sizeof(HfsCatalogFile) || api::GetBe16(ref.data) != HFS_REC_FILE) return api::OK;
        HfsCatalogFile file;
        SwapCatalogRecordFromDisk(&file, ref.data, sizeof(file));
        api::status_t r = FindOverlapOwners(file.fileID, nullptr, 0, file.dataFork.extents, 0, HFS_FORK_DATA);
        if (!r) r = FindOverlapOwners(file.fileID, nullptr, 0, file.resourceFork.extents, 0, HFS_FORK_RESOURCE);
        return r;
    });
    if (!st) st = HfsForEachLeafRecord(m_extents, m_sink, [this](const HfsRecordRef& ref) {
        // An overflow key takes 12 bytes: length at 0, fork type at 2, file id at 4 and start
        // block at 8. Its data is eight extents of 8 bytes, hence 64.
        if (ref.keySize < 12 || ref.dataSize < 64) return api::OK;
        HfsExtentDescriptor extents[8];
        SwapExtentRecord(extents, ref.data);
        return FindOverlapOwners(api::GetBe32(ref.record + 4), nullptr, 0, extents, api::GetBe32(ref.record + 8), ref.record[2]);
    });
    if (!st) st = HfsForEachLeafRecord(m_attributes, m_sink, [this](const HfsRecordRef& ref) {
        if (ref.keySize < 14 || ref.dataSize < 8) return api::OK;
        const uint32_t type = api::GetBe32(ref.data);
        HfsExtentDescriptor extents[8];
        if (type == HFS_ATTR_FORK && ref.dataSize >= 8 + sizeof(HfsForkData)) {
            HfsForkData fork;
            SwapForkData(&fork, ref.data + 8);
            std::memcpy(extents, fork.extents, sizeof(extents));
        } else if (type == HFS_ATTR_EXTENTS && ref.dataSize >= 8 + sizeof(extents)) {
            SwapExtentRecord(extents, ref.data + 8);
        } else {
            return api::OK;
        }
        // Name units are turned to host order here because MoveOwner copies them unchanged into a
        // host-order key.
        uint16_t name[127];
        const uint16_t length = uint16_t(api::GetBe16(ref.record + 12) > 127 ? 127 : api::GetBe16(ref.record + 12));
        if (ref.keySize < 14u + 2u * length) return api::OK;
        for (uint16_t i = 0; i < length; i++) name[i] = api::GetBe16(ref.record + 14 + 2 * i);
        // Kind 1 marks the owner as an attribute extent, which MoveOwner tests before it looks at
        // the file id.
        return FindOverlapOwners(api::GetBe32(ref.record + 4), name, length, extents, api::GetBe32(ref.record + 8), 1);
    });
    m_crosslinks.Reset();
    return st;
}

// Copies a run in pieces of at most m_copySize bytes: 5 MiB through a 2 MiB buffer goes as 2, 2
// and 1 MiB. FixOverlaps must have set up the buffer first, since a zero m_copySize would make no
// progress. The caller rewrites the record afterwards.
api::status_t CCheckHfs::CopyBlocks(uint32_t fileId, uint32_t fileBlock, uint32_t oldStart, uint32_t newStart,
                                    uint32_t count) {
    const uint64_t total = uint64_t(count) * m_vh.blockSize;
    if (m_sink)
        m_sink->SetTotal(1, &total, "Copying [0x%x,0x%x) => [0x%x,0x%x)", oldStart, oldStart + count, newStart,
                         newStart + count);
    if (fileId == HFS_ID_BAD_BLOCKS || fileId == 14 || fileId == 15) return api::ERR_INVALIDARG;
    CTreeHfs* tree = fileId == HFS_ID_EXTENTS ? m_extents : fileId == HFS_ID_CATALOG ? m_catalog : nullptr;
    if (tree) {
        // The copy reads raw blocks, so changes still held in the tree's cache have to be written
        // before it starts.
        if (api::status_t st = tree->Flush()) return st;
    }
    const bool journal = JournalActive();
    // The copy passes the journal only while it can be written out: an
    // invalid one may still name a transaction replayed over the copy.
    if (journal && (m_jnl->flags() & HFS_JNL_INVALID)) return api::ERR_FS_BADSTATE;
    api::status_t st = api::OK;
    for (uint64_t done = 0; done < total && !st;) {
        const uint32_t n = uint32_t(total - done < m_copySize ? total - done : m_copySize);
        const uint64_t from = uint64_t(oldStart) * m_vh.blockSize + done;
        const uint64_t to = uint64_t(newStart) * m_vh.blockSize + done;
        st = BlockIo(&from, n, m_copyBuffer, HFS_IO_READ);
        if (!st) {
            // The journal is off for this one write and comes back on whatever the write returned.
            if (journal) m_jnl->SetActive(false); // the copy goes straight to its new place
            st = BlockIo(&to, n, m_copyBuffer, HFS_IO_WRITE);
            if (journal) m_jnl->SetActive(true);
        }
        done += n;
        HfsCheckAdvance(m_sink, n);
        // A break is honoured after the last piece too; the error then keeps MoveOwner from
        // rewriting the record.
        if (!st && HfsCheckBreak(m_sink)) st = api::ERR_USERBREAK;
    }
    if (st) return st;
    // The tree reads its moved run from the new place, at the run's own file block.
    if (tree && !CHfsTreeChecker::Runs(tree)->Add(fileBlock, newStart, count)) return api::ERR_NOMEMORY;
    return api::OK;
}

// Works in steps: take a new run for each owner, size the copy buffer, move the owners, then
// settle the bitmap. An owner without a run keeps newStart 0, which serves as "none" because block
// 0 holds the boot area and is not handed to files.
api::status_t CCheckHfs::FixOverlaps() {
    HFS_CHECK_MSG(m_sink, "Fixing %u overlapping extents.", m_owners.Count());
    uint64_t hint = m_expected.nextAllocation;
    bool noSpace = false;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < m_owners.Count(); i++) {
        HfsOverlapOwner& o = m_owners[i];
        uint64_t first = 0;
        // The run must be found whole, since an extent is moved by changing its start block alone.
        // The found blocks are marked at once, so the next search cannot return them again.
        if (m_volBitmap->FindFree(o.count, hint, nullptr, nullptr, BITMAP_FIND_MARK | BITMAP_FIND_WHOLE, &first) ==
            o.count) {
            o.newStart = uint32_t(first);
            hint = first + o.count;
            // A hint at the volume's end wraps to 0: with 1000 blocks, a run 990+10 gives 1000 and
            // is stored as 0.
            m_expected.nextAllocation = uint32_t(hint < m_vh.totalBlocks ? hint : 0);
        } else {
            noSpace = true;
        }
        if (o.count > largest) largest = o.count;
    }
    // Without a memory limit the buffer holds the largest extent up to the cap: with 4096-byte
    // blocks, 100 blocks need 409600 bytes, while 1000 blocks are cut to 2097152.
    uint64_t want = m_memoryLimit ? 4096 : uint64_t(largest) * m_vh.blockSize;
    if (want > kMaxCopy) want = kMaxCopy;
    if (want < m_vh.blockSize) want = m_vh.blockSize;
    if (m_copySize < want) {
        if (m_copyBuffer) m_memMgr->Free(m_copyBuffer);
        m_copyBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(want, 0));
        m_copySize = m_copyBuffer ? uint32_t(want) : 0;
        if (!m_copyBuffer) return api::ERR_NOMEMORY;
    }
    bool anyMoved = false;
    api::status_t folder = api::OK;
    for (uint32_t i = 0; i < m_owners.Count(); i++) {
        HfsOverlapOwner& o = m_owners[i];
        if (!o.newStart) continue;
        api::status_t st = MoveOwner(&o);
        // Other errors leave just this owner unmoved, and the loop goes on with the next.
        if (st == api::ERR_USERBREAK || st == api::ERR_NOMEMORY) return st;
        if (!st) o.moved = anyMoved = true;
        folder = EnsureDamagedFiles();
        if (folder == api::ERR_NOMEMORY) return folder;
    }
    // Blocks: moved extents give their old run back, unmoved ones their new
    // run; blocks an unmoved owner still claims stay used.
    for (uint32_t i = 0; i < m_owners.Count(); i++) {
        const HfsOverlapOwner& o = m_owners[i];
        if (o.moved) {
            // Freed block by block, because another moved owner may have shared part of this run
            // and freed it already.
            for (uint32_t b = 0; b < o.count; b++)
                if (m_volBitmap->IsUsed(o.start + b, 1)) m_volBitmap->MarkFree(o.start + b, 1);
        } else if (o.newStart) {
            m_volBitmap->MarkFree(o.newStart, o.count);
        }
    }
    // This has to follow the frees. If a moved owner had 100+10 and an unmoved one has 105+10, the
    // loop above frees 100 to 109 and this one marks 105 to 114 again, leaving 100 to 104 free.
    for (uint32_t i = 0; i < m_owners.Count(); i++)
        if (!m_owners[i].moved) MarkRunUsed(m_owners[i].start, m_owners[i].count);
    if (noSpace) HFS_CHECK_MSG(m_sink, "No free space for new extents.");
    m_owners.Reset();
    // One moved extent is enough for OK; otherwise the last status of EnsureDamagedFiles is
    // returned.
    return anyMoved ? api::OK : folder;
}

} // namespace VORN
