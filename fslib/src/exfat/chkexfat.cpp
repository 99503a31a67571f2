// The exFAT checker's entry, its set-up, the boot region check, the order of
// the passes and the end of the check.
#include "fslib/chkexfat.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "fslib/exfatdir.h"
#include "fslib/fsutil.h"

namespace VORN {

// Runs one check from start to end: builds a checker, lets it work and copies its result out. The
// returned status tells whether the check could be carried through; what was found on the volume
// is in result->status. The log is optional, the other pointers apart from options are required.
api::status_t CheckExFat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result) {
    if (!mm || !device || !sm || !time || !sink || !result) return api::ERR_INVALIDARG;
    // Null options act as all zeros: check without repair.
    FsCheckOptions none{};
    if (!options) options = &none;
    // Two 64-bit words are packed in the reserved bytes; memcpy reads them whatever their
    // alignment. The first is the option mask that Run receives.
    uint64_t bits = 0, size = 0;
    std::memcpy(&bits, options->reserved, 8);
    std::memcpy(&size, options->reserved + 8, 8);
    (void)size; // a size word below 8192 would be raised to it; nothing reads it
    if (log)
        log->Print(16, 6, "Check exFAT: %s, %sOpts=%zx.", options->repair ? "fix" : "check",
                   options->badBlocks ? "bad, " : "", static_cast<size_t>(bits));
    if (options->badBlocks) sink->Print(1, "Bad blocks recovery is not implemented.");
    CCheckExFat* checker = CFileSystem::New<CCheckExFat>(mm, sm, time);
    if (!checker) return api::ERR_NOMEMORY;
    // The result is copied out even when Run fails, and has to be taken before the checker is
    // destroyed.
    const api::status_t st = checker->Run(sink, device, bits, options->repair != 0);
    *result = checker->Result();
    if (log) log->Print(16, 6, "Check exFAT => %x,%x", st, result->status);
    checker->Destroy();
    return st;
}

CCheckExFat::CCheckExFat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time)
    : CFileSystemExFat(mm, sm, time, nullptr), m_lost(mm) {
    m_crossed.Init(mm);
}

CCheckExFat::~CCheckExFat() {
    // Run can stop at any step, so each resource is tested before it is freed.
    if (m_buckets) {
        for (uint32_t i = 0; i < (1u << m_bucketBits); ++i)
            if (m_buckets[i].slots) m_memMgr->Free(m_buckets[i].slots);
        m_memMgr->Free(m_buckets);
    }
    if (m_dirs) m_memMgr->Free(m_dirs);
    m_lost.Clear();
    if (m_bootBuffer) m_memMgr->Free(m_bootBuffer);
    // The computed bitmap is never flushed by the volume part's teardown.
    if (m_computed) {
        // m_bitmap may be a second pointer to the same object. The base class destructor runs
        // after this one and must not find a destroyed bitmap there.
        if (m_bitmap == m_computed) m_bitmap = nullptr;
        m_computed->Destroy();
    }
}

void CCheckExFat::Say(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // The finished text is passed as an argument, so a percent sign in it is not read as a format
    // again. Lines are cut at 1023 characters.
    m_sink->Print(1, "%s", line);
}

api::status_t CCheckExFat::WriteBytes(uint64_t offset, const void* data, uint64_t length) {
    // Set before the write, so a failed attempt counts as well. Finish uses it to decide whether
    // the bitmap and the TexFAT copies need writing.
    m_wrote = true;
    return m_device->WriteBytes(&offset, data, length, 0);
}

// --- set-up and boot regions --------------------------------------------------------------------

api::status_t CCheckExFat::Setup(api::IDeviceRWBlock* device) {
    api::IDeviceRWBlock* list[1] = {device};
    if (api::status_t st = StoreDevices(list, 1, 0)) return st;
    const uint32_t size = device->GetSectorSize();
    // Accepts powers of two from 2 bytes to 32 MiB; size & (size - 1) is zero just for those.
    // Other values fall back to 512.
    m_deviceSector = (size >= 2 && size <= 0x2000000 && !(size & (size - 1))) ? size : 512;
    // Room for two boot regions of 12 sectors each, the main one first and the backup behind it.
    m_bootBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(24ull * m_deviceSector, api::MEM_ZERO));
    if (!m_bootBuffer) return api::ERR_NOMEMORY;
    const uint64_t at = 0;
    // The first 512 bytes are enough to learn the volume's sector size; CheckBootRegions reads the
    // regions themselves later.
    if (api::status_t st = device->ReadBytes(&at, m_bootBuffer, 512, 0)) {
        Say("An error %x occurred while examining the boot region.", st);
        return st;
    }
    // The volume's own sector size wins over the device's, and the buffer must follow it. Going
    // from 512 to 4096 bytes, 24 sectors grow from 12288 to 98304 bytes, and the old buffer would
    // be overrun by the region reads.
    if (IsExFatBootSector(m_bootBuffer, nullptr) && (1u << m_bootBuffer[EXFAT_BS_SECTOR_SHIFT]) != m_deviceSector) {
        const uint32_t bootSector = 1u << m_bootBuffer[EXFAT_BS_SECTOR_SHIFT];
        Say("Looks like media sector size (0x%x) does not match exFAT sector size (0x%x).", m_deviceSector, bootSector);
        m_deviceSector = bootSector;
        m_memMgr->Free(m_bootBuffer);
        m_bootBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(24ull * m_deviceSector, api::MEM_ZERO));
        if (!m_bootBuffer) return api::ERR_NOMEMORY;
    }
    return api::OK;
}

bool CCheckExFat::RegionUsable(const uint8_t* region, api::status_t verified) const {
    if (verified != api::OK || !IsExFatBootSector(region, nullptr)) return false;
    // A volume that names the second FAT as active must have two of them.
    if ((region[EXFAT_BS_FLAGS] & EXFAT_FLAG_ACTIVE_FAT) && region[EXFAT_BS_FATS] != 2) return false;
    // The signature looked at here closes the second sector of the region, at bytes 1022 and 1023
    // with 512-byte sectors.
    return region[2 * m_deviceSector - 2] == 0x55 && region[2 * m_deviceSector - 1] == 0xAA;
}

api::status_t CCheckExFat::CheckBootRegions() {
    const uint64_t regionBytes = 12ull * m_deviceSector;
    uint8_t* main = m_bootBuffer;
    uint8_t* backup = m_bootBuffer + regionBytes;
    uint32_t mainSum = 0, backupSum = 0;
    const api::status_t mainSt = VerifyExFatBootRegion(m_device, nullptr, 0, main, m_deviceSector, &mainSum, nullptr);
    // ERR_NOTRECOGNIZED is a verdict on the content and is weighed below. Other errors end the
    // check here, so a region that could not be read is not mistaken for a damaged one and
    // overwritten.
    if (mainSt && mainSt != api::ERR_NOTRECOGNIZED) {
        Say("An error %x occurred while examining the boot region.", mainSt);
        return mainSt;
    }
    const api::status_t backupSt =
        VerifyExFatBootRegion(m_device, nullptr, EXFAT_BOOT_SECTORS, backup, m_deviceSector, &backupSum, nullptr);
    if (backupSt && backupSt != api::ERR_NOTRECOGNIZED) {
        Say("An error %x occurred while examining the boot region.", backupSt);
        return backupSt;
    }
    const bool mainGood = RegionUsable(main, mainSt);
    const bool backupGood = RegionUsable(backup, backupSt);
    // Adds a hint to the output and nothing more; the choice between the regions below does not
    // depend on it.
    if (!mainGood && std::memcmp(main, "RRaAXFAT", 8) == 0 && std::memcmp(main + 484, "rrAa", 4) == 0)
        Say("ExFAT signature was probably broken by Android FAT32 fsck utilty...");
    api::status_t st = api::OK;
    if (mainGood) {
        // The main region has priority: a backup that is valid in itself but has another checksum
        // is replaced too. Without repair the difference is reported and counted but not written.
        if (!backupGood || backupSum != mainSum) {
            Error();
            Say("Updating backup boot from primary boot.");
            if (m_repair) st = WriteBytes(regionBytes, main, regionBytes);
        }
    } else if (backupGood) {
        Error();
        Say("Updating primary boot from backup boot.");
        // Done in memory even without repair, because the rest of the check works from main.
        std::memcpy(main, backup, regionBytes);
        if (m_repair) st = WriteBytes(0, main, regionBytes);
    } else {
        Error();
        Say("This is not an exFAT volume.");
        return api::ERR_NOTRECOGNIZED;
    }
    if (st) {
        Say("An error %x occurred while examining the boot region.", st);
        return st;
    }
    m_flags |= EXFAT_VF_MAIN_VALID | EXFAT_VF_BACKUP_VALID;
    // The high byte is the major revision and must be 1; the minor one is not restricted.
    if (main[EXFAT_BS_REVISION + 1] != 1) {
        Error();
        Say("Unsupported revision of exFAT %u.%02u.", main[EXFAT_BS_REVISION + 1], main[EXFAT_BS_REVISION]);
        return api::ERR_NOTRECOGNIZED;
    }
    ParseBoot(main);
    std::memcpy(m_boot, main, 512);
    // Writes of the volume part never mark the volume dirty behind the checker's back.
    m_flags |= EXFAT_VF_DIRTY_ON_DISK;
    if ((m_volFlags & EXFAT_FLAG_ACTIVE_FAT) && m_fatCount != 2) {
        Error();
        Say("nFats must be 2 instead of %u.", m_fatCount);
        return api::ERR_NOTRECOGNIZED;
    }
    // The FAT's byte length must not wrap in 32 bits.
    if (uint32_t(uint64_t(m_fatLength) << m_sectorShift) < uint64_t(m_fatLength) * 4) {
        // Reached, for example, with 0x800000 sectors of 512 bytes: the length is 2^32, cut to 0
        // in 32 bits, and so less than four times the sector count.
        Error();
        Say("The file allocation table (FAT) is corrupted.");
        return api::ERR_NOTRECOGNIZED;
    }
    if (m_volumeBytes > m_deviceBytes) {
        char a[24], b[24];
        Error();
        Say("The size of exFAT (0x%s) is greater than volume (0x%s).", U64ToHex(m_volumeBytes, a),
            U64ToHex(m_deviceBytes, b));
        return api::ERR_NOTRECOGNIZED;
    }
    return api::OK;
}

// --- the order of the check ---------------------------------------------------------------------

api::status_t CCheckExFat::EndPass(bool* stop) {
    *stop = false;
    if (api::status_t st = Trusted()) return st;
    if (!m_passError) return api::OK;
    // Cleared so that the next pass is judged by its own errors.
    m_passError = false;
    // Without repair the damage is still on the volume, so Run stops here and returns OK with the
    // finding in m_result.status; Finish is not reached. With repair the check goes on to the next
    // pass.
    if (!m_repair) {
        m_result.status = FS_CHECK_ERRORS;
        *stop = true;
    } else {
        m_result.status = FS_CHECK_REPAIRED;
    }
    return api::OK;
}

api::status_t CCheckExFat::OpenRoot() {
    CDirExFat* root = CDir::New<CDirExFat>(m_memMgr, this);
    if (!root) return api::ERR_NOMEMORY;
    // Stored before it is initialised, so a directory that fails to load still hangs on the
    // checker and is not lost when this returns.
    m_root = root;
    api::status_t st = root->InitDir(nullptr, 0, nullptr, nullptr);
    if (st == api::OK) st = root->Load();
    if (st) {
        Say("An error occurred reading the root directory.");
        return st;
    }
    root->AddRef();
    return api::OK;
}

// The order is fixed: Setup supplies the sector size and buffer for the boot check, the boot data
// gives the geometry, and the geometry sizes the cluster buffer and bitmap that the passes use. An
// early return leaves its cleanup to the destructor.
api::status_t CCheckExFat::Run(api::IMessage* sink, api::IDeviceRWBlock* device, uint64_t options, bool repair) {
    m_sink = sink;
    m_options = options;
    m_result.status = FS_CHECK_STARTED;
    // The option mask can veto a repair that was asked for, and the volume is then marked
    // read-only as well.
    m_repair = repair && !(options & EXFAT_CHECK_NO_REPAIR);
    if (!m_repair) m_flags |= EXFAT_VF_READONLY;
    if (api::status_t st = Setup(device)) return st;
    if (api::status_t st = CheckBootRegions()) return st;
    SetGeometry();
    m_result.totalClusters = m_clusterCount;
    m_result.clusterSize = m_clusterSize;
    Say(m_fatCount == 2 ? "Type of the filesystem is TexFAT." : "Type of the filesystem is exFAT.");
    Say("Serial number %04X-%04X.", m_serial >> 16, m_serial & 0xFFFF);
    if (m_volFlags & EXFAT_FLAG_DIRTY) Say("Volume is marked as dirty.");
    m_clusterBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_clusterSize, 0));
    m_computed = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!m_clusterBuffer || !m_computed) return api::ERR_NOMEMORY;
    // The inherited volume code now works on the bitmap the checker computes, not on the one
    // stored on the volume. One object has two pointers from here on, which Finish and the
    // destructor take into account.
    m_bitmap = m_computed;
    if (api::status_t st = m_computed->Init(m_clusterCount, 4096, nullptr, nullptr)) return st;

    bool stop = false;
    if (api::status_t st = Pass1()) return st;
    // When the pass asks to stop, st is OK, so the caller sees a completed check with errors in
    // its result.
    if (api::status_t st = EndPass(&stop); st || stop) return st;
    if (api::status_t st = OpenRoot()) return st;
    if (api::status_t st = Pass2()) return st;
    if (api::status_t st = EndPass(&stop); st || stop) return st;
    // The third pass runs just when cross-links have been recorded.
    if (m_crossLinks) {
        if (api::status_t st = Pass3()) return st;
        if (api::status_t st = EndPass(&stop); st || stop) return st;
    }
    if (!(m_options & EXFAT_CHECK_SKIP_LOST))
        if (api::status_t st = Pass4()) return st;
    m_lost.Clear();
    if (m_createUpcase)
        if (api::status_t st = CreateUpcase()) return st;
    return Finish();
}

// Called back while the computed bitmap is flushed, with the checker as context. The offset counts
// within the bitmap, and its run list maps that to places on the device.
api::status_t CCheckExFat::WriteComputed(void* context, uint64_t* offset, uint32_t count, void* buffer) {
    CCheckExFat* v = static_cast<CCheckExFat*>(context);
    v->m_wrote = true;
    return v->ReadWriteRuns(v->m_bitmapRuns, *offset, count, buffer, true, nullptr);
}

api::status_t CCheckExFat::Finish() {
    if (api::status_t st = Trusted()) return st;
    // An untouched start status means that no pass reported errors. It has to be read before the
    // status is changed below.
    const bool clean = m_result.status == FS_CHECK_STARTED;
    // The dirty mark goes after a repair run, or in no-repair mode if nothing was found. A plain
    // check leaves it in place.
    if ((m_volFlags & EXFAT_FLAG_DIRTY) && (m_repair || ((m_options & EXFAT_CHECK_NO_REPAIR) && clean))) {
        m_volFlags &= uint8_t(~EXFAT_FLAG_DIRTY);
        const uint64_t saved = m_flags;
        // Read-only mode is lifted for the boot rewrite alone and restored before its status is
        // looked at, so a failure cannot leave the volume writable.
        m_flags &= ~EXFAT_VF_READONLY;
        const api::status_t st = RewriteBoot();
        m_flags = saved;
        if (st) return st;
    }
    if (clean) m_result.status = FS_CHECK_CLEAN;
    if (m_repair) {
        // Everything the passes changed: the bitmap fragments, directories, the FAT.
        const BitmapIo io = {nullptr, &WriteComputed};
        // The bitmap goes out if something was written during the check and its place on the
        // volume is known.
        if (m_wrote && m_bitmapRuns.GetCount())
            if (api::status_t st = m_computed->Flush(&io, this)) return st;
        // The computed bitmap has no writer of its own: it stays out of the volume's flush.
        m_bitmap = nullptr;
        const api::status_t flushed = FlushAll(true);
        // Restored ahead of the error test, so both outcomes leave the pointer in the same state.
        m_bitmap = m_computed;
        if (flushed) return flushed;
        // Must follow the flush: the copies are made by reading the first FAT and bitmap back from
        // the device.
        if (m_fatCount == 2 && m_wrote)
            if (api::status_t st = CopyTexFatCopies()) return st;
        if (api::status_t st = m_device->Flush()) return st;
    }
    // Free space is taken from the bitmap the checker computed, which may differ from the stored
    // one when nothing was repaired.
    m_result.freeClusters = m_computed->GetFreeCount();
    m_result.totalClusters = m_clusterCount;
    m_result.clusterSize = m_clusterSize;
    m_result.files = m_result.reserved2;
    return api::OK;
}

// A repaired TexFAT volume keeps its second FAT and bitmap equal to the first.
api::status_t CCheckExFat::CopyTexFatCopies() {
    // Copying goes from the first to the second. With the second FAT active that would overwrite
    // the one in use, so nothing is copied.
    if (m_volFlags & EXFAT_FLAG_ACTIVE_FAT) return api::OK;
    uint8_t* buffer = m_clusterBuffer;
    const uint64_t fatBytes = uint64_t(m_fatLength) << m_sectorShift;
    // m_fatBytes is the byte position of the first FAT and fatBytes its length, so the second FAT
    // starts right behind it. A FAT of 70000 bytes with 32768-byte clusters is copied as 32768,
    // 32768 and 4464 bytes.
    for (uint64_t done = 0; done < fatBytes; done += m_clusterSize) {
        const uint64_t n = fatBytes - done < m_clusterSize ? fatBytes - done : m_clusterSize;
        uint64_t from = m_fatBytes + done;
        if (api::status_t st = m_device->ReadBytes(&from, buffer, n, 0)) return st;
        if (api::status_t st = WriteBytes(m_fatBytes + fatBytes + done, buffer, n)) return st;
    }
    if (!m_bitmapFound[1] || !m_bitmapRuns.GetCount()) return api::OK;
    CRunList second(m_memMgr, CRunList::NO_LIMIT);
    // The shorter length bounds both reading and writing, so neither bitmap is passed at its end.
    const uint64_t length = m_bitmapLength[1] < m_bitmapLength[0] ? m_bitmapLength[1] : m_bitmapLength[0];
    // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters need 2.
    const uint32_t clusters = uint32_t((length + m_clusterSize - 1) >> m_clusterShift);
    // If the second bitmap's chain cannot be loaded, its copy is skipped and the check itself does
    // not fail.
    if (LoadChain(m_bitmapFirst[1], clusters, &second, nullptr)) return api::OK;
    for (uint64_t done = 0; done < length; done += m_clusterSize) {
        const uint64_t n = length - done < m_clusterSize ? length - done : m_clusterSize;
        if (api::status_t st = ReadWriteRuns(m_bitmapRuns, done, n, buffer, false, nullptr)) return st;
        // Set by hand because ReadWriteRuns does not go through WriteBytes.
        m_wrote = true;
        if (api::status_t st = ReadWriteRuns(second, done, n, buffer, true, nullptr)) return st;
    }
    return api::OK;
}

} // namespace VORN
