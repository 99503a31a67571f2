// The FAT volume: factories, mount, flush, volume information, boot-sector
// write-back and destruction.
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

template <class T>
CFileSystem* NewVolume(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log) {
    return CFileSystem::New<T>(mm, sm, time, log);
}

// Base-2 logarithm of a power of two up to limit, else fallback.
uint32_t ShiftOf(uint64_t value, uint64_t limit, uint32_t fallback) {
    // Zero is tested on its own because it passes the power-of-two test, and countr_zero would
    // give 64 for it. For 4096, 4096 & 4095 is 0 and the result is 12.
    if (value == 0 || value > limit || (value & (value - 1))) return fallback;
    return uint32_t(std::countr_zero(value));
}

} // namespace

CFileSystem* CreateFat12FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return NewVolume<CFileSystemFat12>(mm, sm, time, log);
}
CFileSystem* CreateFat16FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return NewVolume<CFileSystemFat16>(mm, sm, time, log);
}
CFileSystem* CreateFat32FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return NewVolume<CFileSystemFat32>(mm, sm, time, log);
}

// The caller's buffer must hold at least 512 bytes. The clear stops at byte 510 because byte 511
// belongs to the signature written last. Bytes from 512 on are not touched, so a caller with
// larger sectors has to zero them itself.
void BuildFsInfo(uint8_t* sector, uint32_t freeClusters, uint32_t nextFree) {
    std::memset(sector, 0, 511);
    std::memcpy(sector, "RRaA", 4);
    std::memcpy(sector + 484, "rrAa", 4);
    FatPut32(sector + FAT_FSINFO_FREE, freeClusters);
    FatPut32(sector + FAT_FSINFO_NEXT, nextFree);
    FatPut16(sector + 510, 0xAA55);
}

CFileSystemFat::CFileSystemFat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystem(mm, sm, time, log) {
    // The head links to itself, so an empty list is a ring of one. MarkDirty and Flush can
    // therefore follow its pointers without null tests.
    m_dirtyObjects.next = m_dirtyObjects.prev = &m_dirtyObjects;
}

// Open objects are closed first, since that can still dirty the FAT. Flush then writes what is
// left, and only after that may the fragments and buffers be freed. Errors are only logged,
// because a destructor cannot return them.
CFileSystemFat::~CFileSystemFat() {
    CloseAllFat();
    if (api::status_t st = Flush(0)) (void)API_ERR(m_log, st);
    FreeFragments();
    if (m_clusterBuffer) m_memMgr->Free(m_clusterBuffer);
    m_clusterBuffer = nullptr;
    if (m_copyBuffer) m_memMgr->Free(m_copyBuffer);
    m_copyBuffer = nullptr;
    if (m_mounted && m_log)
        m_log->Print(api::LOG_T, 6, "~CFileSystemFAT: Dirs %u, Files %u, Enums %u", m_openDirs, m_openFiles,
                     m_openEnums);
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = nullptr;
}

// Each pass walks down from the root, taking an open file if there is one and otherwise an open
// directory, until it reaches an object with nothing open below it. That object loses its
// references and is flushed with release. The loop ends only because this takes the object out of
// its parent's open children; otherwise the next pass would find it again.
void CFileSystemFat::CloseAllFat() {
    if (!m_root) return;
    // Files first, then directories once they hold nothing open.
    for (;;) {
        CFSObject* o = m_root;
        for (;;) {
            if (CFSObject* f = o->FirstOpenChild(FS_KIND_FILE)) {
                o = f;
                break;
            }
            CFSObject* d = o->FirstOpenChild(FS_KIND_DIR);
            if (!d) break;
            o = d;
        }
        // The walk stays at the root only when the root has neither an open file nor an open
        // directory.
        if (o == m_root) break;
        o->ForgetRefs();
        (void)o->Flush(1);
    }
    CloseAll();
}

// --- mount -----------------------------------------------------------------------------------

bool CFileSystemFat::CheckBoot() { return CheckCommonBoot() && FatGet16(m_boot + FAT_BS_ROOT_ENTRIES) != 0; }

// These checks back the shift arithmetic in MountFromBoot, which works only for powers of two. A
// sector count may stand in either the 16-bit or the 32-bit field, so only both being zero is an
// error.
bool CFileSystemFat::CheckCommonBoot() {
    const uint8_t* b = m_boot;
    const uint32_t bps = FatGet16(b + FAT_BS_BYTES_PER_SECTOR);
    // A power of two shares no bit with the number below it. 1536 & 1535 is 1024, so 1536 is
    // refused although it lies within the range.
    if (bps < 512 || bps > 4096 || (bps & (bps - 1))) {
        if (m_log) m_log->Print(api::LOG_W, 0, "FAT: Invalid sector size");
        return false;
    }
    const uint32_t spc = b[FAT_BS_SECTORS_PER_CLUSTER];
    if (spc == 0 || (spc & (spc - 1))) {
        if (m_log) m_log->Print(api::LOG_W, 0, "FAT: Invalid FAT cluster size");
        return false;
    }
    if (FatGet16(b + FAT_BS_RESERVED) == 0 || b[FAT_BS_FATS] == 0 ||
        (FatGet16(b + FAT_BS_TOTAL16) == 0 && FatGet32(b + FAT_BS_TOTAL32) == 0) || GetFatSectors() == 0) {
        if (m_log) m_log->Print(api::LOG_W, 0, "FAT: Invalid FAT parameters");
        return false;
    }
    if (FatGet16(b + FAT_BS_SIGNATURE) != 0xAA55) {
        if (m_log) m_log->Print(api::LOG_W, 0, "FAT: Invalid magic");
        return false;
    }
    return true;
}

// Takes the boot sector from the device, or with FAT_MOUNT_KEEP_BOOT uses what m_boot already
// holds without checking it, and then hands over to MountFromBoot. Called again on a live volume,
// it acts as a remount.
api::status_t CFileSystemFat::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                   uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    // A mount again over the same layout keeps what the FAT cache holds: it
    // is written before the cache is rebuilt. A layout given by a resizer
    // replaces the old one, whose fragments no longer fit it.
    if (m_fragHead && !(options & FAT_MOUNT_KEEP_BOOT) && m_device) {
        // This has to come before StoreDevices, while m_device and the geometry still match the
        // cached fragments. A failed write stops the remount with the old devices in place.
        if (api::status_t st = WriteDirtyFragments()) return API_ERR(m_log, st);
    }
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    // Cleared until MountFromBoot succeeds. If the mount fails, the FAT32 destructor then skips
    // its flush and writes no FSInfo.
    m_mounted = 0;

    if (!(options & FAT_MOUNT_KEEP_BOOT)) {
        const uint64_t zero = 0;
        api::status_t st = m_device->ReadBytes(&zero, m_boot, FAT_BOOT_SIZE, 0);
        CountIo(false, FAT_BOOT_SIZE);
        if (st) return API_ERR(m_log, st);
        if (!CheckBoot()) return api::ERR_NOTRECOGNIZED;
        const uint32_t backup = FatGet16(m_boot + FAT32_BS_BACKUP);
        // Zero root entries marks FAT32, the only width where the backup field has a meaning. On
        // FAT12 and FAT16 those bytes hold other data.
        if (FatGet16(m_boot + FAT_BS_ROOT_ENTRIES) == 0 && backup != 0) {
            uint8_t copy[FAT_BOOT_SIZE];
            // The sector size is read from the boot sector because m_sectorShift is not set until
            // MountFromBoot. With 512-byte sectors and backup 6 the copy is read at byte 3072.
            const uint64_t at = uint64_t(FatGet16(m_boot + FAT_BS_BYTES_PER_SECTOR)) * backup;
            st = m_device->ReadBytes(&at, copy, FAT_BOOT_SIZE, 0);
            CountIo(false, FAT_BOOT_SIZE);
            if (st) return API_ERR(m_log, st);
            // The main sector's value is put into the copy so that a difference in this one byte
            // does not fail the comparison. Bytes 3 to 10, the OEM name, are not compared at all.
            copy[FAT32_BS_RESERVED1] = m_boot[FAT32_BS_RESERVED1];
            if (std::memcmp(copy + 11, m_boot + 11, 60) != 0 || std::memcmp(copy, m_boot, 3) != 0 ||
                copy[510] != 0x55 || copy[511] != 0xAA)
                return API_ERR(m_log, api::ERR_INCONSISTENT);
        }
    }
    return MountFromBoot();
}

// Derives the whole geometry from m_boot, then builds the fragment cache settings, the cluster
// buffer, the FAT scan and the root directory. Each step uses values set by earlier ones, so the
// order matters. m_mounted is set last, and an early return leaves the volume unmounted.
api::status_t CFileSystemFat::MountFromBoot() {
    const uint8_t* b = m_boot;
    m_bytesPerSector = FatGet16(b + FAT_BS_BYTES_PER_SECTOR);
    m_sectorShift = ShiftOf(m_bytesPerSector, 32768, 9);
    // With 512-byte sectors and 8 sectors per cluster this gives 4096 bytes, a cluster shift of
    // 12, a sectors-per-cluster shift of 3 and 128 directory entries per cluster.
    m_bytesPerCluster = m_bytesPerSector * b[FAT_BS_SECTORS_PER_CLUSTER];
    m_clusterShift = ShiftOf(m_bytesPerCluster, 0x800000, 9);
    // A cluster smaller than a sector cannot be described; such a boot copy
    // never passes the checks, but the resizers' copies bypass them.
    if (m_bytesPerSector == 0 || m_bytesPerCluster == 0 || m_clusterShift < m_sectorShift)
        return API_ERR(m_log, api::ERR_NOTRECOGNIZED);
    m_spcShift = m_clusterShift - m_sectorShift;
    m_entriesPerCluster = m_bytesPerCluster / 32;

    // Sector numbers are 32-bit: a layout beyond that is not a FAT volume.
    const uint64_t rootFirst = uint64_t(GetFatSectors()) * GetFatCount() + GetReservedSectors();
    // Rounded up to whole sectors: 512 entries of 32 bytes take 16384 bytes, or 32 sectors of 512.
    // On FAT32 the entry count is 0 and so is the result, which puts the data area right behind
    // the FATs.
    const uint64_t rootSectors =
        (uint64_t(FatGet16(b + FAT_BS_ROOT_ENTRIES)) * 32 + m_bytesPerSector - 1) >> m_sectorShift;
    const uint64_t firstData = rootFirst + rootSectors;
    if (firstData > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_NOTRECOGNIZED);
    m_rootFirstSector = uint32_t(rootFirst);
    m_rootSectors = uint32_t(rootSectors);
    m_firstDataSector = uint32_t(firstData);

    const uint32_t total = GetTotalSectors();
    // A data area that starts past the end holds no cluster.
    const uint64_t clusters = total > m_firstDataSector ? uint64_t(total - m_firstDataSector) >> m_spcShift : 0;
    // Cluster numbers do not start at 0, so this is one past the last valid number and not a
    // count.
    uint64_t clusterEnd = clusters + FAT_FIRST_CLUSTER;
    // Counting in nibbles lets one formula serve the 12-bit entries too. A single 512-byte FAT
    // sector has 1024 nibbles, enough for 341 entries of 3 nibbles, 256 of 4 or 128 of 8.
    const uint64_t capacity = (uint64_t(GetFatSectors()) << m_sectorShift) * 2 / GetEntryNibbles();
    if (clusterEnd > capacity) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Truncate MaxLcn due to FAT size: %x => %x", uint32_t(clusterEnd),
                                uint32_t(capacity));
        // Without this limit the highest clusters would have no entry in the FAT, and looking them
        // up would run past its end.
        clusterEnd = capacity;
    }
    m_clusterEnd = clusterEnd > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(clusterEnd);
    // The width is judged by the count after truncation, so a FAT that is too short can decide
    // whether the volume is accepted.
    if (!IsClusterCountValid()) {
        if (m_log) m_log->Print(api::LOG_W, 0, "This volume can not be %s", WidthName());
        return api::ERR_NOTRECOGNIZED;
    }

    // Fragment cache geometry; a cached FAT of another geometry goes first.
    FreeFragments();
    m_sectorsPerFragment = FAT_SECTORS_PER_FRAGMENT;
    // Rounded up, so the last fragment may cover fewer FAT sectors than the others.
    m_fragmentCount = uint32_t((uint64_t(GetFatSectors()) + m_sectorsPerFragment - 1) / m_sectorsPerFragment);
    // The byte budget sets how many fragments may be cached, but never more than the FAT has. At
    // least one is allowed even when a single fragment exceeds the budget, because the FAT is
    // reached through the cache.
    uint32_t maxCached = FAT_FRAGMENT_CACHE_BYTES / (m_bytesPerSector * m_sectorsPerFragment);
    if (maxCached > m_fragmentCount) maxCached = m_fragmentCount;
    m_fragMax = maxCached ? maxCached : 1;
    // For 3-nibble entries the division is exact only if the sectors per fragment are a multiple
    // of 3, since the sector size is a power of two. Three sectors of 512 bytes give 1024 entries.
    m_entriesPerFragment = m_bytesPerSector * m_sectorsPerFragment * 2 / GetEntryNibbles();

    // A remount may change the cluster size, so the buffer is always replaced. If the allocation
    // fails the member becomes null, and the destructor will not free the old block twice.
    if (m_clusterBuffer) m_memMgr->Free(m_clusterBuffer);
    m_clusterBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_bytesPerCluster, 0));
    if (!m_clusterBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);

    DumpParameters("FAT");
    if (m_log) {
        m_log->Print(api::LOG_I, 4, "FatFragments       : %x", m_fragMax);
        m_log->Print(api::LOG_I, 4, "EntriesPerFragment : %x", m_entriesPerFragment);
    }
    if (api::status_t st = ScanFat()) return st;
    m_dataOffset = uint64_t(m_firstDataSector) << m_sectorShift;
    // The flags are only added here. A clean state does not clear them at this point;
    // SetVolumeInfo does that when it sets the clean state.
    if (GetFatState() == FAT_STATE_DIRTY) m_volumeFlags |= FAT_VOL_DIRTY | FAT_VOL_FOUND_DIRTY;

    // A remount keeps the root object it has. A new one is stored in m_root only after it is
    // initialized, so a failure leaves no half-built root behind.
    if (!m_root) {
        CFatDir* root = CDir::New<CFatDir>(m_memMgr, this);
        if (!root) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (api::status_t st = root->InitFromInfo(nullptr, nullptr)) {
            root->Destroy();
            return API_ERR(m_log, st);
        }
        m_root = root;
    }
    m_mounted = 1;
    return api::OK;
}

api::status_t CFileSystemFat::ReInit(uint64_t options, uint64_t* outFlags) {
    api::IDeviceRWBlock* first[1] = {m_device};
    return Init(first, 1, options, outFlags);
}

// --- flush and the dirty-object list -----------------------------------------------------------

void CFileSystemFat::MarkDirty(FatDirtyLink* link) {
    // A non-null next means the object is already listed, so marking it twice keeps its place. New
    // links go in before the head, at the tail, and Flush takes them in the order they were
    // marked.
    if (link->next) return;
    link->prev = m_dirtyObjects.prev;
    link->next = &m_dirtyObjects;
    m_dirtyObjects.prev->next = link;
    m_dirtyObjects.prev = link;
}

void CFileSystemFat::UnmarkDirty(FatDirtyLink* link) {
    if (!link->next) return;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    // Nulling both pointers lets MarkDirty add the object again and makes a second UnmarkDirty do
    // nothing.
    link->next = link->prev = nullptr;
}

// The head is read afresh on each turn because flushing one object may change the list. The FAT
// fragments go last, so that FAT changes made by those flushes are written too. On an error the
// remaining objects stay listed and the fragments are not written.
api::status_t CFileSystemFat::Flush(uint32_t) {
    while (m_dirtyObjects.next != &m_dirtyObjects) {
        FatDirtyLink* link = m_dirtyObjects.next;
        api::status_t st = link->owner->Flush(0);
        UnmarkDirty(link); // an object that failed leaves the list all the same
        if (st) return API_ERR(m_log, st);
    }
    if (api::status_t st = WriteDirtyFragments()) return API_ERR(m_log, st);
    return api::OK;
}

// --- volume information ------------------------------------------------------------------------

uint8_t* CFileSystemFat::FindLabelEntry() {
    auto* root = GetRootDir();
    if (!root || !root->Entries()) return nullptr;
    for (uint32_t i = 0; i < root->EntryCount(); ++i) {
        uint8_t* e = root->Entries() + uint64_t(i) * 32;
        // A first byte of 0 ends the directory and 0xE5 marks a deleted entry. Long-name entries
        // carry attribute 0x0F, which includes the volume-label bit 0x08, so they must be excluded
        // by name. The result points into the root's own entry buffer.
        if (e[0] == 0) break;
        if (e[0] == 0xE5) continue;
        if (e[11] != 0x0F && (e[11] & 0x08)) return e;
    }
    return nullptr;
}

int32_t CFileSystemFat::GetBias() {
    return m_time ? m_time->GetTimeZoneBias() : 0;
}

// Trailing spaces and zeros are dropped as padding, so a blank label yields just a terminator.
// labelSize and written index code units, not bytes, and the terminator needs one unit beyond the
// text.
api::status_t CFileSystemFat::LabelToText(const uint8_t* raw, uint8_t encoding, void* label, uint64_t labelSize) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return API_ERR(m_log, api::ERR_UNKNOWNENCODING);
    if (labelSize == 0) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    uint8_t text[FAT_LABEL_SIZE + 1];
    uint32_t n = FAT_LABEL_SIZE;
    std::memcpy(text, raw, n);
    while (n && (text[n - 1] == ' ' || text[n - 1] == 0)) --n;
    text[n] = 0;
    uint64_t written = 0;
    api::status_t st = api::OK;
    if (n && m_strMgr) {
        st = m_strMgr->Convert(api::ENC_LOCALE, text, n, encoding & 0x1F, label, labelSize, &written);
        if (st == api::ERR_DECODE || st == api::ERR_INVALIDVALUE) {
            // Bytes the locale cannot read are shown as '_'.
            for (uint32_t i = 0; i < n; ++i)
                if (text[i] >= 0x80) text[i] = '_';
            st = m_strMgr->Convert(api::ENC_LOCALE, text, n, encoding & 0x1F, label, labelSize, &written);
        }
        if (st) return API_ERR(m_log, st);
    } else if (n) {
        // Room for the terminator is included: 11 characters need a labelSize of at least 12.
        if (labelSize <= n) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        for (uint32_t i = 0; i < n; ++i) {
            if (unit == 1)
                static_cast<uint8_t*>(label)[i] = text[i];
            else
                static_cast<uint16_t*>(label)[i] = text[i];
        }
        written = n;
    }
    // A conversion may fill the buffer exactly, and then the terminator would land past its end.
    if (written >= labelSize) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    if (unit == 1)
        static_cast<uint8_t*>(label)[written] = 0;
    else
        static_cast<uint16_t*>(label)[written] = 0;
    return api::OK;
}

// Each output is optional. They are filled in order, so an error on the serial or the label leaves
// the earlier ones already set.
api::status_t CFileSystemFat::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                            void* serial, uint64_t serialSize, uint64_t* serialLength,
                                            uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t* state,
                                            uint32_t* sectorSize) {
    if (freeClusters) *freeClusters = GetFreeClusters();
    // Numbering starts at 2, so an end of 1002 means 1000 clusters. The test keeps the unsigned
    // subtraction from wrapping while the end is still below 2.
    if (totalClusters) *totalClusters = m_clusterEnd >= 2 ? m_clusterEnd - 2 : 0;
    if (clusterSize) *clusterSize = m_bytesPerCluster;
    if (sectorSize) *sectorSize = m_bytesPerSector;
    if (serial) {
        if (serialSize < 4) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        std::memcpy(serial, GetSerialPtr(), 4);
        if (serialLength) *serialLength = 4;
    }
    if (label) {
        const uint8_t* raw = GetLabelPtr();
        // A label entry in the root directory takes precedence over the label field in the boot
        // sector.
        if (const uint8_t* e = FindLabelEntry()) raw = e;
        if (api::status_t st = LabelToText(raw, labelEncoding, label, labelSize)) return st;
        if (m_log)
            m_log->Print(api::LOG_I, 4, "GetVolumeInfo: FAT label %.*s", int(FAT_LABEL_SIZE),
                         reinterpret_cast<const char*>(raw));
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "CFileSystemFAT: Dirs %u, Files %u, Enums %u", m_openDirs, m_openFiles,
                            m_openEnums);
    if (state) *state = GetFatState();
    return api::OK;
}

// Changes m_boot in memory first, then writes the state fragment, the boot sector and its backup,
// and finally flushes the device. A null serial or label and a state of 0 each leave that part as
// it is.
api::status_t CFileSystemFat::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                            const void* label, uint32_t state) {
    if (serial) {
        if (serialSize < 4) return API_ERR(m_log, api::ERR_INVALIDARG);
        std::memcpy(GetSerialPtr(), serial, 4);
    }
    if (label) {
        uint8_t* dst = GetLabelPtr();
        uint8_t text[FAT_LABEL_SIZE + 1] = {};
        uint64_t n = 0;
        // A length of 0 skips the conversion, and the label field is then filled with spaces only.
        const uint64_t length = m_strMgr ? m_strMgr->GetLength(labelEncoding, label) : 0;
        if (length && m_strMgr) {
            // Too long or unconvertible labels keep what fits.
            api::status_t st = m_strMgr->Convert(labelEncoding, label, length, api::ENC_LOCALE | api::ENC_UPCASE, text,
                                                 sizeof(text), &n);
            // The short buffer gives no usable partial result, so the label is converted again
            // into a large one and cut to FAT_LABEL_SIZE bytes. If that fails too, the first error
            // is returned.
            if (st == api::ERR_BUFFERTOOSMALL) {
                uint8_t wide[256 * 4] = {};
                uint64_t m = 0;
                if (m_strMgr->Convert(labelEncoding, label, length, api::ENC_LOCALE | api::ENC_UPCASE, wide,
                                      sizeof(wide), &m) == api::OK) {
                    n = m < FAT_LABEL_SIZE ? m : FAT_LABEL_SIZE;
                    std::memcpy(text, wide, n);
                    st = api::OK;
                }
            }
            if (st) return API_ERR(m_log, st);
        }
        if (n > FAT_LABEL_SIZE) n = FAT_LABEL_SIZE;
        std::memset(dst, ' ', FAT_LABEL_SIZE);
        std::memcpy(dst, text, n);
        // Only an existing label entry is updated; none is created. The directory is just marked
        // dirty, as this method does not run the volume's own Flush.
        if (uint8_t* e = FindLabelEntry()) {
            std::memcpy(e, dst, FAT_LABEL_SIZE);
            if (CFatDir* root = GetRootDir()) root->MarkDirty();
        }
    }
    // The model's "any other value" means clean.
    if (state > FAT_STATE_DIRTY) state = FAT_STATE_CLEAN;
    if (state && SetFatState(state)) {
        if (api::status_t st = WriteStateFragment()) return API_ERR(m_log, st);
    }
    if (serial || label) {
        const uint64_t zero = 0;
        api::status_t st = m_device->WriteBytes(&zero, m_boot, FAT_BOOT_SIZE, 0);
        CountIo(true, FAT_BOOT_SIZE);
        if (st) return API_ERR(m_log, st);
        // Init compares bytes 11 to 70 of both copies, and on FAT32 the serial lies at 67 to 70.
        // If only the main sector were written, the next mount would report ERR_INCONSISTENT.
        const uint32_t backup = FatGet16(m_boot + FAT32_BS_BACKUP);
        if (FatGet16(m_boot + FAT_BS_ROOT_ENTRIES) == 0 && backup != 0) {
            const uint64_t at = uint64_t(backup) << m_sectorShift;
            st = m_device->WriteBytes(&at, m_boot, FAT_BOOT_SIZE, 0);
            CountIo(true, FAT_BOOT_SIZE);
            if (st) return API_ERR(m_log, st);
        }
    }
    // FAT_VOL_FOUND_DIRTY records what the mount found, so setting the state to dirty does not add
    // it, while setting it to clean drops both flags.
    if (state == FAT_STATE_DIRTY)
        m_volumeFlags |= FAT_VOL_DIRTY;
    else if (state == FAT_STATE_CLEAN)
        m_volumeFlags &= ~(FAT_VOL_DIRTY | FAT_VOL_FOUND_DIRTY);
    return m_device->Flush();
}

// --- objects -----------------------------------------------------------------------------------

api::status_t CFileSystemFat::OpenById(uint64_t* id, uint32_t, uint16_t*, CFSObject** out) {
    // Only objects already open below the root can be found; an id that is not open is an invalid
    // argument.
    if (!id || !out || !m_root) return API_ERR(m_log, api::ERR_INVALIDARG);
    CFSObject* found = m_root->FindOpenById(*id);
    if (!found) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The caller's reference: its Flush with release gives back only that.
    found->AddIdRef();
    *out = found;
    return api::OK;
}

// Adds no reference of its own to the parent it hands out. An object without a parent gives
// ERR_NOFILEEXISTS without an error being logged.
api::status_t CFileSystemFat::GetParent(CFSObject* object, CDir** parent) {
    if (!object || !parent) return API_ERR(m_log, api::ERR_INVALIDARG);
    CDir* p = object->GetParentDir();
    if (m_log)
        m_log->Print(api::LOG_T, 6, "GetParent: r=%llx,%p -> r=%llx, %p", (unsigned long long)object->GetId(),
                     static_cast<void*>(object), (unsigned long long)(p ? p->GetId() : 0), static_cast<void*>(p));
    if (!p) return api::ERR_NOFILEEXISTS;
    *parent = p;
    return api::OK;
}

uint32_t CFileSystemFat::NextObjectNumber() {
    // After 0xFFFFFFFF the count goes on at 2, so wrapping never hands out 0 or 1.
    m_nextObject = m_nextObject == 0xFFFFFFFF ? 2 : m_nextObject + 1;
    return m_nextObject;
}

// --- boot sector -------------------------------------------------------------------------------

api::status_t CFileSystemFat::WriteBoot(bool) {
    const uint64_t zero = 0;
    api::status_t st = m_device->WriteBytes(&zero, m_boot, FAT_BOOT_SIZE, 0);
    CountIo(true, FAT_BOOT_SIZE);
    return st ? API_ERR(m_log, st) : api::OK;
}

void CFileSystemFat::DumpParameters(const char* name) {
    if (!m_log) return;
    const uint8_t* b = m_boot;
    // The fallback to 512 covers a missing device and one that reports a sector size of 0, which
    // would otherwise divide by zero.
    const uint32_t deviceSector = m_device && m_device->GetSectorSize() ? m_device->GetSectorSize() : 512;
    const uint64_t deviceSectors = m_device ? m_device->GetSize() / deviceSector : 0;
    const uint32_t total = GetTotalSectors();
    const uint32_t clusters = m_clusterEnd >= 2 ? m_clusterEnd - 2 : 0;
    m_log->Print(api::LOG_I, 4, "=== Parameters of %s %s =========", name, WidthName());
    m_log->Print(api::LOG_I, 4, "Signature           : %c%c%c%c%c%c%c%c", b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                 b[10]);
    m_log->Print(api::LOG_I, 4, "Bytes per sector    : 0x%x", m_bytesPerSector);
    m_log->Print(api::LOG_I, 4, "Sectors per cluster : 0x%x", b[FAT_BS_SECTORS_PER_CLUSTER]);
    m_log->Print(api::LOG_I, 4, "Sectors per boot    : 0x%x", GetReservedSectors());
    m_log->Print(api::LOG_I, 4, "Sectors per fat     : 0x%x", GetFatSectors());
    m_log->Print(api::LOG_I, 4, "Number of fats      : 0x%x", GetFatCount());
    m_log->Print(api::LOG_I, 4, "Root sector         : 0x%x", m_rootFirstSector);
    if (GetTypeBit() != FS_TYPE_FAT32) m_log->Print(api::LOG_I, 4, "Sectors per root    : 0x%x", m_rootSectors);
    m_log->Print(api::LOG_I, 4, "Data sector         : 0x%x", m_firstDataSector);
    m_log->Print(api::LOG_I, 4, "RWBlocks            : 0x%llx, %s", (unsigned long long)deviceSectors,
                 m_device && m_device->IsReadOnly() ? "ro" : "rw");
    m_log->Print(api::LOG_I, 4, "Total sectors       : 0x%x", total);
    m_log->Print(api::LOG_I, 4, "Total clusters      : 0x%x", clusters);
    // The tail is what is left after the last whole cluster. With 1000 sectors, data from sector
    // 100 and 8 sectors per cluster, 112 clusters end at 996 and leave 4. Clusters lost to a short
    // FAT are counted in it as well.
    const uint64_t used = uint64_t(m_firstDataSector) + (uint64_t(clusters) << m_spcShift);
    m_log->Print(api::LOG_I, 4, "Tail sectors        : 0x%x", total > used ? uint32_t(total - used) : 0);
    m_log->Print(api::LOG_I, 4, "==================================");
    // A volume larger than its device is only warned about here; the mount goes on.
    if (deviceSectors && uint64_t(total) * m_bytesPerSector > deviceSectors * deviceSector)
        m_log->Print(api::LOG_W, 0, "Boot's size of Volume is greater then allowed in RWBlock!!");
    const uint32_t serial = FatGet32(GetSerialPtr());
    const uint64_t bytes = uint64_t(total) * m_bytesPerSector;
    uint32_t hundredths = 0;
    const uint32_t gb = SizeToGb(&bytes, &hundredths);
    m_log->Print(api::LOG_I, 4, "Volume (%p) %04X-%04X is initiated as %s of size %u.%02u Gb, label: \"%.*s\"",
                 static_cast<void*>(this), serial >> 16, serial & 0xFFFF, WidthName(), gb, hundredths,
                 int(FAT_LABEL_SIZE), reinterpret_cast<const char*>(GetLabelPtr()));
}

// --- FAT32 -------------------------------------------------------------------------------------

CFileSystemFat32::~CFileSystemFat32() {
    // What is still dirty goes first, so that the free count below is the
    // one on disk and a last directory write counts as a change.
    if (m_mounted) (void)Flush(0);
    WriteFsInfoAtUnmount();
}

// Runs from the destructor, so failures are logged and not returned. Nothing is written for a
// volume that is unmounted, unmodified, read-only or flagged FAT_VOL_STRUCTURAL.
void CFileSystemFat32::WriteFsInfoAtUnmount() {
    if (!m_mounted || !m_modified || (m_volumeFlags & FAT_VOL_STRUCTURAL) || !m_device || m_device->IsReadOnly())
        return;
    const uint32_t fsInfo = FatGet16(m_boot + FAT32_BS_FSINFO);
    const uint32_t reserved = GetReservedSectors();
    // A sector number outside the reserved area would put the FSInfo over the FAT or the data
    // behind it.
    if (fsInfo >= reserved) return;
    const uint32_t size = m_bytesPerSector > FAT_BOOT_SIZE ? m_bytesPerSector : FAT_BOOT_SIZE;
    auto* sector = static_cast<uint8_t*>(m_memMgr->Alloc(size, api::MEM_ZERO));
    if (!sector) {
        (void)API_ERR(m_log, api::ERR_NOMEMORY);
        return;
    }
    const uint64_t freeCount = GetFreeClusters();
    // In FSInfo 0xFFFFFFFF means unknown. The next-free hint is always written that way, and a
    // free count too large for 32 bits falls back to it.
    BuildFsInfo(sector, freeCount > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(freeCount), 0xFFFFFFFF);
    uint64_t at = uint64_t(fsInfo) << m_sectorShift;
    api::status_t st = m_device->WriteBytes(&at, sector, m_bytesPerSector, 0);
    CountIo(true, m_bytesPerSector);
    if (st) {
        (void)API_ERR(m_log, st);
    } else {
        // The second FSInfo lies as far behind the backup boot sector as the first lies behind
        // sector 0: FSInfo 1 and backup 6 give sector 7. Without a backup the sum equals fsInfo
        // and the second write is skipped.
        const uint32_t copy = fsInfo + FatGet16(m_boot + FAT32_BS_BACKUP);
        if (copy < reserved && copy != fsInfo) {
            at = uint64_t(copy) << m_sectorShift;
            st = m_device->WriteBytes(&at, sector, m_bytesPerSector, 0);
            CountIo(true, m_bytesPerSector);
            if (st) (void)API_ERR(m_log, st);
        }
    }
    m_memMgr->Free(sector);
}

// Sector 0 is written first in either case. With reservedArea set, the rest of the reserved
// sectors is zeroed and rebuilt, which needs m_bytesPerSector and m_sectorShift to match m_boot
// already.
api::status_t CFileSystemFat32::WriteBoot(bool reservedArea) {
    if (api::status_t st = CFileSystemFat::WriteBoot(false)) return st;
    if (!reservedArea) return api::OK;
    uint32_t size = m_bytesPerSector;
    if (m_device->GetSectorSize() > size) size = m_device->GetSectorSize();
    if (size < FAT_BOOT_SIZE) size = FAT_BOOT_SIZE;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(size, api::MEM_ZERO));
    if (!buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint32_t reserved = GetReservedSectors();
    const uint32_t fsInfo = FatGet16(m_boot + FAT32_BS_FSINFO);
    const uint32_t backup = FatGet16(m_boot + FAT32_BS_BACKUP);
    api::status_t result = api::OK;
    // After the first failure further calls do nothing, so the first error is the one returned.
    // The bound keeps a bad FSInfo or backup number from reaching the FAT.
    auto put = [&](uint32_t sector) {
        if (result || sector >= reserved) return;
        const uint64_t at = uint64_t(sector) << m_sectorShift;
        result = m_device->WriteBytes(&at, buffer, m_bytesPerSector, 0);
        CountIo(true, m_bytesPerSector);
        if (result) (void)API_ERR(m_log, result);
    };
    // Starts at 1 to keep the boot sector just written. It must run before the calls below, or it
    // would wipe what they place.
    for (uint32_t s = 1; s < reserved && !result; ++s) put(s);
    // Both values are written as unknown, so a reader has to count the free clusters itself. With
    // FSInfo 1 and backup 6, the FSInfo goes to sectors 1 and 7, the signature-only sector to 2
    // and 8, and the boot copy to 6.
    BuildFsInfo(buffer, 0xFFFFFFFF, 0xFFFFFFFF);
    put(fsInfo);
    put(fsInfo + backup);
    std::memset(buffer, 0, size);
    FatPut16(buffer + 510, 0xAA55);
    put(fsInfo + 1);
    put(backup + fsInfo + 1);
    // Cleared again because a sector may be larger than the boot data, and the rest of it should
    // be zero on disk.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, m_boot, FAT_BOOT_SIZE);
    put(backup);
    m_memMgr->Free(buffer);
    return result;
}

} // namespace VORN
