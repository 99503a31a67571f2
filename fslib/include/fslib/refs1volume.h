// The ReFS v1 volume as the mount loop sees it (type bit 0x4000): the
// recogniser, the newest superblock and checkpoint, the object store's root
// tables (schema list, allocators, object tables), the volume information
// (record, label, upcase table, space grants), the root directory, the
// "File System Metadata" directory with its two files and the security
// table. A new volume's first read-write mount makes its directories and
// files and writes them out under two checkpoints; on a read-only device a
// new volume mounts with its root unopened.
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1objnode.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1trctx.h"
#include "fslib/refs1volinfo.h"

namespace VORN {

class CDirRefs1;
class CFileRefs1;
class CRefsSecurity1;
class CmsBPlusTable1;
class CmsExtentSource1;
struct CmsStreamSizes1;

// Flags of FlushVolume: write a checkpoint (into both slots), and the bit
// the operation frame adds.
inline constexpr uint32_t REFS1_FLUSH_CHECKPOINT = 0x2;

class CFileSystemRefs1 final : public CFileSystem {
public:
    CFileSystemRefs1(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CFileSystemRefs1();

    void Destroy() override;
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    // FlushVolume with a checkpoint in the operation frame; nothing on a
    // volume not mounted or read-only.
    api::status_t Flush(uint32_t flag) override;
    // Directories and files by id (a file's redirect rows followed; a chain
    // older builds left is cut to one hop on a writable volume). Every
    // object handed out carries one more reference, the open ones too; its
    // Flush with release gives back only that one.
    api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) override;
    // "Refs1".
    const char* GetFsName() override;

    // Every cached node's standard information and every table written
    // back, the volume information and security tables too; with
    // REFS1_FLUSH_CHECKPOINT two checkpoints follow. Read-only: nothing;
    // refusing writes: REFS1_REFUSES_WRITES.
    api::status_t FlushVolume(uint32_t flags);
    // The node of an object id with one reference more (made and cached when
    // new); ERR_NOMEMORY.
    api::status_t GetObjectNode(uint64_t directoryId, uint64_t fileNumber, CRefsNode1** out);
    // One reference less; the last one writes the node's changes back
    // (committed, between operations) before its tables go. With `discard`
    // (after the operation that used the node failed and its context was
    // aborted) nothing is written or committed: what it made is gone.
    // A last release whose write-back fails keeps the node in the map
    // without references until a flush writes it.
    void ReleaseNode(CRefsNode1* node, bool discard = false);
    // The node map's first node; the others follow through nextInMap.
    CRefsNode1* FirstNode() const { return m_nodes; }
    // A node's changed standard information written and committed.
    api::status_t WriteNodeBack(CRefsNode1* node);
    // The same in the operation frame: a write that ran out of its
    // reservation is made once more after a checkpoint.
    api::status_t WriteNodeInFrame(CRefsNode1* node);
    // The directory object of a directory id: the one open already, or a
    // new one (under parent by name, or on its own without a parent);
    // *made (optional) tells which.
    api::status_t OpenDirectoryObject(uint64_t directoryId, CDirRefs1* parent, const uint16_t* name, uint32_t units,
                                      CDirRefs1** out, bool* made = nullptr);
    // The directory `home` a moved file was made in, opened for its
    // redirect row before the step that moves or deletes the file (which
    // points the row on with CRefsNode1::PointHomeRedirect). *out is null
    // when that directory is gone; *made: opened here, for the caller to
    // destroy after the step.
    api::status_t OpenRedirectHome(uint64_t home, CDirRefs1** out, bool* made);
    // The "File System Metadata" directory the mount keeps open.
    CDirRefs1* MetadataDirectory() const { return m_metaDir; }
    bool ReadOnly() const { return m_readOnly; }
    // A roll-back could not finish: the tables in memory are half restored.
    // Until the next mount reads them again, nothing is written (the image
    // keeps the last checkpoint) and changing operations, flushes and
    // SetVolumeInfo answer REFS1_REFUSES_WRITES.
    bool RefusesWrites() const { return m_store && m_store->refusesWrites; }
    // The first run of the volume's reserved stream (row 0x540), in 64 KiB
    // clusters: its first cluster and its count.
    uint64_t ReservedFirstCluster() const { return m_reservedFirst; }
    uint64_t ReservedClusters() const { return m_reservedClusters; }
    // The reserved stream's extent table, kept open while mounted.
    CmsBPlusTable1* ReservedStream() const { return m_reserved; }
    bool Mounted() const { return m_mounted; }
    uint64_t Now() const;

    // The mount's reading steps, also run by the dump and the fuzz target:
    // boot check, superblock (rewritten only when `mayWrite`), checkpoint.
    api::status_t ReadMetadataRoots(bool mayWrite);

    const CmsBootGeometry1& Boot() const { return m_boot; }
    const CmsSuperblock1& Superblock() const { return m_super; }
    const CmsCheckpointView1& Checkpoint() const { return m_view; }
    // 16 KiB blocks, rounded down to 4096 once the superblock is read.
    uint64_t BlockCount() const { return m_blockCount; }
    // The root tables the checkpoint names, once the mount opened them.
    CmsMetadata1* Metadata() const { return m_meta && m_meta->IsOpen() ? m_meta : nullptr; }
    // The transaction context every step of the volume runs in.
    CmsTrCtx1* Context() const { return m_ctx; }
    // The volume information once read: the record and the label (UTF-16).
    const CmsVolumeRecord1& Record() const { return m_record; }
    const uint16_t* Label() const { return m_label; }
    uint32_t LabelUnits() const { return m_labelUnits; }
    // The 65536-unit upcase table names compare through: the built-in one
    // until the volume's own is read from its stream.
    const uint16_t* Upcase() const { return m_upcase; }

private:
    void UnmapNode(CRefsNode1* node);
    // Nodes kept by a failed last release go once a flush wrote them.
    void DropWrittenNodes();
    // A redirect chain older builds left (home -> via[0] -> ... ->
    // via[hops - 1], where the file lies): the home's row points at the
    // last, the rows in between go, in one step.
    api::status_t ShortenRedirectChain(CRefsNode1* file, const uint64_t* via, uint32_t hops);
    api::status_t OpenFileById(CDirRefs1* dir, uint64_t directoryId, uint64_t fileNumber, const CmsRow& idRow,
                               CFileRefs1** out);
    api::status_t MakeStore();
    void DropStore();
    api::status_t Mount(bool readOnly);
    api::status_t OpenMetadataFiles(bool create);
    api::status_t OpenReservedStream();
    api::status_t SumReservedStream(CmsExtentSource1* rows, const CmsStreamSizes1& sizes, uint64_t bytes);
    // Deletes the files "$Orphan" holds; nothing else can reach them.
    api::status_t DeleteOrphans();
    api::status_t GiveDefaultSecurity(CRefsNode1* node);
    // Writes back what is open (unless read-only), then closes every object,
    // node and table the mount opened; the store stays.
    void CloseVolume();
    void ReleaseTable(CmsBPlusTable1*& table);
    api::status_t WriteBackTable(CmsBPlusTable1* table);
    api::status_t LoadVolumeInformation();
    api::status_t LoadUpcase(CmsBPlusTable1* info);

    CmsBootGeometry1 m_boot{};
    CmsSuperblock1 m_super{};
    // Superblock copies that disagree are mended only once a writable mount
    // succeeded, with the checkpoint sequence seen when they were read.
    bool m_superMend = false;
    uint64_t m_superSequence = 0;
    CmsCheckpointView1 m_view{};
    // The object store: its volume services, transaction context and metadata.
    uint16_t* m_upcase = nullptr;
    CmsVolume1* m_store = nullptr;
    CmsTrCtx1* m_ctx = nullptr;
    CmsMetadata1* m_meta = nullptr;
    CmsVolumeRecord1 m_record{};
    uint16_t* m_label = nullptr;
    uint32_t m_labelUnits = 0;
    uint64_t m_blockCount = 0;
    // The volume information table and the security table, open while mounted.
    CmsBPlusTable1* m_info = nullptr;
    CmsBPlusTable1* m_securityTable = nullptr;
    CRefsSecurity1* m_security = nullptr;
    CDirRefs1* m_metaDir = nullptr;
    // The stream of row 0x540 and its first run in 64 KiB clusters.
    CmsBPlusTable1* m_reserved = nullptr;
    uint64_t m_reservedFirst = 0, m_reservedClusters = 0;
    CRefsNode1* m_nodes = nullptr; // the node map
    bool m_readOnly = true;
    // Set only by a mount that answered OK: a refused one may leave the
    // tables open for inspection, but the volume is not mounted.
    bool m_mounted = false;
};

// The mount loop's factory for type bit 0x4000.
CFileSystem* CreateRefs1FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

} // namespace VORN
