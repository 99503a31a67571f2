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
#include "fslib/hfstree.h"
#include "fslib/runlist.h"
#include "fslib/wndbitmap.h"

namespace VORN {

// State-word bits kept by the volume (the load's own bits are in hfsmount.h).
inline constexpr uint32_t HFS_SW_NO_ZONE = 0x1;
inline constexpr uint32_t HFS_SW_NO_DISCARD = 0x10;
inline constexpr uint32_t HFS_SW_INITIALISED = 0x80000000;

// Header dirty bits: any of 0xFFFC writes the primary header.
inline constexpr uint32_t HFS_DIRTY_ATTRIBUTES = 0x4;
inline constexpr uint32_t HFS_DIRTY_SERIAL = 0x400;
inline constexpr uint32_t HFS_DIRTY_PRIMARY = 0xFFFC;

// BlockIo operations.
inline constexpr uint32_t HFS_IO_READ = 0;
inline constexpr uint32_t HFS_IO_WRITE = 1;

// Bytes freed per journal transaction when a large file is released.
inline constexpr uint64_t HFS_TRANSACTION_STEP = 104857600;

CFileSystem* CreateHfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);

class CFileSystemHfs : public CFileSystem, public IHfsTreeHost {
public:
    CFileSystemHfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CFileSystemHfs();

    void Destroy() override;
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    // Serial and clean state; a new label needs the root folder, which
    // this volume does not load yet (ERR_NOTSUPPORTED).
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    // No control codes yet.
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
    // The 512 bytes at volume size - 1024, straight on the device.
    api::status_t AltHeaderIo(void* buffer, bool write);
    // The primary header's block (the rest of it zeros), then the
    // alternate header when marked.
    api::status_t WriteHeaders();

    api::status_t LoadBitmap(bool noZone);
    void DiscardBlocks(uint32_t first, uint32_t count);

    // Volume transactions nest; the outermost one is one journal transaction.
    void BeginTransaction();
    api::status_t EndTransaction();
    void AbortTransaction();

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
    // Stand-ins until the root and private directories exist.
    api::status_t LoadRoot() { return api::OK; }
    api::status_t InitPrivateDirs() { return api::OK; }
    api::status_t FindJournalFiles();
    api::status_t WriteMetadata();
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
    bool m_trustHeaderFree = false;
};

} // namespace VORN
