// The HFS+ checker's entry and driver: the checker volume (mounted without
// log, read-only unless repair is allowed), the loop of check and repair
// passes, the mark-clean mode and the result record.
#include "fslib/chkhfs.h"
#include <cstring>
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// Builds an object in memory from the given manager. There is no matching delete, so an object
// made here must be ended by an explicit destructor call and Free on the same manager, as CheckHfs
// does. When Alloc gives null the constructor does not run and null comes back.
template <class T, class... A>
T* MmNew(api::IMemoryManager* mm, A&&... args) {
    void* p = mm->Alloc(sizeof(T), 0);
    return p ? ::new (p) T(std::forward<A>(args)...) : nullptr;
}

constexpr uint32_t kMaxPass = 3; // the first pass and three rechecks

} // namespace

// Runs one checker for one volume and destroys it again. On a missing manager or device, or when
// the checker can't be allocated, it returns before result is touched, so a caller must look at
// the return code first.
api::status_t CheckHfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                       api::ITime* time, api::IMessage* sink, api::ILog*, const FsCheckOptions* options,
                       FsCheckResult* result) {
    if (!mm || !device) return api::ERR_INVALIDARG;
    if (options && options->badBlocks) HFS_CHECK_MSG(sink, "Bad blocks recovery is not implemented.");
    CCheckHfs* checker = MmNew<CCheckHfs>(mm, mm, sm, time);
    if (!checker) return api::ERR_NOMEMORY;
    const api::status_t st = checker->Check(sink, device, options);
    // The record lives inside the checker and must be copied before the destructor runs. Check can
    // return early with the status still at FS_CHECK_STARTED, so a failure is turned into
    // FS_CHECK_ERRORS here.
    if (result) {
        *result = checker->Result();
        if (st) result->status = FS_CHECK_ERRORS;
    }
    checker->~CCheckHfs();
    mm->Free(checker);
    return st;
}

// Each list is tied to the memory manager here and emptied in Reset, so a new list member needs a
// line in both places.
CCheckHfs::CCheckHfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time)
    : CFileSystemHfs(mm, sm, time, nullptr) {
    for (auto& list : m_unused) list.Init(mm);
    m_crosslinks.Init(mm);
    m_owners.Init(mm);
    m_badExtents.Init(mm);
    m_forkAllocations.Init(mm);
    m_valences.Init(mm);
    m_bsdFixes.Init(mm);
    m_flagFixes.Init(mm);
    m_children.Init(mm);
    m_folderValences.Init(mm);
    m_folderCounts.Init(mm);
    m_missingThreadIds.Init(mm);
    m_threadFixes.Init(mm);
    m_nameFixes.Init(mm);
    for (auto& list : m_attrOwners) list.Init(mm);
    m_preLeopard.Init(mm);
    m_linkTypes.Init(mm);
    m_bsdFlagFixes.Init(mm);
    m_linkChains.Init(mm);
    m_orphans.Init(mm);
    m_attrAllocations.Init(mm);
}

// Close comes last, after the checker's own buffers and bitmaps have been given back through the
// memory manager. m_volBitmap is only cleared, not destroyed.
CCheckHfs::~CCheckHfs() {
    Reset();
    for (auto*& b : m_nodeBitmaps) {
        if (b) b->Destroy();
        b = nullptr;
    }
    if (m_sparse) m_sparse->Destroy();
    m_sparse = nullptr;
    m_volBitmap = nullptr;
    if (m_copyBuffer) m_memMgr->Free(m_copyBuffer);
    m_copyBuffer = nullptr;
    Close();
}

// Puts the findings of a check back to their starting values. The state that spans the passes,
// such as m_errors, m_repaired, m_rechecks and m_result, is left alone, since Check handles it.
void CCheckHfs::Reset() {
    for (auto& list : m_unused) list.Clear();
    m_crosslinks.Clear();
    m_owners.Clear();
    m_badExtents.Clear();
    m_forkAllocations.Clear();
    m_valences.Clear();
    m_bsdFixes.Clear();
    m_flagFixes.Clear();
    m_children.Clear();
    m_folderValences.Clear();
    m_folderCounts.Clear();
    m_folderThreads = m_fileThreads = 0;
    m_lastThreadId = 1;
    m_threadFlag = false;
    m_missingThreadIds.Clear();
    m_threadFixes.Clear();
    m_nameFixes.Clear();
    for (auto& list : m_attrOwners) list.Clear();
    m_attrFlagsWrong = false;
    m_outOfMemory = false;
    std::memset(&m_catalogLinks, 0, sizeof(m_catalogLinks));
    std::memset(&m_chainLinks, 0, sizeof(m_chainLinks));
    m_preLeopard.Clear();
    m_dirLinksSeen = m_dirInodesSeen = 0;
    m_fileLinksWrong = m_dirLinksWrong = m_dirLinkFolderWrong = false;
    m_linkTypes.Clear();
    m_bsdFlagFixes.Clear();
    m_linkChains.Clear();
    m_orphans.Clear();
    m_attr = PendingAttribute{};
    m_orphanAttributes = false;
    m_attrAllocations.Clear();
    for (auto& v : m_verdict) v = HfsTreeVerdict{};
    for (bool& c : m_treeHeaderChanged) c = false;
    m_primaryGood = m_alternateGood = true;
}

// The volume header must be loaded before the block buffer, because its block size gives the
// buffer's size. m_mounted is set only after every allocation has succeeded.
api::status_t CCheckHfs::Mount(api::IDeviceRWBlock* device) {
    api::IDeviceRWBlock* devices[1] = {device};
    const uint64_t options = m_repair ? 0 : HFS_MOUNT_READ_ONLY;
    if (api::status_t st = StoreDevices(devices, 1, options)) return st;
    // A device that is itself read-only keeps the volume read-only even when repair was asked for.
    m_readOnly = !m_repair || device->IsReadOnly();
    m_options = options;
    m_stateWord |= HFS_SW_NO_ZONE | HFS_SW_INITIALISED;
    uint32_t mountState = 0;
    if (api::status_t st = LoadVolumeHeader(true, &mountState)) {
        if (st == api::ERR_NOTRECOGNIZED) HFS_CHECK_MSG(m_sink, "This is not an HFS+ volume.");
        return st;
    }
    if (mountState & HFS_MS_JOURNAL_REPLAYED) HFS_CHECK_MSG(m_sink, "Journal is replayed.");
    else if (mountState & HFS_MS_JOURNAL_NOT_EMPTY) HFS_CHECK_MSG(m_sink, "Journal is not replayed 'cause read-only.");
    // Both values come from disk. A zero block size would give an empty buffer and zero offsets,
    // so the volume is refused before anything is sized by it.
    if (!m_vh.blockSize || !m_vh.totalBlocks) return api::ERR_INCONSISTENT;
    m_block = static_cast<uint8_t*>(m_memMgr->Alloc(m_vh.blockSize, api::MEM_ZERO));
    m_bitmap = api::CMemBased<CWndBitmap>::New(m_memMgr);
    // Each step runs only if the one before it gave an object, so the single test of m_forks below
    // also covers the bitmap and the allocator.
    if (m_bitmap) m_alloc = MmNew<CHfsAllocator>(m_memMgr, m_bitmap, &m_vh, &m_headerDirty, m_log);
    if (m_alloc) m_forks = MmNew<CHfsForks>(m_memMgr, m_memMgr, m_log, m_device, &m_vh, &m_headerDirty, m_alloc);
    if (!m_forks || !m_block) return api::ERR_NOMEMORY;
    m_mounted = true;
    return api::OK;
}

// Mounts the volume, runs the passes, then fills m_result. An error code means that the check
// could not be carried out; damage that was found is reported through m_result.status with
// api::OK.
api::status_t CCheckHfs::Check(api::IMessage* sink, api::IDeviceRWBlock* device, const FsCheckOptions* options) {
    m_sink = sink;
    std::memset(&m_result, 0, sizeof(m_result));
    m_result.status = FS_CHECK_STARTED;
    if (options) {
        // The first 8 reserved bytes hold the flags and the next 8 the memory limit. Copying them
        // as bytes asks nothing of their alignment.
        std::memcpy(&m_flags, options->reserved, 8);
        std::memcpy(&m_memoryLimit, options->reserved + 8, 8);
        m_repair = options->repair != 0;
    }
    // Zero stays zero, while a small limit is raised: 100 becomes 8192.
    if (m_memoryLimit && m_memoryLimit < 8192) m_memoryLimit = 8192;
    const bool markClean = (m_flags & HFS_CHECK_MARK_CLEAN) != 0;
    // Mark-clean wins over repair. The volume is then mounted read-only, and MarkCleanOnDisk lifts
    // that just for its own writes.
    if (markClean) m_repair = false;
    if (api::status_t st = Mount(device)) return st;

    HFS_CHECK_MSG(sink, "Type of the filesystem is HFS+.");
    if (!(m_vh.attributes & HFS_ATTR_UNMOUNTED)) HFS_CHECK_MSG(sink, "Volume is marked as dirty.");
    HFS_CHECK_MSG(sink, "Serial number %08X-%08X.", unsigned(m_vh.volumeId >> 32), unsigned(m_vh.volumeId));
    m_result.journalBytes = JournalBytes();
    if (!m_repair) m_readOnly = true;

    uint32_t pass = 0;
    for (;;) {
        // The errors are cleared before the check and again before the repair, so the tests that
        // follow see only what the latest step found.
        m_errors = 0;
        m_recheck = true;
        if (api::status_t st = CheckPass(pass)) return st;
        if (api::status_t st = Trusted()) return st;
        // Passes 0, 1 and 2 may be followed by a repair, but pass 3 only checks, so there are at
        // most three repairs and m_rechecks ends at 3 at most.
        if (pass >= kMaxPass || m_errors == 0 || m_errors == HFS_CHECK_UNREPAIRABLE || !m_repair) break;
        m_errors = 0;
        if (api::status_t st = RepairPass()) return st;
        if (api::status_t st = Trusted()) return st;
        if (m_errors == HFS_CHECK_UNREPAIRABLE) break;
        // The repair must reach the device before m_repaired is set; otherwise a failed write
        // could still count as a repair.
        if (api::status_t st = Flush(1)) return st;
        m_repaired = true;
        // When m_recheck was cleared during the pass, the repair is taken as final. The errors are
        // zeroed so that the status below becomes FS_CHECK_REPAIRED and not FS_CHECK_ERRORS.
        if (!m_recheck) {
            m_errors = 0;
            break;
        }
        HFS_CHECK_MSG(sink, "Rechecking volume.");
        m_rechecks++;
        pass++;
    }

    m_result.totalClusters = m_vh.totalBlocks;
    m_result.freeClusters = m_volBitmap ? m_volBitmap->GetFreeCount() : m_vh.freeBlocks;
    m_result.clusterSize = m_vh.blockSize;
    m_result.files = m_vh.fileCount;
    m_result.directories = m_vh.folderCount;
    m_result.directoryBytes = m_vh.catalogFile.logicalSize;
    // With errors left, the header's figures can't be relied on, so the checker's own counts
    // replace them.
    if (m_errors) {
        m_result.files = m_files;
        m_result.directories = m_folders;
        m_result.directoryBytes = m_expected.catalogFile.logicalSize;
        m_result.status = FS_CHECK_ERRORS;
        if (m_errors == HFS_CHECK_UNREPAIRABLE) HFS_CHECK_MSG(sink, "The volume \"%s\" can't be repaired.", VolumeNameText());
        if (m_rechecks)
            HFS_CHECK_MSG(sink, "The volume \"%s\"can't be repaired after %u attempts.", VolumeNameText(), m_rechecks);
    } else if (!(m_vh.attributes & HFS_ATTR_UNMOUNTED)) {
        // In repair mode the bit goes out through the normal header flush. The mark-clean branch
        // has a read-only mount and must write the headers itself.
        if (m_repair) {
            m_vh.attributes |= HFS_ATTR_UNMOUNTED;
            MarkHeader(HFS_DIRTY_ATTRIBUTES);
            if (api::status_t st = Flush(1)) return st;
        } else if (markClean && (m_result.status == FS_CHECK_STARTED || m_result.status == FS_CHECK_MINOR)) {
            if (api::status_t st = MarkCleanOnDisk()) return st;
        }
    }
    // A successful repair overrides any status set by a pass. Otherwise only FS_CHECK_STARTED is
    // replaced, so a status such as FS_CHECK_MINOR survives.
    if (m_repaired && !m_errors) m_result.status = FS_CHECK_REPAIRED;
    else if (m_result.status == FS_CHECK_STARTED)
        m_result.status = (m_stateWord & HFS_SW_JOURNAL_NOT_EMPTY) && !m_repair ? FS_CHECK_JOURNAL_PENDING : FS_CHECK_CLEAN;
    for (uint32_t i = 0; i < m_badRuns.GetCount(); i++) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        m_badRuns.GetRun(i, &vcn, &lcn, &length);
        // Sparse runs stand for no clusters on the device. Runs of 5 clusters, a sparse gap and 3
        // clusters give badClusters 8 and badFragments 2.
        if (lcn == CRunList::SPARSE_LCN) continue;
        m_result.badClusters += length;
        m_result.badFragments++;
    }
    return api::OK;
}

// The journal's size from its info block (its size field, big-endian at 44).
uint64_t CCheckHfs::JournalBytes() {
    if (!(m_vh.attributes & HFS_ATTR_JOURNALED) || !m_vh.journalInfoBlock ||
        m_vh.journalInfoBlock >= m_vh.totalBlocks || !m_block)
        return 0;
    // The product needs 64 bits: block 0x200000 of 4096 bytes starts at 0x200000000.
    const uint64_t offset = uint64_t(m_vh.journalInfoBlock) * m_vh.blockSize;
    if (BlockIo(&offset, m_vh.blockSize, m_block, HFS_IO_READ)) return 0;
    uint64_t size = 0;
    // The highest byte comes first, so 00 00 00 00 00 80 00 00 gives 0x800000, or 8388608 bytes.
    for (uint32_t i = 0; i < 8; i++) size = size << 8 | m_block[44 + i];
    return size;
}

// Only the unmounted bit, in both headers, straight on the device.
api::status_t CCheckHfs::MarkCleanOnDisk() {
    m_vh.attributes |= HFS_ATTR_UNMOUNTED;
    // The read-only mark is lifted for these writes and put back at the end. The steps below test
    // st instead of returning, so the restore and the Free are reached on failure too.
    const bool readOnly = m_readOnly;
    m_readOnly = false;
    api::status_t st = api::OK;
    // The read starts at byte 0 and must hold the whole header at HFS_HEADER_OFFSET. A small
    // block, such as 512 bytes, would end before it, so 4096 is used instead.
    const uint32_t unit = m_vh.blockSize > HFS_HEADER_OFFSET + HFS_HEADER_SIZE ? m_vh.blockSize : 4096;
    auto* block = static_cast<uint8_t*>(m_memMgr->Alloc(unit, 0));
    if (!block) st = api::ERR_NOMEMORY;
    const uint64_t zero = 0;
    if (!st) st = BlockIo(&zero, unit, block, HFS_IO_READ);
    // The attributes start at byte 4 of the header, so 0x00000100 lies on disk as 00 00 01 00 and
    // its set bit is in byte 6. A header that already has the bit is not rewritten.
    if (!st && !(block[HFS_HEADER_OFFSET + 6] & 0x01)) {
        block[HFS_HEADER_OFFSET + 6] |= 0x01; // bit 8 of the big-endian attributes
        st = BlockIo(&zero, unit, block, HFS_IO_WRITE);
    }
    // The same buffer is used again, but the alternate header starts at its byte 0, so
    // HFS_HEADER_OFFSET is not added here.
    if (!st) st = AltHeaderIo(block, false);
    if (!st && !(block[6] & 0x01)) {
        block[6] |= 0x01;
        st = AltHeaderIo(block, true);
    }
    if (block) m_memMgr->Free(block);
    if (!st) st = m_device->Flush();
    m_readOnly = readOnly;
    // Drops any header write still pending in memory, on failure as well.
    m_headerDirty = 0;
    return st;
}

// Returns a buffer of the checker that the next call overwrites. Without a catalog or a thread
// record the text is empty, so the messages can print it without a test.
const char* CCheckHfs::VolumeNameText() {
    // The root folder's thread holds the volume name.
    m_nameText[0] = 0;
    if (!m_catalog) return m_nameText;
    HfsCatalogKey key{};
    // A thread key has an empty name, which leaves 4 bytes of parent id and 2 of name length.
    key.keyLength = 6;
    key.parentID = HFS_ID_ROOT_FOLDER;
    alignas(8) uint8_t record[sizeof(HfsCatalogThread)];
    uint32_t length = 0;
    if (m_catalog->SearchRecord(&key, HFS_ID_ROOT_FOLDER, record, sizeof(record), &length, nullptr)) return m_nameText;
    HfsCatalogThread thread;
    // Zeroing first means that a record shorter than the structure leaves zeros behind, not stale
    // bytes. The length read from disk is then capped at 255 units before the conversion.
    std::memset(&thread, 0, sizeof(thread));
    std::memcpy(&thread, record, length < sizeof(thread) ? length : sizeof(thread));
    HfsUnitsToText(thread.name, thread.nameLength > 255 ? 255 : thread.nameLength, m_nameText, sizeof(m_nameText));
    return m_nameText;
}

} // namespace VORN
