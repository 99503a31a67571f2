// The checker's test of the system records 0 to 11: each must be in use and
// carry its fixed name, or it is built again with the formatter's builder
// for it; names of these records outside the root are removed. Before NTFS
// 3.0 record 11 is the reserved record and a damaged $Quota stays as it is.
#include "checktrace.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

constexpr uint32_t kLastSystemRecord = 11;
constexpr uint32_t kRoot = 5;
constexpr uint32_t kMinFileName = 68;
// Bounds the walk that restarts after each removal.
constexpr uint32_t kMaxRemovals = 256;

// The name record i must hold; null where there is none to test.
const char* ExpectedName(uint32_t i, bool ntfs3) {
    static const char* const kNames[kLastSystemRecord + 1] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume",
                                                              "$AttrDef", nullptr,    "$Bitmap",  "$Boot",
                                                              "$BadClus", "$Secure",  "$UpCase",  "$Extend"};
    if (i == 9 && !ntfs3) return "$Quota";
    if (i == kLastSystemRecord && !ntfs3) return nullptr;
    return kNames[i];
}

// The name counts only in the root: one elsewhere is removed below, and
// the record would be left without any.
bool HoldsName(CFileRecord* file, const char* name, uint64_t root) {
    uint16_t units[16];
    uint32_t n = 0;
    for (; name[n] && n < 16; ++n) units[n] = static_cast<uint8_t>(name[n]);
    const uint8_t* cursor = nullptr;
    return file->FindFileNameByParent(units, n, &root, &cursor) != nullptr;
}

bool InUse(CFileRecord* file) {
    const uint8_t* b = file->GetBase()->GetBuffer();
    return b && (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE);
}

// A resident $FILE_NAME value of at least 68 bytes whose name lies inside it.
const uint8_t* FileNameValue(const uint8_t* h) {
    if (NtfsGet32(h) != 0x30 || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    if (length < kMinFileName || uint64_t{offset} + length > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    const uint8_t* v = h + offset;
    return NTFS_FN_NAME + 2ull * v[NTFS_FN_NAME_LENGTH] <= length ? v : nullptr;
}

} // namespace

void CCheckNtfs::PrepareBuilders() {
    // The formatter's templates, taken from the volume being checked.
    NtfsFormatGeometry& g = m_geometry;
    g.deviceSize = m_deviceSize;
    g.sectorSize = 1u << m_sectorShift;
    g.clusterSize = m_clusterSize;
    g.recordSize = GetRecordSize();
    g.indexBlockSize = m_indexBlockSize;
    g.clustersPerRecord = g.recordSize > g.clusterSize ? g.recordSize / g.clusterSize : 1;
    g.clustersPerIndexBlock = static_cast<uint8_t>(g.indexBlockSize >= g.clusterSize ? g.indexBlockSize / g.clusterSize
                                                                                     : g.indexBlockSize / 512);
    g.sectorShift = m_sectorShift;
    g.clusterShift = m_clusterShift;
    g.recordShift = m_recordShift;
    g.totalClusters = m_totalClusters;
    g.mirrorRecords = g.clusterSize / g.recordSize > 4 ? g.clusterSize / g.recordSize : 4;
    m_target.upcaseFlavour = m_upcaseFlavour;
    m_target.generation = m_upcaseFlavour > UPCASE_XP ? 6 : 5;
    m_target.bootCode = m_target.generation;
    ResetTimes();
}

api::status_t CCheckNtfs::RestoreMftRecord(CFileRecord* file) {
    // Record 0 is the record the volume is read through: a new $MFT would
    // lose every file. It is taken back into use as it is, and its clusters,
    // which the record pass passed over, are claimed through that pass.
    uint8_t* b = file->GetBase()->GetBuffer();
    NtfsPut16(b + NTFS_REC_FLAGS, NtfsGet16(b + NTFS_REC_FLAGS) | NTFS_REC_IN_USE);
    m_nameCounters[0] = 0;
    CMftRecord record(m_memMgr, this);
    if (api::status_t st = record.Load(0)) return CHK(st);
    uint8_t* disk = record.GetBuffer();
    NtfsPut16(disk + NTFS_REC_FLAGS, NtfsGet16(disk + NTFS_REC_FLAGS) | NTFS_REC_IN_USE);
    record.SetDirty();
    bool ignored = false;
    if (api::status_t st = CheckOneRecord(&record, &ignored)) return CHK(st);
    if (m_fix)
        if (api::status_t st = record.Write()) return CHK(st);
    file->GetBase()->ClearDirty();
    return api::OK;
}

api::status_t CCheckNtfs::RebuildSystemRecord(uint32_t i, CFileRecord* file) {
    api::status_t st = api::OK;
    if (i == 0) {
        m_sink->Print(1, "Creating default $MFT.");
        return RestoreMftRecord(file);
    }
    const bool ntfs3 = m_ntfsVersion >= 0x300;
    if (i == kLastSystemRecord && !ntfs3) return RestoreReservedRecord(file);
    // The members the old $Extend still lists: they go into the new one,
    // else the index pass would take their view indexes for strangers.
    const bool wasInUse = InUse(file);
    uint32_t members[3] = {};
    if (i == kLastSystemRecord) {
        // Read as if in use: a record only taken out of use still lists them.
        uint8_t* b = file->GetBase()->GetBuffer();
        NtfsPut16(b + NTFS_REC_FLAGS, NtfsGet16(b + NTFS_REC_FLAGS) | NTFS_REC_IN_USE);
    }
    if (i == kLastSystemRecord && LoadExtend(file) == api::OK) {
        members[0] = m_objIdRecord;
        members[1] = m_quotaRecord;
        members[2] = m_reparseRecord;
    }
    if (wasInUse)
        if ((st = ReleaseForRebuild(file))) return st;
    file->Close();
    switch (i) {
    case 1:
        m_sink->Print(1, "Creating default $MFTMirr.");
        st = CreateMftMirr(4, file);
        break;
    case 2:
        m_sink->Print(1, "Creating default $LogFile.");
        st = CreateLogFile(NtfsDefaultLogSize(m_volumeSize, 0), file);
        break;
    case 3:
        m_sink->Print(1, "Creating default $Volume.");
        st = CreateVolume(nullptr, 0, file);
        if (st == api::OK) {
            // The volume keeps its own version.
            uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x70, nullptr, 0, nullptr, nullptr);
            if (!h || h[NTFS_AH_NONRESIDENT]) return CHK(api::ERR_INCONSISTENT);
            uint8_t* v = h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
            v[8] = static_cast<uint8_t>(m_ntfsVersion >> 8);
            v[9] = static_cast<uint8_t>(m_ntfsVersion);
            // Its new object id gets its $ObjId entry in this run.
            if (m_ntfsVersion >= 0x300 && !m_objIdSet.Add(3, 1)) return CHK(api::ERR_NOMEMORY);
        }
        break;
    case 4:
        m_sink->Print(1, "Creating default $AttrDef.");
        st = CreateAttrDef(MakeAttrDef(nullptr, true), file);
        break;
    case 6:
        m_sink->Print(1, "Creating default $Bitmap.");
        st = CreateBitmap(static_cast<uint32_t>(NtfsCheckBitmapBytes(m_totalClusters)), file);
        break;
    case 7:
        m_sink->Print(1, "Creating default $Boot.");
        st = CreateBoot(MakeBootFile(nullptr, m_bootImage, m_clusterShift, m_target.bootCode), file);
        break;
    case 8:
        m_sink->Print(1, "Creating default $BadClus.");
        st = CreateBadClus(nullptr, file);
        break;
    case 9:
        m_sink->Print(1, "Creating default $Secure.");
        st = CreateSecure(file);
        break;
    case 10:
        m_sink->Print(1, "Creating default $UpCase.");
        st = CreateUpCase(file);
        break;
    case 11:
        m_sink->Print(1, "Creating default $Extend.");
        st = CreateExtend(file);
        if (st == api::OK) st = RelinkExtendMembers(file, members);
        break;
    default:
        break;
    }
    if (st) return CHK(st);
    if (!m_fix) return api::OK;
    // What the new record names must be usable once it is written: the log
    // empty, the mirror found where it now lies, the upcase table and the
    // security descriptors filled. $AttrDef and $Bitmap get their contents
    // from the later steps.
    if ((st = file->Flush(nullptr, 0))) return CHK(st);
    if (i == 2 && (st = ResetLogFile(file))) return CHK(st);
    if (i == 9) {
        // The formatter's descriptors under their ids: the files that name
        // them keep their security, only other ids are reset later.
        m_records[9] = file;
        st = WriteSecure();
        m_records[9] = nullptr;
        if (st) return CHK(st);
    }
    if (i == 10) {
        // The late $UpCase step keeps any whole table, so the new one gets
        // the table the volume was recognised with here.
        auto* table = static_cast<uint16_t*>(m_memMgr->Alloc(NTFS_UPCASE_BYTES, 0));
        if (!table) return CHK(api::ERR_NOMEMORY);
        const uint32_t flavour = m_upcaseFlavour;
        NtfsMakeUpcaseFile(flavour == UPCASE_XP || flavour == UPCASE_VISTA ? flavour : UPCASE_WIN7, table);
        st = WriteTable(file, reinterpret_cast<uint8_t*>(table), NTFS_UPCASE_BYTES, false);
        m_memMgr->Free(table);
        if (st) return st;
    }
    if (i == 1) {
        if ((st = LoadMftMirr())) return CHK(st);
        MarkMirrorStale();
    }
    return api::OK;
}

api::status_t CCheckNtfs::RestoreReservedRecord(CFileRecord* file) {
    // Before NTFS 3.0 record 11 is a reserved record: in use, without a name
    // or links. Written back in that layout, so the next check finds it good.
    const uint32_t i = file->GetNumber();
    m_sink->Print(1, "Invalid reserved record %u", i);
    m_nameCounters[i] = m_linkCounters[i] = 0;
    if (!m_fix) return api::OK;
    file->Close();
    if (api::status_t st = InitFreeRecords(i, i + 1)) return CHK(st);
    return CHK(file->Load(i));
}

api::status_t CCheckNtfs::RelinkExtendMembers(CFileRecord* extend, const uint32_t members[3]) {
    CNtfsIndex* index = nullptr;
    api::status_t st = extend->OpenIndex(&index);
    if (st) return CHK(st);
    for (uint32_t k = 0; k < 3; ++k) {
        if (!members[k] || members[k] >= m_recordCount) continue;
        CFileRecord* member = TakeRecord(members[k], &st);
        if (!member) return CHK(st);
        const uint8_t* cursor = nullptr;
        const uint8_t* name = InUse(member) ? member->FindNameInParent(kLastSystemRecord, &cursor) : nullptr;
        if (name) {
            const uint64_t reference =
                members[k] | uint64_t{NtfsGet16(member->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
            st = index->InsertFileName(reference, name, true, nullptr);
        }
        member->Release();
        if (st) return CHK(st);
    }
    return m_fix ? CHK(index->Flush()) : api::OK;
}

api::status_t CCheckNtfs::RemoveForeignNames(CFileRecord* file, uint64_t root, bool* changed) {
    const uint32_t i = file->GetNumber();
    char hex[17];
    for (uint32_t round = 0; round < kMaxRemovals; ++round) {
        const uint8_t* cursor = nullptr;
        const uint8_t* wrong = nullptr;
        for (uint8_t* h = file->NextAttribute(nullptr, &cursor); h && !wrong; h = file->NextAttribute(h, &cursor)) {
            const uint8_t* v = FileNameValue(h);
            if (v && NtfsGet64(v + NTFS_FN_PARENT) != root) wrong = v;
        }
        if (!wrong) return api::OK;
        *changed = true;
        uint16_t name[255];
        const uint32_t units = wrong[NTFS_FN_NAME_LENGTH];
        for (uint32_t k = 0; k < units; ++k) name[k] = NtfsGet16(wrong + NTFS_FN_NAME + 2 * k);
        const char* text = NameToText(name, units, nullptr);
        m_sink->Print(1, "Remove name %s from file 0x%s.", text ? text : "", U64ToHex(i, hex));
        if (api::status_t st = file->RemoveFileNameValue(wrong)) return CHK(st);
        if (m_nameCounters[i]) --m_nameCounters[i];
    }
    return CHK(api::ERR_INCONSISTENT);
}

api::status_t CCheckNtfs::CheckSystemRecords(bool* changed) {
    *changed = false;
    PrepareBuilders();
    const bool ntfs3 = m_ntfsVersion >= 0x300;
    api::status_t st = api::OK;

    // 1. The root: in use, a directory named "." with its $I30 root.
    CFileRecord* root = TakeRecord(kRoot, &st);
    if (!root) return CHK(st);
    static const uint16_t kDot[] = {'.'};
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    if (!InUse(root) || !root->IsDirectory() || root->FindFileName(kDot, 1) != api::OK ||
        !root->FindAttribute(nullptr, nullptr, 0x90, kI30, 4, nullptr, nullptr)) {
        // A look-up that found no memory is no damage.
        if (ShortOfMemory()) {
            root->Release();
            return CHK(api::ERR_NOMEMORY);
        }
        *changed = true;
        m_sink->Print(1, "Creating default root (0x5).");
        m_nameCounters[kRoot] = m_linkCounters[kRoot] = 1;
        if (InUse(root)) st = ReleaseForRebuild(root);
        root->Close();
        if (st == api::OK) st = CreateRoot(false, root);
        if (st == api::OK && m_fix) st = root->Flush(nullptr, 0);
        if (st) {
            root->Release();
            return CHK(st);
        }
    }
    const uint64_t rootRef =
        uint64_t{kRoot} | uint64_t{NtfsGet16(root->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    root->Release();

    // 2-4. Records 0 to 11 by name; then the names they hold elsewhere.
    for (uint32_t i = 0; i <= kLastSystemRecord; ++i) {
        CFileRecord* file = TakeRecord(i, &st);
        if (!file) return CHK(st);
        const char* name = ExpectedName(i, ntfs3);
        if (i == 3 && m_volumeFromMirror) {
            // $Volume was read from the mirror's copy: the record on disk is
            // the one to test and, when damaged, to build again.
            if ((st = file->Load(3))) {
                file->Release();
                return CHK(st);
            }
        }
        bool inUse = InUse(file);
        if (i == 0 && inUse) {
            // The volume may read through the mirror's copy of record 0;
            // the record on disk is the one that must be in use.
            CMftRecord disk(m_memMgr, this);
            inUse = disk.Load(0) == api::OK &&
                    (NtfsGet16(disk.GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) != 0;
        }
        const bool damaged = !inUse || (name && !HoldsName(file, name, rootRef));
        if (damaged && ShortOfMemory()) {
            file->Release();
            return CHK(api::ERR_NOMEMORY);
        }
        if (damaged && i == 9 && !ntfs3) {
            // No builder exists for NT4's $Quota and nothing reads it: it is
            // left as a minor error, so the check goes on and a repair run
            // does not claim it mended.
            m_sink->Print(1, "Can'fix NT4's $Quota.");
            if (m_result.status == FS_CHECK_STARTED) m_result.status = FS_CHECK_MINOR;
        } else if (damaged) {
            *changed = true;
            m_nameCounters[i] = m_linkCounters[i] = 1;
            if ((st = RebuildSystemRecord(i, file))) {
                file->Release();
                return st;
            }
        }
        bool removed = false;
        st = RemoveForeignNames(file, rootRef, &removed);
        *changed |= removed;
        if (st == api::OK && m_fix) st = file->Flush(nullptr, 0);
        else if (!m_fix) file->ClearDirty();
        file->Release();
        if (st) return CHK(st);
    }
    return api::OK;
}

} // namespace VORN
