// The HFS+ checker: CheckHfs, entered by the check front end for type bit
// 0x20, mounts the volume through a CCheckHfs (a volume object without log),
// runs check passes and repair passes and fills the check-result record.
// Every finding goes to the caller's message sink at level 1; whether the
// volume may change is decided once by the options.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/message.h"
#include "fslib/hfs.h"
#include "fslib/maintenance.h"
#include "fslib/rangelist.h"
#include "fslib/spbitmap.h"

namespace VORN {

// The HFS+ fields of FsCheckOptions' leading bytes.
inline constexpr uint64_t HFS_CHECK_REPORT_MINOR = 0x1; // print minor header findings that are not repaired
inline constexpr uint64_t HFS_CHECK_MARK_CLEAN = 0x4;   // write only the unmounted bit, repair off
inline constexpr uint32_t HFS_CHECK_UNREPAIRABLE = 0xFFFFFFFFu;
inline constexpr uint32_t HFS_CHECK_MAX_REBUILDS = 8; // transactions tried per rebuild when the journal refuses

api::status_t CheckHfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                       api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                       FsCheckResult* result);

// A growing array from the memory manager for plain records.
template <class T>
class CHfsCheckArray {
public:
    CHfsCheckArray() = default;
    CHfsCheckArray(const CHfsCheckArray&) = delete;
    CHfsCheckArray& operator=(const CHfsCheckArray&) = delete;
    ~CHfsCheckArray() { Clear(); }
    void Init(api::IMemoryManager* mm) { m_mm = mm; }
    void Clear() {
        if (m_items) m_mm->Free(m_items);
        m_items = nullptr;
        m_count = m_capacity = 0;
    }
    void Reset() { m_count = 0; }
    // False without memory.
    bool Insert(uint32_t at, const T& item) {
        if (m_count == m_capacity) {
            const uint32_t capacity = m_capacity ? m_capacity * 2 : 8;
            auto* items = static_cast<T*>(m_mm->Alloc(uint64_t(capacity) * sizeof(T), 0));
            if (!items) return false;
            for (uint32_t i = 0; i < m_count; i++) items[i] = m_items[i];
            if (m_items) m_mm->Free(m_items);
            m_items = items;
            m_capacity = capacity;
        }
        for (uint32_t i = m_count; i > at; i--) m_items[i] = m_items[i - 1];
        m_items[at] = item;
        m_count++;
        return true;
    }
    bool Append(const T& item) { return Insert(m_count, item); }
    void Remove(uint32_t at) {
        for (uint32_t i = at; i + 1 < m_count; i++) m_items[i] = m_items[i + 1];
        m_count--;
    }
    uint32_t Count() const { return m_count; }
    T& operator[](uint32_t i) { return m_items[i]; }
    const T& operator[](uint32_t i) const { return m_items[i]; }

private:
    api::IMemoryManager* m_mm = nullptr;
    T* m_items = nullptr;
    uint32_t m_count = 0, m_capacity = 0;
};

// What one verification of a B-tree found.
struct HfsTreeVerdict {
    int32_t status = 0;    // -1 cannot repair by itself, 1 header corrected in memory, 2 header node height
    bool rebuild = false;  // the tree must be rebuilt from its leaf records
    bool repairMap = false; // the node map differs from the nodes in use
};

// Called for every leaf record of a verified tree; non-zero stops the walk.
// status: the verdict's status, which the callback may set.
using HfsLeafCallback = api::status_t (*)(void* context, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                                          uint32_t dataSize, int32_t* status);

// One extent that shares blocks with another.
struct HfsOverlapOwner {
    uint32_t recordStart; // first file block of the extent record holding it
    uint32_t start;
    uint32_t newStart;    // 0 until the repair finds room
    uint32_t count;
    uint32_t fileId;
    uint32_t fileBlock;   // file block of the extent itself
    uint16_t nameLength;  // attribute name, for attribute forks
    uint8_t forkKind;     // 0 data, 255 resource, 1 attribute
    bool moved;
    uint16_t name[127];
};

struct HfsBlockRun {
    uint32_t start, count;
};

// Fix-list entries of the fork checks, applied with the catalog record fixes.
struct HfsBadExtentFix {
    uint32_t recordStart; // first file block of the extent record
    uint32_t index;       // of the first bad extent in it
    uint32_t fileId;
    uint8_t forkKind;
    HfsCatalogKey key;
};
struct HfsForkAllocationFix {
    uint64_t logicalSize;
    uint32_t totalBlocks;
    uint8_t forkKind;
    HfsCatalogKey key;
};

// Catalog fix-list entries.
struct HfsValenceFix {
    uint32_t folderId;
    uint32_t count; // children found
};
struct HfsRecordFix {   // a BSD mode to clear, or folder flags to set
    uint32_t id;
    uint16_t flags;
    HfsCatalogKey key;
};
struct HfsThreadFix {  // kind 0: delete the thread of id; 3 or 4: create it from key
    uint32_t id;
    uint16_t kind;
    bool replace;      // delete the wrong one first
    HfsCatalogKey key;
};
struct HfsNameFix {     // "." and ".." get a name of their own
    HfsCatalogKey found;
    HfsCatalogKey replacement;
};
struct HfsChildCount {
    uint32_t parent, count;
    uint32_t folders; // subfolders and directory links
};
struct HfsFolderSeen {
    uint32_t id, parent, valence, folderCount;
    uint16_t flags;
    bool root;
};

// 234 counters over a set of 64-bit values (mod 7, 11, 13, 17, 19, 23, 25,
// 27, 29, 31 and the low five bits): two sets with equal counters are
// taken as equal.
struct HfsCheckSignature {
    uint32_t counters[234];
    uint32_t total;
    void Add(uint64_t value);
    bool Same(const HfsCheckSignature& other) const {
        return std::memcmp(counters, other.counters, sizeof(counters)) == 0;
    }
};

// Fix-list entries of the hard-link and attribute checks.
struct HfsLinkTypeFix {   // type and creator of a file or directory link
    uint32_t directory;
    HfsCatalogKey key;
};
struct HfsAttributeAllocationFix {
    uint64_t logicalSize;
    uint32_t totalBlocks;
    uint32_t owner;
    uint32_t nameLength;
    uint16_t name[127];
};
struct HfsLinkChainFix {  // 1 for a link id and 0 for the count keep the stored value
    uint32_t id, firstLink, prevLink, nextLink, linkCount;
};
struct HfsOrphanFix {
    uint32_t id;
    uint32_t remove; // else moved to lost+found
};
struct HfsPreLeopardInode {
    uint32_t inode, expected, found;
};
struct HfsLinkTriple {
    uint32_t reference, prev, id, next;
};

class CCheckHfs final : public CFileSystemHfs {
public:
    CCheckHfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time);
    ~CCheckHfs() override;

    api::status_t Check(api::IMessage* sink, api::IDeviceRWBlock* device, const FsCheckOptions* options);
    const FsCheckResult& Result() const { return m_result; }
    uint32_t Errors() const { return m_errors; }

    // Phases, one file each (public for the tests of single phases).
    api::status_t CheckPass(uint32_t pass);
    api::status_t RepairPass();
    // Computed allocation bitmap: a fresh sparse one with the volume's own
    // areas (boot blocks, header, alternate header) used.
    api::status_t SetupBitmap();
    api::status_t CheckBitmap(bool repair);
    // ERR_NOMEMORY once a mark of the computed block or node bitmaps was
    // lost: their bits no longer say who owns what, so no verdict or repair
    // may rest on them.
    api::status_t Trusted() const;
    // Memory-limited mode: compares the counted range, then counts the next
    // one with another walk of every fork, until the volume is covered.
    api::status_t BitmapCycles();
    uint32_t Cycles() const { return m_cycles; }
    bool CheckVolumeHeader();
    // Marks one extent record; *counted grows by its blocks.
    api::status_t MarkExtents(const HfsExtentDescriptor* extents, uint32_t* counted, uint32_t fileId, uint8_t forkKind,
                              const HfsCatalogKey* key, uint32_t recordStart);
    api::status_t CheckFork(const HfsForkData* data, const HfsForkData* resource, uint32_t fileId,
                            const HfsCatalogKey* key);
    api::status_t CollectOverlaps();
    // Copies one owner's blocks to its new start and writes its record back.
    api::status_t MoveOwner(HfsOverlapOwner* owner);
    api::status_t FixOverlaps();
    api::status_t CopyBlocks(uint32_t fileId, uint32_t fileBlock, uint32_t oldStart, uint32_t newStart, uint32_t count);
    // Opens or creates the root's "DamagedFiles" folder; nothing is linked into it.
    api::status_t EnsureDamagedFiles();
    IBitmap* ComputedBitmap() { return m_volBitmap; }
    const HfsVolumeHeader& Expected() const { return m_expected; }
    uint32_t CrosslinkCount() const { return m_crosslinks.Count(); }
    const CHfsCheckArray<HfsBadExtentFix>& BadExtents() const { return m_badExtents; }
    const CHfsCheckArray<HfsForkAllocationFix>& ForkAllocations() const { return m_forkAllocations; }
    uint32_t OverlapOwnerCount() const { return m_owners.Count(); }
    const CHfsCheckArray<HfsValenceFix>& Valences() const { return m_valences; }
    const CHfsCheckArray<HfsValenceFix>& FolderCounts() const { return m_folderCounts; }
    // Catalog records one by one; then the valences against the children found.
    api::status_t CheckCatalogRecord(const HfsCatalogKey& key, const uint8_t* data, uint32_t dataSize);
    void CheckBsdInfo(const HfsCatalogKey& key, const HfsBSDInfo& info, uint32_t id, bool folder);
    api::status_t CheckValences();
    // Parent chains of every folder must reach the root.
    api::status_t CheckLoops();
    // Owners flagged in the catalog against owners in the attributes tree.
    void NoteAttributeOwner(uint32_t owner, const uint8_t* key, uint32_t keySize);
    void CompareAttributeOwners();
    api::status_t FixAttributeFlags();
    void CheckThreadCounts();
    void MissingThread(uint32_t id);
    // False when the record's name is unusable; "." and ".." are listed.
    api::status_t CheckName(const HfsCatalogKey& key, bool* usable);
    api::status_t FixNames();
    api::status_t FixThreads();
    api::status_t FixMissingThreads();
    api::status_t ApplyFixes();
    // Hard links: file links against their inodes, directory links and
    // their ancestors, loops through directory links, and the chain repair.
    api::status_t FindPrivateDirs();
    void NoteLinkFile(const HfsCatalogKey& key, const HfsCatalogFile& file);
    api::status_t CheckFileLinks();
    api::status_t CheckDirLinks();
    bool MayTakePartInDirLinks(const HfsRecordRef& ref) const;
    api::status_t CheckLinkLoops();
    api::status_t RepairLinkChains(bool directories);
    const CHfsCheckArray<HfsLinkChainFix>& LinkChains() const { return m_linkChains; }
    const CHfsCheckArray<HfsOrphanFix>& Orphans() const { return m_orphans; }
    // Attribute records one by one; in repair mode *remove asks to delete it.
    api::status_t CheckAttributeRecord(bool repair, const HfsAttrKey& key, const uint8_t* data, uint32_t dataSize,
                                       bool* remove);
    api::status_t FinishAttributes();
    api::status_t FixOrphanAttributes();
    const CHfsCheckArray<HfsAttributeAllocationFix>& AttributeAllocations() const { return m_attrAllocations; }

private:
    api::status_t Mount(api::IDeviceRWBlock* device);
    api::status_t OpenCheckedTree(uint32_t fileId, CTreeHfs** tree);
    api::status_t VerifyTree(CTreeHfs* tree, uint32_t index, HfsLeafCallback callback);
    static api::status_t OnCatalogRecord(void* context, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                                         uint32_t dataSize, int32_t* status);
    static api::status_t OnAttributeRecord(void* context, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                                           uint32_t dataSize, int32_t* status);
    api::status_t FindOverlapOwners(uint32_t fileId, const uint16_t* name, uint16_t nameLength,
                                    const HfsExtentDescriptor* extents, uint32_t recordStart, uint8_t forkKind);
    api::status_t CollectThreadFixes();
    api::status_t InsertThread(uint32_t id, uint16_t kind, const HfsCatalogKey& objectKey);
    api::status_t RebuildTrees();
    api::status_t RebuildTree(uint32_t index);
    api::status_t MarkCleanOnDisk();
    uint64_t JournalBytes();
    api::status_t WriteBitmapBack(uint64_t firstByte, uint64_t endByte);
    api::status_t WalkForBlocks();
    void KeepWithinLimit();
    // The bad-block file's runs count as used.
    void MarkBadBlocks();
    void Reset();
    void SetErrors(uint32_t value) {
        if (m_errors != HFS_CHECK_UNREPAIRABLE) m_errors = value;
    }
    void NoteError() {
        if (!m_errors) m_errors = 1;
    }
    const char* VolumeNameText();
    void NameOf(uint32_t fileId, const HfsCatalogKey* key, char* out, uint32_t size);
    bool AddCrosslink(uint32_t start, uint32_t count);
    // Adds an entry unless one equal byte for byte is listed; false without memory.
    template <class T>
    static bool AddFix(CHfsCheckArray<T>* list, const T& entry) {
        for (uint32_t i = 0; i < list->Count(); i++)
            if (std::memcmp(&(*list)[i], &entry, sizeof(T)) == 0) return true;
        return list->Append(entry);
    }
    void MarkRunUsed(uint32_t start, uint32_t count);
    api::status_t CheckInode(const HfsCatalogRecord& record, const HfsCatalogKey& key, bool directory,
                             HfsCheckSignature* signature, uint32_t* errors);
    api::status_t GetFirstLink(const HfsCatalogRecord* record, uint32_t inodeId, bool directory, uint32_t* first);
    api::status_t NextSubfolder(uint32_t folder, uint32_t child, uint32_t* next, uint32_t* nextChild, bool* link);
    void LinkFlagMessage(bool directory);
    // A flag-list entry (catalog flags) or, with owner set, a BSD owner-flags entry.
    api::status_t AddFlagFix(uint32_t id, uint16_t flags, const HfsCatalogKey& key, bool owner = false);
    HfsLinkChainFix* LinkChainEntry(uint32_t id);
    api::status_t OpenLostFound(uint32_t* id);
    HfsCatalogRecord NewFolder(uint32_t id);
    api::status_t LostFoundFolder(uint32_t id);
    api::status_t AddToLostFound(uint32_t lostFound, HfsCatalogKey* key, const void* record, uint32_t length,
                                 uint32_t id, uint16_t threadKind);
    void FinishAttributeFork();
    api::status_t ApplyLinkTypeFixes();
    api::status_t ApplyAllocationFixes();
    api::status_t ApplyBadExtents();
    api::status_t ApplyLinkFixes();
    api::status_t ApplyOrphans();
    api::status_t SetFirstLinkAttribute(uint32_t inode, uint32_t first);
    api::status_t DeleteOwnerAttributes(uint32_t owner);

    api::IMessage* m_sink = nullptr;
    FsCheckResult m_result{};
    HfsVolumeHeader m_expected{};
    uint64_t m_flags = 0;
    uint64_t m_memoryLimit = 0;
    bool m_repair = false;
    bool m_firstWalk = true;
    bool m_bitmapLoaded = false;
    bool m_recheck = false;
    bool m_repaired = false;
    uint32_t m_errors = 0;
    uint32_t m_rechecks = 0;
    uint32_t m_files = 0, m_folders = 0;
    uint32_t m_nextId = 16;
    uint32_t m_extentsMarked = 0;
    bool m_primaryGood = true, m_alternateGood = true;
    bool m_treeHeaderChanged[3] = {};
    HfsTreeVerdict m_verdict[3];
    CSpBitmap* m_nodeBitmaps[3] = {};
    CHfsCheckArray<uint32_t> m_unused[3];
    IBitmap* m_volBitmap = nullptr; // m_sparse while counting, else the volume's own bitmap
    CSpBitmap* m_sparse = nullptr;
    uint32_t m_rangeFirst = 0, m_rangeEnd = 0; // blocks counted in this cycle (memory-limited mode)
    uint32_t m_cycles = 0;
    uint32_t m_firstWalkExtents = 0;
    CHfsCheckArray<HfsBlockRun> m_crosslinks;
    CHfsCheckArray<HfsOverlapOwner> m_owners;
    CHfsCheckArray<HfsBadExtentFix> m_badExtents;
    CHfsCheckArray<HfsForkAllocationFix> m_forkAllocations;
    CHfsCheckArray<HfsValenceFix> m_valences;
    CHfsCheckArray<HfsRecordFix> m_bsdFixes;
    CHfsCheckArray<HfsRecordFix> m_flagFixes;
    CHfsCheckArray<HfsChildCount> m_children; // per parent id, in catalog order
    CHfsCheckArray<HfsFolderSeen> m_folderValences; // what every folder record says
    CHfsCheckArray<HfsValenceFix> m_folderCounts;
    uint32_t m_folderThreads = 0, m_fileThreads = 0, m_lastThreadId = 1;
    CHfsCheckArray<uint32_t> m_missingThreadIds;
    CHfsCheckArray<HfsThreadFix> m_threadFixes;
    CHfsCheckArray<HfsNameFix> m_nameFixes;
    // Owner ids (2 and above 15): [0] catalog attributes flag, [1] catalog
    // security flag, [2] owners in the attributes tree, [3] those with the
    // security attribute.
    CHfsCheckArray<uint32_t> m_attrOwners[4];
    bool m_attrFlagsWrong = false;
    bool m_threadFlag = false;
    bool m_outOfMemory = false;
    uint8_t* m_copyBuffer = nullptr;
    uint32_t m_copySize = 0;
    char m_nameText[520] = {};
    // Hard links.
    HfsCheckSignature m_catalogLinks{}, m_chainLinks{};
    CHfsCheckArray<HfsPreLeopardInode> m_preLeopard;
    uint32_t m_dirLinksSeen = 0, m_dirInodesSeen = 0;
    bool m_fileLinksWrong = false, m_dirLinksWrong = false, m_dirLinkFolderWrong = false;
    CHfsCheckArray<HfsLinkTypeFix> m_linkTypes;
    CHfsCheckArray<HfsRecordFix> m_bsdFlagFixes; // flags: the new owner flags
    CHfsCheckArray<HfsLinkChainFix> m_linkChains;
    CHfsCheckArray<HfsOrphanFix> m_orphans;
    uint32_t m_lostFoundId = 0;
    // The attribute being walked.
    struct PendingAttribute {
        uint32_t owner, kind, nameLength;
        uint16_t name[127];
        uint64_t logicalSize;
        uint32_t expected, counted;
        bool pending, security, any;
    } m_attr{};
    bool m_orphanAttributes = false;
    CHfsCheckArray<HfsAttributeAllocationFix> m_attrAllocations;
};

} // namespace VORN
