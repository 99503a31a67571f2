// One check pass and one repair pass of the HFS+ checker, in their order:
// system forks and trees, tree verification with the leaf-record checks,
// crosslinks, the allocation bitmap and the volume headers; then the tree
// rebuilds or map repairs, overlap moves, the bitmap and the header.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// Indexes into m_verdict, m_nodeBitmaps, m_unused and m_treeHeaderChanged; RebuildTree uses the
// same numbers for its tree slots.
enum { kExtents = 0, kCatalog = 1, kAttributes = 2 };

} // namespace

// Creates the tree object if the slot is empty and reuses it on a later pass. On failure the slot
// is null again, and m_forks has dropped its pointer before the object is destroyed, so it keeps
// no dangling tree.
api::status_t CCheckHfs::OpenCheckedTree(uint32_t fileId, CTreeHfs** tree) {
    if (!*tree) {
        void* p = m_memMgr->Alloc(sizeof(CTreeHfs), 0);
        if (!p) return api::ERR_NOMEMORY;
        *tree = ::new (p) CTreeHfs(m_memMgr, static_cast<IHfsTreeHost*>(this), fileId);
    }
    const api::status_t st = CHfsTreeChecker::CheckOpen(*tree, m_sink, GetTreeFork(fileId));
    if (st) {
        // A tree that cannot be opened is not kept: nothing may write its header.
        if (fileId == HFS_ID_EXTENTS) m_forks->SetExtentsTree(nullptr);
        if (fileId == HFS_ID_ATTRIBUTES) m_forks->SetAttributesTree(nullptr);
        (*tree)->~CTreeHfs();
        m_memMgr->Free(*tree);
        *tree = nullptr;
    }
    return st;
}

// Damage found in the tree does not come back as a status: it goes into m_errors and the verdict,
// and OK means just that the verification ran. Callers therefore look at m_errors or the verdict
// afterwards. The node bitmap and the list of unused nodes are kept for RepairPass.
api::status_t CCheckHfs::VerifyTree(CTreeHfs* tree, uint32_t index, HfsLeafCallback callback) {
    if (!m_nodeBitmaps[index]) {
        m_nodeBitmaps[index] = api::CMemBased<CSpBitmap>::New(m_memMgr);
        if (!m_nodeBitmaps[index]) return api::ERR_NOMEMORY;
    }
    HfsTreeVerdict& v = m_verdict[index];
    if (api::status_t st = CHfsTreeChecker::Verify(tree, m_sink, m_nodeBitmaps[index], callback, this, true, &v,
                                                   &m_unused[index]))
        return st;
    if (v.status) SetErrors(uint32_t(v.status));
    if (v.rebuild) NoteError();
    m_treeHeaderChanged[index] = tree->IsHeaderDirty();
    return api::OK;
}

// A catalog leaf record: counted, checked and its forks accounted; a later
// memory-limited walk only marks the forks again.
api::status_t CCheckHfs::OnCatalogRecord(void* context, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                                         uint32_t dataSize, int32_t*) {
    auto* self = static_cast<CCheckHfs*>(context);
    // Two bytes are needed for the record type, and eight for the key's length, parent id and name
    // length.
    if (dataSize < 2 || keySize < 8) return api::OK;
    alignas(8) uint8_t hostKey[sizeof(HfsCatalogKey) + 8] = {};
    uint8_t diskKey[sizeof(HfsCatalogKey) + 8] = {};
    // A short key is padded with zeros and a long one cut, so the swap works on a full-sized
    // buffer and not on the bytes of the node.
    std::memcpy(diskKey, key, keySize < sizeof(diskKey) ? keySize : sizeof(diskKey));
    SwapCatalogKeyFromDisk(hostKey, diskKey);
    alignas(8) HfsCatalogKey catalogKey;
    std::memcpy(&catalogKey, hostKey, sizeof(catalogKey));
    if (catalogKey.nameLength > HFS_CATALOG_NAME_MAX) catalogKey.nameLength = HFS_CATALOG_NAME_MAX;
    const uint16_t type = api::GetBe16(data);
    if (self->m_firstWalk) {
        // The root folder is left out, as the volume header's folder count does not include it.
        // The folder id lies at offset 8, hence the 12 bytes required.
        if (type == HFS_REC_FOLDER && dataSize >= 12 && api::GetBe32(data + 8) != HFS_ID_ROOT_FOLDER) self->m_folders++;
        if (type == HFS_REC_FILE) self->m_files++;
        return self->CheckCatalogRecord(catalogKey, data, dataSize);
    }
    if (type != HFS_REC_FILE || dataSize != sizeof(HfsCatalogFile)) return api::OK;
    HfsCatalogFile file;
    SwapCatalogRecordFromDisk(&file, data, sizeof(file));
    // Ids up to 15 are reserved for the system; CheckPass accounts the system forks from the
    // header itself.
    if (file.fileID <= 15) return api::OK;
    return self->CheckFork(&file.dataFork, &file.resourceFork, file.fileID, &catalogKey);
}

// One full check, in an order where later steps lean on earlier ones. Stopping early on damage
// still returns OK, with the finding in m_errors or a verdict; a nonzero status means that the
// check itself could not go on. m_expected starts as a copy of the header and is what RepairPass
// later writes.
api::status_t CCheckHfs::CheckPass(uint32_t pass) {
    std::memcpy(&m_expected, &m_vh, sizeof(m_expected));
    m_firstWalk = true;
    m_result.fileBytes = 0;
    m_extentsMarked = 0;
    if (pass > 0) Reset();
    if (m_memoryLimit) {
        // The allocation file must be readable from the header alone.
        const uint64_t bytes = m_vh.totalBlocks > 0xFFFFFFF8u ? 0x20000000ull : (uint64_t(m_vh.totalBlocks) + 7) / 8;
        // Rounded up twice, to bytes and then to blocks: 1000000 blocks need 125000 bytes of
        // bitmap, which is 31 blocks of 4096.
        const uint64_t need = (bytes + m_vh.blockSize - 1) / m_vh.blockSize;
        uint64_t sum = 0;
        bool ok = true;
        for (const HfsExtentDescriptor& x : m_expected.allocationFile.extents) {
            // The eight header extents must add up to exactly the needed blocks, with no empty
            // extent before that point. A file that is longer, or that continues in the overflow
            // tree, is refused.
            if (x.blockCount == 0 && sum < need) ok = false;
            sum += x.blockCount;
            if (sum > need) ok = false;
        }
        if (!ok || sum != need) {
            HFS_CHECK_MSG(m_sink, "Can not use memory limit 'cause AllocationFile is not valid.");
            return api::ERR_INVALIDARG;
        }
    }
    if (api::status_t st = SetupBitmap()) return st;

    // The extents tree comes first and is handed to m_forks before the other forks are checked,
    // since their overflow extents are looked up in it.
    if (api::status_t st = CheckFork(&m_vh.extentsFile, nullptr, HFS_ID_EXTENTS, nullptr)) return st;
    if (m_errors) return api::OK;
    if (api::status_t st = OpenCheckedTree(HFS_ID_EXTENTS, &m_extents)) return st;
    m_forks->SetExtentsTree(m_extents);
    if (api::status_t st = CheckFork(&m_vh.catalogFile, nullptr, HFS_ID_CATALOG, nullptr)) return st;
    if (m_errors) return api::OK;
    if (api::status_t st = OpenCheckedTree(HFS_ID_CATALOG, &m_catalog)) return st;
    HFS_CHECK_MSG(m_sink, m_catalog->keyCompareType() == HFS_KEY_BINARY && m_vh.signature == HFS_SIG_X
                              ? "Detected case-sensitive catalog."
                              : "Detected case-insensitive catalog.");
    if (api::status_t st = CheckFork(&m_vh.attributesFile, nullptr, HFS_ID_ATTRIBUTES, nullptr)) return st;
    if (m_errors) return api::OK;
    // Volumes without attributes have a zero size here; m_attributes can then stay null, which is
    // why the steps below test it.
    if (m_vh.attributesFile.logicalSize) {
        if (api::status_t st = OpenCheckedTree(HFS_ID_ATTRIBUTES, &m_attributes)) return st;
        // With 8192-byte nodes this gives (8192 - 20) / 2 - 284 = 3802; the mask rounds an odd
        // result down to even.
        m_maxInlineAttr = ((m_attributes->nodeSize() - 20) / 2 - 284) & ~1u;
        m_forks->SetAttributesTree(m_attributes);
    }
    if (api::status_t st = CheckFork(&m_vh.allocationFile, nullptr, HFS_ID_ALLOCATION, nullptr)) return st;
    if (api::status_t st = CheckFork(&m_vh.startupFile, nullptr, HFS_ID_STARTUP, nullptr)) return st;
    if (m_errors) return api::OK;
    // The volume's own bitmap reads the allocation file once the trees are open.
    if (!m_bitmapLoaded) {
        if (api::status_t st = LoadBitmap(true)) return st;
        m_bitmapLoaded = true;
    }

    if (api::status_t st = VerifyTree(m_extents, kExtents, nullptr)) return st;
    if (m_errors) return api::OK;
    // Emptied first so that a repeated pass does not add the same runs twice. A depth of 0 is a
    // tree without records, which has no bad blocks to load.
    m_badRuns.Truncate(0);
    if (m_extents->treeDepth() != 0) {
        if (api::status_t st = m_extents->LoadBadBlocks(&m_badRuns)) return st;
    }
    MarkBadBlocks();
    // OnCatalogRecord counts up during the walk, so the counters are reset right before it. 16 is
    // the first id open to user files and folders.
    m_files = m_folders = 0;
    m_nextId = 16;
    if (api::status_t st = VerifyTree(m_catalog, kCatalog, &OnCatalogRecord)) return st;
    if (m_errors) return api::OK;
    CheckThreadCounts();
    if (api::status_t st = FindPrivateDirs()) return st;
    if (m_fileLinkId && m_firstWalk) {
        HFS_CHECK_MSG(m_sink, "Checking multi-linked files.");
        const api::status_t st = CheckFileLinks();
        if (st && st != api::ERR_NOFILEEXISTS) return st; // a missing thread is reported and rebuilt elsewhere
    }
    if (api::status_t st = CheckValences()) return st;
    if (api::status_t st = CheckLoops()) return st;
    if (m_errors == HFS_CHECK_UNREPAIRABLE) return api::OK;
    if (m_attributes) {
        if (api::status_t st = VerifyTree(m_attributes, kAttributes, &OnAttributeRecord)) return st;
        if (api::status_t st = FinishAttributes()) return st;
        // With the attributes tree due for a rebuild, the steps that compare its contents are left
        // for a later pass.
        if (m_verdict[kAttributes].rebuild) return api::OK;
    }
    if (m_firstWalk) CompareAttributeOwners();
    // Must be cleared before BitmapCycles: from here on OnCatalogRecord no longer counts or checks
    // records and just accounts the forks of files.
    m_firstWalk = false;
    if (m_memoryLimit) {
        if (api::status_t st = BitmapCycles()) return st;
        if (m_errors) return api::OK;
    }
    // CollectOverlaps turns the crosslinked runs into m_owners and empties the run list; m_owners
    // then keeps the volume from counting as clean below.
    if (m_crosslinks.Count()) {
        if (api::status_t st = CollectOverlaps()) return st;
    }
    if (m_dirLinkId || m_dirLinksSeen || m_dirInodesSeen) {
        if (api::status_t st = CheckDirLinks()) return st;
        if (api::status_t st = CheckLinkLoops()) return st;
    }
    if (!m_memoryLimit) {
        // With false the bitmap is compared, while RepairPass passes true to correct it. Under a
        // memory limit BitmapCycles has done the comparison.
        if (api::status_t st = CheckBitmap(false)) return st;
    }
    HFS_CHECK_MSG(m_sink, "Checking volume information.");
    CheckVolumeHeader();

    // Each list or flag here stands for a repair still to be made. A new kind of repair has to be
    // added to this test as well, or a volume that needs it would pass as clean.
    bool clean = m_primaryGood && m_alternateGood && !m_owners.Count() && !m_badExtents.Count() &&
                 !m_forkAllocations.Count() && !m_valences.Count() && !m_folderCounts.Count() && !m_bsdFixes.Count() && !m_flagFixes.Count() &&
                 !m_missingThreadIds.Count() && !m_attrFlagsWrong && !m_nameFixes.Count() && !m_threadFlag;
    clean = clean && !m_fileLinksWrong && !m_dirLinksWrong && !m_dirLinkFolderWrong && !m_orphanAttributes &&
            !m_linkTypes.Count() && !m_bsdFlagFixes.Count() && !m_linkChains.Count() && !m_orphans.Count() &&
            !m_attrAllocations.Count();
    for (uint32_t i = 0; i < 3; i++) clean = clean && !m_treeHeaderChanged[i] && !m_verdict[i].repairMap;
    if (!clean) NoteError();
    // The repair steps set this again when their changes call for another check pass.
    m_recheck = false;
    return api::OK;
}

// Works off what CheckPass recorded. A rebuild ends the pass at once, because the other findings
// were made against the old trees; m_recheck asks for a new check instead. Otherwise trees come
// first, then records, overlaps, the bitmap and last the header, which takes its values from the
// steps before it.
api::status_t CCheckHfs::RepairPass() {
    if (m_verdict[kExtents].rebuild || m_verdict[kCatalog].rebuild || m_verdict[kAttributes].rebuild) {
        const api::status_t st = RebuildTrees();
        // A tree that cannot be rebuilt is a result of the check and not a failure of the pass, so
        // it is noted in m_errors and OK is returned.
        if (st == api::ERR_NOTSUPPORTED) SetErrors(HFS_CHECK_UNREPAIRABLE);
        else if (st) return st;
        m_recheck = true;
        return api::OK;
    }
    CTreeHfs* trees[3] = {m_extents, m_catalog, m_attributes};
    for (CTreeHfs* tree : trees) {
        if (tree && tree->IsHeaderDirty()) {
            if (api::status_t st = CHfsTreeChecker::ClearReserved(tree)) return st;
        }
    }
    for (uint32_t i = 0; i < 3; i++) {
        // The map is repaired from the node bitmap that VerifyTree filled, so a tree without one
        // is passed over.
        if (!trees[i] || !m_verdict[i].repairMap || !m_nodeBitmaps[i]) continue;
        if (api::status_t st = CHfsTreeChecker::RepairMap(trees[i], m_nodeBitmaps[i], m_sink)) return st;
        m_verdict[i].repairMap = false;
    }
    for (uint32_t i = 0; i < 3; i++) {
        if (!trees[i] || !m_unused[i].Count()) continue;
        if (api::status_t st = CHfsTreeChecker::EraseNodes(trees[i], &m_unused[i], m_sink)) return st;
        m_unused[i].Reset();
    }
    for (const bool directories : {false, true}) {
        // A reference, so that clearing it after a successful repair resets the right member.
        bool& wrong = directories ? m_dirLinksWrong : m_fileLinksWrong;
        if (!m_catalog || !wrong) continue;
        m_recheck = true;
        if (api::status_t st = RepairLinkChains(directories)) return st;
        wrong = false;
    }
    if (api::status_t st = ApplyFixes()) return st;
    if (m_catalog && m_threadFlag) {
        m_recheck = true;
        if (api::status_t st = FixThreads()) return st;
        m_threadFlag = false;
    }
    if (m_catalog && m_missingThreadIds.Count()) {
        m_recheck = true;
        if (api::status_t st = FixMissingThreads()) return st;
    }
    if (api::status_t st = ApplyFixes()) return st;
    if (m_attributes && m_orphanAttributes) {
        m_recheck = true;
        if (api::status_t st = FixOrphanAttributes()) return st;
        m_orphanAttributes = false;
    }
    if (m_catalog && m_attrFlagsWrong) {
        m_recheck = true;
        if (api::status_t st = FixAttributeFlags()) return st;
        m_attrFlagsWrong = false;
    }
    if (m_owners.Count()) {
        m_recheck = true;
        // Has to run before the bitmap is written and the free blocks are counted, as it takes new
        // runs and frees shared ones.
        if (api::status_t st = FixOverlaps()) return st;
    }
    if (!m_memoryLimit) {
        if (api::status_t st = CheckBitmap(true)) return st;
    } else {
        m_expected.freeBlocks = uint32_t(m_volBitmap->GetFreeCount());
    }
    m_expected.attributes |= HFS_ATTR_UNMOUNTED | 0x80000000u;
    // Here the header takes over what the repairs collected in m_expected, such as the new fork
    // starts set by MoveOwner. The attribute bits are set above, before the comparison, so a
    // difference in them alone is enough to cause the copy.
    if (std::memcmp(&m_expected, &m_vh, sizeof(m_vh)) != 0) {
        std::memcpy(&m_vh, &m_expected, sizeof(m_vh));
        MarkHeader(HFS_DIRTY_PRIMARY | 0x2);
    }
    // Marked even when nothing differed, so a repair pass that gets this far leaves the primary
    // header due for writing.
    MarkHeader(HFS_DIRTY_PRIMARY);
    return api::OK;
}

} // namespace VORN
