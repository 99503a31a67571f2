// The file tree: the engine's in-memory model of one volume. Objects are
// FileInfo records (one per id), each name a FileLink with its LinkName;
// attribute records hang in a chain from the FileInfo. Names and attribute
// records come from 256 KiB pools, FileInfos and FileLinks from pages.
#pragma once
#include <cstdint>
#include "api/bitmap.h"
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/strings.h"
#include "api/thread.h"
#include "api/time.h"
#include "ite/fileinfotable.h"
#include "ite/pathlist.h"
#include "ite/records.h"
#include "ite/sbuffers.h"

namespace VORN {
struct FSObjectInfo;
class CFSObject;
class CVolume;
class CFileSystem;
class CDir;
class CFile;
struct FileHandle;
} // namespace VORN

namespace ite {

class CProtectedRWBlock;
class IIndexStream;

// File-system type bits of the mount mask.
inline constexpr uint64_t FS_NTFS = 2, FS_FAT16 = 4, FS_FAT32 = 8, FS_EXFAT = 16, FS_HFSPLUS = 32, FS_EXT = 64,
                          FS_LSWAP = 128, FS_FAT12 = 512, FS_REFS3 = 4096, FS_XFS = 8192, FS_REFS1 = 0x4000,
                          FS_BTRFS = 0x8000, FS_APFS = 0x10000;
inline constexpr uint64_t FS_MASK_ALL = 0x1F2FE;
inline constexpr uint64_t MOUNT_OPTIONS = 0x2000040;
inline constexpr uint64_t FIRST_SYNTHETIC_ID = 0xFF000000;

// Tree states.
inline constexpr uint32_t TREE_EMPTY = 0, TREE_SCANNED = 1, TREE_SCANNED_FLAT = 2, TREE_OPENED = 3;

// Scan flags (the argument of ScanFS and the stored copy in the tree).
inline constexpr uint64_t SCAN_INFO = 0x1;            // collect per-object information
inline constexpr uint64_t SCAN_INFO_MASK = 0x1F;
inline constexpr uint64_t SCAN_RUNS = 0x2;            // data run lists and valid sizes
inline constexpr uint64_t SCAN_RESIDENT = 0x4;        // NTFS data resident in the file record
inline constexpr uint64_t SCAN_LINKS = 0x8;           // link targets and reparse data
inline constexpr uint64_t SCAN_EXTRAS = 0x10;         // streams, extended attributes, owner, security
inline constexpr uint64_t SCAN_EXCLUDE = 0x20;        // apply the exclude list
inline constexpr uint64_t SCAN_DELETE = 0x40;         // delete the excluded objects from the volume
inline constexpr uint64_t SCAN_CLEAR_BAD = 0x80;      // empty the volume's bad-cluster list
inline constexpr uint64_t SCAN_RESET_JOURNAL = 0x100;
inline constexpr uint64_t SCAN_NAMES = 0x200;         // a name scan and nothing more
inline constexpr uint64_t SCAN_BITMAP = 0x400;        // build the cluster bitmap
inline constexpr uint64_t SCAN_IGNORED = 0x800;
inline constexpr uint64_t SCAN_EXCLUDES_ONLY = 0x1000;
inline constexpr uint64_t SCAN_DROP_EXCLUDED = 0x2000;
inline constexpr uint64_t SCAN_SMALL_DATA = 0x4000;   // keep the first bytes of small files
inline constexpr uint64_t SCAN_RUNNING = 0x8000;      // stored while the scan runs: skip what cannot be read
inline constexpr uint64_t SCAN_DEDUP = 0x10000;
inline constexpr uint64_t SCAN_HASH_MARKS = 0x20000;
inline constexpr uint64_t SCAN_KEEP_LIST = 0x80000;   // with SCAN_EXCLUDES_ONLY: the list names what to keep
inline constexpr uint64_t SCAN_INFO_DURING = 0x100000; // collect while names are read; never flat
inline constexpr uint64_t SCAN_FLAT = 0x200000;
inline constexpr uint64_t SCAN_KEEP_HIBERFIL = 0x400000;
inline constexpr uint64_t SCAN_KEEP_INVALID_DATA = 0x800000;
inline constexpr uint64_t SCAN_OPEN_EACH = 0x1000000; // stored: each object is collected as the walk meets it
inline constexpr uint64_t SCAN_READS_NAMES = 0xDF727F;
// The conversion's scan: every information class, the exclude list and small-file data.
inline constexpr uint64_t SCAN_CONVERSION = 0x403F;

// The resident-data limit: small files up to this many bytes are kept in the tree.
inline constexpr uint64_t RESIDENT_LIMIT = 512;
// Clusters of one compression unit of NTFS-compressed data.
inline constexpr uint64_t COMPRESSION_UNIT_CLUSTERS = 16;

uint64_t GetFsCapabilities(uint64_t type);
// 0 equal, 1 when t2 is earlier, -1 when later; FAT volumes compare within
// 2 s, two different other types within 1 s, the same type exactly.
int CompareFileTimes(uint64_t t1, uint64_t t2, uint64_t type1, uint64_t type2);
// Logs a time (100-ns units since 1601) as "dd.mm.yyyy hh:mm"; times before
// 1980 are not supported. The parts go to out (may be null): day, month,
// year, hour, minute.
void FormatFileTime(uint64_t time, api::ILog* log, uint32_t out[5] = nullptr);
bool IsEmptyName(uint32_t encoding, const void* name);
uint32_t LinkNameHash(const uint16_t* name, uint64_t length);
// The length of a buffer of whole 512-byte sectors without its trailing
// all-zero sectors (0 when all are zero or the buffer is shorter than one).
uint64_t TrimZeroSectors(const uint8_t* buffer, uint64_t length);

class IFileTree {
public:
    virtual void Release() = 0;                                                                    // 0
    virtual api::status_t Init(api::IDeviceRWBlock* device, api::IDeviceRWBlock* tmp, bool protect) = 0; // 1
    virtual api::status_t ScanFS(uint64_t flags, uint32_t encoding, const void* excludeList,
                                 const void* marksList) = 0;                                       // 2
    virtual api::status_t SetExcludeList(uint32_t encoding, const void* text) = 0;                 // 3
    virtual api::status_t GetExcludeList(void* buffer, uint64_t size, uint64_t* outSize, uint32_t* outEncoding) = 0; // 4
    virtual api::status_t GetStat(uint64_t* record) = 0;                                           // 5
    virtual uint64_t GetNextRun(uint64_t first, uint64_t* start) = 0;                              // 7
    virtual api::status_t GetBitmap(uint64_t offset, uint64_t count, void* buffer) = 0;            // 8
    virtual FileInfo* GetFileInfo(uint64_t id) = 0;                                                // 9
    virtual FileInfo* FindFileInfo(uint64_t dirId, uint32_t encoding, const void* name, bool caseFlag) = 0; // 10
protected:
    ~IFileTree() = default;
};

class UFileTree final : public IFileTree, public api::CMemBased<UFileTree> {
public:
    UFileTree(api::IMemoryManager* mm, api::IInterface* provider, api::ILog* log, bool ownsLog);
    ~UFileTree();

    void AddRef() { ++m_refs; }
    void Release() override;
    api::status_t Init(api::IDeviceRWBlock* device, api::IDeviceRWBlock* tmp, bool protect) override;
    api::status_t ScanFS(uint64_t flags, uint32_t encoding, const void* excludeList, const void* marksList) override;
    api::status_t SetExcludeList(uint32_t encoding, const void* text) override;
    api::status_t GetExcludeList(void* buffer, uint64_t size, uint64_t* outSize, uint32_t* outEncoding) override;
    api::status_t GetStat(uint64_t* record) override;
    uint64_t GetNextRun(uint64_t first, uint64_t* start) override;
    api::status_t GetBitmap(uint64_t offset, uint64_t count, void* buffer) override;
    FileInfo* GetFileInfo(uint64_t id) override;
    FileInfo* FindFileInfo(uint64_t dirId, uint32_t encoding, const void* name, bool caseFlag) override;

    // ---- mounting ----
    api::status_t OpenVorn(VORN::CVolume* volume, bool readOnly);
    api::status_t OpenVornRaw();
    // Mounts the current device again with the stored type when no volume is open.
    api::status_t ReopenVorn();
    api::status_t CloseVorn(bool del);
    api::status_t FlushVorn();

    // ---- records ----
    // The root's link (name empty, parent 0) for the root object id.
    api::status_t CreateRoot(uint64_t rootId, FileLink** out = nullptr);
    // One name of an object, as a scan meets it. info: id, times, attribute
    // word, size; name in encoding with length units.
    struct ObjectInfo {
        uint64_t id, size, creationTime, writeTime, changeTime;
        uint32_t attributes;
    };
    api::status_t AddObject(const ObjectInfo& info, uint32_t encoding, const void* name, uint64_t length,
                            FileLink* parent, uint64_t parentId, FileLink** out);
    api::status_t NewLink(AttrRecord* dirList, bool dir, uint64_t parentId, uint64_t id, uint32_t encoding,
                          uint64_t length, const void* chars, FileLink** out);
    FileInfo* GetOrAddFileInfo(uint64_t id);
    FileLink* FindLink(uint64_t parentId, uint32_t encoding, const void* name, bool caseFlag, bool dirs, bool files);
    FileLink* FindChild(FileLink* dir, uint32_t encoding, const void* name, bool caseFlag, bool dirs, bool files);
    FileLink* FindLinkById(uint64_t id);
    FileInfo* FindFileInfoById(uint64_t id) { return GetFileInfo(id); }
    AttrRecord* AddAttr(uint16_t tag, uint64_t extra);
    // The newest record of the pool, enlarged for extra payload bytes.
    AttrRecord* GrowAttr(AttrRecord* r, uint64_t extra);
    // Appends a record to the end of an object's chain.
    void AppendAttr(FileInfo* info, AttrRecord* r);
    // A run-list record ({first, length} pairs) appended to info's chain.
    api::status_t AddRunList(FileInfo* info, uint16_t tag, const RunEntry* runs, uint32_t count);
    // The bytes kept after a run list (a small file's data read in advance):
    // their address when the scan kept such bytes (stored flag 0x4000), the
    // object is neither compressed nor encrypted and the record holds length
    // bytes after its runs; else null.
    const uint8_t* GetRunTailData(const FileInfo* info, const AttrRecord* runList, uint64_t length) const;
    // In the compared tree, the link paired with this one; among this
    // object's links, the first with a compared id.
    FileLink* FindPeerLink(UFileTree* compared, FileLink* link);
    FileLink* FindComparedLink(FileLink* link);
    // Bytes from the start over which both files' data runs name the same clusters.
    uint64_t CommonExtentBytes(struct FileInfoView& a, struct FileInfoView& b);
    // Logs the selected names below dir (null: from the root).
    void PrintMarkedFiles(FileLink* dir);
    // Logs one object with its path, times and records.
    void PrintFileInfo(FileLink* link);
    // Logs every object in id order (with its counterpart in compared, when given).
    void PrintFInfo(UFileTree* compared = nullptr);
    SBuffers& NamePool() { return m_names; }
    FileInfoTable& InfoTable() { return m_infos; }
    SBuffers& AttrPool() { return m_attrs; }
    FileLink* GetRootLink() const { return m_rootLink; }
    // Copy of the name with "#" for the nine invalid characters when replace
    // is set and the name has them; else the stored characters.
    const uint8_t* GetSafeName(const LinkName* name, bool replace, uint8_t* buffer, uint64_t size);

    // The volume's security descriptors, in ascending security id; an equal
    // entry (id, length and bytes) is shared. Null without memory.
    AttrRecord* AddSecurity(uint32_t securityId, uint32_t length, const void* bytes);
    AttrRecord* FindSecurity(uint32_t securityId);
    // Set when security descriptors could not be restored on the target;
    // the user is told when the tree goes.
    void SetSecurityNotRestored() { m_securityNotRestored = true; }
    // Sectors of the excluded files' data.
    api::status_t EstimateExcludes(uint64_t* sectors);
    // Target clusters the kept files' data needs (hard links count once on
    // a target of the same type, once per name otherwise).
    api::status_t EstimateData(uint64_t targetType, uint64_t targetClusterSize, uint64_t* clusters);

    // ---- scanning ----
    uint64_t GetScanFlags() const { return m_scanFlags; }
    // The root, the volume's security list, FATR_TIMES and the bad clusters.
    api::status_t CollectVolumeInfo();
    api::status_t ScanNames(uint64_t workFlags, bool excludesOnly);
    api::status_t ScanUnixNames();
    api::status_t ScanNtfsNames();
    // Links the names of one name-pool buffer to their parents (0 and 5 mean
    // the root); meta: the NTFS system-area list, or null.
    api::status_t FixParentList(uint32_t buffer, struct MetaList* meta);
    // Parent pointers and child lists below dir, walked without native recursion.
    api::status_t FixSubdirLinks(LinkName* parentName, FileLink* dir);
    api::status_t SetParentNames(LinkName* parentName, FileInfo* dir, bool rekey);
    // The walk below dir: its entries, and with recursive every subdirectory's,
    // the open directories kept on the heap.
    api::status_t ScanDir(FileLink* parent, FileLink* dir, VORN::CDir* object, bool recursive);
    api::status_t EnterDir(FileLink* parent, FileLink* dir, bool recursive, bool* visit);
    api::status_t ReadDir(FileLink* parent, FileLink* dir, VORN::CDir* object, LinkName** first);
    api::status_t ScanPath(const uint16_t* path, FileLink* dir, VORN::CDir* object);
    api::status_t CollectInfo(uint64_t flags);
    api::status_t CollectFileInfo(VORN::CFSObject* object, FileLink* link);
    api::status_t QueueResident(uint32_t firstCluster, uint32_t length, AttrRecord* record);
    api::status_t SaveAsResident();
    // Reads up to length bytes of a file from the current device through a run-list record.
    api::status_t ReadByRuns(const AttrRecord* runList, uint64_t length, uint8_t* buffer);

    // ---- selection ----
    enum class Action { Exclude, ExcludeBmp, MarkI, MarkHash, RecursePoint, Skip, SelectWithParents };
    // The names an entry selects get the action; MatchPath takes only the
    // names that match, never a matched directory's whole subtree.
    api::status_t MarkPath(const PathEntry* e, bool caseFlag, Action action);
    api::status_t MatchPath(const PathEntry* e, bool caseFlag, Action action);
    uint32_t GetMarkedCounter() const { return m_markedCounter; }
    // The current path rebuilt from the root down to link; logged as
    // "<prefix>dir|file id path" with log.
    const uint16_t* BuildLinkPath(FileLink* link, bool log, const char* prefix);
    api::status_t ApplyExcludeList(bool caseFlag, uint64_t workFlags);
    PathList& ExcludeList() { return m_excludes; }
    // Removes the excluded names from the mounted volume (with del), or only
    // flags them removed; contents go before their directory.
    api::status_t DelExcludes(bool del);
    // Replaces the exclude list, applies it and, with del, deletes what it
    // names and loads the bitmap again.
    api::status_t DelExcludeList(uint32_t encoding, const void* text, bool del);
    // The current path (UTF-16, from "/"): set, one name more, one name less.
    void SetCurPathRoot();
    // Replaces the current path; other encodings are converted to UTF-16.
    // A path that does not fit leaves "/".
    api::status_t SetCurPath(uint32_t encoding, const void* text);
    bool AppendCurPath(const LinkName* name);
    void PopCurPath();
    const uint16_t* GetCurPath() const { return m_path; }
    uint32_t GetExcludeCounter() const { return m_excludeCounter; }
    // Selection operations over the names below dir (null: the root), passing
    // over excluded names and placeholders: 0 clear the selection, 1 set it,
    // 2 count selected names in the marked counter, 3 select the objects of
    // selected names, 4 exclude unselected names, 5 flip the selection,
    // 6 clear the removed flag of kept objects.
    api::status_t MarkEntries(FileLink* dir, uint32_t operation, bool recursive);
    // Parses the marks list anew (case ignored); when it holds entries,
    // clears every selection, hash-marks what each entry names and adds
    // SCAN_HASH_MARKS to the work flags.
    api::status_t ApplyMarksList(uint32_t encoding, const void* text, uint64_t* workFlags);
    PathList& MarksList() { return m_marks; }

    // ---- bitmap ----
    // Takes a file's byte range out of the bitmap, narrowed to whole clusters
    // (and to the valid data).
    void ExcludeFromBmp(uint64_t offset, uint64_t length, struct FileInfoView& view);
    // Clears the clusters of every file (all) or of every unselected one.
    void ClearFilesFromBitmap(bool all);
    // Clears the clusters of every unselected file without fingerprints.
    void ExcludeFilesFromBitmapCold();
    api::status_t MarkAllFiles(bool all);
    void ExcludeSpecialFiles();
    // Called with (first, count, 1 set / 0 clear, context) for exactly the
    // pieces whose state MarkClustersUsed and MarkClustersFree change.
    void SetClusterChangeCallback(api::BitmapChangeFn fn, void* context) {
        m_changeFn = fn;
        m_changeContext = context;
    }
    void MarkClustersUsed(uint64_t first, uint64_t count) { MarkClusters(first, count, true); }
    void MarkClustersFree(uint64_t first, uint64_t count) { MarkClusters(first, count, false); }
    void MarkClusters(uint64_t first, uint64_t count, bool used);
    void MarkFileClusters(FileLink* link);
    void ClearFileClusters(FileLink* link);
    void ClearRunsBeyond(AttrRecord* runList, uint64_t bytes);
    api::CSpBitmap* GetBitmapObject() { return m_bitmap; }

    // ---- against a previous tree of the volume ----
    // The same object in previous: by compared id, else by id (the root for the root).
    FileInfo* CounterpartIn(UFileTree* previous, FileLink* link);
    // Hash-marks every file without fingerprints whose counterpart has them;
    // the number of files here that have fingerprints.
    uint32_t MarkHashFromTree(UFileTree* previous);
    // Every unselected file without fingerprints takes copies of its
    // counterpart's and state FST_PRINTS_TAKEN.
    api::status_t TakeOverFingerprints(UFileTree* previous);
    // Inside the extent a file shares with its counterpart, the blocks of
    // blockSize bytes whose fingerprints are equal in both trees leave the
    // bitmap; the bitmap mode becomes 3.
    api::status_t ExcludeUnchangedBlocks(UFileTree* previous, uint64_t blockSize);
    // The bitmap from an image of the volume's allocation bitmap (read
    // during the call only), with the volume's type and geometry.
    api::status_t SetBitmap(const void* image, uint64_t type, uint64_t clusterCount, uint32_t clusterSize);
    // The bitmap again from the mounted volume's allocation bitmap, less the
    // special files; with dedup also less the deduplicated files' data.
    api::status_t ReloadBitmap(VORN::CFileSystem* fs, bool dedup);
    void SetScanFlags(uint64_t flags) { m_scanFlags = flags; }
    uint32_t GetBitmapMode() const { return m_bitmapMode; }

    // ---- target tree ----
    // Binds a new target tree to the device, mounts it, re-creates the
    // selected objects there and unmounts it; then builds the copy list
    // unless flags hold CF_NO_COPY_LIST or the tree has no source device.
    // Sub-paths and the include list may be null (the whole tree).
    api::status_t BuildTargetTree(api::IDeviceRWBlock* target, uint64_t flags, uint32_t encoding,
                                  const void* sourceSub, const void* targetSub, const void* includeList);
    // Small files up to this many bytes are written at creation.
    void SetResidentLimit(uint64_t bytes) { m_residentLimit = bytes; }
    // Creates the selected objects on the mounted target tree.
    api::status_t CreateFileTree(uint32_t encoding, const void* sourceSub, const void* targetSub,
                                 const void* includeList);
    // Creates the selected objects in a file system mounted by the caller,
    // which stays mounted; the target tree is bound to it for the call only.
    api::status_t CreateTreeInVolume(VORN::CFileSystem* fs, uint64_t flags, uint32_t encoding, const void* sourceSub,
                                     const void* targetSub, const void* includeList);
    // Second pass: a new target tree on the device, every object the first
    // pass did not create is created, then the copy list is built anew.
    api::status_t CreateRestOfTree(api::IDeviceRWBlock* target, uint64_t flags);
    // A sub-path as an absolute directory path, normalised (case kept) into
    // path as UTF-16 with a terminator; ERR_INVALIDVALUE for anything else.
    api::status_t ParseSubPath(uint32_t encoding, const void* text, api::CMemBlock& path);
    // The directory link a normalised sub-path names; ERR_INVALIDVALUE when
    // it names no directory of the tree.
    api::status_t FindSubPathLink(const uint16_t* path, FileLink** out);
    // Where a creation starts: the source sub-path's directory (or the root)
    // with its normalised path, and the target sub-path normalised; an
    // absent or empty sub-path leaves its path block empty.
    api::status_t ResolveSubPaths(uint32_t encoding, const void* sourceSub, const void* targetSub, FileLink** start,
                                  api::CMemBlock& sourcePath, api::CMemBlock& targetPath);
    // The current path for a creation from start: "/" or the source
    // sub-path with a closing "/".
    api::status_t SetStartPath(FileLink* start, const api::CMemBlock& sourcePath);
    // Attributes, times, owner and contents of one created object.
    api::status_t CreateFileInfo(FileLink* link, VORN::CFSObject* target, bool infoOnly, VORN::CFSObject* source);
    uint64_t GetCreationFlags() const { return m_createFlags; }
    void SetCreationFlags(uint64_t flags) { m_createFlags = flags; }
    UFileTree* GetTargetTree() const { return m_target; }
    // A tree of the target's earlier contents (not owned), or null.
    void SetOldTree(UFileTree* old) { m_old = old; }
    // The deferred small writes, in queue order.
    struct DeferredWrite {
        uint64_t id;
        const uint8_t* data;
        uint32_t length;
    };
    uint32_t GetDeferredCount() const { return m_deferredCount; }
    const DeferredWrite* GetDeferred() const { return m_deferred; }
    // Pairs two trees by name below two directory links (this tree's and
    // other's): exact names first; sizes must agree when sizes is set.
    api::status_t LinkSubdirs(UFileTree* other, FileLink* dir, FileLink* otherDir, bool exact, bool sizes);

    // Marks this tree's objects that are new (markNew) or changed against other.
    void MarkChangedObjects(UFileTree* other, bool markNew, bool compareAll);
    // Brings a target in line with this tree: target is the target volume's
    // own scan, still mounted. What the source no longer holds, or holds in
    // another version, is deleted from the target; then what is missing is
    // created. The copy list is built afterwards by the caller.
    api::status_t SyncSubdirs(UFileTree* target, uint64_t flags, uint32_t encoding, const void* sourceSub,
                              const void* targetSub, const void* includeList);

    // ---- copy list and data copy ----
    // With an index file the scanned target tree is saved to it; with a dedup
    // tree (an earlier tree carrying block records) the target takes over its
    // records and blocks whose records did not change get no copy run.
    api::status_t GenCopyList(api::IDeviceRWBlock* target, uint32_t encoding, const void* sourceSub,
                              const void* targetSub, const void* includeList, bool bitmap, IIndexStream* indexFile,
                              bool newList, UFileTree* dedupTree);
    struct SCopyList* GetCopyList() const { return m_copyList; }
    // Target files holding clusters that no source file was paired with:
    // those clusters would never be filled by the data copy.
    uint32_t UnpairedTargetData();
    // The copy runs of one stream into the list.
    // With block records on both sides (old: the earlier version's, now: the
    // target's) and a block size in bytes, unchanged blocks are skipped.
    api::status_t CopyAttribute(struct SCopyList* list, FileInfo* source, const AttrRecord* sourceRuns,
                                const AttrRecord* targetRuns, uint64_t copySize, bool compressed,
                                AttrRecord* oldIds = nullptr, AttrRecord* newIds = nullptr, uint64_t blockSize = 0);
    // Moves the copy list's data to the target device, uncompresses, zeroes
    // the tails, drains the deferred writes; without keep the target tree goes.
    api::status_t CopyData(api::IDeviceRWBlock* target, bool keep);
    // A byte range of a file through its run list on the source (side 1) or
    // the target (side 0) device; reading zero-fills sparse runs.
    api::status_t ReadByRuns(int side, uint64_t offset, uint64_t length, const AttrRecord* runList, uint8_t* buffer,
                             uint64_t* done);
    api::status_t WriteByRuns(int side, uint64_t offset, uint64_t length, const AttrRecord* runList,
                              const uint8_t* buffer);
    // Unit n (clusters 16n to 16n + 15) of an NTFS-compressed file from the
    // source device into buffer (room for 16 clusters), decompressed when
    // fewer than 16 clusters are stored; length: the unit's bytes (what the
    // decompressor produced, or the stored bytes when that failed).
    api::status_t ReadCompressionUnit(uint64_t fileSize, const AttrRecord* runList, uint8_t* buffer, uint64_t unit,
                                      uint64_t* length);
    // The next changed range of file i at or after from (size 0: no more).
    using CdpRangeFn = void (*)(void* context, uint64_t i, uint64_t from, uint64_t* offset, uint64_t* size);
    // Copies the changed ranges of files (links of this tree, paired with the
    // target tree) from the mounted source to the target through both
    // volumes' file interface; the target files keep their write times.
    api::status_t CopyCdpData(uint64_t count, FileLink** files, void* context, CdpRangeFn next);
    void SetThreadFactory(api::IThreadFactory* f) { m_threads = f; }
    // In-place conversion: the devices the data copy reads and writes, the
    // geometry it parks with, and the break query switched off once the
    // device has been written.
    void SetCopyDevices(api::IDeviceRWBlock* source, api::IDeviceRWBlock* target) {
        m_sourceDevice = source;
        m_targetDevice = target;
    }
    uint32_t GetCluster0Sector() const { return m_cluster0Sector; }
    api::IInterface* GetProvider() const { return m_provider; }
    api::IMessage* GetMessage() const { return m_msg; }
    // The mounted volume's information record (label at byte 16, UTF-8).
    const uint8_t* GetVolumeInfo() const { return m_volInfo; }
    uint64_t GetSectorsPerCluster() const { return m_sectorsPerCluster; }
    void SetBreakDisabled(bool off) { m_noBreak = off; }
    // One clear bit per source cluster.
    api::status_t ResetClusterBitmap();
    // Receives each target range before the copy writes it (conversion in
    // place), and no sectors once a buffer's ranges are all offered (what
    // they parked must then reach its medium); release, when given, each
    // source range once the copy has read it (source sectors, whole ones
    // inside the read). descending: the copy list is copied from its last run
    // to its first.
    using ParkFn = api::status_t (*)(void* context, uint64_t firstSector, uint64_t sectors);
    using ReleaseFn = void (*)(void* context, uint64_t firstSector, uint64_t sectors);
    void SetParkHook(ParkFn fn, void* context, ReleaseFn release = nullptr, bool descending = false) {
        m_parkFn = fn;
        m_parkContext = context;
        m_releaseFn = release;
        m_copyDescending = descending;
    }
    struct TailZero {
        uint32_t cluster;
        uint32_t offset;
    };
    uint32_t GetTailZeroCount() const { return m_tailCount; }
    const TailZero* GetTailZeros() const { return m_tails; }

    // ---- break, state, geometry ----
    bool IsBreak();
    uint32_t GetState() const { return m_state; }
    void SetState(uint32_t s) { m_state = s; }
    uint64_t GetFsType() const { return m_fsType; }
    uint64_t GetClusterCount() const { return m_clusterCount; }
    uint64_t GetClusterSize() const { return m_clusterSize; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    uint64_t GetTotalSectors() const { return m_totalSectors; }
    uint64_t GetCapabilities() const { return m_caps; }
    void SetGeometry(uint64_t type, uint32_t sectorSize, uint64_t clusterSize, uint64_t clusterCount,
                     uint32_t cluster0Sector);
    api::IDeviceRWBlock* GetCurrentDevice() const { return m_current; }
    CProtectedRWBlock* GetProtected() const { return m_protected; }
    VORN::CFileSystem* GetFileSystem() const { return m_fs; }
    api::ILog* GetLog() const { return m_log; }

    // Visits every object once, in id order.
    template <class F> void ForEachInfo(F&& fn) {
        FileInfo* last = nullptr;
        for (api::RbNode* n = api::RbFirst(m_byId); n; n = api::RbNext(n)) {
            FileLink* l = LinkOfId(n);
            if (l->info && l->info != last) fn(l->info, l);
            last = l->info;
        }
    }
    static FileLink* LinkOfId(api::RbNode* n);
    // Visits every name (link), in id order.
    template <class F> void ForEachLink(F&& fn) {
        for (api::RbNode* n = api::RbFirst(m_byId); n; n = api::RbNext(n)) fn(LinkOfId(n));
    }

    // ---- index file ----
    // Saves the scanned tree (bt 0 with bitmap mode 1: the bitmap holds only
    // clusters no file owns); loads into a tree that holds nothing yet.
    api::status_t SaveIndexFile(IIndexStream* stream, uint32_t bt);
    api::status_t LoadIndexFile(IIndexStream* stream, uint32_t bt);
    // For the comparison and the volume copy, which live outside the class.
    void SetMarkedCounter(uint32_t n) { m_markedCounter = n; }

    // ---- merge and split ----
    api::IDeviceRWBlock* GetDevice() const { return m_device; }
    void SetCurrentDevice(api::IDeviceRWBlock* device) { m_current = device; }
    void AddExcludeCounter(int32_t delta) { m_excludeCounter = uint32_t(int64_t(m_excludeCounter) + delta); }
    void ResetExcludeCounter() { m_excludeCounter = 0; }
    // A target tree with its copy list, deferred writes and tail zeros, put
    // aside while another target is built.
    struct TargetState {
        UFileTree* target = nullptr;
        struct SCopyList* list = nullptr;
        DeferredWrite* deferred = nullptr;
        uint32_t deferredCount = 0, deferredCap = 0;
        TailZero* tails = nullptr;
        uint32_t tailCount = 0, tailCap = 0;
    };
    TargetState DetachTarget();
    // Releases the current target state and takes state over.
    void AttachTarget(TargetState& state);
    void ReleaseTarget(TargetState& state);
    // Re-creates the selected names in the volume on device (mounted for
    // the call) as its target.
    api::status_t RecreateSelected(api::IDeviceRWBlock* device);

private:
    friend struct IndexFile;
    friend struct DedupPass;
    struct LinkPage;
    struct ResidentEntry;
    api::status_t CollectData(VORN::CFSObject* object, FileLink* link);
    api::status_t CollectLink(VORN::CFSObject* object, FileInfo* fi);
    api::status_t CollectFork(VORN::CFSObject* object, FileInfo* fi);
    api::status_t CollectEa(VORN::CFSObject* object, FileInfo* fi);
    api::status_t CollectStreams(VORN::CFSObject* object, FileInfo* fi);
    api::status_t CollectSecurity(VORN::CFSObject* object, FileLink* link, FileInfo* fi);
    api::status_t RefuseUndecodable(VORN::CFSObject* object, FileLink* link, FileInfo* fi);
    // Reads code 51 answers for an object (or a stream) into run-list records.
    // A refused code 51 ends the reading without runs; for the data (chain
    // set) it is answered as ERR_NOTSUPPORTED for the caller to judge.
    api::status_t ReadRuns(VORN::CFSObject* object, FileInfo* fi, const char* what, AttrRecord** record,
                           uint64_t headerExtra, uint64_t tailRoom, bool chain);
    // Notes a file whose runs have clusters the volume placed outside itself
    // (copied as zeros) for the closing list; once per file.
    api::status_t NoteZeroFilled(FileInfo* fi);
    // The closing list of those files, in the log and through the message sink.
    void ReportZeroFilled();
    // Creation steps.
    api::status_t CreateTreeInDir(FileLink* dir, VORN::CDir* target);
    api::status_t CreateTreeAtPath(FileLink* dir, VORN::CDir* target, const uint16_t* path);
    api::status_t CreateSubdirLevel(FileLink* dir, VORN::CDir* target);
    api::status_t CreateObject(FileLink* link, VORN::CDir* target, VORN::CFSObject* source);
    api::status_t UpdateExisting(FileLink* link, VORN::CDir* target, VORN::CFSObject* source, const uint8_t* name,
                                 uint8_t enc, uint64_t length, const VORN::FSObjectInfo& existing, bool* done);
    api::status_t RestoreFirstDirTimes(FileLink* first, FileLink* link);
    api::status_t CreateNew(FileLink* link, VORN::CDir* target, VORN::CFSObject* source, const uint8_t* name,
                            uint8_t enc, uint64_t length);
    FileLink* FindOldCounterpart(FileLink* link);
    // The close of a target object writes back what was set on it: the
    // answer is st, or the close's failure when st was OK.
    api::status_t AfterClose(api::status_t st, api::status_t closed);
    // The name as the target gets it ("#" for characters NTFS refuses), or
    // null when the replaced name would not fit the buffer.
    static constexpr uint64_t SAFE_NAME_BYTES = 514;
    const uint8_t* TargetName(const LinkName* n, uint8_t (&buffer)[SAFE_NAME_BYTES]);
    api::status_t CreateFileData(FileLink* link, VORN::CFile* target, VORN::CFSObject* source, bool* compressed);
    api::status_t CopyFileContent(FileLink* link, VORN::CFile* target, const AttrRecord* runs, bool decode);
    api::status_t WriteSmallData(VORN::CFile* target, const uint8_t* data, uint64_t length, uint64_t valid);
    api::status_t CopyEas(FileLink* link, VORN::CFSObject* target);
    api::status_t CopyStreamsAndForks(FileLink* link, VORN::CFSObject* target, VORN::CFSObject* source);
    api::status_t CopyFork(VORN::CFSObject* source, VORN::CFSObject* target, uint64_t size);
    api::status_t CopyLinkData(FileLink* link, VORN::CFSObject* target);
    // NTFS targets: a control code on an object, with a u32 value or none.
    api::status_t NtfsControl(uint64_t code, VORN::CFSObject* object, const uint32_t* value);
    // One stream or attribute (name in UTF-16, nameBytes long): created,
    // then written from data, or sized and, when small or copyWhole, read
    // from the source object, the runs or as zeros and written.
    api::status_t WriteAttribute(VORN::CFSObject* target, uint32_t type, uint16_t nameBytes, const uint8_t* name,
                                 uint16_t flags, uint64_t size, const uint8_t* data, const AttrRecord* runs,
                                 bool copyWhole, VORN::CFSObject* source);
    // Sends code with {object, 8 unused bytes, the fields, the name}; the status as it comes.
    api::status_t StreamControl(uint64_t code, VORN::CFSObject* target, const uint8_t* fields, uint64_t fieldBytes,
                                const uint8_t* name, uint16_t nameBytes);
    api::status_t WriteStream(VORN::CFSObject* target, uint32_t type, uint16_t nameBytes, const uint8_t* name,
                              const uint8_t* data, uint64_t size);
    api::status_t CopyNtfsStreams(FileLink* link, VORN::CFSObject* target, VORN::CFSObject* source, AttrRecord* first);
    api::status_t SetSecurityDescriptor(FileLink* link, VORN::CFSObject* target);
    bool WantsSecurity(const FileInfo* fi) const;
    // An existing directory between NTFS volumes: security, extended
    // attributes and reparse data brought in line with the source.
    api::status_t CopyDirExtras(FileLink* link, VORN::CFSObject* target, const VORN::FSObjectInfo* existing);
    api::status_t CopyThroughFiles(VORN::CFile* from, VORN::CFile* to, uint64_t size);
    api::status_t QueueDeferred(uint64_t id, const uint8_t* data, uint32_t length);
    api::status_t AddTailZero(uint32_t cluster, uint32_t offset);
    api::status_t SelectInclude(FileLink* start, uint32_t encoding, const void* includeList);
    // A new target tree (the old one released), bound to the device when given.
    api::status_t NewTargetTree(api::IDeviceRWBlock* device);
    // The target file system, type, capabilities and cluster size of a mounted tree.
    api::status_t TakeTargetFs(UFileTree* target);
    // Second pass: the ancestors of every selected name are selected too, so
    // that the walk reaches what the first pass left below created folders.
    void SelectAncestorsOfSelected();
    api::status_t GenCopyListInt(FileLink* source, FileLink* target, UFileTree* dedupTree);
    // The source link paired with a target object, and the target link that carries the pairing.
    FileLink* PairedSource(FileLink* targetLink, FileLink** comparedLink);
    void MarkUnmatched(FileLink* dir);
    void ClearComparedIds();
    api::status_t UncompressFile(FileLink* link);
    api::status_t CopyCdpRange(VORN::CVolume* target, struct VORN::FileHandle* from, struct VORN::FileHandle* to,
                               uint64_t offset, uint64_t size);
    api::status_t DirectWriteBuffers();
    api::status_t ZeroTails();
    api::status_t RunCopyList();
    void FreeCopyBuffers();
    api::status_t GrowWork(uint64_t bytes);
    api::status_t AddPlaceholders();
    api::status_t RootDirList();
    bool ExcludesOnlyPossible() const;
    uint32_t Seconds(uint64_t since) const;
    void AddPhaseTime(uint32_t field);
    // The current path as UTF-8 for log lines (the tree's own buffer).
    const char* CurPathText();
    bool Skipping() const { return (m_scanFlags & SCAN_RUNNING) != 0; }
    // Failures of one object that end a scan even while unreadable objects
    // are passed over: a break, no memory, and a file whose data cannot be
    // carried over (undecodable, or no location for it).
    static bool EndsScan(api::status_t st) {
        return st == api::ERR_USERBREAK || st == api::ERR_NOMEMORY || st == api::ERR_DECODE ||
               st == api::ERR_UNSUPPORTED;
    }
    uint64_t NameKey(const LinkName* name, uint16_t* key, bool upper);
    // The name as a volume keeping names decomposed hands it back (composed
    // again), 0-terminated in out[257]; false when that is the name itself.
    bool ComposedName(const LinkName* name, uint16_t* out);
    uint64_t TextKey(uint32_t encoding, const void* text, uint64_t length, uint16_t* key, bool upper);
    int CompareKey(uint64_t parentA, const uint16_t* a, uint64_t na, uint64_t parentB, const uint16_t* b, uint64_t nb);
    FileLink* NewFileLink();
    api::status_t InsertById(FileLink* link);
    void InsertByName(FileLink* link);
    void ReinsertByName(FileLink* link);
    api::status_t MountVolume(uint64_t mask);
    api::status_t ReadGeometry();
    void FreeRecords();
    api::status_t InitBitmapFromVolume();
    static api::status_t LoadBitmapPage(void* ctx, const uint64_t* offset, uint32_t count, void* buffer);
    static api::status_t StoreBitmapPage(void* ctx, const uint64_t* offset, uint32_t count, const void* data);
    // Selection.
    api::status_t ResolvePath(const PathEntry* e, bool caseFlag, FileLink** dir, const uint16_t** last,
                              uint64_t* lastLength);
    void MarkChildren(FileLink* dir, const uint16_t* pattern, bool caseFlag, bool recursive, Action action);
    void MatchChildren(FileLink* dir, const uint16_t* pattern, bool caseFlag, bool recursive, Action action);
    void WalkChildren(FileLink* dir, const uint16_t* pattern, bool caseFlag, bool recursive, Action action, bool whole);
    void MarkNamed(FileLink* dir, const uint16_t* name, bool caseFlag, Action action);
    void SelectWithParents(FileLink* link);
    void Apply(FileLink* link, Action action);
    api::status_t DelExcludesDir(FileLink* dir, VORN::CDir* object, bool opened, bool del, uint32_t* done);
    bool MatchName(const LinkName* name, const uint16_t* pattern, bool caseFlag);

    api::IMemoryManager* m_mm;
    api::IInterface* m_provider;
    api::ILog* m_log;
    api::ITime* m_time = nullptr;
    api::IStringManager* m_sm = nullptr;
    api::IMessage* m_msg = nullptr;
    api::IThreadFactory* m_threads = nullptr;
    uint32_t m_state = TREE_EMPTY;
    uint64_t m_fsType = 0;
    api::IDeviceRWBlock* m_device = nullptr;
    api::IDeviceRWBlock* m_current = nullptr;
    CProtectedRWBlock* m_protected = nullptr;
    VORN::CVolume* m_volume = nullptr;
    VORN::CFileSystem* m_fs = nullptr;
    bool m_break = false;
    bool m_noBreak = false;
    bool m_ownsLog;
    uint32_t m_refs = 1;
    uint64_t m_totalSectors = 0;
    uint64_t m_indexWord = 0; // kept with the geometry in the index file
    uint32_t m_sectorSize = 512;
    uint32_t m_cluster0Sector = 0;
    uint64_t m_clusterSize = 0;
    uint64_t m_sectorsPerCluster = 0;
    uint64_t m_clusterCount = 0;
    uint64_t m_residentLimit = 512;
    uint8_t m_volInfo[192] = {};
    uint64_t m_caps = 0;
    FileInfo m_rootInfo{};
    FileLink* m_rootLink = nullptr;
    FileInfoTable m_infos;
    LinkPage* m_linkPages = nullptr;
    uint32_t m_linkUsed = 0;
    SBuffers m_names;
    SBuffers m_attrs;
    api::RbNode* m_byName = nullptr;
    api::RbNode* m_byId = nullptr;
    api::CSpBitmap* m_bitmap = nullptr;
    uint32_t m_bitmapMode = 1;
    uint64_t m_scanFlags = 0;
    uint64_t m_timeBias[2] = {};
    uint64_t m_scanStart = 0;
    uint64_t m_phaseStart = 0;
    AttrRecord* m_timesRec = nullptr;
    void* m_dedupStore = nullptr; // interface 0xFB0C when the host has one
    struct DedupState* m_dedup = nullptr; // what the last dedup or restore pass keeps
    ResidentEntry* m_resident = nullptr;
    uint32_t m_residentCount = 0;
    uint64_t m_walkTick = 0;
    bool m_scanAdding = false; // names of a scan: child lists come from the scan itself
    VORN::FSObjectInfo* m_enumInfo = nullptr;
    char* m_pathText = nullptr;
    PathList m_excludes;
    PathList m_marks;
    uint32_t m_excludeCounter = 0;
    uint32_t m_markedCounter = 0;
    uint8_t* m_work = nullptr;
    uint64_t m_workSize = 0;
    uint16_t* m_path = nullptr;
    uint8_t* m_zeroCluster = nullptr;
    uint64_t m_nextSyntheticId = FIRST_SYNTHETIC_ID;
    uint32_t m_nameSerial = 0;
    uint64_t m_startTime = 0;
    // Target side of a creation and a copy.
    UFileTree* m_target = nullptr;
    UFileTree* m_old = nullptr;
    // The old tree's directory the creation start pairs with; null: its root.
    FileLink* m_oldStart = nullptr;
    VORN::CFileSystem* m_targetFs = nullptr;
    uint64_t m_targetType = 0;
    uint64_t m_targetCaps = 0;
    uint64_t m_targetClusterSize = 0;
    api::IDeviceRWBlock* m_sourceDevice = nullptr;
    api::IDeviceRWBlock* m_targetDevice = nullptr;
    uint64_t m_createFlags = 0;
    DeferredWrite* m_deferred = nullptr;
    uint32_t m_deferredCount = 0, m_deferredCap = 0;
    struct SCopyList* m_copyList = nullptr;
    TailZero* m_tails = nullptr;
    uint32_t m_tailCount = 0, m_tailCap = 0;
    struct CopyBuffers* m_copy = nullptr;
    ParkFn m_parkFn = nullptr;
    void* m_parkContext = nullptr;
    ReleaseFn m_releaseFn = nullptr;
    bool m_copyDescending = false;
    bool m_volumeOwned = false;
    bool m_securityNotRestored = false;
    // Files copied with zeros where their runs lay outside the volume.
    FileInfo** m_zeroFilled = nullptr;
    uint32_t m_zeroFilledCount = 0, m_zeroFilledCap = 0;
    AttrRecord* m_volInfoRec = nullptr; // FATR_VOLINFO: the security list
    const uint8_t* m_bitmapImage = nullptr; // while SetBitmap runs
    uint64_t m_bitmapImageBytes = 0;
    VORN::CFileSystem* m_bitmapFs = nullptr; // while ReloadBitmap runs with another file system
    api::BitmapChangeFn m_changeFn = nullptr;
    void* m_changeContext = nullptr;
};

// A tree with the "ite" module log of the provider; null without a memory manager.
UFileTree* CreateUFileTree(api::IMemoryManager* mm, api::IInterface* provider);
api::ILog* GetIteLog(api::IInterface* provider);

} // namespace ite
