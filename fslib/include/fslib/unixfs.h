// The volume object shared by the unix-like file systems (APFS, Btrfs, XFS,
// ext): mount over a device list, re-mount, flush, volume information, the
// control-code dispatcher and opening objects by id, on top of the
// superblock object the derived file system creates. The format-specific
// queries are pure virtual.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/rwblock.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/unixinode.h"
#include "fslib/unixsuperblock.h"

namespace VORN {

// Mount option: a device shorter than the volume still mounts.
inline constexpr uint64_t UNIX_MOUNT_SHORT_DEVICE = 0x01000000;
// Permission bits the base takes away from every object it creates (octal 022).
inline constexpr uint32_t UNIX_DEFAULT_UMASK = 18;

class CUnixFileSystem : public CFileSystem {
public:
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                       uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    // flag non-zero: the primary device is flushed too.
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeBlocks, uint64_t* totalBlocks, uint32_t* blockSize, void* id,
                                uint64_t idSize, uint64_t* idLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    api::status_t SetVolumeInfo(const void* id, uint64_t idSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned) override;
    using CFileSystem::OpenById;

    // --- format-specific queries -----------------------------------------------------------
    virtual uint64_t GetFsType() = 0;
    virtual void GetVersion(uint8_t* major, uint8_t* minor) = 0;
    // The identifier bytes (writable in place) and their count.
    virtual uint8_t* GetVolumeId(uint64_t* length) = 0;
    // The raw UTF-8 label bytes (writable in place, GetMaxLabelLength bytes) and their count.
    virtual uint8_t* GetLabel(uint64_t* length) = 0;
    virtual bool IsDirty() = 0;
    virtual void SetDirty(bool dirty) = 0;
    virtual uint64_t GetMaxFileSize() = 0; // all ones: no limit
    virtual uint32_t GetMaxNameLength() = 0;
    virtual uint32_t GetMaxLabelLength() = 0;

    // --- control-code handlers (they read the recorded call) --------------------------------
    virtual api::status_t OnGetRetrievalPointers();
    virtual api::status_t OnGetVolumeBitmap();
    virtual api::status_t OnGetVolumeLcn2Lbo();
    virtual api::status_t OnGetBytesPerVolume();
    virtual api::status_t OnGetVolumeLbo2Lcn();
    virtual api::status_t OnGetSizes();
    virtual api::status_t OnGetFsType();
    virtual api::status_t OnGetFsVersion();
    virtual api::status_t OnGetDirty();
    virtual api::status_t OnSetDirty();
    virtual api::status_t OnClearDirty();
    virtual api::status_t OnGetVolumeInfo();
    virtual api::status_t OnOpenFork();
    virtual api::status_t OnGetBadBlocks() = 0;
    virtual api::status_t OnEnumInodes();
    virtual api::status_t OnGetCompression();
    virtual api::status_t OnQueryFsExtend() = 0;
    virtual api::status_t OnFsExtend() = 0;
    virtual api::status_t OnQueryFsShrink() = 0;
    virtual api::status_t OnFsShrink() = 0;

    // The file-system-specific part of mounting: create the superblock (once),
    // read and check it, open the root directory.
    virtual api::status_t InitFs(uint64_t* outFlags) = 0;

    // --- for the derived classes and the other unix parts -------------------------------------
    bool IsReadOnly();
    uint32_t GetBlockSize() const { return m_superBlock ? m_superBlock->GetBlockSize() : 0; }
    uint64_t GetFreeBlocks() { return m_superBlock ? m_superBlock->GetFreeBlocks() : 0; }
    uint64_t GetTotalBlocks() { return m_superBlock ? m_superBlock->GetTotalBlocks() : 0; }
    CUnixSuperBlock* GetSuperBlock() const { return m_superBlock; }
    uint32_t GetUmask() const { return m_umask; }
    // Looks an id up: its mode and its inode with one reference for the
    // caller. With follow set a symbolic link whose target is absolute is
    // followed and the id, mode and inode become the final object's; a
    // relative target is not followed.
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CUnixInode** inode);

protected:
    CUnixFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    // Flushes, closes every open object, destroys the superblock.
    ~CUnixFileSystem();

    // The body of an OpenById override: OpenById above, then a directory
    // object of the file system's class (made by the root directory) or a
    // file object bound to the id and the inode, which takes over the
    // inode's reference.
    api::status_t OpenObjectById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out);
    // Opens the root directory as a TDir (the file system's directory class)
    // bound to the id; a root already open stays as it is.
    template <class TDir>
    api::status_t OpenRoot(uint64_t id);

    uint32_t m_umask;
    CUnixSuperBlock* m_superBlock;

private:
    // Follows the symbolic link *inode (whose id and mode are *id and *mode)
    // when its target is absolute; on success the three name the final
    // object and the link's reference is given up.
    api::status_t FollowLinkById(uint64_t* id, uint16_t* mode, CUnixInode** inode);

protected:

    // The control call being served (valid while a handler runs).
    const void* m_ctlInput = nullptr;
    uint64_t m_ctlInputSize = 0;
    void* m_ctlOutput = nullptr;
    uint64_t m_ctlOutputSize = 0;
    uint64_t* m_ctlReturned = nullptr;
    CFSObject* m_ctlObject = nullptr;
    uint64_t m_ctlObject2 = 0;
};

template <class TDir>
api::status_t CUnixFileSystem::OpenRoot(uint64_t id) {
    if (m_log) m_log->Print(api::LOG_M, 2, "CUnixFileSystem::OpenRoot");
    if (m_root) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Root is already opened");
        return api::OK;
    }
    auto* root = CFSObject::New<TDir>(m_memMgr, this);
    if (!root) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = root->Init(id, nullptr, nullptr, api::ENC_UTF8, "/", 1)) {
        root->Destroy();
        return API_ERR(m_log, st);
    }
    m_root = root;
    return api::OK;
}

} // namespace VORN
