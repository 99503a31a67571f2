// ext2/3/4 volumes (type bit 0x40) on the unix base: the volume object the
// mount loop makes through CreateExtFsFileSystem, its mount steps and
// read-only fallbacks, the information word of the mount, the control codes
// it answers itself (volume bitmap, bad blocks, grow limit, shrink
// estimate), the shrink it hands to the legacy ext volume, and its name.
#pragma once
#include <cstdint>
#include "fslib/extsuper.h"
#include "fslib/unixfs.h"

namespace VORN {

CFileSystem* CreateExtFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

namespace ExtFS2 {

class CExtFsFileSystem final : public CUnixFileSystem {
public:
    CExtFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CExtFsFileSystem();
    void Destroy() override { Delete(this); }

    using CUnixFileSystem::OpenById;
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) override;
    const char* GetFsName() override;
    uint64_t GetFsType() override { return FS_TYPE_EXT; }
    void GetVersion(uint8_t* major, uint8_t* minor) override;
    uint8_t* GetVolumeId(uint64_t* length) override;
    uint8_t* GetLabel(uint64_t* length) override;
    bool IsDirty() override;
    void SetDirty(bool dirty) override;
    uint64_t GetMaxFileSize() override;
    uint32_t GetMaxNameLength() override { return 255; }
    uint32_t GetMaxLabelLength() override { return EXT_SB_LABEL_SIZE; }
    api::status_t OnGetVolumeBitmap() override;
    api::status_t OnGetBadBlocks() override;
    api::status_t OnQueryFsExtend() override;
    api::status_t OnFsExtend() override;
    api::status_t OnQueryFsShrink() override;
    api::status_t OnFsShrink() override;
    // The mount: the superblock object (made once), its checks and journal
    // decision, then the root directory.
    api::status_t InitFs(uint64_t* outFlags) override;
    // Mounts again from the devices after another writer changed them: no
    // cached inode is kept (the root object stays open and takes its inode again).
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    // Hands the control call in progress to a legacy ext volume built on the
    // same devices for the call, then mounts again when reinit is asked and
    // the call reached it.
    api::status_t RedirectIoctl(uint64_t code, bool reinit);

    CExtSuperBlock* Sb() const { return static_cast<CExtSuperBlock*>(m_superBlock); }

private:
    uint8_t* m_rawSb = nullptr;
};

} // namespace ExtFS2
} // namespace VORN
