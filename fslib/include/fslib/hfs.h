// The mounted HFS+ or HFSX volume (type bit 0x20): the header and journal
// loaded at mount, the allocation bitmap over the allocation file, the three
// B-trees, block I/O through the journal, and the write-back order of Flush.
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/hfsalloc.h"
#include "fslib/hfsfork.h"
#include "fslib/hfsheader.h"
#include "fslib/hfsjournal.h"
#include "fslib/hfsmount.h"
#include "fslib/hfsrecord.h"
#include "fslib/hfstree.h"
#include "fslib/runlist.h"
#include "fslib/wndbitmap.h"

namespace VORN {

class CDirHfs;
class CFileHfs;

// Kinds of the names in the private directories.
inline constexpr uint32_t HFS_PRIVATE_DIR = 0;   // "dir_" + N in the directory-link directory
inline constexpr uint32_t HFS_PRIVATE_INODE = 1; // "iNode" + N in the file-link directory
inline constexpr uint32_t HFS_PRIVATE_TEMP = 2;  // "temp" + id in the file-link directory

// SetEa flags.
inline constexpr uint32_t HFS_EA_CREATE = 0x1;
inline constexpr uint32_t HFS_EA_REPLACE = 0x2;

// Volume attribute: catalog node ids wrapped and are reused.
inline constexpr uint32_t HFS_ATTR_IDS_REUSED = 0x1000;

// State-word bits kept by the volume (the load's own bits are in hfsmount.h).
inline constexpr uint32_t HFS_SW_NO_ZONE = 0x1;
inline constexpr uint32_t HFS_SW_NO_DISCARD = 0x10;
inline constexpr uint32_t HFS_SW_INITIALISED = 0x80000000;

// Header dirty bits: any of 0xFFFC writes the primary header.
inline constexpr uint32_t HFS_DIRTY_ATTRIBUTES = 0x4;
inline constexpr uint32_t HFS_DIRTY_COUNTS = 0x8;
inline constexpr uint32_t HFS_DIRTY_NEXT_ID = 0x10;
inline constexpr uint32_t HFS_DIRTY_ENCODINGS = 0x80;
inline constexpr uint32_t HFS_DIRTY_SERIAL = 0x400;
inline constexpr uint32_t HFS_DIRTY_ATTRIBUTES_FILE = 0x4000;
inline constexpr uint32_t HFS_DIRTY_PRIMARY = 0xFFFC;

// BlockIo operations.
inline constexpr uint32_t HFS_IO_READ = 0;
inline constexpr uint32_t HFS_IO_WRITE = 1;

// Bytes freed per journal transaction when a large file is released.
inline constexpr uint64_t HFS_TRANSACTION_STEP = 104857600;

CFileSystem* CreateHfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);

class CFileSystemHfs : public CFileSystem, public IHfsTreeHost {
    // The formatter builds a volume in this object before it is ever mounted.
    friend class CHfsFormat;
    // The control-code handlers work on the volume's header, bitmap and journal.
    friend class CHfsControl;
    // The dump map and the shrink read and move the volume's own parts.
    friend class CHfsDumpMap;
    friend class CHfsShrink;

public:
    CFileSystemHfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    // Virtual: the checker and the formatter derive from the volume.
    virtual ~CFileSystemHfs();

    void Destroy() override;
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    // Serial, clean state and the label (the root folder's name).
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    // The control codes of CHfsControl (fshfsctl.cpp).
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    // "HFS+", "HFSJ", "HFSX" or "HFSJX".
    const char* GetFsName() override;

    // Header and journal; the mount state gets the byte of hfsmount.h.
    api::status_t LoadVolumeHeader(bool allowAlternate, uint32_t* mountState);
    // Releases everything; the destructor ends here too.
    void Close();

    // op HFS_IO_READ or HFS_IO_WRITE; offset and length in whole sectors.
    api::status_t BlockIo(const uint64_t* offset, uint32_t length, void* buffer, uint32_t op);
    // Bytes of the trees and the allocation file: through the journal while
    // it is active, so that they reach home only with their transaction.
    static api::status_t MetadataIo(void* context, uint64_t offset, void* buffer, uint64_t length, bool write);
    // The 512 bytes at volume size - 1024, straight on the device.
    api::status_t AltHeaderIo(void* buffer, bool write);
    // The primary header's block (the rest of it zeros), then the
    // alternate header when marked.
    api::status_t WriteHeaders();
    // Without a journal, before a record or header that may name data moved
    // straight to the device is written: the data reaches the medium first.
    // The same flush makes the records written before it durable, so the
    // blocks they gave up become free. frees: flush also when only such
    // blocks wait.
    api::status_t SettleDirectData(bool frees);

    api::status_t LoadBitmap(bool noZone);
    void DiscardBlocks(uint32_t first, uint32_t count);

    // Volume transactions nest; the outermost one is one journal transaction
    // and its end writes the metadata back. A failed end aborts the
    // transaction itself; a caller's abort after it does nothing more.
    // An abort keeps what the journal already holds for the next transaction:
    // memory keeps the changes too.
    void BeginTransaction();
    api::status_t EndTransaction();
    void AbortTransaction();
    int32_t TransactionDepth() const { return m_depth; }
    // Dirty records, bitmap, trees, then the headers.
    api::status_t WriteMetadata();

    // --- open records and objects by id ---
    // Through a hard link the record object is the indirect node's and
    // *link the link file's record (else null).
    api::status_t OpenRecord(const HfsCatalogKey* key, const void* record, CHfsFileRecord** out,
                             CHfsFileRecord** link);
    api::status_t OpenFileObject(CDir* parent, const void* record, const HfsCatalogKey* key, CFileHfs** out);
    api::status_t OpenDirObject(CDir* parent, const void* record, const HfsCatalogKey* key, CDirHfs** out);
    api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) override;
    // The record (of a name just looked up) against an object's record
    // object; *link gets the hard-link file's link record.
    api::status_t CheckRecordLink(const void* record, CHfsFileRecord* object, CHfsFileRecord** link);
    CHfsFileRecord* FindOpenRecord(uint32_t id) const;
    void RemoveOpenRecord(CHfsFileRecord* record);
    void AddDirtyRecord(CHfsFileRecord* record);
    CHfsFileRecord* FirstDirtyRecord() const { return m_dirtyHead; }
    CHfsFileRecord* LastDirtyRecord() const { return m_dirtyTail; }
    void RemoveDirtyRecord(CHfsFileRecord* record);

    // --- catalog look-up and create ---
    // The key of a name under a parent; names under the root map the
    // private directories' shown names to their disk names.
    api::status_t BuildKey(uint32_t parentId, uint8_t encoding, const void* name, uint64_t length,
                           HfsCatalogKey* key);
    api::status_t LookupName(uint32_t parentId, uint8_t encoding, const void* name, uint64_t length,
                             HfsCatalogRecord* record, HfsCatalogKey* key);
    api::status_t LookupKey(const HfsCatalogKey* key, HfsCatalogRecord* record);
    api::status_t LookupPrivateName(uint32_t number, uint32_t kind, HfsCatalogRecord* record, HfsCatalogKey* key);
    // False when the private directory of the kind does not exist.
    bool MakePrivateKey(uint32_t number, uint32_t kind, HfsCatalogKey* key) const;
    api::status_t AllocateCatalogId(uint32_t* id);
    api::status_t LoadRecordById(uint32_t id, HfsCatalogRecord* record, HfsCatalogKey* key);
    api::status_t WriteCatalogRecord(const HfsCatalogKey* key, const HfsCatalogRecord* record);
    api::status_t IsDirEmpty(uint32_t folderId, bool* empty);
    // device: device number; linkText/linkLength: a symbolic link's target.
    api::status_t CreateObject(CDirHfs* parent, uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                               uint32_t uid, uint32_t gid, CFSObject* linkTarget, CFSObject** out, uint32_t device,
                               const void* linkText, uint32_t linkLength);
    bool RecordToInfo(const HfsCatalogRecord* record, const HfsCatalogKey* key, uint32_t options,
                      FSObjectInfo* info);
    api::status_t DeleteAllEa(uint32_t id, uint32_t* count);
    api::status_t DeleteThread(uint32_t id);
    bool IsProtected(uint32_t id) const;
    // The label in a caller encoding; size in units of that encoding.
    api::status_t GetLabelText(uint8_t encoding, void* buffer, uint64_t size);
    uint32_t FileLinkFolderId() const { return m_fileLinkId; }
    uint32_t DirLinkFolderId() const { return m_dirLinkId; }
    CDirHfs* FileLinkDir() const { return m_fileLinkDir; }

    // --- rename and unlink ---
    api::status_t RenameObject(CDirHfs* source, uint8_t encoding, const void* oldName, uint64_t oldLength,
                               CFSObject* open, CDirHfs* dest, const void* newName, uint64_t newLength,
                               bool rootRename);
    api::status_t UnlinkObject(CDirHfs* dir, uint8_t encoding, const void* name, uint64_t length, CFSObject* open);
    api::status_t RemovePrivateEntry(const HfsCatalogRecord* record, const HfsCatalogKey* key);

    // --- extended attributes (UTF-8 names) ---
    api::status_t SetEa(CHfsFileRecord* record, const char* name, uint64_t nameLength, const void* value,
                        uint64_t valueLength, uint32_t flags);
    api::status_t GetEa(CHfsFileRecord* record, const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* valueLength);
    api::status_t ListEa(CHfsFileRecord* record, void* buffer, uint64_t size, uint64_t* needed);

    // The fork operations with the volume's trees and a transaction around
    // each resize.
    api::status_t ResizeFork(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                             uint64_t* newSize, uint32_t mode, uint32_t* kept);
    // Frees both forks of a deleted file, at most 100 MiB per transaction
    // on a journaled volume.
    api::status_t ReleaseForks(HfsCatalogFile* record);

    // Blocks free: the header's count when trusted, else the bitmap's.
    uint64_t FreeBlocks();
    HfsVolumeHeader* Header() { return &m_vh; }
    const HfsHeaderGeometry& Geometry() const { return m_geometry; }
    uint32_t StateWord() const { return m_stateWord; }
    uint32_t HeaderDirty() const { return m_headerDirty; }
    void MarkHeader(uint32_t bits) { m_headerDirty |= bits; }
    bool IsReadOnly() const { return m_readOnly; }
    bool IsMounted() const { return m_mounted; }
    bool JournalActive() const { return m_jnl && (m_jnl->flags() & HFS_JNL_ACTIVE); }
    uint32_t AttrTreeReserve() const { return m_attrReserve; }
    uint32_t MaxInlineAttr() const { return m_maxInlineAttr; }
    uint32_t JournalInfoFileId() const { return m_jnlInfoId; }
    uint32_t JournalFileId() const { return m_jnlFileId; }
    CHfsAllocator* Allocator() { return m_alloc; }
    CHfsForks* Forks() { return m_forks; }
    IBitmap* Bitmap() { return m_bitmap; }
    CTreeHfs* ExtentsTree() { return m_extents; }
    CTreeHfs* CatalogTree() { return m_catalog; }
    CTreeHfs* AttributesTree() { return m_attributes; }
    CRunList* BadBlocks() { return &m_badRuns; }
    CRunList* AllocationRuns() { return &m_allocRuns; }

    // IHfsTreeHost
    api::ILog* GetTreeLog() override { return m_log; }
    const HfsVolumeHeader* GetTreeVolumeHeader() override { return &m_vh; }
    const HfsForkData* GetTreeFork(uint32_t fileId) override;
    api::status_t TreeForkIo(uint32_t fileId, CRunList* runs, bool write, uint64_t offset, void* buffer,
                             uint32_t length, uint32_t* done) override;
    api::status_t TreeFillFork(uint32_t fileId, CRunList* runs, uint64_t offset, uint64_t length) override;
    api::status_t TreeResizeFork(uint32_t fileId, CRunList* runs, uint64_t newSize, uint32_t clump) override;
    uint64_t GetTreeFreeBlocks() override { return FreeBlocks(); }
    bool SuspendTreeJournal() override;
    void ResumeTreeJournal(bool wasOn) override;

private:
    friend class CCheckHfs; // the checker mounts, rebuilds and repairs through the volume's own parts
    api::status_t OpenTree(uint32_t fileId, CTreeHfs** out);
    api::status_t LoadRoot();
    api::status_t OpenPrivateDirs();
    api::status_t InitPrivateDirs();
    void ClosePrivateDirs();
    void CloseLostRecords();
    api::status_t RemoveOrphans();
    api::status_t FindJournalFiles();
    api::status_t CreateLinkSteps(CDirHfs* parent, CFSObject* target, uint32_t newId, uint32_t now,
                                  HfsCatalogFile* link, CHfsFileRecord** targetRecord);
    api::status_t CreateAttributesTree();
    api::status_t UnlinkChain(CHfsFileRecord* node, CHfsFileRecord* link);
    // A closed file's name and thread back in dir, with the counts of
    // parentBefore and the volume, when their removal did not commit.
    void PutBackName(CDirHfs* dir, const HfsCatalogKey* key, const HfsCatalogRecord* record,
                     const HfsCatalogFolder& parentBefore, CHfsFileRecord* object);
    void DropCount(bool folder);
    // The thread (id, empty name) of an object under parentId with key's name.
    api::status_t InsertThread(uint32_t id, bool folder, const HfsCatalogKey* key);
    // The record objects of a name just looked up: the open object's, or
    // loaded (*loaded, released by the caller).
    api::status_t RecordObjects(const HfsCatalogKey* key, const HfsCatalogRecord* record, CFSObject* open,
                                CHfsFileRecord** object, CHfsFileRecord** link, bool* loaded);
    // Ends a catalog change: the node reservation when it owns it, then the
    // transaction (aborted on a failure).
    api::status_t FinishChange(HfsTreeReservation* reservation, api::status_t status);
    api::status_t MakeAttributeKey(uint32_t fileId, const char* name, uint64_t nameLength, HfsAttrKey* key);
    api::status_t UpdateFirstLinkAttribute(uint32_t folderId, uint32_t removed, uint32_t next);
    void NoteEncoding(const uint16_t* name, uint32_t length, uint32_t* hint);
    void ReleaseObjects();
    static api::status_t ReadBitmapBytes(void* context, uint64_t* offset, uint32_t length, void* buffer);
    static api::status_t WriteBitmapBytes(void* context, uint64_t* offset, uint32_t length, void* buffer);

    HfsVolumeHeader m_vh{};
    HfsHeaderGeometry m_geometry{};
    uint64_t m_volumeSize = 0;
    uint32_t m_ioUnit = 0;
    uint32_t m_stateWord = 0;
    uint32_t m_headerDirty = 0;
    uint32_t m_attrReserve = 0;
    uint32_t m_maxInlineAttr = 0;
    uint32_t m_jnlInfoId = 0;
    uint32_t m_jnlFileId = 0;
    int32_t m_depth = 0;
    uint8_t* m_block = nullptr;
    JnlHfs* m_jnl = nullptr;
    CWndBitmap* m_bitmap = nullptr;
    CHfsAllocator* m_alloc = nullptr;
    CHfsForks* m_forks = nullptr;
    CTreeHfs* m_extents = nullptr;
    CTreeHfs* m_catalog = nullptr;
    CTreeHfs* m_attributes = nullptr;
    CRunList m_allocRuns;
    CRunList m_badRuns;
    bool m_readOnly = false;
    bool m_mounted = false;
    bool m_written = false;
    bool m_journalNotEmpty = false;
    // Moved data went straight to the device since its last flush.
    bool m_directUnflushed = false;
    bool m_trustHeaderFree = false;
    // The first failure of a bitmap read since LoadBitmap began.
    api::status_t m_bitmapReadStatus = api::OK;

    // Catalog state.
    CRbTree m_openRecords;
    CHfsFileRecord* m_dirtyHead = nullptr;
    CHfsFileRecord* m_dirtyTail = nullptr;
    CDirHfs* m_fileLinkDir = nullptr;
    CDirHfs* m_dirLinkDir = nullptr;
    uint32_t m_fileLinkId = 0;
    uint32_t m_fileLinkCreateDate = 0;
    uint32_t m_dirLinkId = 0;
    uint32_t m_rootCreateDate = 0;
    uint32_t m_inodeCounter = 0;
    uint32_t m_cjkState = 0;
    bool m_privateUnusable = false;
    uint16_t m_label[256] = {};
    uint32_t m_labelLength = 0;
};

} // namespace VORN
