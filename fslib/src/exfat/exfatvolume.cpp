// The exFAT volume: factory, mount, root scan, allocation bitmap, flush,
// close, volume information and the registry of open objects.
#include <cstring>
#include "api/trace.h"
#include "fslib/exfatdir.h"
#include "fslib/exfatentry.h"

namespace VORN {

namespace {

api::status_t BitmapRead(void* context, uint64_t* offset, uint32_t count, void* buffer);
api::status_t BitmapWrite(void* context, uint64_t* offset, uint32_t count, void* buffer);

// Works by a plain cast, so the RbNode has to stay at offset 0 of ExFatRegNode; Register links
// nodes through &node->node.
ExFatRegNode* RegFrom(RbNode* n) { return reinterpret_cast<ExFatRegNode*>(n); }

} // namespace

CFileSystem* CreateExFatFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<CFileSystemExFat>(mm, sm, time, log);
}

CFileSystemExFat::CFileSystemExFat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log)
    : CFileSystem(mm, sm, time, log), m_bitmapRuns(mm, CRunList::NO_LIMIT) {
    // The list of changed objects is a ring with m_changed as its head. An empty ring points to
    // itself, which is what FlushAll tests for, and it spares AddChanged a special case for the
    // first link.
    m_changed.next = m_changed.prev = &m_changed;
}

// Close sets m_bitmap, m_clusterBuffer and m_upcase to null as it frees them, so running it here
// after an explicit Close does not free them again.
CFileSystemExFat::~CFileSystemExFat() { Close(); }

// --- bitmap backend -------------------------------------------------------------------------

struct ExFatBitmapAccess {
    // The offset counts from the start of the bitmap, not of the volume; ReadWriteRuns places it
    // on the device through m_bitmapRuns, which LoadBitmap must have filled before the first call.
    static api::status_t Io(CFileSystemExFat* v, uint64_t offset, uint32_t count, void* buffer, bool write) {
        return v->ReadWriteRuns(v->m_bitmapRuns, offset, count, buffer, write, nullptr);
    }
};

namespace {

// The context is the volume pointer that LoadBitmap hands to bitmap->Init as "this". The offset is
// read through its pointer and left unchanged.
api::status_t BitmapRead(void* context, uint64_t* offset, uint32_t count, void* buffer) {
    return ExFatBitmapAccess::Io(static_cast<CFileSystemExFat*>(context), *offset, count, buffer, false);
}
api::status_t BitmapWrite(void* context, uint64_t* offset, uint32_t count, void* buffer) {
    return ExFatBitmapAccess::Io(static_cast<CFileSystemExFat*>(context), *offset, count, buffer, true);
}

} // namespace

// --- mount -----------------------------------------------------------------------------------

api::status_t CFileSystemExFat::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                     uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (api::status_t st = StoreDevices(devices, count, options)) return st;
    // "Not recognized" goes back without a log entry, because a device that holds some other file
    // system is an ordinary outcome of trying to mount it. Other failures are logged.
    if (api::status_t st = ReadBoot()) return st == api::ERR_NOTRECOGNIZED ? st : API_ERR(m_log, st);
    m_mountTime = Now();
    if (outFlags && m_fatCount == 2) *outFlags |= EXFAT_OUT_TEXFAT;
    // From here on a failing Init leaves its buffers and objects in the members and returns;
    // Close, which the destructor also runs, releases them.
    m_clusterBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_clusterSize, 0));
    if (!m_clusterBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    // One bit per cluster, rounded up to whole bytes: 1000 clusters need 125 bytes, 1001 need 126.
    // The 64-bit cast keeps the + 7 from wrapping for counts close to 2^32.
    m_bitmapRequired = m_clusterCount > 0xFFFFFFF8u ? 0x20000000 : (uint64_t(m_clusterCount) + 7) / 8;

    CDirExFat* root = CDir::New<CDirExFat>(m_memMgr, this);
    if (!root) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_root = root;
    if (api::status_t st = root->InitDir(nullptr, 0, nullptr, nullptr)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Failed to init root directory");
        return st;
    }
    // The scan has to come before the bitmap choice below: it records where both bitmaps lie and
    // loads the upcase table, while the decision which bitmap is active is made after it.
    if (api::status_t st = ScanRoot()) {
        if (st != api::ERR_NOTRECOGNIZED && m_log) m_log->Print(api::LOG_W, 0, "Failed to read root directory");
        return st;
    }
    if (!m_upcaseFound) {
        if (m_log) m_log->Print(api::LOG_W, 0, "No UpCase found");
        return api::ERR_NOTRECOGNIZED;
    }
    // On a transaction-safe volume the bitmap and the FAT go together: the
    // writes go to the first FAT, so a volume whose active pair is the
    // second is mounted read-only.
    m_bitmapIndex = (m_fatCount == 2 && (m_volFlags & EXFAT_FLAG_ACTIVE_FAT)) ? 1 : 0;
    if (m_bitmapIndex == 1) m_flags |= EXFAT_VF_READONLY;
    if (!m_bitmapFound[m_bitmapIndex]) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Failed to find bitmap %u", m_bitmapIndex);
        return api::ERR_NOTRECOGNIZED;
    }
    if (api::status_t st = LoadBitmap()) return st;
    if (m_log) m_log->Print(api::LOG_I, 4, "sizeof(CFileSystemExFat) = %u", uint32_t(sizeof(*this)));
    // The mounted flag is set last, once nothing can fail any more. Flush writes nothing without
    // it, so the flushes in Close stay without effect after a mount that failed halfway.
    root->AddRef();
    m_flags |= EXFAT_VF_MOUNTED;
    return api::OK;
}

// Steps through the root in 32-byte entries until the size is reached or an entry has type 0,
// which marks the end of an exFAT directory. The first entry that ScanRootEntry refuses ends the
// scan and with it the mount.
api::status_t CFileSystemExFat::ScanRoot() {
    CDirExFat* root = GetRootDir();
    const uint64_t size = root->GetSize();
    for (uint64_t off = 0; off < size; off += 32) {
        uint8_t* e = nullptr;
        if (api::status_t st = root->GetEntry(off, false, &e)) return st;
        if (e[0] == 0) break;
        if (api::status_t st = ScanRootEntry(e, uint32_t(off))) return st;
    }
    return api::OK;
}

// Collects the volume-wide entries of the root. Deleted entries, those without the in-use bit, are
// passed over; a second bitmap of the same number, a second upcase table or a second label makes
// the volume unrecognized.
api::status_t CFileSystemExFat::ScanRootEntry(const uint8_t* e, uint32_t offset) {
    const uint8_t type = e[0];
    if (!(type & EXFAT_IN_USE)) return api::OK;
    switch (type) {
    case EXFAT_ENTRY_BITMAP: {
        // Bit 0 of the flags byte says which FAT the bitmap belongs to: 0 for the first, 1 for the
        // second of a transaction-safe volume.
        const uint32_t n = e[1] & 1;
        if (m_bitmapFound[n]) {
            if (m_log) m_log->Print(api::LOG_W, 0, n ? "Two or more Bitmap1" : "Two or more Bitmap0");
            return api::ERR_NOTRECOGNIZED;
        }
        // A bitmap longer than required is accepted, since LoadBitmap maps no more than
        // m_bitmapRequired bytes. A shorter one would leave clusters without a bit, so it is
        // refused.
        const uint64_t length = ExGet64(e + 24);
        if (length < m_bitmapRequired) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Bitmap size %llx is less then required %x", (unsigned long long)length,
                             uint32_t(m_bitmapRequired));
            return api::ERR_NOTRECOGNIZED;
        }
        m_bitmapFound[n] = 1;
        m_bitmapFirst[n] = ExGet32(e + 20);
        m_bitmapLength[n] = length;
        return api::OK;
    }
    case EXFAT_ENTRY_UPCASE: {
        if (m_upcaseFound) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Upcase already exists");
            return api::ERR_NOTRECOGNIZED;
        }
        m_upcaseFound = 1;
        std::memcpy(m_upcaseEntry, e, 32);
        if (m_log)
            m_log->Print(api::LOG_I, 4, "Loading UpCase [%x %llx)", ExGet32(e + 20),
                         (unsigned long long)ExGet64(e + 24));
        return LoadUpcase(e, IsReadOnly());
    }
    case EXFAT_ENTRY_LABEL: {
        if (m_labelFound) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Label already exists");
            return api::ERR_NOTRECOGNIZED;
        }
        m_labelFound = 1;
        // The offset is kept so that GetVolumeInfo and SetVolumeInfo can go straight to the label
        // entry. The text itself is read here for the log alone.
        m_labelOffset = offset;
        if (m_log) {
            const uint32_t n = e[1] < 15 ? e[1] : 15;
            uint16_t units[15];
            for (uint32_t i = 0; i < n; ++i) units[i] = ExGet16(e + 2 + 2 * i);
            m_log->Print(api::LOG_I, 4, "Label: \"%s\"", NameToText(units, n, nullptr));
        }
        return api::OK;
    }
    default:
        break;
    }
    // In this range the in-use bit is set and the benign and secondary bits are clear, so the
    // entry is a critical primary one. A driver that does not know such an entry must not mount
    // the volume. Unknown types above 0x9F are benign or secondary and are passed over.
    if (type >= 0x86 && type <= 0x9F) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Unknown critical primary type %x in root dir at %x", type, offset);
        return api::ERR_NOTRECOGNIZED;
    }
    return api::OK;
}

api::status_t CFileSystemExFat::LoadBitmap() {
    // Clusters needed to hold the bitmap, rounded up. With 40000 clusters of 4096 bytes the bitmap
    // takes 5000 bytes, so two clusters are mapped. The run list must be complete before
    // bitmap->Init, which reads through it.
    const uint64_t clusters = (m_bitmapRequired + m_clusterSize - 1) >> m_clusterShift;
    if (api::status_t st = LoadChain(m_bitmapFirst[m_bitmapIndex], uint32_t(clusters), &m_bitmapRuns, nullptr))
        return st;
    CWndBitmap* bitmap = api::CMemBased<CWndBitmap>::New(m_memMgr);
    if (!bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    bitmap->SetLog(m_log);
    // Stored in the member before Init runs, so that Close destroys the object also when Init
    // fails.
    m_bitmap = bitmap;
    m_flags |= EXFAT_VF_LOADING_BITMAP;
    if (m_log)
        m_log->Print(api::LOG_D1, 8, "Loading bitmap %u [%x %llx)", m_bitmapIndex, m_bitmapFirst[m_bitmapIndex],
                     (unsigned long long)m_bitmapLength[m_bitmapIndex]);
    const BitmapIo io = {&BitmapRead, &BitmapWrite};
    api::status_t st = bitmap->Init(m_clusterCount, m_blockSize, &io, this);
    m_flags &= ~EXFAT_VF_LOADING_BITMAP;
    // The clusters of windows not read count as used: a writer would store
    // that, so only a read-only mount goes on (its files stay readable).
    // Short of memory no mount goes on.
    if (st && st != api::ERR_NOMEMORY && st == bitmap->BuildStatus() && IsReadOnly()) {
        // The kept status has two effects later: GetVolumeInfo refuses to report a free count, and
        // ReInit refuses to make the volume writable. The comparison with BuildStatus above limits
        // this path to failures met while the windows were being read.
        m_bitmapReadStatus = st;
        if (m_log) m_log->Print(api::LOG_W, 0, "Bitmap not read (%x): free clusters unknown", st);
        return api::OK;
    }
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemExFat::ReInit(uint64_t options, uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    m_options = options;
    // These reasons to be read-only do not depend on the new options, so they are worked out again
    // on every call. A volume whose second bitmap is active stays read-only here just as in Init.
    const bool readOnly = (m_device && m_device->IsReadOnly()) ||
                          (m_flags & (EXFAT_VF_FORCED_RO | EXFAT_VF_TOO_SMALL)) || m_bitmapIndex == 1;
    if (readOnly || m_bitmapReadStatus)
        m_flags |= EXFAT_VF_READONLY;
    else
        m_flags &= ~EXFAT_VF_READONLY;
    // Writable only with every bitmap window read.
    if (!readOnly && m_bitmapReadStatus)
        return API_ERR_FMT(m_log, m_bitmapReadStatus, "bitmap not read: the volume stays read-only");
    ApplyEraseBlock();
    return api::OK;
}

// --- flush and close -------------------------------------------------------------------------

api::status_t CFileSystemExFat::Flush(uint32_t) {
    // A volume that is read-only or not fully mounted has nothing to write, which counts as
    // success. Otherwise the device is flushed last, after FlushAll has handed it the cached data.
    if (IsReadOnly() || !(m_flags & EXFAT_VF_MOUNTED)) return api::OK;
    if (api::status_t st = FlushAll(true)) return st;
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    return api::OK;
}

// Writes in the order objects, bitmap, FAT cache, boot region, so that changes the objects make to
// the bitmap or the FAT while being flushed go out in the same pass. An error does not stop the
// later steps; the first one is returned.
api::status_t CFileSystemExFat::FlushAll(bool objects) {
    api::status_t first = api::OK;
    if (objects) {
        m_flags |= EXFAT_VF_FLUSHING;
        // Each flush takes its object off the list; one that fails is taken off here.
        while (m_changed.next != &m_changed) {
            // The head is read afresh in each round, so an object that joins the ring during the
            // loop is flushed too. Taking a failed link off below is what lets the loop end.
            ExFatChangeLink* link = m_changed.next;
            api::status_t st = link->object->Flush(0);
            if (st && !first) first = st;
            if (m_changed.next == link) RemoveChanged(link);
        }
        m_flags &= ~EXFAT_VF_FLUSHING;
    }
    if (m_bitmap && m_bitmap->IsDirty()) {
        if (api::status_t st = m_bitmap->Flush(nullptr, nullptr); st && !first) first = API_ERR(m_log, st);
    }
    if (api::status_t st = WriteCache(&m_fatCache, false); st && !first) first = st;
    if (m_flags & EXFAT_VF_BOOT_CHANGED) {
        if (api::status_t st = RewriteBoot(); st && !first) first = st;
        // The flag goes away only if every step before it also succeeded; otherwise the next flush
        // writes the boot region again. m_modified follows the same rule.
        if (first == api::OK) m_flags &= ~EXFAT_VF_BOOT_CHANGED;
    }
    if (first == api::OK) m_modified = 0;
    return first;
}

// The order matters: changed data is flushed, the objects are closed, and a second flush stores
// what closing them changed. The bitmap, the FAT cache and the upcase table are released after
// that, when no registered object is left to need them.
void CFileSystemExFat::Close() {
    if (m_root) {
        (void)Flush(0);
        // Open objects below the root close first, then the root; objects
        // deleted while open give their clusters back there.
        CloseAll();
        (void)Flush(0);
    }
    // Whatever is still in the 32-bit tree was not closed by CloseAll. The loop always takes the
    // root of the tree and so relies on Destroy to remove the object's node; otherwise it would
    // not end.
    while (m_byId32.root) {
        ExFatRegNode* n = RegFrom(m_byId32.root);
        CFSObject* o = n->object;
        if (m_log)
            m_log->Print(api::LOG_D1, 8, o->GetKind() == FS_KIND_DIR ? "Close lost%s dir %p, r=%x, rf=%d"
                                                                      : "Close lost%s file %p, r=%x, rf=%d",
                         "", static_cast<void*>(o), uint32_t(n->key), o->GetRefCount());
        o->Destroy();
    }
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = nullptr;
    m_bitmapReadStatus = api::OK;
    DropCache(&m_fatCache);
    if (m_flags & EXFAT_VF_MOUNTED && m_log) {
        m_log->Print(api::LOG_I, 4, "Trees stat:");
        m_log->Print(api::LOG_D1, 8, "max=%zu, hit=%zu", size_t(m_fatCache.high), size_t(m_fatCache.hits));
    }
    if (m_clusterBuffer) m_memMgr->Free(m_clusterBuffer);
    m_clusterBuffer = nullptr;
    if (m_upcase) m_memMgr->Free(m_upcase);
    m_upcase = nullptr;
    if (m_flags & EXFAT_VF_MOUNTED && m_log) m_log->Print(api::LOG_M, 2, "exFat %p is closed", static_cast<void*>(this));
    // Cleared last, because the log lines above are printed only for a volume that was mounted.
    m_flags &= ~EXFAT_VF_MOUNTED;
}

// --- volume information ----------------------------------------------------------------------

api::status_t CFileSystemExFat::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                              void* serial, uint64_t serialSize, uint64_t* serialLength,
                                              uint8_t labelEncoding, void* label, uint64_t labelSize,
                                              uint32_t* state, uint32_t* sectorSize) {
    // Checked before any output is filled. A caller that passes no freeClusters pointer still gets
    // the rest of the information with the bitmap unread.
    if (freeClusters && m_bitmapReadStatus)
        return API_ERR_FMT(m_log, m_bitmapReadStatus, "free clusters unknown: bitmap not read");
    if (freeClusters) *freeClusters = m_bitmap ? m_bitmap->GetFreeCount() : 0;
    if (totalClusters) *totalClusters = m_clusterCount;
    if (clusterSize) *clusterSize = m_clusterSize;
    if (sectorSize) *sectorSize = m_sectorSize;
    // The length is reported also without a serial buffer, so a caller can ask for the size first.
    if (serialLength) *serialLength = 4;
    if (serial) {
        if (serialSize < 4) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        ExPut32(static_cast<uint8_t*>(serial), m_serial);
    }
    if (label && labelSize) {
        uint16_t units[15];
        uint32_t n = 0;
        // 0xFFFFFFFF stands for "no label entry". The label is read from the root on each call, so
        // it shows what SetVolumeInfo last stored there.
        if (m_labelOffset != 0xFFFFFFFF && m_root) {
            uint8_t* e = nullptr;
            if (api::status_t st = GetRootDir()->GetEntry(m_labelOffset, false, &e)) return API_ERR(m_log, st);
            n = e[1] < 15 ? e[1] : 15;
            for (uint32_t i = 0; i < n; ++i) units[i] = ExGet16(e + 2 + 2 * i);
            // A label that starts with a zero unit is reported as empty.
            if (n && units[0] == 0) n = 0;
        }
        // Encoding 1 gives a byte string through the string manager; every other value gives
        // 16-bit units. labelSize counts bytes in both cases.
        if ((labelEncoding & 0x1F) == 1) {
            uint8_t* out = static_cast<uint8_t*>(label);
            uint64_t written = 0;
            out[0] = 0;
            if (n && m_strMgr && m_strMgr->Convert(2, units, n, 1, out, labelSize, &written) == api::OK &&
                written < labelSize)
                out[written] = 0;
            out[labelSize - 1] = 0;
            if (!n) out[0] = 0;
        } else {
            uint16_t* out = static_cast<uint16_t*>(label);
            const uint64_t cap = labelSize / 2;
            if (cap) {
                // One unit is kept back for the terminator: a labelSize of 8 has room for 4 units,
                // so at most 3 of the label are copied. A buffer of one byte has no room even for
                // the terminator and is left untouched.
                const uint64_t m = n < cap - 1 ? n : cap - 1;
                for (uint64_t i = 0; i < m; ++i) out[i] = units[i];
                out[m] = 0;
            }
        }
    }
    // Reports 1 for dirty and 2 for clean, the values SetVolumeInfo takes. A volume with
    // EXFAT_VF_SIG_REPAIRED set counts as dirty whatever its own flag says.
    if (state) *state = ((m_flags & EXFAT_VF_SIG_REPAIRED) || (m_volFlags & EXFAT_FLAG_DIRTY)) ? 1 : 2;
    return api::OK;
}

api::status_t CFileSystemExFat::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                              const void* label, uint32_t state) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "SetVolumeInfo: %s, %s, %s", serial ? "serial" : "", label ? "label" : "",
                     state == 1 ? "dirty" : state ? "clean" : "");
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    bool rewrite = false;
    if (serial) {
        if (serialSize < 4) return API_ERR(m_log, api::ERR_INVALIDARG);
        m_serial = ExGet32(static_cast<const uint8_t*>(serial));
        m_flags |= EXFAT_VF_BOOT_CHANGED;
        rewrite = true;
    }
    // A null label leaves the stored one alone, while an empty one removes its entry. Longer
    // labels are cut to the 15 units that the entry can hold.
    if (label) {
        uint16_t units[15] = {};
        uint32_t n = 0;
        const uint32_t enc = labelEncoding & 0x1F;
        if (enc == 2 || enc == 4) {
            const uint16_t* s = static_cast<const uint16_t*>(label);
            while (n < 15 && s[n]) units[n] = s[n], ++n;
        } else if (enc == 1 || enc == 8 || enc == 16) {
            const char* s = static_cast<const char*>(label);
            uint64_t len = 0;
            while (len < 60 && s[len]) ++len;
            uint64_t written = 0;
            if (len && m_strMgr &&
                m_strMgr->Convert(enc, s, len, 2, m_nameBuffer, 256, &written) == api::OK) {
                n = uint32_t(written < 15 ? written : 15);
                std::memcpy(units, m_nameBuffer, n * 2);
            }
        }
        CDirExFat* root = GetRootDir();
        if (n) {
            // Without a label entry a single free slot is taken from the root first. Its offset is
            // remembered, so later calls overwrite that entry instead of adding a second one,
            // which the next mount would refuse.
            if (m_labelOffset == 0xFFFFFFFF) {
                uint64_t at = 0;
                if (api::status_t st = root->CreateEntry(nullptr, 0, 0, nullptr, 0, 0, nullptr, &at))
                    return API_ERR(m_log, st);
                m_labelOffset = uint32_t(at);
            }
            uint8_t* e = nullptr;
            if (api::status_t st = root->GetEntry(m_labelOffset, true, &e)) return API_ERR(m_log, st);
            std::memset(e, 0, 32);
            e[0] = EXFAT_ENTRY_LABEL;
            e[1] = uint8_t(n);
            for (uint32_t i = 0; i < n; ++i) ExPut16(e + 2 + 2 * i, units[i]);
        } else if (m_labelOffset != 0xFFFFFFFF) {
            if (api::status_t st = root->DeleteSet(m_labelOffset)) return API_ERR(m_log, st);
            m_labelOffset = 0xFFFFFFFF;
        }
    }
    // State 0 changes nothing, 1 sets the dirty flag and other values clear it. The boot region is
    // marked for rewriting only if the flag really changed.
    if (state) {
        const uint8_t old = m_volFlags;
        if (state == 1)
            m_volFlags |= EXFAT_FLAG_DIRTY;
        else
            m_volFlags &= uint8_t(~EXFAT_FLAG_DIRTY);
        if (old != m_volFlags) {
            m_flags |= EXFAT_VF_BOOT_CHANGED;
            rewrite = true;
        }
    }
    if (rewrite || label) return Flush(0);
    return api::OK;
}

// --- registry ----------------------------------------------------------------------------------

uint32_t CFileSystemExFat::NextId32() {
    for (;;) {
        // Ids 0, 1 and 0xFFFFFFFF are skipped; OpenById takes 1 for the root. Until the counter
        // wraps no id can repeat, so no lookup is made. From 0xFFFFFFFF the candidate becomes 0,
        // the wrap is noted, 0 and 1 are skipped, and from 2 on FindById rejects ids still in use.
        const uint32_t candidate = m_idCounter + 1;
        if (candidate <= m_idCounter && !(m_flags & EXFAT_VF_ID_WRAPPED)) {
            if (m_log) m_log->Print(api::LOG_I, 4, "Id32 overlapped!");
            m_flags |= EXFAT_VF_ID_WRAPPED;
        }
        m_idCounter = candidate;
        if (candidate == 0 || candidate == 1 || candidate == 0xFFFFFFFF) continue;
        if ((m_flags & EXFAT_VF_ID_WRAPPED) && FindById(candidate, true)) continue;
        return candidate;
    }
}

// The node is part of the caller's object, so nothing is allocated and the object must unregister
// before it goes away. Equal keys are not refused: they go to the right, and FindById returns the
// one it meets first from the top.
void CFileSystemExFat::Register(ExFatRegNode* node, bool byId32) {
    CRbTree& tree = byId32 ? m_byId32 : m_byId64;
    RbNode** link = &tree.root;
    RbNode* parent = nullptr;
    while (*link) {
        parent = *link;
        link = node->key < RegFrom(parent)->key ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&node->node, parent, link);
    CRbTree::InsertFixup(&node->node, &tree.root);
}

// A node that is not linked or has no object is ignored. byId32 must name the tree the node was
// registered in, because the erase rebalances from that tree's root.
void CFileSystemExFat::Unregister(ExFatRegNode* node, bool byId32) {
    if (!CRbTree::IsLinked(&node->node) || !node->object) return;
    CRbTree::Erase(&node->node, &(byId32 ? m_byId32 : m_byId64).root);
}

CFSObject* CFileSystemExFat::FindById(uint64_t key, bool byId32) const {
    RbNode* n = (byId32 ? m_byId32 : m_byId64).root;
    while (n) {
        ExFatRegNode* r = RegFrom(n);
        if (r->key == key) return r->object;
        n = key < r->key ? n->left : n->right;
    }
    return nullptr;
}

// A null next means "not on the list", so repeated changes to one object add it once. New links go
// in before the head, that is at the tail, and are flushed in the order in which they first
// changed.
void CFileSystemExFat::AddChanged(ExFatChangeLink* link) {
    m_modified = 1;
    if (link->next) return;
    link->next = &m_changed;
    link->prev = m_changed.prev;
    m_changed.prev->next = link;
    m_changed.prev = link;
}

void CFileSystemExFat::RemoveChanged(ExFatChangeLink* link) {
    if (!link->next) return;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    // Null links mark the node as off the list again; without this a later AddChanged would take
    // it for listed and not add it.
    link->next = link->prev = nullptr;
}

api::status_t CFileSystemExFat::OpenById(uint64_t* id, uint32_t, uint16_t* mode, CFSObject** out) {
    *out = nullptr;
    // Only the low 32 bits of the id are looked at. Id 1 is the root, which NextId32 never gives
    // to another object.
    if ((*id & 0xFFFFFFFF) == 1 && m_root) {
        *out = m_root;
    } else {
        *out = FindById(*id & 0xFFFFFFFF, true);
    }
    if (!*out) return api::ERR_NOFILEEXISTS;
    // The caller's reference: its Flush with release gives back only that.
    (*out)->AddIdRef();
    // These are the Unix file type bits for a directory and a regular file, without permission
    // bits.
    if (mode) *mode = (*out)->GetKind() == FS_KIND_DIR ? 0x4000 : 0x8000;
    return api::OK;
}

} // namespace VORN
