// The NTFS checker: a volume object that verifies a volume nobody else has
// mounted and, with fix, repairs it in place. It loads the system files by
// itself, rebuilds the record and cluster allocation from what the record
// checks accept, and compares them with $MFT:$BITMAP and $Bitmap. Without fix
// every write is refused, so a check-only run never changes the device.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/maintenance.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfslinkmap.h"
#include "fslib/rangelist.h"
#include "fslib/runlist.h"
#include "fslib/spbitmap.h"

namespace VORN {

class CMftRecord;
class CNtfsIndex;
class NtfsCheckMemory;

// Option bits of FsCheckOptions (its first eight bytes).
inline constexpr uint64_t NTFS_CHECK_LINK_COUNTS = 0x1; // print each wrong hard-link count
inline constexpr uint64_t NTFS_CHECK_DELETE_LOST = 0x2; // delete lost files instead of collecting them
inline constexpr uint64_t NTFS_CHECK_READ_ONLY = 0x4;   // fix is switched off
inline constexpr uint64_t NTFS_CHECK_SKIP_EA = 0x8;     // no EA and security passes, no LSN reset

// Hook operations the checker answers (OnBadRecord).
inline constexpr uint32_t NTFS_HOOK_INDEX_ENTRY = 0;
inline constexpr uint32_t NTFS_HOOK_STATISTICS = 1; // record, has-data flag, data bytes, other bytes
inline constexpr uint32_t NTFS_HOOK_LINK_ADDED = 2;
// A finding about to be reported (record): the check answers ERR_NOMEMORY
// instead when an allocation was refused, which may be all the damage is.
inline constexpr uint32_t NTFS_HOOK_FINDING = 6;
inline constexpr uint32_t NTFS_HOOK_MARK_RUNS = 4;  // CRunList*, first VCN, last VCN, release, uint32_t* count
inline constexpr uint32_t NTFS_HOOK_CROSS_LINK = 7; // record, instance tag of a cross-linked attribute

// Fields of FsCheckResult kept in its reserved bytes (offsets in the record).
inline constexpr uint32_t NTFS_RESULT_RECORDS_SEEN = 40;  // u64
inline constexpr uint32_t NTFS_RESULT_MFT_RECORDS = 112;  // u64
inline constexpr uint32_t NTFS_RESULT_EA_RECORDS = 120;   // u64
inline constexpr uint32_t NTFS_RESULT_UNREADABLE = 128;   // u64
inline constexpr uint32_t NTFS_RESULT_MAJOR = FS_RESULT_MAJOR;
inline constexpr uint32_t NTFS_RESULT_MINOR = FS_RESULT_MINOR;
inline constexpr uint32_t NTFS_RESULT_WAS_DIRTY = 138;    // u8

// An attribute header's name for a message (buffer of 256 bytes); "" when
// unnamed or when the name does not lie inside the header.
const char* NtfsAttrNameText(CFileSystemNtfs* volume, const uint8_t* header, char* buffer);

// The totals of an $EA value as $EA_INFORMATION keeps them.
struct NtfsEaSums {
    uint16_t packed;   // name length + value length + 5 over the entries
    uint16_t need;     // entries with the need-EA flag
    uint32_t unpacked; // the end of the last entry
};
// Walks the entries of an $EA value of size bytes; false when one does not
// lie inside it, is not terminated, names the wrong next entry, or the
// packed size passes 0xFFFF.
bool NtfsCheckEaList(const uint8_t* ea, uint64_t size, NtfsEaSums* sums);

// The allocated runs (LCN, length) of attributes, in the memory manager's memory.
class NtfsLcnRuns {
public:
    explicit NtfsLcnRuns(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~NtfsLcnRuns() {
        if (m_pairs) m_memMgr->Free(m_pairs);
    }
    NtfsLcnRuns(const NtfsLcnRuns&) = delete;
    NtfsLcnRuns& operator=(const NtfsLcnRuns&) = delete;
    bool Add(uint32_t lcn, uint32_t length);
    // Adds every allocated run of the attribute.
    api::status_t Collect(CAttribute* data);
    uint32_t Count() const { return m_count; }
    uint32_t Lcn(uint32_t i) const { return m_pairs[2 * i]; }
    uint32_t Length(uint32_t i) const { return m_pairs[2 * i + 1]; }

private:
    api::IMemoryManager* m_memMgr;
    uint32_t* m_pairs = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

class CCheckNtfs : public CNtfsFormat {
public:
    CCheckNtfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CCheckNtfs() override;
    void Destroy() override;

    // Runs the whole check; OK when it ran to its end or stopped at a
    // decision point (the result's state tells which).
    api::status_t CheckFs(api::IMessage* sink, api::IDeviceRWBlock* device, const FsCheckOptions* options);
    // The steps of CheckFs, which answers ERR_NOMEMORY over them once an
    // allocation of the watched manager was refused.
    api::status_t CheckSteps(api::IMessage* sink, api::IDeviceRWBlock* device, const FsCheckOptions* options);
    const FsCheckResult& GetResult() const { return m_result; }
    // The manager the checker was made with, which remembers a refused
    // allocation: from then on the check answers ERR_NOMEMORY and writes nothing.
    void WatchMemory(const NtfsCheckMemory* memory) { m_memory = memory; }

    // The boot fields of the volume as it lies on disk: a sector count past
    // the device is lowered, the $MFT and $MFTMirr clusters follow the volume.
    bool UpdateBootFields(uint8_t* boot) override;
    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override;
    api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) override;
    api::status_t OnBadRecord(uint32_t operation, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                              uint64_t a5) override;
    // Grows the $MFT to whole 128-record steps and the work tables with it.
    api::status_t GrowMft(uint32_t records) override;

    bool IsFixing() const { return m_fix != 0; }

    // Phases (each reports whether it found something).
    bool ParseMftAndVolume(bool withLabel, uint16_t* volumeFlags);
    api::status_t CheckRecords(bool* changed);
    api::status_t CheckMftBitmap(bool* changed);
    // The EA test of every file the record pass found with EAs.
    api::status_t CheckEaFiles(bool* changed);
    api::status_t CheckVolumeBitmap(bool* changed);
    uint32_t GetRecordCount() const { return m_recordCount; }
    // Cycles the memory limit needed to verify $Bitmap (0: one window did).
    uint32_t GetBitmapCycles() const { return m_cycles; }
    // The end of the folder pass: every record whose header claims another
    // number of hard links than the entries counted gets the counted number
    // (minor: never a change); records no entry names become unlinked.
    api::status_t CheckLinkCounts();
    // Records whose names and entries do not match: back into their
    // directories, cycles cut, the rest gathered in found.NNN (or deleted
    // with NTFS_CHECK_DELETE_LOST).
    api::status_t RecoverLostFiles(bool* changed);
    DirLinkMap* GetLinkMap() { return &m_linkMap; }
    // Every index of the volume: orphan allocations removed, then each
    // $INDEX_ROOT of each record with an index, in attribute order, through
    // the index check (structure, bitmap, order, entries).
    api::status_t CheckFolders(bool* changed);
    // One index of the loaded record (root header given); recreated empty
    // when unusable and fixing. orphanRemoved: an allocation without root
    // was dropped from the record just before (check-only stops early then).
    api::status_t CheckOneIndex(CFileRecord* file, const uint8_t* rootHeader, const char* description,
                                bool orphanRemoved, bool* changed);
    // Files the record pass found without an unnamed $DATA get an empty one.
    api::status_t AddMissingData(bool* changed);
    // LSN 0 in every record and index block but the open root's, which
    // ResetRootLsns does.
    api::status_t ResetLsns();
    api::status_t ResetRootLsns();
    // $Secure, every file's own descriptor and security id, the $SDS mirror.
    api::status_t CheckSecurity(bool* changed);
    // Records 0 to 11: in use under their fixed names, else built again;
    // their names outside the root are removed.
    api::status_t CheckSystemRecords(bool* changed);
    // $AttrDef and $UpCase against the built-in tables.
    api::status_t CheckAttrDef(bool* changed);
    api::status_t CheckUpCase(bool* changed);
    // $Extend and its members $ObjId, $Quota and $Reparse with their view indexes.
    api::status_t CheckExtend(bool* changed);
    // $MFTMirr against the first $MFT records, and the boot sector's cluster of it.
    api::status_t CheckMftMirr(bool* changed);
    // $Boot's data: plain, in the volume, starting at cluster 0.
    api::status_t CheckBoot(bool* changed);
    // Clears the $Volume flags at the end.
    api::status_t FinishVolume();
    // $LogFile: resized to the default size when asked to (volumeFlags), when
    // of an unusual size or spread over an attribute list; emptied with fix;
    // built again without clusters.
    api::status_t CheckLogFile(uint16_t volumeFlags, bool* changed);
    // $BadClus: built again (no bad clusters) without a non-resident "$Bad".
    api::status_t CheckBadClus(bool* changed);

private:
    // The formatter's geometry, target and templates from the checked volume.
    void PrepareBuilders();
    // One system record built again (record 0 only taken back into use).
    api::status_t RebuildSystemRecord(uint32_t number, CFileRecord* file);
    api::status_t RestoreMftRecord(CFileRecord* file);
    api::status_t RestoreReservedRecord(CFileRecord* file);
    // Enters the named $Extend members (record numbers, 0: none) in a new $Extend.
    api::status_t RelinkExtendMembers(CFileRecord* extend, const uint32_t members[3]);
    // Removes the resident names whose parent is not root (reference with sequence).
    api::status_t RemoveForeignNames(CFileRecord* file, uint64_t root, bool* changed);
    // OK, or ERR_USERBREAK when the user asked to stop (and, after a write,
    // confirmed it).
    api::status_t AskStop();
    api::status_t MarkRuns(const CRunList* runs, uint32_t firstVcn, uint32_t lastVcn, bool release, uint32_t* count);
    // ERR_NOMEMORY once a mark of the rebuilt cluster, record or index-record
    // map was lost: their bits no longer say who owns what, so no cross-link,
    // verdict or repair may rest on them.
    api::status_t Trusted() const;
    // Whether the watched manager refused an allocation: what looks missing
    // or damaged from then on may only have found no memory.
    bool ShortOfMemory() const;
    // One record of the pass over the MFT.
    api::status_t CheckOneRecord(CMftRecord* record, bool* changed);
    api::status_t DeleteOrphanExtensions(bool* changed);
    // A $SECURITY_DESCRIPTOR attribute's descriptor; tooBig for 4 GiB or more.
    // Writes a built-in table as the record's unnamed $DATA (made again in
    // clusters with rebuild) and flushes the record.
    api::status_t WriteTable(CFileRecord* file, const uint8_t* table, uint32_t bytes, bool rebuild);
    api::status_t CheckDescriptorAttribute(CFileRecord* file, const uint8_t* header, bool* valid, bool* tooBig);
    // A damaged system record before its builder runs: every cluster it
    // held given back, the record kept in use.
    api::status_t ReleaseForRebuild(CFileRecord* file);
    // Fills the log with 0xFF where it is not yet; its record is written
    // when resized or filled.
    api::status_t FillLog(CFileRecord* file, CAttribute* data, bool resized);
    // The flags of $VOLUME_INFORMATION as they are now (0 when unreadable).
    uint16_t VolumeInfoFlags();
    // The last look at $LogFile: non-resident, its first bytes readable.
    api::status_t CheckLogReadable();
    // With fix and without a memory limit: the bits of these clusters in
    // $Bitmap become those of the rebuilt map.
    api::status_t SyncBitmapRuns(const NtfsLcnRuns& runs);
    // Whether a cluster of runs outside own is marked used in $Bitmap on disk.
    api::status_t UsedInDiskBitmap(const NtfsLcnRuns& runs, const NtfsLcnRuns& own, bool* used);
    // One $Extend member (member: the volume's record-number field of it):
    // record flags, attributes, names and its entry in extendIndex.
    api::status_t CheckExtendFile(uint32_t* member, CFileRecord* extend, CNtfsIndex* extendIndex, bool* changed);
    // An $R of the $Reparse record that lists nothing while files carry
    // reparse points (made again empty) gets their entries back.
    api::status_t ReenterReparsePoints(uint32_t reparseRecord, bool* changed);
    // Gives every cross-linked attribute of a file without attribute list
    // its own copy of the shared clusters in free space.
    api::status_t ResolveCrossLinks(bool* changed);
    api::status_t CopySharedClusters(CMftRecord* record, uint8_t* header, bool* resolved);
    // Compares a bitmap kept in an attribute with the in-memory one over bits
    // [0, bits); lists get the differences. False when the comparison stopped
    // (too many ranges, a failed read): the caller rewrites without lists.
    // fromByte: where the comparison starts; with progress every chunk
    // advances the sink and a break request answers ERR_USERBREAK.
    api::status_t CompareBitmap(CAttribute* attr, IBitmap* memory, uint64_t fromByte, uint64_t bits, uint32_t chunk,
                                CRangeList* freeMarkedUsed, CRangeList* usedMarkedFree, bool progress, bool* listed);
    // The two difference lists: texts[0..2] for the first (a count when it
    // holds more than 20 ranges, one value, a range), texts[3..5] for the second.
    void PrintDifferences(CRangeList* freeMarkedUsed, CRangeList* usedMarkedFree, const char* const texts[6]);
    // Writes the in-memory bits [0, bits) into the attribute, keeping the
    // bytes' bits past the end as they are on disk; where the disk cannot be
    // read they take unreadTail (0xFF: used).
    api::status_t WriteBitmap(CAttribute* attr, IBitmap* memory, uint64_t fromByte, uint64_t bits, uint32_t chunk,
                              uint8_t unreadTail);
    // Memory-limit mode: $Bitmap must be usable as it is, since later
    // windows are compared with it and it serves the rest of the check.
    bool IsBitmapDataUsable();
    // The cluster bitmap verified window by window; afterwards $Bitmap
    // itself is the volume's cluster bitmap.
    api::status_t VerifyBitmapWindows(bool* changed);
    // Marks the runs of every in-use base record again, cut to the window.
    api::status_t MarkWindow(bool* changed);
    // Keeps the in-memory cluster bitmap within the memory limit by moving
    // the window end down.
    void KeepWindowWithinLimit();
    // Counts the entries of $Extend's $I30 (the folder pass does not).
    api::status_t CountExtendEntries();
    // Cuts every link of the directory graph that closes a cycle (the root
    // listing itself excepted); the children cut off become lost.
    api::status_t BreakCycles(bool* changed);
    // Removes every name of child in dir together with its entry in index.
    api::status_t RemoveNamesIn(CFileRecord* child, CNtfsIndex* index, uint32_t dir);
    // Empties a directory tree: files lose their names there (and go with
    // the last), subdirectories go with all their clusters.
    api::status_t DeleteTree(CFileRecord* top);
    api::status_t DeleteLost(bool* changed);
    api::status_t GatherLost(bool* changed);
    // The first name of a file that is not a DOS name, as text ("" without).
    const char* RecordNameText(CFileRecord* file, char* buffer);
    void SetResult64(uint32_t offset, uint64_t value);
    uint64_t GetResult64(uint32_t offset) const;
    void AddResult64(uint32_t offset, uint64_t value) { SetResult64(offset, GetResult64(offset) + value); }

    api::IMessage* m_sink = nullptr;
    FsCheckResult m_result{};
    CSpBitmap* m_indexRecords = nullptr;
    CSpBitmap* m_workClusters = nullptr; // the rebuilt maps while they are the volume's
    CSpBitmap* m_workRecords = nullptr;
    uint16_t* m_nameCounters = nullptr;
    uint16_t* m_linkCounters = nullptr;
    CRangeList m_eaSet;
    CRangeList m_noDataSet;
    CRangeList m_unlinkedSet;
    CRangeList m_objIdSet;
    uint64_t m_largestLsn = 0;
    uint64_t m_largestUsn = 0;
    CRangeList m_extensionSet; // later the lost set
    CRangeList m_rootParents;
    DirLinkMap m_linkMap;
    uint32_t m_windowStart = 0;
    uint32_t m_windowEnd = 0;
    // The record read-ahead: raw bytes from m_readAheadAt, served to record
    // reads (checkreadahead.cpp).
    static constexpr uint64_t kReadAheadBytes = 64 * 1024;
    uint8_t* m_readAhead = nullptr;
    uint64_t m_readAheadAt = 0;
    uint64_t m_readAheadBytes = 0;
    uint64_t m_readAheadCapacity = 0;
    uint64_t m_readAheadFailedAt = 0, m_readAheadFailedEnd = 0; // a window that could not be read
    bool m_recordWalk = false;
    bool ReadAhead(uint64_t offset, uint64_t length, void* buffer);
    void DropReadAhead() { m_readAheadBytes = 0; }
    uint64_t m_optionBits = 0;
    uint64_t m_memoryLimit = 0;
    uint8_t m_fix = 0;
    uint8_t m_badBlocks = 0;
    uint8_t m_written = 0;
    const NtfsCheckMemory* m_memory = nullptr;
    uint8_t m_journalLoaded = 0;
    uint32_t m_bootClusters = 0;
    static constexpr uint32_t kMaxCrossLinks = 64;
    uint64_t m_crossLinks[kMaxCrossLinks] = {}; // record << 16 | instance
    uint32_t m_crossLinkCount = 0;
    uint32_t m_recordCount = 0;
    uint32_t m_recordCapacity = 0;
    uint32_t m_cycles = 0;
    uint8_t m_remarking = 0; // a window cycle: statistics were counted by the first pass
    uint8_t m_objIdChecked = 0;
    uint8_t m_quotaChecked = 0;
    uint8_t m_volumeFromMirror = 0; // $Volume was read from the mirror's copy at load
    CRangeList m_reparseSet; // records with a reparse point (NTFS 3.x)
};

} // namespace VORN
