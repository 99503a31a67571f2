// The system records of a new NTFS volume, built in memory one by one. The
// checker rebuilds a damaged record through the same builders by passing the
// record object it holds.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// Builds the records of a new NTFS volume's system files as in-memory objects, numbers 0 to 11 and
// 24 to 34. A builder hands a positional spec to StartRecord, which resets the record and adds the
// standard information, the file name and, for some, an embedded security descriptor; the builder
// then adds the streams or index roots. The member m_clusterHint carries over from one builder to
// the next, so the order of the calls shapes the layout. $Quota gets its default entry here, while
// contents such as $Boot, $UpCase and the $Secure descriptors are written later by
// formatwrite.cpp.
constexpr uint32_t kFnMax = NTFS_FN_NAME + 2 * 255;
// Has to equal kSdsChunk in formatwrite.cpp: the stream starts out as the primary chunk alone, and
// WriteSecure puts the mirror copies directly behind it, from 0x40000 on.
constexpr uint32_t kSdsBytes = 0x40000;
constexpr uint32_t kTopsBytes = 0x100000;
constexpr uint32_t kTopsResident = 100;
// The data of $Tops lives inside its record, where values take multiples of eight bytes: (100 + 7)
// & ~7 = 104.
constexpr uint32_t kTopsAllocated = (kTopsResident + 7) & ~7u;
constexpr uint32_t kTxfLogBlfBytes = 0x10000;
constexpr uint32_t kTxfContainerBytes = 0x300000;
constexpr uint32_t kSecurityBytes = 128;

// File attributes of the system records.
constexpr uint32_t kSystemHidden = 0x6;
// The two high bits occur only in NTFS metadata and mark a file that has a file-name index or a
// view index. The record header says the same with its own flags, 2 and 8, so a builder has to set
// both places consistently.
constexpr uint32_t kDirectory = 0x10000000;
constexpr uint32_t kViewIndex = 0x20000000;
constexpr uint32_t kCompressed = 0x800;
constexpr uint16_t kHeaderDirectory = 2;
constexpr uint16_t kHeaderView = 8;

// These ids are positions in the $SDS stream: WriteSecure numbers the descriptors 0x100 + i in the
// order it writes them, so kIdTxfContainer stands for i = 4. Reordering the descriptors there
// without changing the constants here would give files the wrong permissions.
constexpr uint32_t kIdDefault = 0x100;
constexpr uint32_t kIdIndexes = 0x101;
constexpr uint32_t kIdTxf = 0x102;
constexpr uint32_t kIdTxfBlf = 0x103;
constexpr uint32_t kIdTxfContainer = 0x104;

// A name of ASCII characters as UTF-16 units; its length.
uint32_t Widen(const char* text, uint16_t* out) {
    // Stops at 255 units because the length field of a file name is a single byte. No terminator
    // is written, so callers have to use the returned length.
    uint32_t n = 0;
    // The cast to an unsigned byte keeps a character above 0x7F from being sign-extended into a
    // unit such as 0xFFE9.
    for (; text[n] && n < 255; ++n) out[n] = static_cast<uint8_t>(text[n]);
    return n;
}

} // namespace

// Returns the record object kept for a system file, creating it on first use; a later call with
// the same number gets the same object. On failure the result is null and the reason is in status,
// so callers can test the pointer alone.
CFileRecord* CNtfsFormat::TakeSystemRecord(uint32_t number, api::status_t* status) {
    *status = api::OK;
    if (number >= kSystemRecords) {
        *status = API_ERR(m_log, api::ERR_INVALIDARG);
        return nullptr;
    }
    if (!m_records[number]) {
        m_records[number] = GetFileRecord(number);
        if (!m_records[number]) *status = API_ERR(m_log, api::ERR_NOMEMORY);
    }
    return m_records[number];
}

// Common start of the builders. With a record passed in, that object is rebuilt in place and
// m_records is left alone; otherwise the record comes from TakeSystemRecord. The attributes go in
// by ascending type: standard information, file name, then the descriptor if there is one.
api::status_t CNtfsFormat::StartRecord(const RecordSpec& spec, CFileRecord* given, CFileRecord** out) {
    api::status_t st = api::OK;
    CFileRecord* r = given ? given : TakeSystemRecord(spec.number, &st);
    if (!r) return st;
    *out = r;
    if ((st = r->Create(spec.number, spec.headerFlags))) return st;

    uint8_t si[72] = {};
    // Eight times are held: the first four go into the standard information, the last four into
    // the copy inside the file name below.
    for (uint32_t i = 0; i < 4; ++i) NtfsPut64(si + 8 * i, m_times[i]);
    NtfsPut32(si + NTFS_SI_ATTRIBUTES, spec.siAttributes);
    // A negative descriptorKind means that the file refers to a shared descriptor in $Secure by
    // id, which takes the long form of the standard information. Zero or more selects a built-in
    // descriptor, stored in the record itself further down.
    const bool full = spec.descriptorKind < 0;
    if (full) NtfsPut32(si + NTFS_SI_SECURITY_ID, m_pendingSecurityId ? m_pendingSecurityId : spec.securityId);
    // The override counts for one record only. It is cleared even when the record did not use it,
    // so that it cannot reach the next one.
    m_pendingSecurityId = 0;
    if ((st = r->AddStandardInfo(si, full))) return st;

    uint8_t fn[kFnMax] = {};
    // A file reference has the record number in the low 48 bits and the sequence number in the top
    // 16. Parent 27 with sequence 1 becomes 0x000100000000001B. The sequence has to match the one
    // in the parent's own record, or the reference counts as stale; it is widened first because a
    // shift by 48 does not fit 32 bits.
    NtfsPut64(fn + NTFS_FN_PARENT, spec.parent | uint64_t{spec.parentSequence} << 48);
    for (uint32_t i = 0; i < 4; ++i) NtfsPut64(fn + NTFS_FN_DUP + 8 * i, m_times[4 + i]);
    NtfsPut64(fn + NTFS_FN_DUP + NTFS_DUP_ALLOCATED, spec.allocated);
    NtfsPut64(fn + NTFS_FN_DUP + NTFS_DUP_DATA_SIZE, spec.dataSize);
    NtfsPut32(fn + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES, spec.fnAttributes);
    uint16_t name[255];
    const uint32_t length = Widen(spec.name, name);
    fn[NTFS_FN_NAME_LENGTH] = static_cast<uint8_t>(length);
    fn[NTFS_FN_NAMESPACE] = spec.nameSpace;
    for (uint32_t i = 0; i < length; ++i) NtfsPut16(fn + NTFS_FN_NAME + 2 * i, name[i]);
    if ((st = r->AddFileName(fn, nullptr))) return st;

    if (!full) {
        uint8_t descriptor[kSecurityBytes];
        const uint32_t size = NtfsMakeBuiltinDescriptor(static_cast<uint32_t>(spec.descriptorKind), descriptor);
        if ((st = r->AddSecurity(descriptor, size))) return st;
    }
    return api::OK;
}

// Adds an empty index root for a view index, one whose keys are not file names. The name must fit
// the eight units of the local array, since Widen itself would copy up to 255.
api::status_t CNtfsFormat::AddViewRoot(CFileRecord* record, const char* name, uint32_t collation) {
    uint8_t root[16] = {};
    // Type 0 says that the entries index no attribute of the file, unlike the 0x30 that
    // DirectoryRoot stores for file names.
    NtfsPut32(root + NTFS_IR_TYPE, 0);
    NtfsPut32(root + NTFS_IR_COLLATION, collation);
    NtfsPut32(root + NTFS_IR_BLOCK_SIZE, m_indexBlockBytes);
    root[NTFS_IR_BLOCK_UNITS] = m_clustersPerIndexBlock;
    uint16_t wide[8];
    const uint32_t length = Widen(name, wide);
    return record->AddNamedIndexRoot(root, wide, length);
}

namespace {

// A directory's $I30 root as the templates give it.
void DirectoryRoot(uint32_t blockBytes, uint8_t units, uint8_t root[16]) {
    // The bytes that no field below covers have to be zero, and callers pass an uninitialised
    // array.
    std::memset(root, 0, 16);
    NtfsPut32(root + NTFS_IR_TYPE, 0x30);
    NtfsPut32(root + NTFS_IR_COLLATION, NTFS_COLLATE_FILE_NAME);
    NtfsPut32(root + NTFS_IR_BLOCK_SIZE, blockBytes);
    root[NTFS_IR_BLOCK_UNITS] = units;
}

// These names carry no terminator; the calls pass their lengths as plain numbers, which have to
// change along with the text.
const uint16_t kSds[] = {'$', 'S', 'D', 'S'};
const uint16_t kTxfData[] = {'$', 'T', 'X', 'F', '_', 'D', 'A', 'T', 'A'};
const uint16_t kConfig[] = {'$', 'C', 'o', 'n', 'f', 'i', 'g'};
const uint16_t kT[] = {'$', 'T'};
const uint16_t kQ[] = {'$', 'Q'};

} // namespace

api::status_t CNtfsFormat::CreateRoot(bool compressed, CFileRecord* record) {
    // Compression of the root is recorded in three places: both attribute words and the flag given
    // to AddIndexRoot. They have to agree.
    const uint32_t attributes = kDirectory | kSystemHidden | (compressed ? kCompressed : 0);
    CFileRecord* r = nullptr;
    // The root directory is its own parent, hence record 5 with sequence 5 in its own file name.
    api::status_t st =
        StartRecord({5, ".", 5, 5, kHeaderDirectory, attributes, attributes, 0, 1, 0, 0, NTFS_NS_BOTH}, record, &r);
    if (st) return st;
    uint8_t root[16];
    DirectoryRoot(m_indexBlockBytes, m_clustersPerIndexBlock, root);
    if ((st = r->AddIndexRoot(root, compressed, false))) return st;
    // The same threshold decides in InsertDirectoryEntries whether records 27 to 34 get directory
    // entries, so the two tests have to change together.
    if (m_target.generation >= 6) {
        uint8_t txf[NTFS_TXF_DATA_BYTES];
        NtfsMakeTxfData(txf);
        if ((st = r->AddValue(0x100, txf, sizeof(txf), kTxfData, 9))) return st;
    }
    return api::OK;
}

api::status_t CNtfsFormat::CreateBoot(uint32_t bootBytes, CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {7, "$Boot", 5, 5, 0, kSystemHidden, kSystemHidden, 0, 2, RoundToCluster(bootBytes), bootBytes, NTFS_NS_BOTH},
        record, &r);
    if (st) return st;
    // The boot file always starts at cluster 0.
    const uint32_t clusters = static_cast<uint32_t>(RoundToCluster(bootBytes) >> m_geometry.clusterShift);
    // Clusters already marked as used would be passed over by the allocation below, and $Boot
    // would not begin at cluster 0. They are released one at a time because part of the range may
    // be free already. With 8192 bytes and 4096-byte clusters, these are clusters 0 and 1.
    if (m_clusterBitmap) {
        for (uint32_t c = 0; c < clusters; ++c)
            if (m_clusterBitmap->IsUsed(c, 1)) m_clusterBitmap->MarkFree(c, 1);
    }
    m_clusterHint = 0;
    return r->AddNonResident(0x80, nullptr, 0, false, bootBytes, nullptr);
}

// Has no record parameter, so it works on the format's own record 0 only. It leaves behind
// m_mftFile and m_mftLcn; WriteSystemFilesWith reads the record count from the former.
api::status_t CNtfsFormat::CreateMft(uint32_t records, uint32_t bitmapBytes) {
    // Widened before the multiplication so that a large record count cannot overflow 32 bits. 256
    // records of 1024 bytes give 262144 bytes, which is 64 clusters of 4096.
    const uint64_t bytes = RoundToCluster(uint64_t{records} * m_geometry.recordSize);
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {0, "$MFT", 5, 5, 0, kSystemHidden, kSystemHidden, kIdDefault, -1, bytes, bytes, NTFS_NS_BOTH}, nullptr, &r);
    if (st) return st;
    m_mftFile = r;
    // The bitmap is allocated before the data, each after its own alignment of the hint. Swapping
    // the two would move the first cluster of the $MFT.
    AlignClusterHint(8);
    if ((st = r->AddNonResident(0xB0, nullptr, 0, false, bitmapBytes, nullptr))) return st;
    AlignClusterHint(128);
    if ((st = r->AddNonResident(0x80, nullptr, 0, false, bytes, nullptr))) return st;
    CAttribute* data = nullptr;
    // The position is known only once the allocation is done, so it is read back from the new
    // attribute. Data without a first cluster is an error.
    if ((st = r->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false))) return API_ERR(m_log, st);
    uint32_t lcn = 0;
    if (!data->GetFirstLcn(&lcn)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    m_mftLcn = lcn;
    return api::OK;
}

api::status_t CNtfsFormat::CreateMftMirr(uint32_t records, CFileRecord* record) {
    const uint64_t bytes = RoundToCluster(uint64_t{records} * m_geometry.recordSize);
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {1, "$MFTMirr", 5, 5, 0, kSystemHidden, kSystemHidden, kIdDefault, -1, bytes, bytes, NTFS_NS_BOTH}, record,
        &r);
    if (st) return st;
    // Puts the mirror in the middle of the volume, far from the $MFT, so that local damage is
    // unlikely to hit both. The start is rounded up to a multiple of eight: 1000003 clusters give
    // 500001, then 500008.
    m_clusterHint = (m_geometry.totalClusters / 2 + 7) & ~7u;
    return r->AddNonResident(0x80, nullptr, 0, false, bytes, nullptr);
}

// The log size goes in unrounded as both allocated and data size, so the caller has to pass a
// whole number of clusters.
api::status_t CNtfsFormat::CreateLogFile(uint32_t logBytes, CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {2, "$LogFile", 5, 5, 0, kSystemHidden, kSystemHidden, kIdDefault, -1, logBytes, logBytes, NTFS_NS_BOTH},
        record, &r);
    if (st) return st;
    return r->AddNonResident(0x80, nullptr, 0, false, logBytes, nullptr);
}

api::status_t CNtfsFormat::CreateVolume(const uint16_t* label, uint32_t labelLength, CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st =
        StartRecord({3, "$Volume", 5, 5, 0, kSystemHidden, kSystemHidden, 0, 3, 0, 0, NTFS_NS_BOTH}, record, &r);
    if (st) return st;
    // The id is kept in m_objectId because WriteObjId enters the same 16 bytes into the index of
    // $ObjId; the two have to be identical for a lookup to find the volume.
    NtfsMakeVolumeObjectId(m_time, m_objectId);
    if ((st = r->AddValue(0x40, m_objectId, sizeof(m_objectId), nullptr, 0))) return st;
    // An empty name without a label: readers expect the attribute.
    if ((st = r->AddVolumeName(label && labelLength ? label : nullptr, label ? labelLength : 0))) return st;
    // Marks the volume as NTFS version 3.1.
    if ((st = r->AddVolumeInfo(3, 1, false))) return st;
    return r->AddData(false, false);
}

api::status_t CNtfsFormat::CreateAttrDef(uint32_t tableBytes, CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({4, "$AttrDef", 5, 5, 0, kSystemHidden, kSystemHidden, 0, 2,
                                    RoundToCluster(tableBytes), tableBytes, NTFS_NS_BOTH},
                                   record, &r);
    if (st) return st;
    return r->AddNonResident(0x80, nullptr, 0, false, tableBytes, nullptr);
}

api::status_t CNtfsFormat::CreateBitmap(uint32_t bitmapBytes, CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({6, "$Bitmap", 5, 5, 0, kSystemHidden, kSystemHidden, kIdDefault, -1,
                                    RoundToCluster(bitmapBytes), bitmapBytes, NTFS_NS_BOTH},
                                   record, &r);
    if (st) return st;
    return r->AddNonResident(0x80, nullptr, 0, false, bitmapBytes, nullptr);
}

api::status_t CNtfsFormat::CreateBadClus(const FsBadArea* badAreas, CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {8, "$BadClus", 5, 5, 0, kSystemHidden, kSystemHidden, kIdDefault, -1, 0, 0, NTFS_NS_BOTH}, record, &r);
    if (st) return st;
    if ((st = r->AddData(false, false))) return st;
    // Without a list of bad areas a single pair of zeros stands in, so that AddBadClusStream has a
    // list to read in either case.
    static const uint64_t kNone[2] = {0, 0};
    const uint64_t* ranges = badAreas ? reinterpret_cast<const uint64_t*>(badAreas) : kNone;
    return r->AddBadClusStream(ranges, false);
}

api::status_t CNtfsFormat::CreateSecure(CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {9, "$Secure", 5, 5, kHeaderView, kViewIndex | kSystemHidden, kSystemHidden, kIdIndexes, -1, 0, 0, NTFS_NS_BOTH},
        record, &r);
    if (st) return st;
    // Only the space is reserved here. WriteSecure later fills the stream and enters each
    // descriptor into both indexes: $SDH by hash and id, $SII by id alone.
    if ((st = r->AddNonResident(0x80, kSds, 4, false, kSdsBytes, nullptr))) return st;
    if ((st = AddViewRoot(r, "$SDH", NTFS_COLLATE_SECURITY_HASH))) return st;
    return AddViewRoot(r, "$SII", NTFS_COLLATE_ULONG);
}

api::status_t CNtfsFormat::CreateUpCase(CFileRecord* record) {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({10, "$UpCase", 5, 5, 0, kSystemHidden, kSystemHidden, kIdDefault, -1,
                                    RoundToCluster(NTFS_UPCASE_BYTES), NTFS_UPCASE_BYTES, NTFS_NS_BOTH},
                                   record, &r);
    if (st) return st;
    return r->AddNonResident(0x80, nullptr, 0, false, NTFS_UPCASE_BYTES, nullptr);
}

api::status_t CNtfsFormat::CreateExtend(CFileRecord* record) {
    const uint32_t attributes = kDirectory | kSystemHidden;
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {11, "$Extend", 5, 5, kHeaderDirectory, attributes, attributes, kIdIndexes, -1, 0, 0, NTFS_NS_BOTH}, record,
        &r);
    if (st) return st;
    uint8_t root[16];
    DirectoryRoot(m_indexBlockBytes, m_clustersPerIndexBlock, root);
    return r->AddIndexRoot(root, false, false);
}

namespace {

constexpr uint32_t kExtendFile = kViewIndex | 0x26;
constexpr uint16_t kHeaderViewFile = 0xC;

} // namespace

api::status_t CNtfsFormat::CreateQuota(CFileRecord* record) {
    CFileRecord* r = nullptr;
    // A record being rebuilt keeps its own number, since files under $Extend are found by name; a
    // new volume uses 24.
    const uint32_t number = record ? record->GetNumber() : 24;
    api::status_t st = StartRecord(
        {number, "$Quota", 11, 11, kHeaderViewFile, kExtendFile, kExtendFile, kIdIndexes, -1, 0, 0, NTFS_NS_BOTH},
        record, &r);
    // For a given record the work ends here, and the index roots are left to the caller. Only a
    // new volume gets empty ones.
    if (st || record) return st;
    if ((st = AddViewRoot(r, "$O", 0x11))) return st;
    if ((st = AddViewRoot(r, "$Q", NTFS_COLLATE_ULONG))) return st;
    // The key size and collation have to match the $Q root just added, which orders its entries by
    // a 32-bit owner id.
    CNtfsIndex q(m_memMgr, this, CollateUlong, 4);
    if ((st = q.Load(r, kQ, 2))) return API_ERR(m_log, st);
    if ((st = q.InsertDefaultQuota(GetFormatTime()))) return st;
    // The entry was added through the index object, so Flush has to run before that object goes
    // out of scope.
    return q.Flush();
}

api::status_t CNtfsFormat::CreateObjId(CFileRecord* record) {
    CFileRecord* r = nullptr;
    const uint32_t number = record ? record->GetNumber() : 25;
    api::status_t st = StartRecord(
        {number, "$ObjId", 11, 11, kHeaderViewFile, kExtendFile, kExtendFile, kIdIndexes, -1, 0, 0, NTFS_NS_BOTH},
        record, &r);
    if (st || record) return st;
    // The index stays empty until WriteObjId adds the volume's own id.
    return AddViewRoot(r, "$O", NTFS_COLLATE_ULONGS);
}

api::status_t CNtfsFormat::CreateReparse(CFileRecord* record) {
    CFileRecord* r = nullptr;
    const uint32_t number = record ? record->GetNumber() : 26;
    api::status_t st = StartRecord(
        {number, "$Reparse", 11, 11, kHeaderViewFile, kExtendFile, kExtendFile, kIdIndexes, -1, 0, 0, NTFS_NS_BOTH},
        record, &r);
    if (st || record) return st;
    return AddViewRoot(r, "$R", NTFS_COLLATE_ULONGS);
}

api::status_t CNtfsFormat::CreateRmMetadata() {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({27, "$RmMetadata", 11, 11, kHeaderDirectory, kSystemHidden,
                                    kDirectory | kSystemHidden, kIdTxf, -1, 0, 0, NTFS_NS_POSIX},
                                   nullptr, &r);
    if (st) return st;
    uint8_t root[16];
    DirectoryRoot(m_indexBlockBytes, m_clustersPerIndexBlock, root);
    if ((st = r->AddIndexRoot(root, false, false))) return st;
    // The root must read back as a file-name index.
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    // Looks the attribute up again instead of trusting the call above. The root has to be
    // resident, because the check reads its value straight out of the record.
    const uint8_t* h = r->FindAttribute(nullptr, nullptr, 0x90, kI30, 4, nullptr, nullptr);
    if (!h || h[NTFS_AH_NONRESIDENT]) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint8_t* v = h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    if (NtfsGet32(v + NTFS_IR_TYPE) != 0x30 || NtfsGet32(v + NTFS_IR_COLLATION) != NTFS_COLLATE_FILE_NAME)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    return api::OK;
}

api::status_t CNtfsFormat::CreateRepair() {
    CFileRecord* r = nullptr;
    // The spec below gives security id 0, so the override supplies the real one. It has to be set
    // directly before StartRecord, which uses it up.
    m_pendingSecurityId = kIdDefault;
    api::status_t st =
        StartRecord({28, "$Repair", 27, 1, 0, 0x26, 0x26, 0, -1, 0, 0, NTFS_NS_POSIX}, nullptr, &r);
    if (st) return st;
    // The unnamed stream is non-resident although it is empty; the settings themselves are in the
    // named stream $Config.
    if ((st = r->AddNonResident(0x80, nullptr, 0, false, 0, nullptr))) return st;
    uint8_t config[NTFS_REPAIR_CONFIG_BYTES];
    NtfsMakeRepairConfig(config);
    return r->AddValue(0x80, config, sizeof(config), kConfig, 7);
}

api::status_t CNtfsFormat::CreateTxfLog() {
    const uint32_t attributes = kDirectory | kSystemHidden;
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {29, "$TxfLog", 27, 1, kHeaderDirectory, attributes, attributes, kIdTxf, -1, 0, 0, NTFS_NS_POSIX}, nullptr,
        &r);
    if (st) return st;
    uint8_t root[16];
    DirectoryRoot(m_indexBlockBytes, m_clustersPerIndexBlock, root);
    return r->AddIndexRoot(root, false, false);
}

api::status_t CNtfsFormat::CreateTxf() {
    const uint32_t attributes = 0x80000000u | kDirectory | kSystemHidden;
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord(
        {30, "$Txf", 27, 1, kHeaderDirectory, attributes, attributes, kIdTxf, -1, 0, 0, NTFS_NS_POSIX}, nullptr, &r);
    if (st) return st;
    uint8_t root[16];
    DirectoryRoot(m_indexBlockBytes, m_clustersPerIndexBlock, root);
    if ((st = r->AddIndexRoot(root, false, false))) return st;
    uint8_t txf[NTFS_TXF_DATA_BYTES];
    NtfsMakeTxfData(txf);
    return r->AddValue(0x100, txf, sizeof(txf), kTxfData, 9);
}

api::status_t CNtfsFormat::CreateTops() {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({31, "$Tops", 29, 1, 0, 0x26, 0x26, kIdTxf, -1, kTopsAllocated,
                                    kTopsResident, NTFS_NS_POSIX},
                                   nullptr, &r);
    if (st) return st;
    // $Tops has two streams: a short unnamed one inside the record and $T with clusters of its
    // own.
    if ((st = r->AddValue(0x80, nullptr, kTopsResident, nullptr, 0))) return st;
    return r->AddNonResident(0x80, kT, 2, false, kTopsBytes, nullptr);
}

api::status_t CNtfsFormat::CreateTxfLogBlf() {
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({32, "$TxfLog.blf", 29, 1, 0, 0x20, 0x20, kIdTxfBlf, -1, kTxfLogBlfBytes,
                                    kTxfLogBlfBytes, NTFS_NS_POSIX},
                                   nullptr, &r);
    if (st) return st;
    return r->AddNonResident(0x80, nullptr, 0, false, kTxfLogBlfBytes, nullptr);
}

api::status_t CNtfsFormat::CreateTxfLogContainer(uint32_t k) {
    // Container k takes record 32 + k, so 1 and 2 become 33 and 34, the last numbers that
    // InsertDirectoryEntries enters under record 29. A third container would need that range
    // extended as well.
    if (k < 1 || k > 2) return API_ERR(m_log, api::ERR_INVALIDARG);
    const char* name = k == 1 ? "$TxfLogContainer00000000000000000001" : "$TxfLogContainer00000000000000000002";
    CFileRecord* r = nullptr;
    api::status_t st = StartRecord({32 + k, name, 29, 1, 0, 0x20, 0x20, kIdTxfContainer, -1, kTxfContainerBytes,
                                    kTxfContainerBytes, NTFS_NS_POSIX},
                                   nullptr, &r);
    if (st) return st;
    return r->AddNonResident(0x80, nullptr, 0, false, kTxfContainerBytes, nullptr);
}

// Works on an index that Load has filled and leaves Flush to the caller, as CreateQuota does.
api::status_t CNtfsIndex::InsertDefaultQuota(uint64_t time) {
    uint8_t entry[NTFS_QUOTA_ENTRY_BYTES];
    NtfsMakeDefaultQuotaEntry(time, entry);
    const NtfsCollation context = Context(false);
    return Insert(entry, &context, true);
}

} // namespace VORN
