// The ReFS v1 volume as the mount loop sees it (type bit 0x4000): the
// recogniser, the newest superblock and checkpoint, the object store's root
// tables (schema list, allocators, object tables), opened read-only, and the
// volume information (record, label, upcase table, space grants). A new
// volume on a read-only device mounts with its root unopened, as its
// directories are made at the first read-write mount; the directories are
// not opened yet otherwise, so any other v1 volume answers ERR_NOTSUPPORTED
// with nothing written.
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1trctx.h"
#include "fslib/refs1volinfo.h"

namespace VORN {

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
    // "Refs1".
    const char* GetFsName() override;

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
    api::status_t MakeStore();
    void DropStore();
    api::status_t LoadVolumeInformation();
    api::status_t LoadUpcase(CmsBPlusTable1* info);

    CmsBootGeometry1 m_boot{};
    CmsSuperblock1 m_super{};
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
    // Set only by a mount that answered OK: a refused one may leave the
    // tables open for inspection, but the volume is not mounted.
    bool m_mounted = false;
};

// The mount loop's factory for type bit 0x4000.
CFileSystem* CreateRefs1FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

} // namespace VORN
