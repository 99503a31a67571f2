// The NTFS mount: ReInit's sequence of system files, their loaders, the root
// directory record, the mount line and Close.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsjournal.h"
#include "fslib/upcase.h"
#include "fslib/wndbitmap.h"

namespace VORN {

namespace {

// One 16-bit unit for each of the 65536 UTF-16 code units. LoadUpCase reads it as 32 pages of 4096
// bytes.
constexpr uint32_t kUpcaseBytes = 0x20000;

// name as UTF-16 units (ASCII only).
uint32_t Units(const char* name, uint16_t* out) {
    // No terminator is written and the room in out is not checked; the returned count is the only
    // length the caller has.
    uint32_t n = 0;
    for (; name[n]; ++n) out[n] = static_cast<uint8_t>(name[n]);
    return n;
}

// The buffer limits name to 16 characters. The names passed in this file are short literals of at
// most 8.
bool HasName(CFileRecord* r, const char* name) {
    uint16_t units[16];
    const uint32_t n = Units(name, units);
    return r->FindFileName(units, n) == api::OK;
}

// A plain (neither compressed nor sparse) unnamed data header.
bool PlainData(const uint8_t* h, bool allowResident) {
    // A null header yields false, so the result of FindAttribute can be passed in without a check
    // of its own. With allowResident false, data stored inside the record is refused as well.
    return h && (allowResident || h[NTFS_AH_NONRESIDENT]) && !(NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED);
}

} // namespace

// Hands out a system record with a reference the caller has to release. A record that already has
// its buffer is not read again. On failure the result is null, the reference has been given back
// and *status holds the reason.
CFileRecord* CFileSystemNtfs::TakeRecord(uint32_t number, api::status_t* status) {
    CFileRecord* r = GetFileRecord(number);
    if (!r) {
        *status = API_ERR(m_log, api::ERR_NOMEMORY);
        return nullptr;
    }
    if (!r->GetBase()->GetBuffer()) {
        if (api::status_t st = r->Load(number)) {
            r->Release();
            *status = API_ERR(m_log, st);
            return nullptr;
        }
    }
    *status = api::OK;
    return r;
}

// Shared by $MFTMirr and $Bitmap. The attribute object belongs to the volume and outlives the
// record it is read from: the header is consumed and all runs are loaded while the record is still
// held, then the tie is cut.
api::status_t CFileSystemNtfs::LoadSystemData(uint32_t number, const char* name, CAttribute** attribute,
                                              bool allowResident) {
    api::status_t st;
    CFileRecord* r = TakeRecord(number, &st);
    if (!r) return st;
    const uint8_t* h = r->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    if (!HasName(r, name) || !PlainData(h, allowResident)) {
        r->Release();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    // An object left from an earlier load or from Close is initialised again instead of being
    // allocated anew.
    if (!*attribute) *attribute = NewNtfsAttribute(m_memMgr, this);
    if (!*attribute) st = api::ERR_NOMEMORY;
    // Each step runs only if the one before succeeded, while the detach and the release below are
    // reached on every path from here.
    if (st == api::OK) st = (*attribute)->Init(h, r, 0);
    if (st == api::OK) st = (*attribute)->LoadAllRuns();
    // The record is released next, so the attribute must not keep pointing at it.
    if (*attribute) (*attribute)->SetFileRecord(nullptr);
    r->Release();
    return st ? API_ERR(m_log, st) : api::OK;
}

// Keeps record 3 in m_volumeFile and takes label, version and dirty flag from it. ReInit calls
// this once before the journal and ignores the result, then again if nothing was kept.
api::status_t CFileSystemNtfs::LoadVolume() {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $Volume...");
    api::status_t st;
    CFileRecord* r = TakeRecord(3, &st);
    if (!r) return st;
    // TakeRecord has just added a reference. A different record held so far is released; if it is
    // the same one, the extra reference goes back so that Close has exactly one to release.
    if (m_volumeFile && m_volumeFile != r) m_volumeFile->Release();
    else if (m_volumeFile == r) r->Release(); // one reference is enough
    m_volumeFile = r;
    // A record that is no usable $Volume is not kept: the mount's later
    // attempt reads record 3 again instead of taking it as loaded, and
    // nothing (dirty bit, label) is written through it meanwhile.
    auto refuse = [this](api::status_t st) {
        m_volumeFile->Release();
        m_volumeFile = nullptr;
        return st;
    };
    if (!HasName(r, "$Volume")) return refuse(API_ERR(m_log, api::ERR_INCONSISTENT));
    const uint8_t* name = r->FindAttribute(nullptr, nullptr, 0x60, nullptr, 0, nullptr, nullptr);
    uint32_t units = 0;
    const uint8_t* value = nullptr;
    // The label is optional: without the attribute, units stays 0 and an empty label is stored. An
    // attribute that is present but malformed still refuses the record.
    if (name) {
        if (name[NTFS_AH_NONRESIDENT] || (NtfsGet16(name + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED))
            return refuse(API_ERR(m_log, api::ERR_INCONSISTENT));
        const uint32_t offset = NtfsGet16(name + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(name + NTFS_AH_VALUE_LENGTH);
        // The sum is taken in 64 bits. Offset 0x18 with length 0xFFFFFFF0 would wrap to 8 in 32
        // bits and pass the test.
        if (uint64_t{offset} + length > NtfsGet32(name + NTFS_AH_LENGTH))
            return refuse(API_ERR(m_log, api::ERR_INCONSISTENT));
        // The length is in bytes; an odd last byte is dropped.
        units = length / 2;
        value = name + offset;
    } else if (m_log) {
        m_log->Print(api::LOG_W, 0, "No volume_name attribute");
    }
    if (m_label) m_memMgr->Free(m_label);
    m_labelLength = 0;
    // One extra zeroed unit terminates the text, and it makes the allocation non-empty for an
    // empty label too.
    m_label = static_cast<uint16_t*>(m_memMgr->Alloc(2ull * units + 2, api::MEM_ZERO));
    if (!m_label) return refuse(API_ERR(m_log, api::ERR_NOMEMORY));
    for (uint32_t i = 0; i < units; ++i) m_label[i] = NtfsGet16(value + 2 * i);
    m_labelLength = static_cast<uint16_t>(units);

    const uint8_t* info = r->FindAttribute(nullptr, nullptr, 0x70, nullptr, 0, nullptr, nullptr);
    if (!info || info[NTFS_AH_NONRESIDENT] || (NtfsGet16(info + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED))
        return refuse(API_ERR(m_log, api::ERR_INCONSISTENT));
    const uint32_t offset = NtfsGet16(info + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(info + NTFS_AH_VALUE_LENGTH);
    // Twelve bytes reach just past the flags: major version at 8, minor at 9, flags at 10 and 11.
    if (length < 12 || uint64_t{offset} + length > NtfsGet32(info + NTFS_AH_LENGTH))
        return refuse(API_ERR(m_log, api::ERR_INCONSISTENT));
    const uint8_t* v = info + offset;
    const uint16_t flags = NtfsGet16(v + 10);
    if (m_log)
        m_log->Print(api::LOG_I, 4, "$Volume: %d.%d, %x, \"%s\"", v[8], v[9], flags, NameToText(m_label, m_labelLength, nullptr));
    // Bytes 3 and 1 become 0x0301, so versions compare as plain numbers, as LoadExtend does with
    // 0x0300.
    m_ntfsVersion = static_cast<uint16_t>(v[8] << 8 | v[9]);
    // Both bits follow the flag on disk in either direction, so a later load also clears a dirty
    // state that no longer holds.
    if (flags & 1) m_state |= NTFS_STATE_DIRTY_ON_DISK | NTFS_STATE_VOLUME_DIRTY;
    else m_state &= ~(NTFS_STATE_DIRTY_ON_DISK | NTFS_STATE_VOLUME_DIRTY);
    return api::OK;
}

// Stage 1 loads only the record and its data runs, stage 2 only the bitmap and the subrecords, and
// any other value does both. Stage 2 depends on m_mftFile and m_mftRecordsAllocated from an
// earlier data pass.
api::status_t CFileSystemNtfs::LoadMft(uint32_t stage) {
    api::status_t st = api::OK;
    if (stage != 2) {
        if (m_log) m_log->Print(api::LOG_I, 4, "Loading $MFT...");
        // A record already held is used as it is; that is why LoadMftFromMirror drops it before
        // reading from another place.
        if (!m_mftFile) {
            m_mftFile = TakeRecord(0, &st);
            if (!m_mftFile) return st;
        }
        CAttribute* data = nullptr;
        if ((st = m_mftFile->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false))) return API_ERR(m_log, st);
        if (!PlainData(data->GetHeader(), false)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        if ((st = data->LoadAllRuns())) return API_ERR(m_log, st);
        if (!HasName(m_mftFile, "$MFT")) return API_ERR(m_log, api::ERR_INCONSISTENT);
        const uint8_t* h = data->GetHeader();
        // Sizes in bytes become record counts: with 1024-byte records an initialised size of
        // 0x40000 gives 0x100 records. The initialised size gives the records in use, the
        // allocated size the room there is.
        m_mftRecordsInUse = static_cast<uint32_t>(NtfsGet64(h + NTFS_AH_INIT_SIZE) >> m_recordShift);
        m_mftRecordsAllocated = static_cast<uint32_t>(NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) >> m_recordShift);
        if (m_log) m_log->Print(32, 8, "MFT: used=%x,total=%x", m_mftRecordsInUse, m_mftRecordsAllocated);
        if (stage == 1) return api::OK;
    }
    if (!m_mftFile) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t readStatus = api::OK;
    CAttribute* bitmap = nullptr;
    if ((st = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false))) return API_ERR(m_log, st);
    const uint8_t* b = bitmap->GetHeader();
    // 0x20000000 bytes hold 2^32 bits at one bit per record, so staying below that keeps record
    // numbers within 32 bits.
    if (!PlainData(b, false) || NtfsGet64(b + NTFS_AH_ALLOCATED_SIZE) >= 0x20000000)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    if (!m_mftBitmap) {
        if (m_log) m_log->Print(api::LOG_I, 4, "Loading $MFT::Bitmap...");
        CWndBitmap* w = api::CMemBased<CWndBitmap>::New(m_memMgr);
        if (!w) return API_ERR(m_log, api::ERR_NOMEMORY);
        w->SetLog(m_log);
        // The bitmap covers every allocated record and reads its windows through the attribute
        // just opened, so m_mftFile must outlive it. Close destroys them in that order.
        if ((st = w->Init(m_mftRecordsAllocated, m_clusterSize, &AttrBitmapStorage, bitmap))) {
            // A bitmap that failed only by reading is kept and its status is carried to the end;
            // any other failure destroys it here, before m_mftBitmap is set.
            if (!KeepUnreadBitmap(w, st)) {
                w->Destroy();
                return API_ERR(m_log, st);
            }
            readStatus = st;
        }
        m_mftBitmap = w;
    }
    // Subrecords are loaded even after a bitmap read failure, since a read-only mount still needs
    // them to reach its files. The read status is returned last, for ReInit to weigh.
    if ((st = m_mftFile->LoadSubrecords())) return st;
    return readStatus;
}

// True means the caller keeps the bitmap. The status must be the one the bitmap reports for its
// own build, so a failure from elsewhere is never taken for a mere read failure.
bool CFileSystemNtfs::KeepUnreadBitmap(CWndBitmap* bitmap, api::status_t st) {
    // Short of memory the mount fails whatever its mode; a read failure
    // leaves the bitmap usable, its unread windows counted as used.
    if (st == api::ERR_NOMEMORY || st != bitmap->BuildStatus()) return false;
    // The first failure is the one remembered. ReInit goes on only if a loader returns exactly
    // this status.
    if (!m_bitmapReadStatus) m_bitmapReadStatus = st;
    return true;
}

// Destroys the record directly instead of releasing it, because once it has left the tree of
// records Release would not free it. The member is cleared first, so the volume never points at a
// record being torn down.
void CFileSystemNtfs::DropMftRecord() {
    CFileRecord* mft = m_mftFile;
    if (!mft) return;
    m_mftFile = nullptr;
    ForgetFileRecord(mft);
    mft->~CFileRecord();
    m_memMgr->Free(mft);
}

// Rereads record 0 from the mirror's cluster when the main copy is unusable. On success m_mftLcn
// is the start given by the copy's own run list; on failure it is back at the boot sector's value
// and no MFT record is held.
api::status_t CFileSystemNtfs::LoadMftFromMirror() {
    const uint32_t boot = m_mftLcn;
    // Without a mirror, or with one at the same cluster as the main table, a second read could
    // bring nothing new.
    if (!m_mftMirrLcn || m_mftMirrLcn == boot) return API_ERR(m_log, api::ERR_INCONSISTENT);
    DropMftRecord();
    // Set only for the time of the load, so that record 0 is fetched from the mirror.
    m_mftLcn = m_mftMirrLcn;
    api::status_t st = LoadMft(1);
    // Records 0 to 3 are reached at this cluster: from here on the place the
    // copy's run list gives, never the mirror itself.
    uint32_t lcn = 0, left = 0;
    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    CRunList* runs = data ? data->GetRunList() : nullptr;
    // The run at offset 0 must exist, have clusters left and be allocated. A sparse start has no
    // place on disk that could serve as m_mftLcn.
    if (st == api::OK && !(runs && runs->Lookup(0, &lcn, &left, nullptr, nullptr) && left && lcn != CRunList::SPARSE_LCN))
        st = API_ERR(m_log, api::ERR_INCONSISTENT);
    if (st != api::OK) {
        DropMftRecord();
        m_mftLcn = boot;
        return st;
    }
    m_mftLcn = lcn;
    // The main copy is rewritten from the good one at the next flush, before
    // the mirror is refreshed from the main copy.
    if (!(m_state & NTFS_STATE_READONLY)) {
        m_mftFile->GetBase()->SetDirty();
        m_mftFile->MarkDirty();
    }
    return api::OK;
}

api::status_t CFileSystemNtfs::LoadMftMirr() {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $MFTMirr...");
    if (api::status_t st = LoadSystemData(1, "$MFTMirr", &m_mirrorData, false)) return st;
    // Rounded up to whole clusters, because the mirror fills its clusters. With 1024-byte records,
    // 4096 bytes of data in a 65536-byte cluster count as 64 records, not 4. The mask is widened
    // so that its complement keeps the upper half of the size.
    const uint64_t bytes = (NtfsGet64(m_mirrorData->GetHeader() + NTFS_AH_DATA_SIZE) + m_clusterMask) & ~uint64_t{m_clusterMask};
    m_mirrorRecords = static_cast<uint32_t>(bytes >> m_recordShift);
    if (m_log) m_log->Print(api::LOG_I, 4, "$MFTMirr contains %u records", m_mirrorRecords);
    return api::OK;
}

// Counts the clusters listed as bad in the stream $Bad of record 8. The counts are zeroed first,
// so an early return leaves none from an earlier load.
api::status_t CFileSystemNtfs::LoadBadClus() {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $Bad...");
    m_badClusters = m_badRuns = 0;
    api::status_t st;
    CFileRecord* r = TakeRecord(8, &st);
    if (!r) return st;
    if (!HasName(r, "$BadClus")) {
        r->Release();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    const uint16_t bad[4] = {'$', 'B', 'a', 'd'};
    const uint8_t* h = r->FindAttribute(nullptr, nullptr, 0x80, bad, 4, nullptr, nullptr);
    // A missing or resident stream is only logged. The mount goes on with no bad clusters known.
    if (!h || !h[NTFS_AH_NONRESIDENT]) {
        if (m_log) m_log->Print(api::LOG_T, 6, h ? "Incorrect $BadClus::$Bad" : "Failed to find $BadClus::$Bad");
        r->Release();
        return api::OK;
    }
    if (!m_badData) m_badData = NewNtfsAttribute(m_memMgr, this);
    st = m_badData ? m_badData->Init(h, r, 0) : api::ERR_NOMEMORY;
    if (st == api::OK) st = m_badData->LoadAllRuns();
    if (st == api::OK) {
        // Carries the totals through the untyped context pointer, since a lambda that is to
        // convert to a plain function pointer cannot capture.
        struct Count {
            CFileSystemNtfs* volume;
            uint32_t clusters, runs;
        } count{this, 0, 0};
        st = m_badData->EnumRuns(
            [](uint32_t, uint32_t lcn, uint32_t length, void* c) -> api::status_t {
                auto* n = static_cast<Count*>(c);
                // The stream spans the volume as one sparse range, and only the allocated runs in
                // it are bad. Sparse, then 3 clusters at 0x500, then sparse gives 3 clusters in 1
                // run.
                if (lcn == CRunList::SPARSE_LCN) return api::OK;
                api::ILog* log = n->volume->GetLog();
                if (log && n->runs == 0) log->Print(api::LOG_I, 4, "Volume contains bad blocks");
                if (log) log->Print(32, 8, "[%08x %08x)", lcn, lcn + length);
                n->clusters += length;
                ++n->runs;
                return api::OK;
            },
            &count);
        m_badClusters = count.clusters;
        m_badRuns = count.runs;
    }
    if (m_badData) m_badData->SetFileRecord(nullptr);
    // With nothing to remember, the runs are given back. The object itself stays and is reused by
    // the next load.
    if (m_badData && m_badClusters == 0) m_badData->Close();
    r->Release();
    return st ? API_ERR(m_log, st) : api::OK;
}

// In recognize mode the bitmap is initialised without storage, so its bits are not read from disk,
// and neither the loaded flag nor the MFT zone is set. The checks on $Bitmap itself are made in
// both modes.
api::status_t CFileSystemNtfs::LoadBitmap(bool recognizeOnly) {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $Bitmap...");
    if (api::status_t st = LoadSystemData(6, "$Bitmap", &m_bitmapData, false)) return st;
    const uint64_t size = NtfsGet64(m_bitmapData->GetHeader() + NTFS_AH_DATA_SIZE);
    // One bit per cluster, rounded up to bytes and then to 8 bytes: 1000 clusters need 125 bytes,
    // so 128. Cluster counts at the top of the 32-bit range take the fixed 2^32 bits.
    const uint64_t need = m_totalClusters > 0xFFFFFFF8u ? 0x20000000ull : ((uint64_t{m_totalClusters} + 7) / 8 + 7) & ~7ull;
    // A bitmap longer than needed is accepted; a shorter one would leave clusters without a bit.
    if (size >> 32 || size < need) return API_ERR(m_log, api::ERR_INCONSISTENT);
    if (!m_clusterBitmap) {
        CWndBitmap* w = api::CMemBased<CWndBitmap>::New(m_memMgr);
        if (!w) return API_ERR(m_log, api::ERR_NOMEMORY);
        w->SetLog(m_log);
        w->SetTailBitsUsed(true);
        m_clusterBitmap = w;
    }
    uint32_t first = 0;
    // Only a hint with no buffer to fill. Its result is dropped, so a device that refuses it does
    // not disturb the load.
    if (m_bitmapData->GetFirstLcn(&first)) {
        // Announce the start of the bitmap to the device for read-ahead.
        const uint64_t at = uint64_t{first} << m_clusterShift;
        (void)m_device->ReadBytes(&at, nullptr, m_clusterSize, 0x40000000);
    }
    if (api::status_t st = m_clusterBitmap->Init(m_totalClusters, m_clusterSize,
                                                 recognizeOnly ? nullptr : &AttrBitmapStorage,
                                                 recognizeOnly ? nullptr : m_bitmapData)) {
        // Kept for a read-only mount (no zone: nothing is allocated).
        if (auto* w = dynamic_cast<CWndBitmap*>(m_clusterBitmap)) (void)KeepUnreadBitmap(w, st);
        return API_ERR(m_log, st);
    }
    if (recognizeOnly) return api::OK;
    // Set only after a complete read. A bitmap kept after a read failure leaves through the error
    // return above, without this flag and without a zone.
    m_state |= NTFS_STATE_BITMAP_LOADED;
    return UpdateMftZone();
}

// Reads the whole attribute definition table, checks it and only then replaces m_attrDef, so a
// failed load leaves the earlier table in force.
api::status_t CFileSystemNtfs::LoadAttrDef() {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $AttrDef...");
    CAttribute* a = nullptr;
    api::status_t st;
    CFileRecord* r = TakeRecord(4, &st);
    if (!r) return st;
    if (!HasName(r, "$AttrDef")) st = API_ERR(m_log, api::ERR_INCONSISTENT);
    if (st == api::OK) st = r->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false);
    uint64_t size = 0;
    if (st == api::OK) {
        const uint8_t* h = a->GetHeader();
        // A resident value has its length in another header field than a nonresident one. The
        // table may be either, so PlainData is not used here.
        size = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        // No larger than its clusters and the volume: a hostile size would
        // ask for gigabytes, and a refusal is no answer about the table.
        const uint64_t held = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) : size;
        if ((NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) || size >> 32 || size < NTFS_ATTRDEF_SIZE ||
            size > held || size > uint64_t{m_totalClusters} << m_clusterShift)
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    uint8_t* table = nullptr;
    if (st == api::OK) {
        table = static_cast<uint8_t*>(m_memMgr->Alloc(size, 0));
        uint64_t done = 0;
        const uint64_t offset = 0;
        // The checks above guarantee at least one whole entry, so its type can be read here. It
        // must be 0x10, the value the count below builds on.
        if (!table) st = API_ERR(m_log, api::ERR_NOMEMORY);
        else if (a->Read(&offset, table, size, &done) != api::OK || done != size || NtfsGet32(table + NTFS_ATTRDEF_TYPE) != 0x10)
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    r->Release();
    if (st) {
        if (table) m_memMgr->Free(table);
        return st;
    }
    // Entry 0 is already verified, so counting starts at 1. Types must be nonzero multiples of 16
    // in rising order: 0x10, 0x20, 0x30, 0 ends with count 3. Only entries that fit whole into
    // size are looked at.
    uint32_t count = 1;
    for (; uint64_t{count + 1} * NTFS_ATTRDEF_SIZE <= size; ++count) {
        const uint32_t type = NtfsGet32(table + uint64_t{count} * NTFS_ATTRDEF_SIZE + NTFS_ATTRDEF_TYPE);
        const uint32_t before = NtfsGet32(table + uint64_t{count - 1} * NTFS_ATTRDEF_SIZE + NTFS_ATTRDEF_TYPE);
        if (type == 0 || (type & 15) || type <= before) break;
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "$AttrDef contains %x entries", count);
    if (m_attrDef) m_memMgr->Free(m_attrDef);
    m_attrDef = table;
    m_attrDefCount = count;
    return api::OK;
}

// Reads the table page by page, compresses it and keeps only the compressed form. The file must be
// nonresident and have exactly the size of a full table.
api::status_t CFileSystemNtfs::LoadUpCase() {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $UpCase...");
    api::status_t st;
    CFileRecord* r = TakeRecord(10, &st);
    if (!r) return st;
    CAttribute* a = nullptr;
    if (!HasName(r, "$UpCase")) st = API_ERR(m_log, api::ERR_INCONSISTENT);
    if (st == api::OK) st = r->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false);
    if (st == api::OK && (!PlainData(a->GetHeader(), false) || NtfsGet64(a->GetHeader() + NTFS_AH_DATA_SIZE) != kUpcaseBytes))
        st = API_ERR(m_log, api::ERR_INCONSISTENT);
    // Starts as all null, so the cleanup loop frees just the pages allocated before a failure.
    uint16_t* pages[32] = {};
    for (uint32_t i = 0; st == api::OK && i < 32; ++i) {
        pages[i] = static_cast<uint16_t*>(m_memMgr->Alloc(4096, 0));
        if (!pages[i]) {
            st = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        const uint64_t offset = uint64_t{i} * 4096;
        uint64_t done = 0;
        if (a->Read(&offset, pages[i], 4096, &done) != api::OK || done != 4096) st = API_ERR(m_log, api::ERR_INCONSISTENT);
        // Converts the little-endian units in place to the machine's own order.
        for (uint32_t k = 0; k < 2048; ++k) pages[i][k] = NtfsGet16(reinterpret_cast<uint8_t*>(pages[i] + k));
    }
    // The attribute was opened through this record, so the release waits until the last page has
    // been read.
    r->Release();
    uint16_t* table = nullptr;
    uint32_t entries = 0, flavour = 0;
    if (st == api::OK && !CompressUpcaseTable(m_memMgr, pages, 12, &table, &entries, &flavour)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Failed to compress $UpCase");
        st = API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    for (uint16_t* p : pages)
        if (p) m_memMgr->Free(p);
    if (st) return st;
    // Indexed by the flavour the compression reports; a value above 3 falls back to entry 0.
    static const char* const kFlavours[] = {"Unknown Windows", "Windows XP", "Windows Vista", "Windows7"};
    if (m_log)
        m_log->Print(api::LOG_I, 4, "$UpCase file is formatted for use in %s (%u bytes)",
                     kFlavours[flavour <= 3 ? flavour : 0], 2 * entries);
    // Reached only with a complete new table, so a failed load keeps the old one.
    if (m_upcase) m_memMgr->Free(m_upcase);
    m_upcase = table;
    m_upcaseFlavour = flavour;
    return api::OK;
}

// Looks up three metadata files by name in the $Extend directory. A record passed in stays the
// caller's; with null, record 11 is taken and released here. A missing name is no error and leaves
// its number at 0.
api::status_t CFileSystemNtfs::LoadExtend(CFileRecord* extend) {
    // Needs the version from LoadVolume. Below 3.0 the record numbers are left as they were.
    if (m_ntfsVersion < 0x0300) {
        if (m_log) m_log->Print(api::LOG_I, 4, "Skip $Extend 'cause NTFS version");
        return api::OK;
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $Extend...");
    api::status_t st = api::OK;
    CFileRecord* r = extend;
    if (!r && !(r = TakeRecord(11, &st))) return st;
    (void)HasName(r, "$Extend");
    if (!r->IsDirectory()) st = API_ERR(m_log, api::ERR_INCONSISTENT);
    CNtfsIndex index(m_memMgr, this, CollateFileName, 66);
    const uint16_t i30[4] = {'$', 'I', '3', '0'};
    if (st == api::OK) st = index.Load(r, i30, 4);
    uint32_t* slots[3] = {&m_objIdRecord, &m_quotaRecord, &m_reparseRecord};
    const char* names[3] = {"$ObjId", "$Quota", "$Reparse"};
    NtfsCollation ctx = index.Context(true);
    // The names are matched without regard to case.
    ctx.caseSensitive = 0;
    // Every slot is zeroed even after an earlier error, so no number from a previous load survives
    // a failed one.
    for (int i = 0; i < 3; ++i) {
        *slots[i] = 0;
        if (st) continue;
        uint16_t units[16];
        const uint32_t n = Units(names[i], units);
        uint8_t raw[32];
        // The index compares names in their on-disk form, little-endian units, so the key is built
        // the same way.
        for (uint32_t k = 0; k < n; ++k) NtfsPut16(raw + 2 * k, units[k]);
        int32_t c = -1;
        uint8_t* e = nullptr;
        // c must be 0, because a lookup can also end beside the key. The entry starts with the
        // file reference, whose low 32 bits give the record number.
        if (index.Lookup(raw, n, &ctx, &c, &e) == api::OK && c == 0) *slots[i] = NtfsGet32(e);
    }
    // The index was loaded from the record and is destroyed before the record is released.
    index.Destroy();
    if (!extend) r->Release();
    if (st) return st;
    SetExtendRecords(m_objIdRecord, m_quotaRecord, m_reparseRecord);
    if (m_log)
        m_log->Print(api::LOG_I, 4, "$ObjId=%x, $Quota=%x, $Reparse=%x", m_objIdRecord, m_quotaRecord, m_reparseRecord);
    return api::OK;
}

// Last step of a mount: it opens record 5 as the root directory and sets the mounted flag. ReInit
// takes that flag as the sign of a remount, and Close flushes only when it is set.
api::status_t CFileSystemNtfs::OpenRoot() {
    if (m_rootFile) return api::OK;
    api::status_t st;
    m_rootFile = TakeRecord(5, &st);
    if (!m_rootFile) return st;
    if (!m_rootFile->IsDirectory()) return API_ERR(m_log, api::ERR_WRONGOBJECTKIND);
    uint32_t length = 0;
    const uint8_t* si = m_rootFile->StandardInfo(&length);
    // The length is tested before the attributes are read. The compression bit 0x800 serves only
    // the log line.
    const bool compressed = si && length >= 48 && (NtfsGet32(si + NTFS_SI_ATTRIBUTES) & 0x800);
    if (m_log) m_log->Print(api::LOG_I, 4, "Root is %s", compressed ? "compressed" : "noncompressed");
    CDirNtfs* root = nullptr;
    if (api::status_t rootSt = CDirNtfs::Create(this, nullptr, m_rootFile, nullptr, true, &root)) return rootSt;
    m_root = root;
    // Recognize mode leaves ReInit with writes still dropped; here that ends for it too.
    m_state &= ~NTFS_STATE_DROP_WRITES;
    m_state |= NTFS_STATE_MOUNTED;
    return api::OK;
}

// Stores the devices, loads the system files through ReInit and opens the root last. A failure
// before that leaves the mounted flag unset, so Close releases without flushing.
api::status_t CFileSystemNtfs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                    uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    if (api::status_t st = ReInit(options, outFlags)) return st;
    if (m_log) {
        const uint32_t serial = static_cast<uint32_t>(m_serial);
        m_log->Print(api::LOG_I, 4, "Volume %04X-%04X is initiated as NTFS %d.%d %s, %s, label: \"%s\"", serial >> 16,
                     serial & 0xFFFF, m_ntfsVersion >> 8, m_ntfsVersion & 0xFF,
                     (m_state & NTFS_STATE_VOLUME_DIRTY) ? "(dirty)" : "",
                     (options & NTFS_MOUNT_CASE_SENSITIVE) ? "casesensitive" : "caseinsensitive",
                     NameToText(m_label, m_labelLength, nullptr));
        // With unread windows counted as used, the free counts would be misleading, so a warning
        // replaces them.
        const uint64_t used = m_mftBitmap ? m_mftBitmap->GetUsedCount() : 0;
        if (m_bitmapReadStatus)
            m_log->Print(api::LOG_W, 0, "Free records and clusters unknown: bitmap not read (%x)", m_bitmapReadStatus);
        else
            m_log->Print(api::LOG_I, 4, "MFT     : free %x from %x", static_cast<uint32_t>(m_mftRecordsAllocated - used),
                         m_mftRecordsAllocated);
        // A recognize-only bitmap was set up without storage, so its free count says nothing about
        // the volume.
        if (!(options & NTFS_MOUNT_RECOGNIZE_ONLY) && m_clusterBitmap && !m_bitmapReadStatus)
            m_log->Print(api::LOG_I, 4, "Clusters: free %x from %x",
                         static_cast<uint32_t>(m_clusterBitmap->GetFreeCount()), m_totalClusters);
    }
    if (api::status_t st = OpenRoot()) return API_ERR(m_log, st);
    return api::OK;
}

// Does the whole load on a first mount, but on a mounted volume only renews the options, the
// read-only state and the result flags. *outFlags is updated as results become known, so it can be
// meaningful even when an error is returned.
api::status_t CFileSystemNtfs::ReInit(uint64_t options, uint64_t* outFlags) {
    if (options & NTFS_MOUNT_REFUSED) return api::ERR_INVALIDARG;
    uint64_t result = 0;
    if (outFlags) *outFlags = 0;
    const bool wasMounted = (m_state & NTFS_STATE_MOUNTED) != 0;
    m_options = options;
    const bool recognize = (options & NTFS_MOUNT_RECOGNIZE_ONLY) != 0;
    if (recognize && m_log) m_log->Print(api::LOG_M, 2, "Recognize NTFS");
    if (m_device->IsReadOnly()) m_state |= NTFS_STATE_READONLY;
    else m_state &= ~NTFS_STATE_READONLY;
    if (wasMounted) {
        // A bitmap with unread windows takes them for used: a writer would
        // store that.
        if (m_bitmapReadStatus && !(m_state & NTFS_STATE_READONLY)) {
            // Puts back the flag that was cleared just above for a writable device, so the refused
            // remount leaves the volume read-only.
            m_state |= NTFS_STATE_READONLY;
            return API_ERR_FMT(m_log, m_bitmapReadStatus, "bitmap not read: the volume stays read-only");
        }
        // Nothing to replay here: a remount keeps what is loaded.
        if (m_state & NTFS_STATE_LOG_PENDING) result |= NTFS_RESULT_PENDING;
        if (outFlags) *outFlags = result;
        return api::OK;
    }
    m_state &= ~NTFS_STATE_MOUNTED;
    if (api::status_t st = CheckVolumeSize(nullptr, nullptr)) return st;
    (void)LoadVolume();
    uint8_t clean = 0, replayed = 0;
    // Comes before the system files are loaded, because a replay may change them on disk.
    if (api::status_t st = LoadLogFile((options & NTFS_MOUNT_OWN_JOURNAL) != 0, &clean, &replayed))
        return API_ERR(m_log, st);
    if (IsJournalActive()) result |= NTFS_RESULT_JOURNAL_ACTIVE;
    if (replayed) {
        if (m_log) m_log->Print(api::LOG_M, 2, "Reinit volume after replaying");
        result |= NTFS_RESULT_REPLAYED;
    }
    if (outFlags) *outFlags = result;
    if (recognize) CloseOwnJournal(false);
    // Neither clean nor replayed means the metadata may lack logged changes. A writable mount is
    // refused, but a read-only one goes on with the flag in its result.
    if (!clean && !replayed) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Native journal is not empty!");
        result |= NTFS_RESULT_NATIVE_NOT_EMPTY;
        if (outFlags) *outFlags = result;
        if (!(m_state & NTFS_STATE_READONLY)) return api::ERR_FS_JOURNAL;
    }
    // Holds while the system files load. On a writable first mount it is lifted just before
    // InitOrphans, otherwise at the end.
    m_state |= NTFS_STATE_DROP_WRITES;
    // A bitmap read failure is weighed once everything is loaded.
    if (api::status_t st = LoadMft(0); st && st != m_bitmapReadStatus) return API_ERR(m_log, st);
    // $MFT has to be loaded first, since the other system files are found through its records.
    if (api::status_t st = LoadMftMirr()) return API_ERR(m_log, st);
    if (api::status_t st = LoadBadClus()) return API_ERR(m_log, st);
    // Held only when an earlier load found it good (a failed one drops it).
    if (!m_volumeFile)
        if (api::status_t st = LoadVolume()) return API_ERR(m_log, st);
    if (api::status_t st = LoadBitmap(recognize); st && st != m_bitmapReadStatus) return API_ERR(m_log, st);
    // Enough to recognize the volume: the tables, security data and $Extend files are not loaded
    // in this mode.
    if (recognize) return api::OK;
    // A bitmap that could not be read keeps only a read-only mount: its
    // files stay readable, and nothing counted from it is written.
    if (m_bitmapReadStatus && !(m_state & NTFS_STATE_READONLY))
        return API_ERR_FMT(m_log, m_bitmapReadStatus, "bitmap not read: refused for writing");
    // From here the load is for real use. These three loaders are required, while the $Extend
    // group after them is optional and its failures are ignored.
    if (api::status_t st = LoadAttrDef()) return API_ERR(m_log, st);
    if (api::status_t st = LoadUpCase()) return API_ERR(m_log, st);
    if (api::status_t st = LoadSecure()) return API_ERR(m_log, st);
    (void)LoadExtend(nullptr);
    (void)LoadReparse();
    (void)LoadObjId();
    // A writable volume without an orphan holder gets one now. Writes must be let through first,
    // or those made by InitOrphans would be dropped.
    if (!(m_state & NTFS_STATE_READONLY) && !m_orphanHolder) {
        m_state &= ~NTFS_STATE_DROP_WRITES;
        if (api::status_t st = InitOrphans()) return API_ERR(m_log, st);
    }
    m_state &= ~NTFS_STATE_DROP_WRITES;
    return api::OK;
}

// Takes the volume apart from the users down to the tables: open objects, flush, journal, records,
// bitmaps, then plain buffers. It copes with a mount that stopped halfway, since each member is
// tested before it is released.
void CFileSystemNtfs::Close() {
    CloseAll();
    const bool mounted = (m_state & NTFS_STATE_MOUNTED) != 0;
    if (mounted && m_log)
        m_log->Print(api::LOG_T, 6, "~CFileSystemNtfs: this %p, Dirs %u, Files %u, Enums %u, Tr %zu",
                     static_cast<void*>(this), m_openObjects[kOpenDirs], m_openObjects[kOpenFiles],
                     m_openObjects[kOpenEnums], static_cast<size_t>(m_updateCount));
    // Has to come before the teardown, while the records and bitmaps to be written still exist.
    if (mounted) (void)Flush(0u);
    UnloadExtend();
    CloseOrphans();
    CloseOwnJournal(mounted);
    if (m_volumeFile) m_volumeFile->Release();
    if (m_rootFile) m_rootFile->Release();
    m_volumeFile = m_rootFile = nullptr;
    // Record 0 is taken out of the tree so that CloseFileRecords passes it over. It stays alive
    // while the other records close.
    CFileRecord* mft = m_mftFile;
    if (mft) ForgetFileRecord(mft);
    CloseFileRecords();
    // Destroyed before record 0, because its storage is an attribute of that record.
    if (m_mftBitmap) m_mftBitmap->Destroy();
    m_mftBitmap = nullptr;
    if (mft) {
        // Out of the tree, so Release would not free it.
        if (m_state & NTFS_STATE_READONLY) mft->ClearDirty();
        mft->~CFileRecord();
        m_memMgr->Free(mft);
    }
    m_mftFile = nullptr;
    // Goes before m_bitmapData is closed below, as it reads and writes through that attribute.
    if (m_clusterBitmap) m_clusterBitmap->Destroy();
    m_clusterBitmap = nullptr;
    if (m_attrDef) m_memMgr->Free(m_attrDef);
    m_attrDef = nullptr;
    m_attrDefCount = 0;
    if (m_label) m_memMgr->Free(m_label);
    m_label = nullptr;
    m_labelLength = 0;
    if (m_upcase) m_memMgr->Free(m_upcase);
    m_upcase = nullptr;
    m_upcaseFlavour = 0;
    // Closed but not freed: the pointers stay set, and a later load initialises the same objects
    // again.
    for (CAttribute* a : {m_mirrorData, m_bitmapData, m_badData})
        if (a) a->Close();
    m_badClusters = m_badRuns = 0;
    m_bitmapReadStatus = api::OK;
    if (mounted && m_log) m_log->Print(api::LOG_I, 4, "Ntfs %p is closed", static_cast<void*>(this));
    // Clears the mounted bit with all others, so a second Close does not flush and a later ReInit
    // does a full load.
    m_state = 0;
}

} // namespace VORN
