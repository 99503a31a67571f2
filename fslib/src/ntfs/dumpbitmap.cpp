// The NTFS cluster map of a volume dump: a private volume object reads the
// boot sector and the $MFT without mounting, then every record's
// attributes are marked (metadata always, data on request).
#include <cstring>
#include "api/trace.h"
#include "fslib/bitfuncs.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdump.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"
#include "fslib/runlist.h"

namespace VORN {

namespace {

constexpr uint32_t kExtend = 11;
constexpr uint32_t kRoot = 5;
constexpr uint32_t kBadClus = 8;
// Shared by the whole recursion below $Extend, not per directory. The 50th entry ends the scan.
constexpr uint32_t kExtendLimit = 49;
constexpr uint32_t kDetail = 2; // message level of the per-file lines
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};
constexpr uint16_t kBad[4] = {'$', 'B', 'a', 'd'};

// Carried through EnumRuns as the untyped context. total bounds the bits MarkRun may set, and
// problems points at the caller's counter.
struct MarkContext {
    uint8_t* bitmap;
    uint64_t total;
    uint32_t* problems;
};

// Called for each run of an attribute. A run outside the volume is counted as a problem but still
// answered with OK, so the remaining runs get marked.
api::status_t MarkRun(uint32_t, uint32_t lcn, uint32_t length, void* context) {
    auto* c = static_cast<MarkContext*>(context);
    // Holes have no clusters on disk. The test has to come before the range check, or a hole could
    // be counted as a bad run.
    if (lcn == CRunList::SPARSE_LCN) return api::OK;
    if (lcn >= c->total) {
        ++*c->problems;
        return api::OK;
    }
    uint64_t count = length;
    // The sum is formed in 64 bits and cannot wrap. With 1000 clusters, a run of 20 at 990 is cut
    // to 10 and counted as one problem.
    if (lcn + count > c->total) {
        count = c->total - lcn;
        ++*c->problems;
    }
    SetBits(c->bitmap, lcn, count);
    return api::OK;
}

// name (units) of a header equals the ASCII-only want.
bool NameIs(const uint8_t* h, const uint16_t* want, uint32_t units) {
    if (h[NTFS_AH_NAME_LENGTH] != units || !NtfsNameInside(h)) return false;
    const uint8_t* name = h + NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    for (uint32_t i = 0; i < units; ++i)
        if (NtfsGet16(name + 2 * i) != want[i]) return false;
    return true;
}

// The name of a usable resident $FILE_NAME as text (ASCII, others as '?').
bool FileNameText(const uint8_t* h, char* text, uint32_t capacity) {
    if (h[NTFS_AH_NONRESIDENT]) return false;
    const uint32_t size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // 68 bytes are the 66 fixed bytes of a $FILE_NAME and one UTF-16 unit. Offset and size are
    // added in 64 bits, so a huge size cannot wrap past the length check.
    if (size < 68 || uint64_t{at} + size > NtfsGet32(h + NTFS_AH_LENGTH)) return false;
    const uint8_t* v = h + at;
    // The 8.3 name is passed over in favour of the long one. The stored name must also fit the
    // value: 5 units need 66 + 10 = 76 bytes.
    if (v[NTFS_FN_NAMESPACE] == NTFS_NS_DOS || NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] > size) return false;
    uint32_t n = 0;
    for (; n < v[NTFS_FN_NAME_LENGTH] && n + 1 < capacity; ++n) {
        const uint16_t u = NtfsGet16(v + NTFS_FN_NAME + 2 * n);
        text[n] = u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '?';
    }
    text[n] = 0;
    return true;
}

} // namespace

// Marks the clusters of one file. The caller's file object is closed and loaded anew for each
// record, so one object serves the whole scan. A failure is counted in *problems and returned,
// while bits already set stay set.
api::status_t NtfsDumpAddRecord(CFileSystemNtfs* volume, uint32_t record, api::IMessage* sink, uint8_t* bitmap,
                                CFileRecord* file, bool includeAll, uint32_t* problems) {
    api::ILog* log = volume->GetLog();
    char hex[17];
    file->Close();
    if (api::status_t st = file->GetBase()->Load(record)) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Failed to init record 0x%s.", U64ToHex(record, hex));
        ++*problems;
        return st;
    }
    const uint8_t* buffer = file->GetBase()->GetBuffer();
    // Free records have nothing to mark. A nonzero base reference means an extension record, whose
    // attributes are reached through the attribute list of its base record.
    if (NtfsGet64(buffer + NTFS_REC_BASE) != 0 || !(NtfsGet16(buffer + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) return api::OK;
    if (api::status_t st = file->LoadAttrList()) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Failed to load attribute list for record 0x%s.", U64ToHex(record, hex));
        ++*problems;
        return st;
    }
    MarkContext mark{bitmap, volume->GetTotalClusters(), problems};
    char name[256];
    bool named = false;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor)) {
        const uint32_t type = NtfsGet32(h + NTFS_AH_TYPE);
        // Attributes are stored in ascending type order, so the names (0x30) normally come before
        // the data (0x80) and are known when the lines below are printed.
        if (type == 0x30 && !named) named = FileNameText(h, name, sizeof(name));
        // Resident values lie inside the record and own no clusters. An attribute split over
        // several headers is taken once, from the piece that starts at VCN 0.
        if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
        // The $Bad stream maps the volume's bad clusters. They stay unmarked even when all data
        // are asked for.
        if (record == kBadClus && type == 0x80 && NameIs(h, kBad, 4)) continue;
        // For user files the data and types such as 0x100 are left out unless asked for, while
        // index blocks (0xA0) are still marked. Records below the first user record keep their
        // data in the map.
        if (record >= NTFS_FIRST_USER_RECORD && !includeAll && (type == 0x80 || type > 0xFF)) continue;
        if (named) {
            if (log) log->Print(api::LOG_D1, 8, "Include file r=%x, \"%s\", %x", record, name, type);
            if (sink) sink->Print(kDetail, "Include file r=%s, \"%s\", %x.", U64ToHex(record, hex), name, type);
        }
        CAttribute attribute(volume->GetMemoryManager(), volume);
        api::status_t st = attribute.Init(h, file, 0);
        if (st == api::OK) st = attribute.EnumRuns(&MarkRun, &mark);
        if (st) {
            if (sink) sink->Print(api::MSG_PRINT_RESULT, "Failed to init attribute %x in file 0x%s.", type, U64ToHex(record, hex));
            ++*problems;
            return st;
        }
    }
    // The list's own clusters (the walk above went through its entries).
    if (const uint8_t* h = file->GetBase()->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr); h && h[NTFS_AH_NONRESIDENT]) {
        CAttribute attribute(volume->GetMemoryManager(), volume);
        api::status_t st = attribute.Init(h, file, 0);
        if (st == api::OK) st = attribute.EnumRuns(&MarkRun, &mark);
        if (st) {
            ++*problems;
            return st;
        }
    }
    return api::OK;
}

// Marks the files below $Extend with their data, whatever the caller chose for user files, because
// their record numbers may lie in the user range. Directory and index are local to each level;
// file and *entries are shared. ERR_USERBREAK is the one status the callers act on.
api::status_t NtfsDumpScanExtend(CFileSystemNtfs* volume, uint32_t dir, api::IMessage* sink, uint8_t* bitmap,
                                 CFileRecord* file, uint32_t* problems, uint32_t* entries) {
    api::ILog* log = volume->GetLog();
    api::IMemoryManager* mm = volume->GetMemoryManager();
    CFileRecord directory(mm, volume);
    if (api::status_t st = directory.Load(dir)) return API_ERR(log, st);
    // Record 11 is $Extend only from NTFS 3.0 on; before that it is a reserved record. Without the
    // name this returns an error, which NtfsDumpScan passes over before it goes on to the plain
    // record scan.
    if (dir == kExtend) {
        bool found = false;
        const uint8_t* cursor = nullptr;
        for (const uint8_t* h = directory.FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h && !found;
             h = directory.FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            // "$Extend" needs 8 bytes. A longer name is cut to 15 characters and cannot compare
            // equal.
            char text[16];
            found = FileNameText(h, text, sizeof(text)) && std::strcmp(text, "$Extend") == 0;
        }
        if (!found) return API_ERR(log, api::ERR_INCONSISTENT);
    }
    if (!directory.IsDirectory()) return api::OK;
    const uint64_t self = NtfsGet64(directory.GetBase()->GetBuffer() + NTFS_REC_SEQUENCE) & 0xFFFF;
    CNtfsIndex index(mm, volume, CollateFileName, NTFS_FN_NAME);
    if (api::status_t st = index.Load(&directory, kI30, 4)) return API_ERR(log, st);
    uint8_t* e = nullptr;
    for (;;) {
        if (api::status_t st = index.NextEntry(&e)) return API_ERR(log, st);
        if (!e) break;
        // Counted before the parent test below, so entries that are then skipped use up the limit
        // too.
        if (++*entries > kExtendLimit) {
            if (sink) sink->Print(api::MSG_PRINT_RESULT, "Too many files in $Extend. May it is broken. Break $Extend enumaration.");
            return api::ERR_USERBREAK;
        }
        const uint8_t* key = e + NTFS_IE_KEY;
        // The key must name this very directory, by record and sequence. For record 11 with
        // sequence 11 the value is 0x000B00000000000B. An entry with another parent or an outdated
        // sequence is skipped.
        if (NtfsGet64(key) != (uint64_t{dir} | self << 48)) continue;
        // The low 32 bits of the file reference are the record number; the sequence in the top 16
        // bits is dropped.
        const uint32_t child = static_cast<uint32_t>(NtfsGet64(e));
        (void)NtfsDumpAddRecord(volume, child, sink, bitmap, file, true, problems);
        // 0x10000000 in the duplicated attributes marks a directory. DOS entries are skipped here
        // so that none is entered twice, and the root and the directory itself are never entered.
        // A longer loop ends at the entry limit.
        if (child != kRoot && (NtfsGet32(key + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & 0x10000000) &&
            key[NTFS_FN_NAMESPACE] != NTFS_NS_DOS && child != dir) {
            const api::status_t sub = NtfsDumpScanExtend(volume, child, sink, bitmap, file, problems, entries);
            if (sub == api::ERR_USERBREAK) return sub;
        }
    }
    return api::OK;
}

// The order matters: the boot sector gives the geometry, read-only is set before the log is looked
// at, and the $MFT must be loaded before records can be read. Once *bitmap is allocated an error
// return leaves it set, and GetNtfsDumpBitmap frees it.
api::status_t NtfsDumpScan(CFileSystemNtfs* volume, api::IDeviceRWBlock* device, api::IMessage* sink, bool allData,
                           uint8_t** bitmap, uint32_t* clusterCount, uint32_t* clusterShift, uint32_t* problems) {
    api::ILog* log = volume->GetLog();
    api::IMemoryManager* mm = volume->GetMemoryManager();
    api::IDeviceRWBlock* devices[1] = {device};
    if (api::status_t st = volume->StoreDevices(devices, 1, 0)) return st;
    uint8_t backup = 0;
    if (api::status_t st = volume->CheckVolumeSize(&backup, nullptr)) return st;
    if (backup && sink)
        sink->Print(api::MSG_PRINT_RESULT,
                    "The first NTFS boot sector is unreadable or corrupt. Reading second NTFS boot sector instead.");
    // A pending log is left for a real mount: the dump only reads.
    volume->SetReadOnly();
    uint8_t clean = 0, replayed = 0;
    (void)volume->LoadLogFile(false, &clean, &replayed);
    // The scan goes by the records' own flags: an unreadable $MFT bitmap
    // does not stop it.
    if (api::status_t st = volume->LoadMft(0); st && st != volume->BitmapReadStatus()) return API_ERR(log, st);
    // One bit per cluster, rounded up, and one spare byte: 1001 clusters take 126 + 1 = 127 bytes.
    // The memory is zeroed, so a cluster that nothing marks counts as unused.
    const uint64_t total = volume->GetTotalClusters();
    *bitmap = static_cast<uint8_t*>(mm->Alloc((total + 7) / 8 + 1, api::MEM_ZERO));
    if (!*bitmap) return API_ERR(log, api::ERR_NOMEMORY);
    *clusterCount = static_cast<uint32_t>(total);
    *clusterShift = volume->GetClusterShift();
    const uint64_t records = volume->GetMftRecordsInUse();
    if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, &records, "Scanning NTFS...");
    CFileRecord file(mm, volume);
    uint32_t entries = 0;
    // Runs ahead of the record loop, which would leave out the data of $Extend files in the user
    // range when allData is off. Marking the same cluster again changes nothing. An error other
    // than a break is ignored here.
    if (api::status_t st = NtfsDumpScanExtend(volume, kExtend, sink, *bitmap, &file, problems, &entries);
        st == api::ERR_USERBREAK)
        return st;
    if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, &records, "Added %u files/dirs from $Extend", entries);
    for (uint32_t r = 0; r < records; ++r) {
        if (sink) {
            const uint64_t one = 1;
            sink->AddPos(&one);
            // Asked once per record, and only with a sink; without one the loop runs to the end.
            if (sink->IsBreak(0)) return api::ERR_USERBREAK;
        }
        // A record that fails is counted; the scan goes on.
        (void)NtfsDumpAddRecord(volume, r, sink, *bitmap, &file, allData, problems);
    }
    return api::OK;
}

// On OK the caller owns *bitmap and frees it through mm. The outputs are cleared after the
// argument check, so ERR_INVALIDARG leaves them untouched.
api::status_t GetNtfsDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                uint32_t flags, uint8_t** bitmap, uint32_t* clusterCount, uint32_t* clusterShift,
                                uint32_t* problems) {
    if (!mm || !device || !bitmap || !clusterCount || !clusterShift || !problems) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *clusterCount = *clusterShift = *problems = 0;
    auto* volume = CFileSystem::New<CFileSystemNtfs>(mm, nullptr, nullptr, nullptr);
    if (!volume) return api::ERR_NOMEMORY;
    const api::status_t st =
        NtfsDumpScan(volume, device, sink, (flags & NTFS_DUMP_ALL_DATA) != 0, bitmap, clusterCount, clusterShift, problems);
    volume->Destroy();
    // A scan broken off half way has already allocated the map. It is dropped, so an error never
    // comes with a partly filled map.
    if (st && *bitmap) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    return st;
}

} // namespace VORN
