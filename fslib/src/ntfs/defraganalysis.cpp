// The analysis both NTFS defragmenters run before and after their work:
// every base record's clusters are counted and marked in a private cluster
// bitmap, which must then equal the volume's (no cross-links, no lost
// clusters or records), and the statistics and the list of the most
// fragmented files are filled. Nothing is written here.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/runlist.h"
#include "fslib/spbitmap.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Checks that an NTFS volume is consistent and measures its fragmentation for a derived
// defragmenter. StartUp mounts the volume through a closed gate and takes the move buffer. Analyze
// then clears the old results, marks the bad clusters and sends the records one by one through
// AnalyzeRecord, which passes non-resident attributes to WalkAttribute. Each allocated run is
// offered to the OnAnalysisRun hook and then claimed in a private bitmap. The elements, special
// files, statistics and report list stay in members for the derived class. AllowWrites belongs
// after a successful Analyze, because it opens the gate.
constexpr uint32_t kMft = 0;
constexpr uint32_t kLogFile = 2;
constexpr uint32_t kBitmap = 6;
constexpr uint32_t kBoot = 7;
constexpr uint32_t kBadClus = 8;
constexpr uint32_t kRoot = 5;
// Serves both as the fragment size of the private bitmaps and as the window in which
// CompareClusterBitmaps reads; one window covers 4096 * 8 = 32768 clusters.
constexpr uint32_t kFragmentBytes = 4096;
constexpr uint32_t kSiMinimum = 48;
constexpr uint32_t kSiAccess = 0x18;
// The fixed part of a file name value takes 66 bytes, so 68 leaves room for a name of one 16-bit
// unit.
constexpr uint32_t kFileNameMinimum = 68;
constexpr uint32_t kFirstElements = 1024;
constexpr uint32_t kNameDirectory = 0x10000000;
constexpr uint16_t kBad[4] = {'$', 'B', 'a', 'd'};
const char* const kSpecialNames[DEFRAG_SPECIAL_COUNT] = {"pagefile.sys", "hiberfil.sys", "swapfile.sys"};

// The answer reaches OnAnalysisRun just for the run at VCN 0 of these records' unnamed data; their
// later runs are passed with the flag false.
bool IsFixedRecord(uint32_t r) { return r == kMft || r == kLogFile || r == kBitmap || r == kBoot; }

// The resident value of a header when it lies wholly inside the header.
const uint8_t* ResidentValue(const uint8_t* h, uint32_t* length) {
    const uint32_t size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // The sum is taken in 64 bits, so a huge length cannot wrap past the test. An offset of 24
    // with a size of 72 fits an attribute of 96 bytes; a size of 73 returns null and leaves the
    // caller's length untouched.
    if (uint64_t{at} + size > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    *length = size;
    return h + at;
}

} // namespace

// Recognises the $Bad data stream of record 8. AnalyzeRecord must skip it because Analyze has
// already marked those runs as used; walking them again would report every bad cluster as
// cross-linked.
bool DefragIsBadMap(uint32_t record, const uint8_t* h) {
    // The name length and NtfsNameInside are tested before the name is read, so the loop below
    // stays inside the attribute.
    if (record != kBadClus || NtfsGet32(h) != 0x80 || h[NTFS_AH_NAME_LENGTH] != 4 || !NtfsNameInside(h)) return false;
    const uint8_t* name = h + NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    for (uint32_t i = 0; i < 4; ++i)
        if (NtfsGet16(name + 2 * i) != kBad[i]) return false;
    return true;
}

// The running counts of one file's walk.
struct CNtfsDefragBase::FileWalk {
    // The run callback is a lambda without captures, so the object has to travel in its context.
    CNtfsDefragBase* self;
    IBitmap* clusters;
    uint32_t record;
    // Attributes are laid end to end in one numbering: if the first takes 16 clusters, VCN 0 of
    // the second has position 16.
    uint32_t position;  // file position of the attribute's VCN 0
    bool fixedData;
    bool anyRun;        // the file has had an allocated run
    uint32_t lastEnd;   // where its previous run ended
    // Counted over all attributes of the file, while attrFragments starts again at zero for each
    // attribute.
    uint32_t fileFragments;
    uint64_t fileClusters;
    uint32_t attrFragments;
    uint64_t attrClusters;
    uint32_t attrFirstLcn;
    bool attrAnyRun;
    api::status_t status;
};

CNtfsDefragBase::CNtfsDefragBase(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystemNtfs(mm, sm, time, log), m_badRanges(mm) {}

CNtfsDefragBase::~CNtfsDefragBase() {
    FreeReport();
    if (m_elements) m_memMgr->Free(m_elements);
    if (m_moveBuffer) m_memMgr->Free(m_moveBuffer);
    m_elements = nullptr;
    m_moveBuffer = nullptr;
}

// Hands the status back unchanged, so that a caller can trace and return in one expression.
// Success and a user break are not traced.
api::status_t CNtfsDefragBase::Fail(api::status_t st, uint64_t line) const {
    if (st && st != api::ERR_USERBREAK && m_log) (void)m_log->Trace(st, "ntdfrg2", line);
    return st;
}
// A macro, so that __LINE__ is the line of the failing call and not one inside Fail.
#define DFAIL(st) Fail((st), __LINE__)

void CNtfsDefragBase::FreeReport() {
    CNameList::Free(m_report, m_memMgr);
    m_report = nullptr;
    m_reportCount = 0;
}

// Saturates instead of truncating: a plain cast would turn a limit of 0x100000000 into 0.
uint32_t CNtfsDefragBase::ReportLimit() const {
    if (!m_options) return DEFRAG_DEFAULT_REPORT_LIMIT;
    return m_options->reportLimit > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(m_options->reportLimit);
}

// Returns 0 when there is no sink, no options or no code. Analyze takes a 0 answer to its analysis
// code as a wish to stop before the work.
uint64_t CNtfsDefragBase::Notify(uint64_t code, const void*) {
    // The sink's notification slot carries no arguments in this interface:
    // its answer is all the defragmenter reads.
    if (!m_sink || !m_options || !code) return 0;
    return m_sink->Reserved11();
}

// Tells whether any cluster of the range is bad, by testing half-open intervals for overlap. With
// a bad range of 100 to 103, a query for 5 clusters at 103 is true (100 < 108 and 104 > 103), and
// one at 104 is false because 104 > 104 fails. The ranges are those collected by the last Analyze.
bool CNtfsDefragBase::ClustersAreBad(uint32_t lcn, uint32_t length) const {
    CRangeList& bad = const_cast<CRangeList&>(m_badRanges);
    uint32_t first = 0, count = 0;
    // Kept in 64 bits because the sum of two 32-bit values may wrap.
    const uint64_t end = uint64_t{lcn} + length;
    for (bool ok = bad.First(&first, &count); ok; ok = bad.Next(&first, &count))
        if (first < end && uint64_t{first} + count > lcn) return true;
    return false;
}

// Mounts the volume and prepares what both defragmenters need. The state flags must be set before
// CFileSystemNtfs::Init, and the gate attached before it is handed over as the device. A failure
// returns at once; the destructor frees whatever was allocated by then.
api::status_t CNtfsDefragBase::StartUp(api::IDeviceRWBlock* device, api::IMessage* sink, const DefragOptions* options) {
    m_sink = sink;
    m_options = options;
    m_reportMoves = options && options->moveReportCode;
    // Mounted read-only until the analysis found the volume consistent, so
    // that a refused volume is left as it was; a pending native journal
    // refuses the run as a writable mount would.
    m_state |= NTFS_STATE_NO_MFT_ZONE;
    // Remembered here so that AllowWrites does not clear the read-only state of a device that
    // cannot be written at all.
    m_deviceReadOnly = device->IsReadOnly();
    m_gate.Attach(device);
    api::IDeviceRWBlock* devices[1] = {&m_gate};
    uint64_t flags = 0;
    if (api::status_t st = CFileSystemNtfs::Init(devices, 1, 0, &flags)) return DFAIL(st);
    if (flags & NTFS_RESULT_NATIVE_NOT_EMPTY) return DFAIL(api::ERR_FS_JOURNAL);
    // The closed gate lets the mount keep a bitmap it could not read whole;
    // its unread windows count as used, and the run would write from them.
    if (BitmapReadStatus()) return DFAIL(BitmapReadStatus());
    // Without options there is nobody expected to choose, so the bad clusters are just announced.
    // With options it is a question, and each answer but Yes ends the run with ERR_USERBREAK.
    if (m_badRuns && sink) {
        if (!options) {
            sink->Print(1,
                        "There are %u bad clusters in %u fragments of bad clusters that can prevent full "
                        "defragmentation.",
                        m_badClusters, m_badRuns);
        } else if (sink->Ask(api::MSG_ASK_YESNO,
                             "There are %u bad clusters in %u fragments of bad clusters that can prevent full "
                             "defragmentation\nDo you want to continue?",
                             m_badClusters, m_badRuns) != api::MSG_ANSWER_YES) {
            return api::ERR_USERBREAK;
        }
    }
    m_moveBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(DEFRAG_BUFFER_BYTES, 0));
    if (!m_moveBuffer) return DFAIL(api::ERR_NOMEMORY);
    // Rounds down to whole clusters; with a cluster shift of 12 the byte count is divided by 4096.
    m_bufferClusters = DEFRAG_BUFFER_BYTES >> m_clusterShift;
    if (m_log) m_log->Print(8, 4, "Buffer for moving data contains %x clusters, %x bytes", m_bufferClusters, DEFRAG_BUFFER_BYTES);
    UnloadExtend();
    CloseOwnJournal(false);
    return api::OK;
}

// Call it only once Analyze has succeeded: from here on writes pass the gate. On a read-only
// device the mount keeps its read-only state even though the gate opens.
void CNtfsDefragBase::AllowWrites() {
    m_gate.Open();
    if (!m_deviceReadOnly) m_state &= ~NTFS_STATE_READONLY;
}

// Adds one file to the element array, doubling the array when it is full. A record is appended at
// most once per analysis, so the record count is a sufficient upper bound, and needing more is an
// error. With 3000 records the capacity goes 1024, 2048, 3000; with 500 it is 500 from the start.
api::status_t CNtfsDefragBase::AppendElement(uint32_t record, uint32_t clusters, uint32_t accessKey) {
    if (m_elementCount == m_elementCapacity) {
        const uint32_t records = m_mftRecordsInUse;
        if (m_elementCapacity >= records) return DFAIL(api::ERR_INVALIDARG);
        uint32_t grown = m_elementCapacity ? m_elementCapacity * 2 : kFirstElements;
        if (grown > records) grown = records;
        // The old array stays in place until the new one is allocated and filled, so running out
        // of memory leaves the members valid for the destructor.
        auto* bigger = static_cast<DefragElement*>(m_memMgr->Alloc(uint64_t{grown} * sizeof(DefragElement), 0));
        if (!bigger) return DFAIL(api::ERR_NOMEMORY);
        if (m_elements) {
            std::memcpy(bigger, m_elements, uint64_t{m_elementCount} * sizeof(DefragElement));
            m_memMgr->Free(m_elements);
        }
        m_elements = bigger;
        m_elementCapacity = grown;
    }
    m_elements[m_elementCount++] = DefragElement{record, clusters, 0, accessKey};
    return api::OK;
}

// Puts a fragmented file on the report list if it ranks high enough. A failure to build the path
// or to insert the entry ends the whole analysis.
api::status_t CNtfsDefragBase::OfferReport(const uint8_t* fileName, uint32_t fileNameLength, uint64_t bytes,
                                           uint32_t fragments) {
    const uint32_t limit = ReportLimit();
    // Asked first because GetFullName has to build the whole path, which is wasted work for a file
    // the list would not take.
    if (!DefragReportTakes(m_report, m_reportCount, limit, bytes, fragments)) return api::OK;
    char* path = nullptr;
    uint64_t length = 0;
    if (api::status_t st = GetFullName(m_sink, fileName, fileNameLength, &path, &length)) return DFAIL(st);
    const api::status_t st = OfferDefragReport(&m_report, &m_reportCount, limit, path, static_cast<uint32_t>(length),
                                               bytes, fragments, m_memMgr);
    // The path belongs to this method and is released whether or not the offer succeeded.
    m_memMgr->Free(path);
    return st ? DFAIL(st) : api::OK;
}

// Looks at one resident name of a record and recognises the special system files and the safeboot
// files. The caller guarantees at least kFileNameMinimum bytes, so the fixed fields can be read
// without a check.
void CNtfsDefragBase::ExamineFileName(uint32_t number, const uint8_t* value, uint32_t length) {
    const uint32_t units = value[NTFS_FN_NAME_LENGTH];
    // A name of 12 units ends at 66 + 24 = 90 bytes; a name that would run past the value is
    // ignored, not treated as an error.
    if (NTFS_FN_NAME + 2u * units > length) return;
    const uint8_t* name = value + NTFS_FN_NAME;
    // A file reference holds the record number in its low 48 bits and a sequence number above
    // them, so 0x0005000000000005 gives parent 5, the root directory.
    const uint64_t parent = NtfsGet64(value + NTFS_FN_PARENT) & 0xFFFFFFFFFFFFull;
    // All three special names have 12 characters, so the length test rules out most others cheaply
    // and fixes the size of the arrays below. Records up to 15 are NTFS's own and cannot match.
    if (number > 15 && parent == kRoot && units == 12 && (!m_options || (m_options->flags & DEFRAG_SPECIAL_FILES))) {
        uint16_t text[12];
        for (uint32_t i = 0; i < 12; ++i) text[i] = NtfsGet16(name + 2 * i);
        for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
            // A slot that already has a record is left alone, so the first match wins until
            // Analyze clears the slots.
            if (m_special[s].record) continue;
            uint16_t want[12];
            for (uint32_t i = 0; i < 12; ++i) want[i] = static_cast<uint8_t>(kSpecialNames[s][i]);
            if (CompareNamesUpcase(text, 12, want, 12, m_upcase) == 0) {
                // Just the record number is known here; AnalyzeRecord fills in the clusters and
                // first LCN when it reaches the data attribute.
                m_special[s].record = number;
                break;
            }
        }
    }
    // safeboot.* files (a disk-encryption product's boot data).
    const bool directory = (NtfsGet32(value + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & kNameDirectory) != 0;
    // Accepts a bare 8-character name or one whose ninth unit, at byte 16, is a dot. "safeboot.fs"
    // goes on to the comparison, "safeboots.fs" does not.
    if (directory || units < 8 || (units > 8 && NtfsGet16(name + 16) != '.')) return;
    static const char kSafeboot[] = "SAFEBOOT";
    for (uint32_t i = 0; i < 8; ++i) {
        const uint16_t u = NtfsGet16(name + 2 * i);
        const uint16_t folded = UpcaseUnit(u, m_upcase);
        if (folded != static_cast<uint16_t>(kSafeboot[i])) return;
    }
    ++m_safeboot;
}

// Checks and claims every allocated run of one attribute. The per-attribute counts are reset here,
// while the file-wide ones (anyRun, lastEnd, fileFragments, fileClusters) carry over from the
// previous attribute and must be zeroed by the caller once per file.
api::status_t CNtfsDefragBase::WalkAttribute(FileWalk* walk, CFileRecord* file, const uint8_t* header,
                                             uint32_t position, bool fixedData, IBitmap* clusters) {
    CAttribute attribute(m_memMgr, this);
    if (api::status_t st = attribute.Init(header, file, 0)) return DFAIL(st);
    walk->position = position;
    walk->fixedData = fixedData;
    walk->attrFragments = 0;
    walk->attrClusters = 0;
    walk->attrAnyRun = false;
    walk->attrFirstLcn = 0;
    walk->clusters = clusters;
    walk->status = api::OK;
    auto onRun = [](uint32_t vcn, uint32_t lcn, uint32_t length, void* context) -> api::status_t {
        auto* w = static_cast<FileWalk*>(context);
        // A hole owns no clusters and leaves lastEnd alone. Runs at LCN 100 (10 clusters) and LCN
        // 110 with a hole between them therefore count as one fragment.
        if (lcn == CRunList::SPARSE_LCN || !length) return api::OK;
        CNtfsDefragBase* self = w->self;
        // Must precede the bitmap calls, which would otherwise be asked about clusters beyond the
        // volume.
        if (uint64_t{lcn} + length > self->m_totalClusters) return self->DFAIL(api::ERR_INCONSISTENT);
        // The derived class sees the run before it is claimed, with its position in the file-wide
        // numbering; a status other than OK stops the walk.
        if (api::status_t st = self->OnAnalysisRun(w->record, w->position + vcn, lcn, length, w->fixedData && vcn == 0))
            return st;
        // Clusters are already marked if another attribute, this file itself or the bad cluster
        // list claimed them.
        if (!w->clusters->IsFree(lcn, length)) {
            if (self->m_sink) (void)self->m_sink->Ask(0, "Crosslinked clusters!");
            if (self->m_log) self->m_log->Print(2, 0, "Crosslinked clusters!");
            return self->DFAIL(api::ERR_INCONSISTENT);
        }
        w->clusters->MarkUsed(lcn, length);
        // The attrAnyRun test makes the first run count even when it continues the previous
        // attribute on disk.
        if (!w->attrAnyRun || lcn != w->lastEnd) ++w->attrFragments;
        // Two attributes at LCN 100 (10 clusters) and LCN 110 (5 clusters) give one file fragment
        // but one attribute fragment each. The anyRun test is needed because lastEnd starts at 0:
        // a first run at LCN 0, as $Boot has, would otherwise not be counted.
        if (!w->anyRun || lcn != w->lastEnd) ++w->fileFragments;
        if (!w->attrAnyRun) w->attrFirstLcn = lcn;
        w->attrAnyRun = w->anyRun = true;
        w->lastEnd = lcn + length;
        w->attrClusters += length;
        w->fileClusters += length;
        return api::OK;
    };
    return attribute.EnumRuns(onRun, walk);
}

// Claims one base record with its subrecords, walks its non-resident attributes and adds the file
// to the statistics. Free records and subrecords return OK without being claimed. With final set,
// no element is appended, but the fragment counts and the report are still filled.
api::status_t CNtfsDefragBase::AnalyzeRecord(uint32_t number, CFileRecord* file, IBitmap* clusters, IBitmap* records,
                                             bool final) {
    // The same file object serves every record, so what it held of the previous one is dropped
    // first.
    file->Close();
    if (api::status_t st = file->GetBase()->Load(number)) {
        // A record the MFT bitmap calls free may be anything.
        if (!m_mftBitmap->IsUsed(number, 1)) return api::OK;
        return DFAIL(st);
    }
    const uint8_t* buffer = file->GetBase()->GetBuffer();
    // A nonzero base reference marks a subrecord, which is claimed through its base's attribute
    // list below. A record that lacks the in-use flag stays unclaimed, so if the MFT bitmap calls
    // it used, the comparison at the end of Analyze finds it.
    if (NtfsGet64(buffer + NTFS_REC_BASE) != 0 || !(NtfsGet16(buffer + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) return api::OK;
    if (api::status_t st = file->LoadAttrList()) return DFAIL(st);
    const bool directory = (NtfsGet16(buffer + NTFS_REC_FLAGS) & NTFS_REC_DIRECTORY) != 0;

    // The record and its subrecords, each claimed once.
    uint32_t subrecords = 0;
    if (!records->IsFree(number, 1)) goto crossRecords;
    records->MarkUsed(number, 1);
    if (CAttrList* list = file->GetAttrList()) {
        for (const uint8_t* e = list->Next(nullptr); e; e = list->Next(e)) {
            const uint32_t sub = NtfsGet32(e + NTFS_AL_RECORD);
            if (sub == number) continue;
            bool seen = false;
            // The list has one entry per attribute piece and may name a subrecord several times,
            // so earlier entries are searched before claiming. For base 40 with entries 40, 57,
            // 57, record 57 is claimed once; without this the second 57 would look cross-linked.
            for (const uint8_t* p = list->Next(nullptr); p != e && !seen; p = list->Next(p))
                seen = NtfsGet32(p + NTFS_AL_RECORD) == sub;
            if (seen) continue;
            // The range test comes first because the bitmap covers just the allocated records.
            if (sub >= m_mftRecordsAllocated || !records->IsFree(sub, 1)) goto crossRecords;
            records->MarkUsed(sub, 1);
            ++subrecords;
        }
    }
    if (m_sink) {
        // Subrecords are counted with their base because the progress total is the used count of
        // the MFT bitmap, which includes them.
        const uint64_t step = 1 + uint64_t{subrecords};
        m_sink->AddPos(&step);
    }
    m_stats.mftRecords += 1 + subrecords;
    if (directory) ++m_stats.directories;
    else ++m_stats.files;

    {
        // The block keeps these initialised variables out of the path of the gotos above, which
        // C++ does not let jump past an initialisation in the same scope.
        FileWalk walk{};
        walk.self = this;
        walk.record = number;
        uint32_t siCount = 0;
        uint32_t accessKey = 0;
        const uint8_t* firstName = nullptr;
        uint32_t firstNameLength = 0;
        uint64_t position = 0;
        bool bootData = false;
        const uint8_t* cursor = nullptr;
        for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor)) {
            const uint32_t type = NtfsGet32(h + NTFS_AH_TYPE);
            if (type == 0x10) {
                uint32_t length = 0;
                const uint8_t* v = h[NTFS_AH_NONRESIDENT] ? nullptr : ResidentValue(h, &length);
                // Standard information must be resident, long enough to hold the access time and
                // present no more than once; anything else is an inconsistent record.
                if (!v || length < kSiMinimum || ++siCount > 1) return DFAIL(api::ERR_INCONSISTENT);
                accessKey = DefragAccessKey(NtfsGet64(v + kSiAccess), directory);
                continue;
            }
            if (type == 0x30 && !h[NTFS_AH_NONRESIDENT]) {
                uint32_t length = 0;
                const uint8_t* v = ResidentValue(h, &length);
                if (!v || length < kFileNameMinimum) continue;
                // The first usable name is the one the report shows. It points into the loaded
                // record data, so the file must stay open until OfferReport has run.
                if (!firstName) {
                    firstName = v;
                    firstNameLength = length;
                }
                ExamineFileName(number, v, length);
                continue;
            }
            // Resident attributes own no clusters. A header whose lowest VCN is not 0 continues an
            // attribute that is walked from its first header, so taking it as well would claim its
            // runs twice.
            if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
            const bool unnamedData = type == 0x80 && h[NTFS_AH_NAME_LENGTH] == 0;
            if (DefragIsBadMap(number, h)) continue;
            // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters give (5000 + 4095)
            // >> 12 = 2.
            const uint64_t allocated = (NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) + m_clusterMask) >> m_clusterShift;
            // Checked before the cast below, which would otherwise cut the position to 32 bits and
            // make it overlap earlier ones.
            if (position > 0xFFFFFFFF) return DFAIL(api::ERR_INCONSISTENT);
            if (api::status_t st = WalkAttribute(&walk, file, h, static_cast<uint32_t>(position),
                                                 unnamedData && IsFixedRecord(number), clusters))
                return st;
            position += allocated;
            if (unnamedData && number == kBoot) {
                // The boot sector is read from the start of the volume, so $Boot is accepted only
                // if its first allocated run lies at LCN 0. Fragmentation beyond that is announced
                // but does not stop the run.
                bootData = walk.attrAnyRun && walk.attrFirstLcn == 0;
                m_bootClusters = static_cast<uint32_t>(allocated);
                if (bootData && walk.attrFragments > 1 && m_sink) m_sink->Print(1, "File $Boot is fragmented!");
            }
            if (unnamedData && number == kMft) {
                m_stats.mftFragments += walk.attrFragments;
                m_stats.mftBytes = NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
            }
            if (unnamedData) {
                // Relies on the name having been examined first; attributes are ordered by type in
                // a record, and 0x30 precedes 0x80.
                for (DefragSpecialFile& s : m_special) {
                    if (s.record != number) continue;
                    s.clusters = static_cast<uint32_t>(walk.attrClusters);
                    s.firstLcn = walk.attrFirstLcn;
                }
            }
        }
        // Also catches a record 7 that has no non-resident unnamed data, since bootData then keeps
        // its initial false.
        if (number == kBoot && !bootData) {
            if (m_sink) (void)m_sink->Ask(0, "File $Boot is invalid!. Use chkdsk /f for this volume!");
            return DFAIL(api::ERR_INCONSISTENT);
        }
        // A non-resident list comes after all attributes.
        if (const uint8_t* h = file->GetBase()->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
            h && h[NTFS_AH_NONRESIDENT]) {
            if (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) return DFAIL(api::ERR_INCONSISTENT);
            if (position > 0xFFFFFFFF) return DFAIL(api::ERR_INCONSISTENT);
            if (api::status_t st = WalkAttribute(&walk, file, h, static_cast<uint32_t>(position), false, clusters))
                return st;
        }
        // A file without clusters has nothing to move, so it yields no element and the test for a
        // missing name or standard information does not apply to it.
        if (!walk.fileClusters) return api::OK;
        if (!siCount || !firstName) return DFAIL(api::ERR_INCONSISTENT);
        const uint32_t fileClusters = walk.fileClusters > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(walk.fileClusters);
        if (!final)
            if (api::status_t st = AppendElement(number, fileClusters, accessKey)) return st;
        if (walk.fileFragments >= 2) {
            if (directory) ++m_stats.fragmentedDirectories;
            else ++m_stats.fragmentedFiles;
            // The size is the allocated clusters in bytes, not the logical file size.
            if (api::status_t st = OfferReport(firstName, firstNameLength, walk.fileClusters << m_clusterShift,
                                               walk.fileFragments))
                return st;
        }
    }
    return api::OK;

crossRecords:
    if (m_sink) (void)m_sink->Ask(0, "Some records are crosslinked! Use chkdsk /f for this volume!");
    if (m_log) m_log->Print(2, 0, "Crosslinked records!");
    return DFAIL(api::ERR_INCONSISTENT);
}

// Compares the claimed clusters with the volume's bitmap window by window. It is meaningful once
// all records have been walked and the bad clusters marked.
api::status_t CNtfsDefragBase::CompareClusterBitmaps(IBitmap* clusters) {
    // Rounds up to a multiple of 8 bytes: 100 clusters need 13 bytes and 16 are compared. Since
    // the window is also a multiple of 8, each read has such a length.
    uint64_t bytes = m_totalClusters > 0xFFFFFFF8u ? 0x20000000 : ((uint64_t{m_totalClusters} + 7) / 8 + 7) & ~uint64_t{7};
    auto* mine = static_cast<uint8_t*>(m_memMgr->Alloc(kFragmentBytes, 0));
    auto* theirs = static_cast<uint8_t*>(m_memMgr->Alloc(kFragmentBytes, 0));
    api::status_t st = api::OK;
    if (!mine || !theirs) st = DFAIL(api::ERR_NOMEMORY);
    for (uint64_t off = 0; st == api::OK && off < bytes; off += kFragmentBytes) {
        const uint64_t n = bytes - off < kFragmentBytes ? bytes - off : kFragmentBytes;
        if ((st = clusters->GetBits(mine, off, n)) || (st = m_clusterBitmap->GetBits(theirs, off, n))) {
            st = DFAIL(st);
            break;
        }
        // Bits past the last cluster are padding (mkntfs sets them).
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t bit = (off + i) * 8;
            if (bit + 8 <= m_totalClusters) continue;
            // With 100 clusters, byte 12 covers bits 96 to 103 and keeps the low 100 - 96 = 4
            // bits, mask 0x0F; bytes 13 to 15 get mask 0.
            const uint8_t keep = bit >= m_totalClusters ? 0 : static_cast<uint8_t>((1u << (m_totalClusters - bit)) - 1);
            mine[i] &= keep;
            theirs[i] &= keep;
        }
        // A difference in either direction fails, and the nonzero status ends the loop.
        if (std::memcmp(mine, theirs, n) != 0) {
            if (m_sink) (void)m_sink->Ask(0, "Lost clusters! Run chkdsk /f for this volume");
            st = DFAIL(api::ERR_INCONSISTENT);
        }
    }
    if (mine) m_memMgr->Free(mine);
    if (theirs) m_memMgr->Free(theirs);
    return st;
}

// Takes the free space figures from the private bitmap, which by now equals the volume's; bad
// clusters are therefore part of the used bytes.
void CNtfsDefragBase::FillStatistics(IBitmap* clusters, bool final, uint32_t seconds) {
    FreeRunStats runs{};
    clusters->GetFreeRunStats(&runs);
    m_stats.volumeBytes = uint64_t{m_totalClusters} << m_clusterShift;
    m_stats.usedBytes = runs.usedCount << m_clusterShift;
    m_stats.largestFreeBytes = runs.longestLength << m_clusterShift;
    m_stats.badBytes = uint64_t{m_badClusters} << m_clusterShift;
    m_stats.freeExtents = static_cast<uint32_t>(runs.runCount);
    uint16_t units = 0;
    if (const uint16_t* label = GetLabel(&units); label && units) {
        if (units > 33) units = 33;
        std::memcpy(m_stats.label, label, units * 2u);
        m_stats.labelEnd = 0;
    }
    m_stats.clusterBytes = m_clusterSize;
    m_stats.badFragments = m_badRuns;
    // A finished run shorter than a second is shown as 1, so that 0 stands for the analysis before
    // the work.
    m_stats.seconds = final ? (seconds ? seconds : 1) : 0;
}

// Can be called repeatedly, as each call first discards the previous results. The steps depend on
// their order: bad clusters are marked before any file is walked, and the bitmaps are compared
// after the last one. Every step is skipped once the status is not OK, so the bitmaps are released
// in one place.
api::status_t CNtfsDefragBase::Analyze(bool final, uint32_t seconds) {
    FreeReport();
    // The array itself is kept and reused; only its count is reset.
    m_elementCount = 0;
    m_safeboot = 0;
    m_stats = DefragStatistics{};
    for (DefragSpecialFile& s : m_special) s = DefragSpecialFile{};
    OnAnalysisBegin();
    if (!m_mftBitmap || !m_clusterBitmap) return DFAIL(api::ERR_INVALIDARG);

    CSpBitmap* clusters = api::CMemBased<CSpBitmap>::New(m_memMgr);
    CSpBitmap* records = api::CMemBased<CSpBitmap>::New(m_memMgr);
    api::status_t st = api::OK;
    if (!clusters || !records) st = DFAIL(api::ERR_NOMEMORY);
    if (st == api::OK && ((st = clusters->Init(m_totalClusters, kFragmentBytes, nullptr, nullptr)) ||
                          (st = records->Init(m_mftRecordsAllocated, kFragmentBytes, nullptr, nullptr))))
        st = DFAIL(st);

    // Bad runs of $BadClus:$Bad belong to nobody else.
    m_badRanges.Clear();
    // The volume keeps their run list loaded, detached from record 8.
    const CRunList* badList = m_badClusters && m_badData ? m_badData->GetRunList() : nullptr;
    if (st == api::OK && badList) {
        for (uint32_t vcn = 0, end = badList->GetEndVcn(); st == api::OK && vcn < end;) {
            uint32_t lcn = 0, length = 0;
            // A zero length must be refused because the loop advances by it and would not end.
            if (!badList->Lookup(vcn, &lcn, &length, nullptr, nullptr) || length == 0) {
                st = DFAIL(api::ERR_INCONSISTENT);
                break;
            }
            vcn += length;
            // Most of $Bad is normally one hole as large as the volume; the allocated runs in it
            // are the bad clusters.
            if (lcn == CRunList::SPARSE_LCN) continue;
            if (uint64_t{lcn} + length > m_totalClusters) st = DFAIL(api::ERR_INCONSISTENT);
            else if (!m_badRanges.Add(lcn, length)) st = DFAIL(api::ERR_NOMEMORY);
        }
        uint32_t first = 0, count = 0;
        // Marked up front so that a file using a bad cluster shows up as cross-linked, and so that
        // the later comparison finds these clusters used, as in the volume's bitmap.
        for (bool ok = st == api::OK && m_badRanges.First(&first, &count); ok; ok = m_badRanges.Next(&first, &count))
            clusters->MarkUsed(first, count);
    }

    const uint64_t total = m_mftBitmap->GetUsedCount();
    if (st == api::OK && m_sink) m_sink->SetTotal(0, &total, "Analyzing NTFS...");
    CFileRecord file(m_memMgr, this);
    for (uint32_t r = 0; st == api::OK && r < m_mftRecordsInUse; ++r) {
        // A user break leaves the loop instead of returning, so the file and both bitmaps are
        // still released.
        if (m_sink && m_sink->IsBreak(0)) {
            st = api::ERR_USERBREAK;
            break;
        }
        st = AnalyzeRecord(r, &file, clusters, records, final);
    }
    file.Close();
    if (st == api::OK) st = CompareClusterBitmaps(clusters);
    if (st == api::OK) {
        // NTFS reserves the first sixteen records, so they count as claimed even where the walk
        // passed over them.
        for (uint32_t r = 0; r < 16 && r < m_mftRecordsAllocated; ++r)
            if (records->IsFree(r, 1)) records->MarkUsed(r, 1);
        if (CompareBitmaps(records, m_mftBitmap) != 0) {
            if (m_sink) (void)m_sink->Ask(0, "Lost records! Run chkdsk /f for this volume");
            st = DFAIL(api::ERR_INCONSISTENT);
        }
    }
    if (st == api::OK) FillStatistics(clusters, final, seconds);
    if (clusters) clusters->Destroy();
    if (records) records->Destroy();
    if (st) return st;

    if (m_options && m_options->analysisCode && m_sink) {
        uint64_t size = 0;
        void* packed = CNameList::Pack(m_report, m_memMgr, &size);
        if (!packed) return DFAIL(api::ERR_NOMEMORY);
        // The statistics go over the first bytes of the packed block, so Pack must leave that much
        // room at its front.
        std::memcpy(packed, &m_stats, sizeof(m_stats));
        const uint64_t answer = Notify(m_options->analysisCode, packed);
        m_memMgr->Free(packed);
        // After the work there is nothing left to cancel, so the answer counts only for the first
        // analysis.
        if (!final && !answer) return api::ERR_USERBREAK;
    }
    return api::OK;
}

// Continuing takes two answers other than Yes, while one Yes stops. Without a sink nobody can be
// asked, so the run is stopped as if the user had cancelled.
api::status_t CNtfsDefragBase::AskSafeboot() {
    if (!m_safeboot) return api::OK;
    if (m_log) m_log->Print(8, 4, "%u safeboot.* file(s) found", m_safeboot);
    if (!m_sink) return api::ERR_USERBREAK;
    for (int round = 0; round < 2; ++round) {
        if (m_sink->Ask(api::MSG_ASK_YESNO,
                        "%u safeboot file(s) found.\nIf McAfee's safeboot is activated you should cancel "
                        "defragmentator!\nSelect \"Yes\" to stop defragmentator\nSelect \"No\" to continue "
                        "defragmentator",
                        m_safeboot) == api::MSG_ANSWER_YES)
            return api::ERR_USERBREAK;
    }
    return api::OK;
}

// Formats what the last Analyze left in the statistics and the list, so the object has to outlive
// the call for the report.
uint64_t CNtfsDefragBase::WriteReport(void* buffer, uint64_t length) const {
    return WriteDefragReport(m_stats, m_report, m_memMgr, buffer, length);
}

} // namespace VORN
