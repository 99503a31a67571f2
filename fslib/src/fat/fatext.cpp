// Growing a mounted FAT volume in place. The data area never moves as a
// whole: the new layout keeps the first data sector congruent to the old one
// modulo the new cluster size, so every new cluster covers a whole number of
// old clusters and data only moves where the larger system area covers it or
// where a doubled cluster cannot keep its old clusters together.
//
// The tree is walked twice: a planning pass that makes every decision and
// finds every inconsistency without writing, then the same walk on disk. In
// the disk pass the volume reads and writes through a remapping device, so
// directories whose clusters moved are written to their new place by their
// own flush. The boot sector and FAT of the new layout are written last and
// the volume object is rebuilt from the disk as the new type.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/emptymessage.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatformat.h"
#include "fslib/fatpath.h"
#include "fslib/maintenance.h"
#include "fslib/mappedrwblock.h"

namespace VORN {

namespace {

constexpr const char* kBreakQuestion =
    "If you break the operation file system will be inconsistancy\nDo you really want to break the operation?";
// A directory tree deeper than this is taken for a loop.
constexpr uint32_t kMaxDepth = 2048;

// Both passes run the same functions and must reach the same decisions. Plan changes bitmaps and
// the target FAT in memory; Disk starts again from the same state and repeats the allocations in
// the same order, so cluster numbers learned in Plan, such as those in dirMap, still hold.
enum class Pass { Plan, Disk };

// Rounds up: 4097 by 4096 gives 2, and zero gives 0. The divisor must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Root files whose contents a grow does not carry.
bool IsSwapFile(const char* name) {
    return FatSameTextNoCase(name, "PAGEFILE.SYS") || FatSameTextNoCase(name, "HIBERFIL.SYS") ||
           FatSameTextNoCase(name, "SWAPFILE.SYS");
}

} // namespace

// State shared by both passes of one grow. It owns the target volume, the claimed bitmap and the
// path buffer, and borrows the source, the message sink and the bad area list. What Plan decides
// is kept here for Disk, so one object has to serve both.
struct FatGrowContext {
    api::IMemoryManager* mm = nullptr;
    api::IMessage* sink = nullptr;
    api::ILog* log = nullptr;
    CFileSystemFat* src = nullptr;
    CFileSystemFat* dst = nullptr;
    // Stands in for the source's device during the disk pass and redirects sectors by sectorMap,
    // which is why a directory can be flushed by the source and still land in its new place.
    CMappedRWBlock<unsigned int> mapped;
    api::IDeviceRWBlock* rawDevice = nullptr;
    // Old sector to new sector, for pieces of directories that moved. File contents are copied
    // through a buffer and get no entry here.
    CRunList sectorMap;
    // Old first cluster to new first cluster of each subdirectory. Plan fills it and Disk reads
    // it, because a child's ".." must be written before its parent is relocated in that pass.
    CRunList dirMap;
    // Old clusters per new cluster: going from 4096 to 8192 bytes gives 2, an unchanged size gives
    // 1.
    uint32_t ratio = 1;
    char* path = nullptr;
    uint32_t pathSize = 0;
    // Source clusters already owned by some object. It exists in the planning pass only, where a
    // second owner means a cross link.
    CSpBitmap* claimed = nullptr;
    uint32_t usedClusters = 0;
    uint32_t dirs = 0;
    uint32_t files = 0;
    uint64_t srcType = 0, dstType = 0;
    uint32_t srcClusterBytes = 0, dstClusterBytes = 0;
    uint32_t srcSpc = 0, dstSpc = 0;
    // One past the last valid cluster number of each layout.
    uint32_t srcEnd = 0, dstEnd = 0;
    // "EA DATA. SF" of a FAT12/16 root.
    bool eaFound = false;
    // Chain starts before and after the relocation, and the index of the file's short entry in the
    // root.
    uint32_t eaOldFirst = 0, eaNewFirst = 0, eaIndex = 0;
    // Settled in the planning pass and kept for the disk pass, so the user is asked once and a
    // file found unfit in Plan is not touched again.
    bool eaDelete = false, eaSkip = false;
    // Length of the repacked file as counted by Plan; Disk needs it to allocate the whole chain
    // before it copies the first set.
    uint32_t eaDstClusters = 0;
    // The list ends with an element of zero length. OnFsExtend frees it after the context is gone.
    const FsBadArea* badAreas = nullptr;
    uint32_t depth = 0;
    // First clusters of the directories on the path from the root down; the first depth elements
    // are in use.
    uint32_t ancestors[kMaxDepth + 1] = {};

    FatGrowContext(api::IMemoryManager* memory, api::IMessage* messages, CFileSystemFat* source)
        : mm(memory), sink(messages), log(source->GetLog()), src(source) {
        sectorMap.Init(memory, CRunList::NO_LIMIT);
        dirMap.Init(memory, CRunList::NO_LIMIT);
    }
    ~FatGrowContext() { Teardown(); }

    api::status_t PlanExtend(uint32_t newSectors, uint64_t* targetType);
    api::status_t PlanTarget(uint64_t chosen, uint32_t newSectors, uint32_t spc, uint32_t fatSectors, uint32_t fats,
                             uint32_t rootSectors, uint32_t reserved, uint32_t firstData, uint32_t srcSpcNow);
    api::status_t ExtendPassInMemory();
    api::status_t ExtendPassOnDisk();
    api::status_t ScanFatForExtend(Pass pass);
    api::status_t MarkBadRanges();
    api::status_t RelocateTree(CFatDir* dir, uint32_t pathEnd, Pass pass);
    api::status_t RelocateEntry(CFatDir* dir, FatObjectInfo* record, uint32_t pathEnd, uint32_t parentNew,
                                Pass pass);
    api::status_t RelocateRootDirectory(Pass pass);
    api::status_t ConvertEaFile(Pass pass);
    api::status_t ConvertEaContents(Pass pass, uint8_t* entry);
    api::status_t RelocateObject(uint32_t first, uint64_t fileSize, CFatDir* dir, Pass pass, bool dropContents,
                                 uint32_t* newFirst);
    void ReleaseOldClusters(uint32_t first, uint32_t count);
    void Teardown();
    static api::status_t Rebuild(CFileSystemFat* volume, uint64_t typeBit);

    // Geometry of both layouts.
    uint64_t SourceSector(uint32_t cluster) const {
        // The cluster must be 2 or more, or the unsigned subtraction wraps. With data starting at
        // sector 100 and 8 sectors per cluster, cluster 5 begins at 100 + 3 * 8 = 124.
        return src->GetFirstDataSector() + (uint64_t(cluster - FAT_FIRST_CLUSTER) << src->m_spcShift);
    }
    uint64_t TargetSector(uint32_t cluster) const {
        return dst->GetFirstDataSector() + (uint64_t(cluster - FAT_FIRST_CLUSTER) << dst->m_spcShift);
    }
    // The target cluster holding a sector, 0 when none does.
    uint32_t TargetClusterOf(uint64_t sector) const {
        // Rounds down to the containing cluster. With data from sector 100 and 16 sectors per
        // cluster, sector 124 gives (24 >> 4) + 2 = 3. Zero can mean "none" because data clusters
        // are numbered from 2.
        if (sector < dst->GetFirstDataSector()) return 0;
        const uint64_t g = ((sector - dst->GetFirstDataSector()) >> dst->m_spcShift) + FAT_FIRST_CLUSTER;
        return g < dstEnd ? uint32_t(g) : 0;
    }
    api::status_t AppendPath(uint32_t at, const char* text, uint32_t length, uint32_t* end);
    api::status_t CheckBreak(Pass pass);
};

// --- control codes -----------------------------------------------------------------------------

api::status_t CFileSystemFat::OnQueryFatExtend() {
    // The sector count has 32 bits, so with 512-byte sectors the answer is 2 TiB less one sector.
    const uint64_t size = uint64_t(0xFFFFFFFF) << m_sectorShift;
    std::memcpy(m_ctl.output, &size, sizeof(size));
    if (m_ctl.returned) *m_ctl.returned = sizeof(size);
    return api::OK;
}

// Runs a whole grow: checks, an optional test of the added area, planning and conversion in a
// context, then the rebuild of this object. The device must already have the new size. A newSize
// equal to the current one succeeds without doing anything.
api::status_t CFileSystemFat::OnFsExtend(api::IMessage* sink, uint64_t verify, uint64_t newSize) {
    // The structural flag stays set when an earlier grow failed in its disk pass, so such a volume
    // is refused here until it is mounted again.
    if ((m_volumeFlags & FAT_VOL_STRUCTURAL) || !m_device || m_device->IsReadOnly()) return api::ERR_WRITEPROTECTED;
    // newSize is in bytes and rounds down to whole sectors: 1000000 bytes in 512-byte sectors give
    // 1953.
    const uint64_t newSectors64 = newSize >> m_sectorShift;
    if (newSectors64 > 0xFFFFFFFFull) {
        if (m_log) m_log->Print(api::LOG_W, 0, "FAT Volumes can not be greater than 2^32 sectors");
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    const uint32_t newSectors = uint32_t(newSectors64);
    const uint32_t current = GetTotalSectors();
    if (newSectors < current) {
        if (m_log) m_log->Print(api::LOG_T, 6, "FAT resize down is not implemented");
        return api::ERR_NOTSUPPORTED;
    }
    if (newSectors == current) return api::OK;
    // The volume object is rebuilt at the end: objects the caller still
    // holds would be left pointing at freed memory.
    if (m_openDirs > 1 || m_openFiles || m_openEnums) return API_ERR(m_log, api::ERR_FS_BADSTATE);
    if (m_log) m_log->Print(api::LOG_M, 2, "Resize FAT volume 0x%x -> 0x%x", current, newSectors);
    // The grow works from what is on the device, so pending changes must be written before the
    // layout is planned.
    if (api::status_t st = Flush(0)) return API_ERR(m_log, st);
    if (m_device->GetSize() < newSize) {
        if (m_log) m_log->Print(api::LOG_W, 0, "RWBlock do not have an access to new sectors");
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }

    CEmptyMessage quiet;
    api::IMessage* messages = sink ? sink : &quiet;
    // Held in a local because Rebuild destroys and recreates this object, and the bad area list is
    // still to be freed after it.
    api::IMemoryManager* mm = m_memMgr;
    messages->Begin("Extending FAT...");
    FsBadArea* bad = nullptr;
    api::status_t st = api::OK;
    if (verify) {
        // Only the part beyond the present end is tested; the area already in use is left out.
        const uint64_t start = uint64_t(current) << m_sectorShift;
        const uint64_t length = newSize - start;
        st = VerifyArea(&start, &length, m_device, mm, messages, "", &bad);
        if (st) (void)API_ERR(m_log, st);
    }
    uint64_t targetType = 0;
    if (!st) {
        // The ancestor table alone takes 2049 * 4 bytes, so the context lives on the heap and is
        // constructed in place.
        auto* context = static_cast<FatGrowContext*>(mm->Alloc(sizeof(FatGrowContext), api::MEM_ZERO));
        if (!context) {
            st = API_ERR(m_log, api::ERR_NOMEMORY);
        } else {
            ::new (context) FatGrowContext(mm, messages, this);
            context->badAreas = bad;
            st = context->PlanExtend(newSectors, &targetType);
            // The destructor must run before Rebuild: it hands the source its real device back,
            // and Rebuild passes on whatever device the volume holds at that moment.
            context->~FatGrowContext();
            mm->Free(context);
        }
    }
    if (!st) st = FatGrowContext::Rebuild(this, targetType);
    if (bad) mm->Free(bad);
    messages->End();
    return st;
}

// Replaces this object by a freshly mounted one of the new width; callers
// keep their pointer. Every width class has the same size.
api::status_t FatGrowContext::Rebuild(CFileSystemFat* volume, uint64_t typeBit) {
    static_assert(sizeof(CFileSystemFat12) == sizeof(CFileSystemFat32) &&
                  sizeof(CFileSystemFat16) == sizeof(CFileSystemFat32));
    // Everything the new object needs is taken out first, since the old object's members are gone
    // after the destructor below.
    api::IMemoryManager* mm = volume->m_memMgr;
    api::IStringManager* sm = volume->m_strMgr;
    api::ITime* time = volume->m_time;
    api::IDeviceRWBlock* device = volume->m_device;
    const uint64_t options = volume->m_options & ~FAT_MOUNT_KEEP_BOOT;
    void* self = volume;
    // The destructor is called by exact type, because the storage is reused and not released.
    switch (volume->GetTypeBit()) {
    case FS_TYPE_FAT12: static_cast<CFileSystemFat12*>(volume)->~CFileSystemFat12(); break;
    case FS_TYPE_FAT16: static_cast<CFileSystemFat16*>(volume)->~CFileSystemFat16(); break;
    default: static_cast<CFileSystemFat32*>(volume)->~CFileSystemFat32(); break;
    }
    std::memset(self, 0, sizeof(CFileSystemFat32));
    CFileSystemFat* fresh;
    // PlanExtend chooses FAT16 or FAT32 as the target, so FAT12 needs no branch here.
    if (typeBit == FS_TYPE_FAT16)
        fresh = ::new (self) CFileSystemFat16(mm, sm, time, nullptr);
    else
        fresh = ::new (self) CFileSystemFat32(mm, sm, time, nullptr);
    api::IDeviceRWBlock* list[1] = {device};
    return fresh->Init(list, 1, options, nullptr);
}

// --- target volume -----------------------------------------------------------------------------

api::status_t CFileSystemFat::BuildTargetVolume(api::IDeviceRWBlock* device, uint8_t drive, uint32_t serial,
                                                const uint8_t* label, uint32_t totalSectors,
                                                uint32_t sectorsPerCluster, uint32_t fatSectors, uint32_t fats,
                                                uint32_t rootSectors, uint32_t reservedSectors) {
    // The target object shares the source's device. Its boot sector starts as a copy of the one on
    // disk and is then patched, so fields that are not rewritten keep their old values.
    if (api::status_t st = StoreDevices(&device, 1, 0)) return API_ERR(m_log, st);
    m_mounted = 0;
    // The target never discards: during the planning pass its clusters
    // still hold the data of the mounted volume.
    m_volumeFlags |= FAT_VOL_NO_DISCARD;
    const uint32_t deviceSector = device->GetSectorSize();
    // At least one whole device sector is read, even where the boot structure is smaller than
    // that.
    const uint32_t bootBytes = deviceSector > FAT_BOOT_SIZE ? deviceSector : FAT_BOOT_SIZE;
    auto* boot = static_cast<uint8_t*>(m_memMgr->Alloc(bootBytes, 0));
    if (!boot) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    api::status_t st = device->ReadBytes(&zero, boot, bootBytes, 0);
    CountIo(false, bootBytes);
    if (!st) std::memcpy(m_boot, boot, FAT_BOOT_SIZE);
    // Freed before the status is looked at, so the failed read releases the buffer too.
    m_memMgr->Free(boot);
    if (st) return API_ERR(m_log, st);

    m_bytesPerSector = FatGet16(m_boot + FAT_BS_BYTES_PER_SECTOR);
    // Both sizes must be powers of two, because the shifts below come from counting trailing zero
    // bits. x & (x - 1) is zero for those: 8 & 7 is 0, while 12 & 11 is 8.
    if (m_bytesPerSector < 512 || m_bytesPerSector > 4096 || (m_bytesPerSector & (m_bytesPerSector - 1)) ||
        sectorsPerCluster == 0 || sectorsPerCluster > 128 || (sectorsPerCluster & (sectorsPerCluster - 1)))
        return API_ERR(m_log, api::ERR_INVALIDARG);
    m_sectorShift = uint32_t(__builtin_ctz(m_bytesPerSector));
    // The last argument depends on the type: FAT32 passes its reserved sectors, the others the
    // size of their fixed root.
    if (!FillExtendedBpb(drive, serial, label, fatSectors,
                         GetTypeBit() == FS_TYPE_FAT32 ? reservedSectors : rootSectors))
        return API_ERR(m_log, api::ERR_NOTRECOGNIZED);
    m_boot[FAT_BS_SECTORS_PER_CLUSTER] = uint8_t(sectorsPerCluster);
    m_boot[FAT_BS_FATS] = uint8_t(fats);
    // Exactly one of the two total fields is filled: 65535 sectors still go into the 16-bit field,
    // 65536 go into the 32-bit one.
    if (totalSectors <= 0xFFFF) {
        FatPut16(m_boot + FAT_BS_TOTAL16, totalSectors);
        FatPut32(m_boot + FAT_BS_TOTAL32, 0);
    } else {
        FatPut16(m_boot + FAT_BS_TOTAL16, 0);
        FatPut32(m_boot + FAT_BS_TOTAL32, totalSectors);
    }
    FatPut16(m_boot + FAT_BS_SIGNATURE, 0xAA55);

    // Geometry, as the mount derives it.
    m_bytesPerCluster = m_bytesPerSector * sectorsPerCluster;
    m_clusterShift = uint32_t(__builtin_ctz(m_bytesPerCluster));
    // With 512-byte sectors and 8 per cluster the shifts are 9 and 12, which leaves 3 to turn
    // clusters into sectors.
    m_spcShift = m_clusterShift - m_sectorShift;
    m_entriesPerCluster = m_bytesPerCluster / 32;
    // The root follows all FAT copies and the data follows the root. 512 root entries of 32 bytes
    // fill 32 sectors of 512 bytes; with no fixed root the count is zero and the data begins right
    // after the FATs.
    const uint64_t rootFirst = uint64_t(fatSectors) * fats + GetReservedSectors();
    const uint64_t rootCount = (uint64_t(FatGet16(m_boot + FAT_BS_ROOT_ENTRIES)) * 32 + m_bytesPerSector - 1) >>
                               m_sectorShift;
    const uint64_t firstData = rootFirst + rootCount;
    if (firstData >= totalSectors) return API_ERR(m_log, api::ERR_INCONSISTENT);
    m_rootFirstSector = uint32_t(rootFirst);
    m_rootSectors = uint32_t(rootCount);
    m_firstDataSector = uint32_t(firstData);
    m_dataOffset = firstData << m_sectorShift;
    // A tail shorter than a cluster is dropped by the shift. The result is one past the last
    // cluster, hence the 2 added for the numbers that have no data.
    uint64_t clusterEnd = (uint64_t(totalSectors - m_firstDataSector) >> m_spcShift) + FAT_FIRST_CLUSTER;
    // Counted in half bytes so that 12-bit entries work out as well. For FAT16, 256 sectors of 512
    // bytes hold 131072 * 2 / 4 = 65536 entries.
    const uint64_t capacity = (uint64_t(fatSectors) << m_sectorShift) * 2 / GetEntryNibbles();
    if (clusterEnd > capacity) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Truncate MaxLcn due to FAT size: %x => %x", uint32_t(clusterEnd),
                                uint32_t(capacity));
        clusterEnd = capacity;
    }
    m_clusterEnd = uint32_t(clusterEnd);
    if (!IsClusterCountValid()) return API_ERR(m_log, api::ERR_INCONSISTENT);

    // The whole FAT stays in memory until the final flush, starting empty:
    // nothing of the old FAT region is read.
    FreeFragments();
    m_sectorsPerFragment = FAT_SECTORS_PER_FRAGMENT;
    m_fragmentCount = uint32_t(CeilDiv(fatSectors, m_sectorsPerFragment));
    // Raising the cache limit to the full fragment count leaves room for the complete table.
    m_fragMax = m_fragmentCount;
    m_entriesPerFragment = m_bytesPerSector * m_sectorsPerFragment * 2 / GetEntryNibbles();
    // Goes from the last fragment to the first and inserts at the head, which leaves the list in
    // ascending order.
    for (uint32_t n = m_fragmentCount; n-- > 0;) {
        auto* f = static_cast<FatFragment*>(m_memMgr->Alloc(sizeof(FatFragment), api::MEM_ZERO));
        if (!f) return API_ERR(m_log, api::ERR_NOMEMORY);
        const uint64_t first = uint64_t(n) * m_sectorsPerFragment;
        // The last fragment takes just the remaining sectors when the FAT is no multiple of the
        // fragment size.
        f->sectors = uint32_t(fatSectors - first < m_sectorsPerFragment ? fatSectors - first : m_sectorsPerFragment);
        f->number = n;
        // Every fragment starts dirty, so the final flush also writes the parts that stay zero and
        // old bytes in the new FAT region cannot pass for entries.
        MarkFragmentDirty(f);
        f->buffer = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t(f->sectors) << m_sectorShift, api::MEM_ZERO));
        // Linked before its buffer is checked, so that a fragment whose buffer could not be
        // allocated is still on the list when the fragments are freed.
        f->next = m_fragHead;
        if (m_fragHead) m_fragHead->prev = f; else m_fragTail = f;
        m_fragHead = f;
        ++m_fragCached;
        if (!f->buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    if (m_clusterBuffer) m_memMgr->Free(m_clusterBuffer);
    // Allocated anew because its size is the new cluster size; RelocateObject gathers one whole
    // target cluster in it.
    m_clusterBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_bytesPerCluster, api::MEM_ZERO));
    if (!m_clusterBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_log) {
        m_log->Print(api::LOG_I, 4, "MaxCluster         : %x", m_clusterEnd);
        m_log->Print(api::LOG_I, 4, "EntriesPerFragment : %x", m_entriesPerFragment);
    }

    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t init = m_bitmap->Init(m_clusterEnd, 4096, nullptr, nullptr)) return API_ERR(m_log, init);
    // Numbers 0 and 1 have no data behind them and must not be handed out by the allocator.
    m_bitmap->MarkUsed(0, 2);
    m_allocHint = FAT_FIRST_CLUSTER;
    // Entry 0 carries the media byte in its low eight bits with the bits above set: 0xF8 gives
    // 0x0FFFFFF8.
    if (api::status_t set = SetFatEntry(0, m_boot[FAT_BS_MEDIA] + 0x0FFFFF00u)) return API_ERR(m_log, set);
    if (api::status_t set = SetFatEntry(1, FAT_END_OF_CHAIN)) return API_ERR(m_log, set);
    return api::OK;
}

// --- context -----------------------------------------------------------------------------------

void FatGrowContext::Teardown() {
    if (path) mm->Free(path);
    path = nullptr;
    // The remapping device is a member of this context, so the source must not keep pointing at it
    // once the context is gone.
    if (rawDevice && src->m_device == &mapped) {
        src->m_device = rawDevice;
        if (src->m_devices) src->m_devices[0] = rawDevice;
    }
    rawDevice = nullptr;
    if (dst) {
        // What the target holds in memory is not the disk's: it must not be
        // written by its destruction.
        dst->FreeFragments();
        dst->Destroy();
        dst = nullptr;
    }
    if (claimed) claimed->Destroy();
    claimed = nullptr;
    sectorMap.Truncate(0);
    dirMap.Truncate(0);
}

// Writes at the given offset and so replaces what followed it. The buffer may be replaced while it
// grows, which is why callers keep offsets into the path and not pointers.
api::status_t FatGrowContext::AppendPath(uint32_t at, const char* text, uint32_t length, uint32_t* end) {
    return AppendFatPath(mm, log, &path, &pathSize, at, text, length, end);
}

// Plan stops at once, as nothing has been written. Disk asks first, and an answer other than yes
// lets the pass go on.
api::status_t FatGrowContext::CheckBreak(Pass pass) {
    if (!sink->IsBreak(0)) return api::OK;
    if (pass == Pass::Plan) return api::ERR_USERBREAK;
    if (sink->Ask(api::MSG_ASK_YESNO, "%s", kBreakQuestion) == api::MSG_ANSWER_YES) return api::ERR_USERBREAK;
    return api::OK;
}

// --- layout ------------------------------------------------------------------------------------

api::status_t FatGrowContext::PlanExtend(uint32_t newSectors, uint64_t* targetType) {
    const uint32_t bps = src->GetBytesPerSector();
    const uint32_t fats = src->GetFatCount();
    const uint32_t perKb = bps / 512 ? bps / 512 : 1;
    // Sectors in one GiB: 0x200000 of 512 bytes, or 0x40000 of 4096 bytes, where perKb is 8.
    const uint64_t units = 0x200000 / perKb;
    const uint32_t whole = uint32_t(newSectors / units);
    // Rounded up. For 3145728 sectors of 512 bytes, one GiB is taken off and the remaining 1048576
    // give 50, printed as 1.50.
    const uint32_t hundredths = uint32_t((units + (newSectors % units) * 100 - 1) / units);
    const uint32_t srcSpcNow = src->GetBytesPerCluster() / bps;
    const uint64_t type = src->GetTypeBit();

    uint64_t chosen = 0;
    uint32_t spc = 0, fatSectors = 0, rootSectors = 0, reserved = 0;
    if (type == FS_TYPE_FAT12 || type == FS_TYPE_FAT16) {
        // Starts at the present cluster size and doubles, so the first fit is the one that changes
        // the clusters least. The bound is 32 KiB whatever the sector size: 64 * 512 or 8 * 4096.
        // A FAT12 source also goes to FAT16 here.
        for (uint32_t s = srcSpcNow; s <= 64 / perKb; s *= 2) {
            uint32_t root = 0, fat = 0;
            if (Fat16Layout(newSectors, s, fats, src->GetRootSectors(), bps, false, &root, &fat)) {
                chosen = FS_TYPE_FAT16;
                spc = s;
                fatSectors = fat;
                rootSectors = root;
                reserved = 1;
                break;
            }
        }
        // No FAT16 layout fits, so the FAT32 search below starts with the 32 reserved sectors
        // given here; a FAT32 source starts with its own count.
        if (!chosen) reserved = 32;
    } else if (type == FS_TYPE_FAT32) {
        reserved = src->GetReservedSectors();
    } else {
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (!chosen) {
        // Same search for FAT32, up to 64 KiB per cluster. A FAT32 source comes straight here, so
        // it is never turned into a narrower type.
        for (uint32_t s = srcSpcNow; s <= 128 / perKb; s *= 2) {
            uint32_t res = 0, fat = 0;
            if (Fat32Layout(newSectors, s, fats, reserved, bps, false, &res, &fat)) {
                chosen = FS_TYPE_FAT32;
                spc = s;
                fatSectors = fat;
                reserved = res;
                rootSectors = 0;
                break;
            }
        }
        if (!chosen) {
            sink->Ask(0, "Impossible to increase FAT to size %u.%02u Gb", whole, hundredths);
            if (log) log->Print(api::LOG_W, 0, "Impossible to increase FAT to size %u.%02lu Gb", whole,
                                (unsigned long)hundredths);
            return API_ERR(log, api::ERR_INVALIDARG);
        }
    }
    if (chosen != type && chosen == FS_TYPE_FAT32 && log)
        log->Print(api::LOG_I, 4, "We have to upgrade volume to FAT32");

    // Data area alignment: the new first data sector is congruent to the
    // old one modulo the new cluster size.
    uint32_t firstData = fatSectors * fats + reserved + rootSectors;
    // The subtraction may wrap, which does no harm because spc is a power of two. Old start 100,
    // new start 150 and spc 8 give 6, and 156 leaves the same remainder 4 as 100 does.
    const uint32_t w = (src->GetFirstDataSector() - firstData) % spc;
    if (w) {
        firstData += w;
        if (chosen == FS_TYPE_FAT32) {
            // The padding goes where the layout has room for it: into the reserved area for FAT32,
            // into the root directory for FAT16.
            reserved += w;
        } else {
            rootSectors += w;
            // The root entry count is a 16-bit field.
            const uint64_t entries = uint64_t(bps / 32) * rootSectors;
            if (entries > 0xFFFF) {
                // Takes back whole clusters' worth of sectors, so the alignment survives. With
                // 512-byte sectors and spc 8, a root of 4096 sectors has 65536 entries, one too
                // many; that is one sector, rounded up to 8, and 4088 sectors remain.
                const uint64_t excess = CeilDiv(CeilDiv((entries - 0xFFFF) * 32, bps), spc) * spc;
                rootSectors -= uint32_t(excess);
                firstData -= uint32_t(excess);
            }
        }
    }
    // The reserved count is a 16-bit field in the boot sector, and the padding may have pushed it
    // past that.
    if (reserved > 0xFFFF) return API_ERR(log, api::ERR_INVALIDARG);

    api::status_t st = PlanTarget(chosen, newSectors, spc, fatSectors, fats, rootSectors, reserved, firstData,
                                  srcSpcNow);
    if (!st) st = ExtendPassInMemory();
    if (st) {
        // Nothing is written yet: the volume goes on as it was.
        (void)src->ScanFat();
        src->SetVolumeFlags(0, FAT_VOL_STRUCTURAL);
        return API_ERR(log, st);
    }
    if ((st = ExtendPassOnDisk())) {
        // The disk is half converted: the volume stays held (reported
        // read-only, no further grow) until it is mounted again.
        src->SetVolumeFlags(FAT_VOL_STRUCTURAL, 0);
        return API_ERR(log, st);
    }
    *targetType = chosen;
    return api::OK;
}

// Creates the target volume in memory and puts both volumes on hold with the structural flag. The
// caller has aligned firstData already, and the geometry the target derives for itself has to
// agree with it.
api::status_t FatGrowContext::PlanTarget(uint64_t chosen, uint32_t newSectors, uint32_t spc, uint32_t fatSectors,
                                         uint32_t fats, uint32_t rootSectors, uint32_t reserved, uint32_t firstData,
                                         uint32_t srcSpcNow) {
    CFileSystem* made = chosen == FS_TYPE_FAT16
                            ? CreateFat16FileSystem(mm, src->GetStringManager(), src->GetTimeService(), nullptr)
                            : CreateFat32FileSystem(mm, src->GetStringManager(), src->GetTimeService(), nullptr);
    if (!made) return API_ERR(log, api::ERR_NOMEMORY);
    // Stored in the context before it is built, so that Teardown destroys it when the build fails.
    dst = static_cast<CFileSystemFat*>(made);
    // Drive number, serial number and label come from the source, so the volume keeps its
    // identity.
    if (api::status_t st = dst->BuildTargetVolume(src->GetDevice(), src->GetDriveNumber(),
                                                  FatGet32(src->GetSerialPtr()), src->GetLabelPtr(), newSectors,
                                                  spc, fatSectors, fats, rootSectors, reserved))
        return API_ERR(log, st);
    src->SetVolumeFlags(FAT_VOL_STRUCTURAL, 0);
    dst->SetVolumeFlags(FAT_VOL_STRUCTURAL, 0);
    // The relocation relies on old and new clusters lining up, so a different first data sector
    // must stop the grow before anything moves.
    if (dst->GetFirstDataSector() != firstData) {
        if (log) log->Print(api::LOG_T, 6, "Internal error");
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (spc != srcSpcNow && log) log->Print(api::LOG_I, 4, "We have to increase cluster size");
    src->DumpParameters("source");
    // The target was created without a log. It borrows this one for the dump only and works
    // silently afterwards.
    dst->m_log = log;
    dst->DumpParameters("destination");
    dst->m_log = nullptr;
    return api::OK;
}

// --- passes ------------------------------------------------------------------------------------

api::status_t FatGrowContext::ExtendPassInMemory() {
    // Cached before the scan, because TargetClusterOf depends on dstEnd and the relocation code on
    // ratio and the cluster sizes.
    srcType = src->GetTypeBit();
    dstType = dst->GetTypeBit();
    srcClusterBytes = src->GetBytesPerCluster();
    dstClusterBytes = dst->GetBytesPerCluster();
    srcSpc = srcClusterBytes / src->GetBytesPerSector();
    dstSpc = dstClusterBytes / dst->GetBytesPerSector();
    srcEnd = src->GetClusterEnd();
    dstEnd = dst->GetClusterEnd();
    ratio = dstClusterBytes / srcClusterBytes;
    if (ratio == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = ScanFatForExtend(Pass::Plan)) return st;
    return RelocateTree(src->GetRootDir(), 0, Pass::Plan);
}

// Repeats the planned work with real writes. The hold is lifted from the target before the scan
// and from the source only for the tree walk, in which directories are flushed. It is put back on
// the source before the target's boot sector and FAT are written, at which point the disk changes
// over to the new layout.
api::status_t FatGrowContext::ExtendPassOnDisk() {
    rawDevice = src->GetDevice();
    mapped.Init(rawDevice, &sectorMap, src->GetSectorShift());
    // From here on the source's reads and writes pass through sectorMap, which the relocation
    // fills as directories move.
    src->m_device = &mapped;
    if (src->m_devices) src->m_devices[0] = &mapped;
    dst->SetVolumeFlags(0, FAT_VOL_STRUCTURAL);
    if (api::status_t st = ScanFatForExtend(Pass::Disk)) return st;
    src->SetVolumeFlags(0, FAT_VOL_STRUCTURAL);
    if (api::status_t st = RelocateTree(src->GetRootDir(), 0, Pass::Disk)) return st;
    // The root's entries are in their new place already.
    for (FatDirtyLink* link = src->m_dirtyObjects.next; link != &src->m_dirtyObjects; link = link->next) {
        if (link->owner == src->GetRootDir()) {
            CFileSystemFat::UnmarkDirty(link);
            break;
        }
    }
    src->SetVolumeFlags(FAT_VOL_STRUCTURAL, 0);
    if (api::status_t st = dst->WriteBoot(true)) return API_ERR(log, st);
    if (api::status_t st = dst->Flush(0)) return API_ERR(log, st);
    return api::OK;
}

// Puts both volumes into the starting state of a pass: bitmaps rebuilt from the source FAT, target
// FAT holding nothing but bad marks, allocation hints at the first cluster. Identical starting
// states are what make the allocations of Disk repeat those of Plan.
api::status_t FatGrowContext::ScanFatForExtend(Pass pass) {
    sectorMap.Truncate(0);
    if (pass == Pass::Plan) {
        if (claimed) claimed->Destroy();
        claimed = api::CMemBased<CSpBitmap>::New(mm);
        if (!claimed) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = claimed->Init(srcEnd, 4096, nullptr, nullptr)) return API_ERR(log, st);
        claimed->MarkUsed(0, 2);
    } else {
        if (claimed) claimed->Destroy();
        claimed = nullptr;
        // Removes the chains that the planning pass left in the target FAT.
        if (api::status_t st = dst->ClearFat()) return API_ERR(log, st);
    }
    uint64_t total = srcEnd;
    sink->SetTotal(api::MSG_PRINT_PROGRESS, &total, "Scanning FAT...");

    CSpBitmap* srcBits = src->GetBitmap();
    CSpBitmap* dstBits = dst->GetBitmap();
    if (!srcBits || !dstBits) return API_ERR(log, api::ERR_INVALIDARG);
    srcBits->MarkFree(0, srcEnd);
    srcBits->MarkUsed(0, 2);
    dstBits->MarkFree(0, dstEnd);
    dstBits->MarkUsed(0, 2);
    usedClusters = 0;
    const uint64_t one = 1;
    for (uint32_t i = FAT_FIRST_CLUSTER; i < srcEnd; ++i) {
        sink->AddPos(&one);
        // Zero when the old cluster now lies under the larger system area or beyond the target's
        // last cluster.
        const uint32_t g = TargetClusterOf(SourceSector(i));
        uint32_t v = 0;
        if (api::status_t st = src->GetFatEntry(i, &v)) return API_ERR(log, st);
        if (v == 0) continue;
        // A link that is neither a reserved value nor inside the volume cannot be followed, so the
        // grow stops here.
        if (v < FAT_RESERVED_FIRST && v >= srcEnd) {
            if (log) log->Print(api::LOG_W, 0, "FAT is incorrect (out of disk) 0x%x from 0x%x", v, srcEnd);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        // One bad old cluster makes the whole new cluster around it bad. It cannot be moved away,
        // so under the new system area it ends the grow.
        if (v == FAT_BAD_CLUSTER) {
            if (!g) {
                if (log) log->Print(api::LOG_W, 0, "Bad block in system area!");
                return API_ERR(log, api::ERR_INVALIDARG);
            }
            dstBits->MarkUsed(g, 1);
            if (api::status_t st = dst->SetFatEntry(g, FAT_BAD_CLUSTER)) return API_ERR(log, st);
        } else {
            ++usedClusters;
            // Reserved until ReleaseOldClusters finds every old cluster inside it free. Without
            // this mark the allocator could hand out a target cluster whose data has not been read
            // yet.
            if (g) dstBits->MarkUsed(g, 1);
        }
        srcBits->MarkUsed(i, 1);
    }
    // The old FAT is read to the end; the new data area must not cover it.
    const uint64_t srcFatEnd = uint64_t(src->GetReservedSectors()) + src->GetFatSectors();
    if (dst->GetFirstDataSector() < src->GetFirstDataSector() && srcFatEnd > dst->GetFirstDataSector()) {
        uint64_t count = CeilDiv(srcFatEnd - dst->GetFirstDataSector(), dstSpc);
        if (count > dstEnd - FAT_FIRST_CLUSTER) count = dstEnd - FAT_FIRST_CLUSTER;
        dstBits->MarkUsed(FAT_FIRST_CLUSTER, count);
    }
    // Must follow the reset of the bitmap above, which would wipe these marks.
    if (api::status_t st = MarkBadRanges()) return st;
    src->SetAllocHint(FAT_FIRST_CLUSTER);
    dst->SetAllocHint(FAT_FIRST_CLUSTER);
    return api::OK;
}

// Turns the bad byte ranges found in the added area into bad target clusters. With data from
// sector 100 and 8 sectors per cluster, bad sectors 2105 to 2119 take clusters 252 to 254 out of
// use.
api::status_t FatGrowContext::MarkBadRanges() {
    if (!badAreas) return api::OK;
    const uint32_t shift = dst->GetSectorShift();
    for (const FsBadArea* a = badAreas; a->length; ++a) {
        const uint64_t start = a->offset >> shift;
        const uint64_t end = (a->offset + a->length) >> shift;
        if (end > 0xFFFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
        if (start < dst->GetFirstDataSector() || end < dst->GetFirstDataSector()) {
            if (log) log->Print(api::LOG_W, 0, "Bad block in system area!");
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        const uint32_t first = TargetClusterOf(start);
        if (first == 0) break;
        uint32_t last = end > start ? TargetClusterOf(end - 1) : first;
        // A range that runs past the last cluster is cut there; what lies beyond belongs to no
        // cluster.
        if (last == 0) last = dstEnd - 1;
        dst->GetBitmap()->MarkUsed(first, uint64_t(last) - first + 1);
        for (uint32_t c = first; c <= last; ++c)
            if (api::status_t st = dst->SetFatEntry(c, FAT_BAD_CLUSTER)) return API_ERR(log, st);
    }
    return api::OK;
}

// --- objects -----------------------------------------------------------------------------------

void FatGrowContext::ReleaseOldClusters(uint32_t first, uint32_t count) {
    // Frees old clusters whose contents have been read, then each target cluster that this leaves
    // empty. With ratio 4 and a target cluster over old clusters 10 to 13, releasing 12 frees it
    // only once 10, 11 and 13 are free too.
    src->MarkClusters(first, count, false);
    CSpBitmap* srcBits = src->GetBitmap();
    for (uint32_t c = first; c < first + count; ++c) {
        const uint32_t t = TargetClusterOf(SourceSector(c));
        if (!t) continue;
        const uint64_t begin = TargetSector(t);
        // Such a target cluster begins in the old system area and may cover the old FAT, which is
        // still being read, so it stays reserved.
        if (begin < src->GetFirstDataSector()) continue;
        const uint64_t s0 = ((begin - src->GetFirstDataSector()) >> src->m_spcShift) + FAT_FIRST_CLUSTER;
        if (s0 >= srcEnd) continue;
        // The last target cluster may reach past the old volume's end, where there are no old
        // clusters to ask about.
        const uint64_t span = srcEnd - s0 < ratio ? srcEnd - s0 : ratio;
        if (srcBits->IsFree(s0, span) && dst->GetBitmap()->IsUsed(t, 1)) dst->MarkClusters(t, 1, false);
    }
}

// Gives one object its chain in the target, one target cluster per chunk of ratio old clusters. A
// chunk stays where it is, has only its tail moved, or moves as a whole. Files are copied at once;
// a directory's contents are in memory, so only its new sectors are recorded for a later flush.
// With dropContents the chain is made but no data is carried.
api::status_t FatGrowContext::RelocateObject(uint32_t first, uint64_t fileSize, CFatDir* dir, Pass pass,
                                             bool dropContents, uint32_t* newFirst) {
    *newFirst = 0;
    const uint64_t size = dir ? uint64_t(dir->EntryCount()) * 32 : fileSize;
    // Length in old clusters: 9000 bytes in clusters of 4096 make 3. An empty object returns with
    // *newFirst at 0 and no chain.
    const uint64_t n64 = CeilDiv(size, srcClusterBytes);
    if (n64 == 0) return api::OK;
    const char* name = path ? path : "/";
    if (first < FAT_FIRST_CLUSTER || first >= srcEnd || n64 > srcEnd) {
        sink->Print(api::MSG_PRINT_RESULT, "\"%s\" first allocation unit is not valid", name);
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    const uint32_t n = uint32_t(n64);
    CSpBitmap* srcBits = src->GetBitmap();
    CRunList runs(mm, CRunList::NO_LIMIT);
    // Null for directories and for files whose contents are dropped, which is what switches all
    // copying off below.
    uint8_t* buffer = (!dir && !dropContents) ? dst->GetClusterBuffer() : nullptr;
    const bool carry = pass == Pass::Disk && buffer;
    // The flush has to write the directory even if none of its entries change, since its clusters
    // may move.
    if (dir && pass == Pass::Disk) dir->MarkDirty();
    uint32_t previous = 0, chunkEnd = 0;
    // Five old clusters with ratio 2 make chunks of 2, 2 and 1; each takes one target cluster.
    for (uint32_t h = 0; h < n; h += ratio) {
        const uint32_t k = n - h < ratio ? n - h : ratio;
        // A directory must own its whole target cluster, because the unused end is zeroed; a file
        // needs room just for its data.
        const uint32_t need = dir ? ratio : k;
        chunkEnd = h + ratio;
        if (api::status_t st = src->LoadRunsFrom(&runs, first, h, k)) return API_ERR(log, st);
        uint32_t m = 0, r = 0;
        if (!runs.Lookup(h, &m, &r, nullptr, nullptr) || r == 0) return API_ERR(log, api::ERR_INCONSISTENT);
        if (m <= 1) {
            sink->Print(api::MSG_PRINT_RESULT, "\"%s\" 0x%x allocation unit is not valid", name, h);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        if (r > k) r = k;
        // The runs of the chunk, in order: (first cluster, length).
        auto forRuns = [&](uint32_t from, auto&& step) -> api::status_t {
            // Visits the chunk's runs from the given position on and clips the last one to the
            // chunk. A hole or a cluster number below 2 stops the walk as an inconsistency.
            for (uint32_t v = from; v < h + k;) {
                uint32_t lcn = 0, len = 0;
                if (!runs.Lookup(v, &lcn, &len, nullptr, nullptr) || len == 0 || lcn < FAT_FIRST_CLUSTER)
                    return API_ERR(log, api::ERR_INCONSISTENT);
                if (len > h + k - v) len = h + k - v;
                if (api::status_t st = step(v, lcn, len)) return st;
                v += len;
            }
            return api::OK;
        };
        if (pass == Pass::Plan) {
            api::status_t st = forRuns(h, [&](uint32_t, uint32_t lcn, uint32_t len) -> api::status_t {
                // An old cluster claimed before belongs to two objects or twice to this one.
                // Catching it in Plan matters, because the disk pass frees clusters as it reads
                // them.
                if (!claimed->IsFree(lcn, len)) {
                    sink->Print(api::MSG_PRINT_RESULT, "\"%s\" is cross linked", name);
                    return API_ERR(log, api::ERR_INCONSISTENT);
                }
                claimed->MarkUsed(lcn, len);
                return api::OK;
            });
            if (st) return st;
        }

        // In place when the target cluster begins at the chunk's first cluster
        // and the chunk's clusters (or the free ones after them) fill it.
        const uint32_t t = TargetClusterOf(SourceSector(m));
        // Old clusters still to be moved: k for the whole chunk, 0 for none, a value between for
        // the tail alone.
        uint32_t u = k;
        if (t && TargetSector(t) == SourceSector(m)) {
            if (r >= need) {
                if (!srcBits->IsUsed(m, r)) return API_ERR(log, api::ERR_INCONSISTENT);
                // With ratio 4, a chunk on old clusters 10, 11, 20, 21 and with 12 and 13 free
                // keeps its first two; u becomes 2, and the contents of 20 and 21 go to 12 and 13.
                // A directory whose clusters are all in the first run moves nothing and merely
                // claims the free ones after it.
                u = 0;
            } else if (uint64_t(m) + need <= srcEnd && srcBits->IsFree(m + r, need - r)) {
                u = r >= k ? 0 : k - r;
            }
        }
        uint32_t T = t;
        if (u) {
            uint32_t position = 0;
            uint64_t destSector = 0;
            const bool whole = u == k;
            if (!whole && !srcBits->IsFree(m + r, u)) return API_ERR(log, api::ERR_INCONSISTENT);
            // A short last chunk leaves part of the buffer unfilled; clearing it keeps the
            // previous chunk's data out of the new cluster.
            if (carry) std::memset(buffer, 0, dstClusterBytes);
            api::status_t st = forRuns(h + k - u, [&](uint32_t, uint32_t lcn, uint32_t len) -> api::status_t {
                if (!srcBits->IsUsed(lcn, len)) return API_ERR(log, api::ERR_INCONSISTENT);
                if (carry) {
                    if (api::status_t io = src->ReadWriteClusters(lcn, len, buffer + uint64_t(position) *
                                                                                     srcClusterBytes,
                                                                  false))
                        return API_ERR(log, io);
                }
                // Released as soon as it is read and before the allocation below, so the target
                // cluster being vacated can be chosen again. The data is held in the buffer, or in
                // the directory object, by then.
                ReleaseOldClusters(lcn, len);
                position += len;
                return api::OK;
            });
            if (st) return st;
            if (whole) {
                uint32_t length = 0;
                // Done in both passes, so that a lack of space already shows in Plan.
                if ((st = dst->AllocateRun(dst->GetAllocHint(), 1, &T, &length, false))) return st;
                if (carry) {
                    if ((st = dst->ReadWriteClusters(T, 1, buffer, true))) return API_ERR(log, st);
                }
                destSector = TargetSector(T);
            } else {
                // Marked used again, so that a later chunk does not take them for free space and
                // the target cluster around them is not released.
                src->MarkClusters(m + r, u, true);
                if (carry) {
                    if ((st = src->ReadWriteClusters(m + r, u, buffer, true))) return API_ERR(log, st);
                }
                destSector = SourceSector(m + r);
            }
            if (dir && pass == Pass::Disk) {
                // Walks the same runs a second time and lays them end to end at the destination.
                // Two old clusters of 8 sectors add 16 to destSector before the next run is
                // mapped.
                st = forRuns(h + k - u, [&](uint32_t, uint32_t lcn, uint32_t len) -> api::status_t {
                    const uint64_t from = SourceSector(lcn);
                    const uint64_t sectors = uint64_t(len) * srcSpc;
                    if (log)
                        log->Print(api::LOG_D1, 8, "Map 0x%x sectors 0x%x => 0x%x", uint32_t(sectors), uint32_t(from),
                                   uint32_t(destSector));
                    if (!sectorMap.Add(uint32_t(from), uint32_t(destSector), uint32_t(sectors)))
                        return API_ERR(log, api::ERR_NOMEMORY);
                    destSector += sectors;
                    return api::OK;
                });
                if (st) return st;
            }
        }
        if (!T) return API_ERR(log, api::ERR_INCONSISTENT);
        if (previous == 0) {
            *newFirst = T;
        } else if (api::status_t st = dst->SetFatEntry(previous, T)) {
            return API_ERR(log, st);
        }
        previous = T;
        const uint64_t done = k;
        sink->AddPos(&done);
        if (api::status_t st = CheckBreak(pass)) return st;
    }
    if (api::status_t st = dst->SetFatEntry(previous, FAT_END_OF_CHAIN)) return API_ERR(log, st);
    // A directory fills whole clusters: the part after its entries is empty.
    if (dir && pass == Pass::Disk && ratio > 1 && n % ratio) {
        // With ratio 4 and n = 5, the last chunk starts at 4 and chunkEnd is 8, so 3 old clusters
        // are empty. At 8 sectors each, the last 24 of the target cluster's 32 sectors are zeroed.
        // Stale bytes there would read as entries.
        const uint32_t sectors = (chunkEnd - n) * srcSpc;
        const uint64_t firstZero = TargetSector(previous) + dstSpc - sectors;
        if (log)
            log->Print(api::LOG_I, 4, "Zero sectors [0x%x,0x%x]", uint32_t(firstZero),
                       uint32_t(firstZero + sectors - 1));
        uint8_t* zeros = dst->GetClusterBuffer();
        std::memset(zeros, 0, dstClusterBytes);
        if (api::status_t st = dst->ReadWriteSectors(firstZero, sectors, zeros, true)) return API_ERR(log, st);
    }
    return api::OK;
}

// --- tree --------------------------------------------------------------------------------------

api::status_t FatGrowContext::RelocateTree(CFatDir* dir, uint32_t pathEnd, Pass pass) {
    // Walks one directory and recurses through RelocateEntry. When all items of the root are done,
    // the EA file and then the root itself follow.
    const bool root = depth == 0;
    uint32_t parentNew = 0;
    if (root) {
        if (api::status_t st = AppendPath(0, "/", 1, &pathEnd)) return st;
        uint64_t total = usedClusters ? usedClusters : 1;
        sink->SetTotal(api::MSG_PRINT_PROGRESS, &total,
                       pass == Pass::Plan ? "Modifying FAT in memory" : "Modifying FAT on disk");
        // Both passes count afresh, and the EA file must be found again because its new first
        // cluster is noted along the way.
        dirs = files = 0;
        eaFound = false;
    } else if (pass == Pass::Disk) {
        // The directory's own new first cluster, which its children need for "..". For children of
        // the root it stays 0 and their ".." is left as it is, since FAT stores 0 there for the
        // root.
        uint32_t mapped = 0, left = 0;
        if (dirMap.Lookup(dir->FirstCluster(), &mapped, &left, nullptr, nullptr) && left) parentNew = mapped;
    }

    // Each level has a record of its own, because the call for an entry may recurse into this
    // function before the loop continues.
    auto* record = static_cast<FatObjectInfo*>(mm->Alloc(sizeof(FatObjectInfo), 0));
    if (!record) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    bool dotDot = false;
    uint32_t next = 0;
    for (uint32_t index = 0;; index = next) {
        st = ReadItem(src, dir->Entries(), dir->EntryCount(), index, dir->FirstCluster(), record, &next);
        // This status is the regular end of the directory, not a failure.
        if (st == api::ERR_NOFILEEXISTS) {
            st = api::OK;
            break;
        }
        if (st) break;
        // The short entry is the last one of an item: index 4 with 3 entries puts it at entry 6,
        // byte 192.
        const uint8_t* shortEntry = dir->Entries() + uint64_t(record->index + record->entryCount - 1) * 32;
        if (IsDotEntry(shortEntry)) continue;
        if (IsDotDotEntry(shortEntry)) {
            dotDot = true;
            continue;
        }
        // In a subdirectory ".." must have come before the first ordinary item; without it there
        // is no link to the parent to correct.
        if (!root && !dotDot) {
            sink->Print(api::MSG_PRINT_RESULT, "Directory \"%s\" does not contain \"..\" entry", path);
            st = API_ERR(log, api::ERR_INCONSISTENT);
            break;
        }
        if ((st = RelocateEntry(dir, record, pathEnd, parentNew, pass))) break;
        // Cuts the path back to this directory. The buffer may have been replaced during the call,
        // so the member is used with the saved offset.
        path[pathEnd] = 0;
    }
    mm->Free(record);
    if (path) path[pathEnd] = 0;
    if (st || !root) return st;
    // Comes before the root is written, because converting the EA file still changes its entry in
    // the root: its first cluster, its size, or its deletion mark.
    if (eaFound) {
        if ((st = ConvertEaFile(pass))) return st;
    }
    return RelocateRootDirectory(pass);
}

// Relocates one item and, for a directory, everything below it first. The entry in the parent is
// changed last, when the new first cluster is known, and only in memory; the parent's own flush or
// the writing of the root takes it to disk.
api::status_t FatGrowContext::RelocateEntry(CFatDir* dir, FatObjectInfo* record, uint32_t pathEnd,
                                            uint32_t parentNew, Pass pass) {
    const bool root = depth == 0;
    uint8_t* shortEntry = dir->Entries() + uint64_t(record->index + record->entryCount - 1) * 32;
    // The name for messages: the long name as text, else the short name.
    char name[FAT_LONG_READ_MAX + 1];
    uint64_t length = 0;
    api::IStringManager* sm = src->GetStringManager();
    api::status_t conv = sm ? sm->Convert(api::ENC_UTF16, record->info.longName, record->info.longNameLength,
                                          api::ENC_UTF8, name, sizeof(name) - 1, &length)
                            : api::ERR_NOSERVICE;
    // A name that cannot be converted, or leaves no room for the terminator, falls back to the
    // short name.
    if (conv || length >= sizeof(name)) {
        uint32_t shortLength = 0;
        ShortNameToText(shortEntry, name, false, &shortLength);
        length = shortLength;
    }
    name[length] = 0;
    if (length == 0) return API_ERR(log, api::ERR_INCONSISTENT);
    uint32_t end = 0;
    if (api::status_t st = AppendPath(pathEnd, name, uint32_t(length), &end)) return st;

    const uint32_t first = src->GetEntryCluster(shortEntry);
    uint32_t newFirst = 0;
    if (shortEntry[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) {
        if (api::status_t st = AppendPath(end, "/", 1, &end)) return st;
        if (!src->IsValidCluster(first)) {
            sink->Print(api::MSG_PRINT_RESULT, "\"%s\" first allocation unit is not valid", path);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        // A subdirectory that is one of its own ancestors would never end.
        for (uint32_t i = 0; i < depth; ++i) {
            if (ancestors[i] == first) {
                sink->Print(api::MSG_PRINT_RESULT, "\"%s\" is cross linked", path);
                return API_ERR(log, api::ERR_INCONSISTENT);
            }
        }
        if (depth >= kMaxDepth || first == src->GetRootCluster()) return API_ERR(log, api::ERR_INCONSISTENT);
        CFatDir* child = nullptr;
        if (api::status_t st = dir->NewChildDir(record, &child)) return API_ERR(log, st);
        // Pushed before the descent and popped after it, so the list holds exactly the directories
        // above the item being checked.
        ancestors[depth++] = first;
        api::status_t st = RelocateTree(child, end, pass);
        --depth;
        if (!st) st = RelocateObject(first, 0, child, pass, false, &newFirst);
        // Recorded in Plan only; the disk pass looks these numbers up before it gets to relocate
        // the directory.
        if (!st && pass == Pass::Plan && !dirMap.Add(first, newFirst, 1)) st = API_ERR(log, api::ERR_NOMEMORY);
        if (!st && pass == Pass::Disk) {
            uint8_t* entries = child->Entries();
            // The "." entry names the directory itself. A change of type rewrites it even at an
            // unchanged cluster number, since FAT32 also uses the high half of the field.
            if (!(srcType == dstType && newFirst == first) && child->EntryCount() > 0 && IsDotEntry(entries)) {
                dst->SetEntryCluster(entries, newFirst);
                child->MarkDirty();
            }
            // The second entry, at byte 32, names the parent, which is still to be relocated in
            // this pass; its new number comes from dirMap.
            if (parentNew && child->EntryCount() > 1 && IsDotDotEntry(entries + 32) &&
                src->GetEntryCluster(entries + 32) != parentNew) {
                dst->SetEntryCluster(entries + 32, parentNew);
                child->MarkDirty();
            }
            // Must come after RelocateObject, which tells the remapping device where the clusters
            // went, and before the child is destroyed with its entries.
            st = child->Flush(0);
            if (st) (void)API_ERR(log, st);
        }
        child->Destroy();
        if (st) return st;
        ++dirs;
    } else {
        const bool swap = root && IsSwapFile(name);
        // Compares the raw short name, and only in a FAT12/16 root.
        const bool ea = root && srcType != FS_TYPE_FAT32 &&
                        std::memcmp(shortEntry, FAT_EA_FILE_NAME, FAT_LABEL_SIZE) == 0;
        if (api::status_t st = RelocateObject(first, FatGet32(shortEntry + FAT_DE_SIZE), nullptr, pass, swap,
                                              &newFirst))
            return st;
        if (ea) {
            eaFound = true;
            eaOldFirst = first;
            eaNewFirst = newFirst;
            eaIndex = record->index + record->entryCount - 1;
        }
        ++files;
    }
    // With a new type every entry is rewritten, even at the same cluster: the 16 bits that
    // FAT12/16 leave to an EA handle are the high half of the cluster number in FAT32.
    if (pass == Pass::Disk && (srcType != dstType || newFirst != first)) {
        dst->SetEntryCluster(shortEntry, newFirst);
        dir->MarkDirty();
    }
    return api::OK;
}

// Places the root last. FAT32 to FAT32 moves it like any directory, a fixed root going to FAT32
// gets a new chain, and a fixed root that stays fixed is written to its new sectors. The clusters
// are allocated in both passes, but the entries are written here only in the disk pass.
api::status_t FatGrowContext::RelocateRootDirectory(Pass pass) {
    CFatDir* root = src->GetRootDir();
    if (dstType == FS_TYPE_FAT32) {
        uint32_t r = 0;
        if (srcType == FS_TYPE_FAT32) {
            if (api::status_t st = RelocateObject(src->GetRootCluster(), 0, root, pass, false, &r)) return st;
        } else {
            const uint64_t bytes = uint64_t(root->EntryCount()) * 32;
            uint32_t last = 0;
            // At least one cluster, even for an empty root. 512 entries take 16384 bytes, which is
            // two clusters of 8192.
            const uint32_t count = uint32_t(CeilDiv(bytes ? bytes : 1, dstClusterBytes));
            if (api::status_t st = dst->AllocateChain(0, count, &r, &last)) return API_ERR(log, st);
        }
        if (pass == Pass::Disk) {
            // The entries, then zeros to the end of the last cluster, in
            // steps of one old cluster.
            const uint64_t bytes = uint64_t(root->EntryCount()) * 32;
            const uint64_t end = CeilDiv(bytes ? bytes : 1, dstClusterBytes) * dstClusterBytes;
            CRunList runs(mm, CRunList::NO_LIMIT);
            uint8_t* zeros = src->GetClusterBuffer();
            // The old volume's cluster buffer is one old cluster long, which is why the loop below
            // writes in steps of that size.
            std::memset(zeros, 0, srcClusterBytes);
            for (uint64_t at = 0; at < end; at += srcClusterBytes) {
                uint64_t part = end - at < srcClusterBytes ? end - at : srcClusterBytes;
                const uint8_t* data = zeros;
                if (at < bytes) {
                    if (part > bytes - at) part = bytes - at;
                    data = root->Entries() + at;
                }
                uint64_t done = 0;
                if (api::status_t st = dst->TransferFileData(&runs, r, at, part, const_cast<uint8_t*>(data), true,
                                                             &done))
                    return API_ERR(log, st);
                if (done != part) return API_ERR(log, api::ERR_WRITE);
                // Moves at back so that the next step begins where a short piece ended. With
                // 4096-byte steps, 5120 bytes of entries and an end of 8192, the second piece is
                // 1024 long; at becomes 1024, the increment makes it 5120, and 3072 zero bytes
                // follow. A wrap below zero is undone by the increment.
                if (part < srcClusterBytes && at + part < end) at -= srcClusterBytes - part;
            }
        }
        dst->SetRootCluster(r);
        return api::OK;
    }
    if (srcType == FS_TYPE_FAT32) {
        if (log) log->Print(api::LOG_W, 0, "FAT32 => FAT16 is not possible");
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    // A fixed root takes no clusters, so there is nothing to plan.
    if (pass == Pass::Plan) return api::OK;
    // The new fixed root: the old entries, then empty sectors.
    const uint32_t srcRoot = src->GetRootSectors(), dstRoot = dst->GetRootSectors();
    const uint64_t bytes = uint64_t(dstRoot) << dst->GetSectorShift();
    auto* region = static_cast<uint8_t*>(mm->Alloc(bytes ? bytes : 1, api::MEM_ZERO));
    if (!region) return API_ERR(log, api::ERR_NOMEMORY);
    // Entries that fit both root sizes. The region was allocated zeroed, and a zero first byte
    // ends a FAT directory, so the space after the copied entries reads as empty.
    const uint32_t count = uint32_t((uint64_t(srcRoot < dstRoot ? srcRoot : dstRoot) << dst->GetSectorShift()) / 32);
    const uint32_t copy = count < root->EntryCount() ? count : root->EntryCount();
    std::memcpy(region, root->Entries(), uint64_t(copy) * 32);
    api::status_t st = CFatDir::WriteFixedRoot(dst, region, uint32_t(bytes / 32));
    mm->Free(region);
    return st ? API_ERR(log, st) : api::OK;
}

// Decides what becomes of the EA file. Going to FAT32 it may be deleted at the user's wish;
// staying on FAT16 with larger clusters it is repacked, because its tables count in clusters.
// Otherwise it stays as relocated.
api::status_t FatGrowContext::ConvertEaFile(Pass pass) {
    CFatDir* root = src->GetRootDir();
    if (eaIndex >= root->EntryCount()) return API_ERR(log, api::ERR_INCONSISTENT);
    uint8_t* entry = root->Entries() + uint64_t(eaIndex) * 32;
    if (pass == Pass::Plan) {
        if (FatGet16(entry + FAT_DE_HIGH_OR_EA) != 0) {
            sink->Print(api::MSG_PRINT_RESULT, "\"EA DATA. SF\" is invalid");
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        eaDelete = false;
        eaSkip = false;
        // Asked in the planning pass only, before anything is written; the disk pass acts on the
        // stored answer.
        if (dstType == FS_TYPE_FAT32 &&
            sink->Ask(api::MSG_ASK_YESNO,
                      "Your FAT contains extended file attributes in file \"EA DATA. SF\"\nDue to convertation to "
                      "FAT32 this file becames unnecessary\nDo you want to delete this file?") == api::MSG_ANSWER_YES)
            eaDelete = true;
    } else if (eaDelete) {
        // Changed in memory only. RelocateRootDirectory, which runs next, carries the mark to
        // disk.
        entry[0] = FAT_SLOT_DELETED;
        root->MarkDirty();
    }
    if (eaDelete) {
        // The relocation has already given the file a chain in the target, which is freed in both
        // passes to keep their bitmaps alike. An empty file has none.
        if (eaNewFirst < FAT_FIRST_CLUSTER) return api::OK;
        return dst->FreeChain(eaNewFirst, 0, nullptr);
    }
    if (eaSkip || srcType == FS_TYPE_FAT32 || dstType == FS_TYPE_FAT32 || ratio <= 1) return api::OK;
    return ConvertEaContents(pass, entry);
}

// Rewrites the EA file for the larger cluster: every EA set starts on a
// cluster boundary, so the sets are packed again and the handle offsets and
// group bases recomputed. A file that does not read as expected is left as
// it was relocated.
api::status_t FatGrowContext::ConvertEaContents(Pass pass, uint8_t* entry) {
    CFatDir* root = src->GetRootDir();
    const uint32_t fileSize = FatGet32(entry + FAT_DE_SIZE);
    const uint32_t n = uint32_t(CeilDiv(fileSize, srcClusterBytes));
    const uint64_t total = n;
    sink->SetTotal(api::MSG_PRINT_PROGRESS, &total,
                   pass == Pass::Plan ? "Modifying file \"EA DATA. SF\" in memory"
                                      : "Modifying file \"EA DATA. SF\" on disk");
    // Plan reads the file from its old chain, as nothing has moved yet. In the disk pass the
    // contents are already in the relocated chain, so they are read from the target.
    CFileSystemFat* from = pass == Pass::Plan ? src : dst;
    const uint32_t fromFirst = pass == Pass::Plan ? eaOldFirst : eaNewFirst;
    CRunList fromRuns(mm, CRunList::NO_LIMIT), toRuns(mm, CRunList::NO_LIMIT);
    // Reads of the old file stop at its size; *got tells a short read.
    auto read = [&](uint64_t offset, uint64_t length, uint8_t* buffer, bool* complete) -> api::status_t {
        *complete = false;
        // Reading past the end is not an error but leaves *complete false, which the callers treat
        // as a malformed file.
        if (offset >= fileSize || fromFirst < FAT_FIRST_CLUSTER) return api::OK;
        const uint64_t part = fileSize - offset < length ? fileSize - offset : length;
        uint64_t done = 0;
        if (api::status_t st = from->TransferFileData(&fromRuns, fromFirst, offset, part, buffer, false, &done))
            return API_ERR(log, st);
        *complete = done == length;
        return api::OK;
    };
    uint32_t toFirst = 0;
    auto write = [&](uint64_t offset, uint64_t length, uint8_t* buffer) -> api::status_t {
        uint64_t done = 0;
        if (api::status_t st = dst->TransferFileData(&toRuns, toFirst, offset, length, buffer, true, &done))
            return API_ERR(log, st);
        return done == length ? api::OK : API_ERR(log, api::ERR_WRITE);
    };
    auto incorrect = [&]() {
        sink->Print(api::MSG_PRINT_RESULT, "File \"EA DATA. SF\" is incorrect.\nSkip its modification");
        if (log) log->Print(api::LOG_W, 0, "File \"EA DATA. SF\" is incorrect. Skip its modification");
        // Returns OK so that the grow itself continues. Set during Plan, the flag makes the disk
        // pass leave the file alone.
        eaSkip = true;
        return api::OK;
    };

    uint8_t header[512];
    uint8_t newHeader[512] = {};
    bool complete = false;
    if (api::status_t st = read(0, sizeof(header), header, &complete)) return st;
    if (!complete || header[0] != 'E' || header[1] != 'D') return incorrect();
    uint32_t groups = 0;
    while (groups < 240 && FatGet16(header + 32 + groups * 2) < n) ++groups;
    const uint32_t d = uint32_t(CeilDiv(512 + 2 * groups, srcClusterBytes));
    // The sets start at cluster d in the old file and in the new one, so both must need the same
    // number of clusters for the tables; if not, the file stays as relocated.
    if (d != CeilDiv(512 + 2 * groups, dstClusterBytes)) {
        eaSkip = true;
        return api::OK;
    }
    if (uint64_t(d) * srcClusterBytes >= fileSize) {
        sink->Print(api::MSG_PRINT_RESULT, "File \"EA DATA. SF\" is too little");
        return incorrect();
    }
    // What is left of the first d clusters after the 512-byte header: 3584 bytes for one cluster
    // of 4096, enough for 1792 handles.
    const uint32_t tableBytes = d * srcClusterBytes - 512;
    const uint32_t newTableBytes = d * dstClusterBytes - 512;
    auto* table = static_cast<uint8_t*>(mm->Alloc(tableBytes, 0));
    auto* newTable = static_cast<uint8_t*>(mm->Alloc(newTableBytes, 0));
    auto* cluster = static_cast<uint8_t*>(mm->Alloc(srcClusterBytes, 0));
    // Frees whatever was allocated and passes the status through, so every exit below can be a
    // single return.
    auto release = [&](api::status_t st) {
        if (table) mm->Free(table);
        if (newTable) mm->Free(newTable);
        if (cluster) mm->Free(cluster);
        return st;
    };
    if (!table || !newTable || !cluster) return release(API_ERR(log, api::ERR_NOMEMORY));
    if (api::status_t st = read(512, tableBytes, table, &complete)) return release(st);
    if (!complete) return release(incorrect());
    // The header has 240 group bases and a group spans 128 handles, which limits handles to 240 *
    // 128 = 30720.
    const uint32_t usable = tableBytes / 2 < 30720 ? tableBytes / 2 : 30720;
    // 0xFFFF marks a handle without a set, so the new table starts out with none in use.
    std::memset(newTable, 0xFF, newTableBytes);
    newHeader[0] = 'E';
    newHeader[1] = 'D';
    if (pass == Pass::Disk) {
        uint32_t last = 0;
        if (eaDstClusters == 0) return release(API_ERR(log, api::ERR_INCONSISTENT));
        if (api::status_t st = dst->AllocateChain(0, eaDstClusters, &toFirst, &last)) return release(st);
    }

    // Both count clusters from the start of the file, at in old ones and to in new ones.
    uint32_t at = d, to = d;
    int64_t expected = 0;
    while (at < n) {
        const uint64_t position = at;
        sink->SetPos(&position);
        const uint64_t offset = uint64_t(at) * srcClusterBytes;
        if (api::status_t st = read(offset, srcClusterBytes, cluster, &complete)) return release(st);
        const uint32_t handle = FatGet16(cluster + 2);
        const uint32_t listLength = FatGet32(cluster + 26);
        // A set must be found where the tables say it is. Handle 300 belongs to group 300 >> 7 =
        // 2, whose base is at header byte 36; that base plus the handle's table value must equal
        // at.
        const bool valid = complete && cluster[0] == 'E' && cluster[1] == 'A' && handle != 0 && handle < usable &&
                           FatGet16(table + handle * 2) != 0xFFFF &&
                           uint32_t(FatGet16(header + 32 + (handle >> 7) * 2)) + FatGet16(table + handle * 2) == at &&
                           listLength != 0;
        if (!valid) {
            sink->Print(api::MSG_PRINT_RESULT, "Ea entry at offset 0x%x (Vcn 0x%x) is invalid", uint32_t(offset), at);
            return release(incorrect());
        }
        // Handles must rise strictly. The group bases written below depend on it, as the first set
        // met in a group fixes that group's base and later offsets count up from it.
        if (int64_t(handle) < expected) {
            sink->Print(api::MSG_PRINT_RESULT, "Ea entry at offset 0x%x (Vcn 0x%x) is not sorted", uint32_t(offset),
                        at);
            return release(incorrect());
        }
        const uint64_t size = uint64_t(listLength) + 30;
        if (size > 0xFFFE || at + CeilDiv(size, srcClusterBytes) > n) {
            sink->Print(api::MSG_PRINT_RESULT, "Ea entry at offset 0x%x (Vcn 0x%x) is too big (0x%x)",
                        uint32_t(offset), at, uint32_t(size));
            return release(incorrect());
        }
        if (pass == Pass::Disk) {
            const uint32_t group = handle >> 7;
            // Gives the base to this group and to empty groups before it. If the first handle is
            // 300, groups 2, 1 and 0 all get to. Zero means unset, which works because to starts
            // at d and d is at least 1.
            for (int32_t g = int32_t(group); g >= 0 && FatGet16(newHeader + 32 + g * 2) == 0; --g)
                FatPut16(newHeader + 32 + g * 2, to);
            FatPut16(newTable + handle * 2, to - FatGet16(newHeader + 32 + group * 2));
            for (uint64_t copied = 0; copied < size; copied += srcClusterBytes) {
                const uint64_t part = size - copied < srcClusterBytes ? size - copied : srcClusterBytes;
                // The first piece is already in the buffer from the check above, so reading starts
                // with the second. A set of 5000 bytes is copied as 4096 and 904.
                if (copied) {
                    if (api::status_t st = read(offset + copied, part, cluster, &complete)) return release(st);
                }
                if (api::status_t st = write(uint64_t(to) * dstClusterBytes + copied, part, cluster))
                    return release(st);
            }
        }
        expected = int64_t(handle) + 1;
        at += uint32_t(CeilDiv(size, srcClusterBytes));
        // The two counters drift apart here: 5000 bytes take two clusters of 4096 but one of 8192.
        to += uint32_t(CeilDiv(size, dstClusterBytes));
    }
    if (pass == Pass::Plan) {
        // Group bases are 16-bit cluster numbers, and unused groups are filled with to itself, so
        // it must stay below 0x10000.
        if (to >= 0x10000) {
            sink->Print(api::MSG_PRINT_RESULT,
                        "Increased volume requires too big \"EA DATA. SF\" file\nOperation is aborted");
            return release(API_ERR(log, api::ERR_FS_BADSTATE));
        }
        eaDstClusters = to;
        uint32_t last = 0;
        // Takes the clusters in Plan as well, so that a shortage shows before any write and the
        // root allocated afterwards gets the same numbers in both passes.
        if (api::status_t st = dst->AllocateChain(0, to, &toFirst, &last)) return release(st);
    } else {
        // Groups after the last used one point just past the end of the file. If the last handle
        // was 300, this starts with group 3.
        for (int64_t g = ((expected - 1) >> 7) + 1; g < 240; ++g) FatPut16(newHeader + 32 + g * 2, to);
        if (api::status_t st = write(0, sizeof(newHeader), newHeader)) return release(st);
        if (api::status_t st = write(512, newTableBytes, newTable)) return release(st);
        const uint64_t newSize = uint64_t(to) * dstClusterBytes;
        if (newSize != fileSize) {
            FatPut32(entry + FAT_DE_SIZE, uint32_t(newSize));
            root->MarkDirty();
        }
    }
    // The relocated copy is given up only after the repacked one is complete; the disk pass has
    // been reading from it until now.
    if (api::status_t st = dst->FreeChain(eaNewFirst, 0, nullptr)) return release(API_ERR(log, st));
    if (pass == Pass::Disk) {
        dst->SetEntryCluster(entry, toFirst);
        root->MarkDirty();
    }
    return release(api::OK);
}

} // namespace VORN
