// The read-only Btrfs volume: the volume object the mount loop creates for
// type bit 0x8000, its directories (DIR_INDEX listing, look-up by name
// hash, subvolume entries that lead into other trees), its files and the
// control codes Btrfs answers itself.
#pragma once
#include <cstdint>
#include "fslib/btrfsinode.h"
#include "fslib/btrfssuper.h"
#include "fslib/unixdir.h"
#include "fslib/unixenum.h"
#include "fslib/unixfile.h"
#include "fslib/unixfs.h"

namespace VORN::Btrfs {

inline constexpr char BTRFS_FS_NAME[] = "Btrfs v4.10.2";
inline constexpr uint64_t BTRFS_DIR_END = 0x7FFFFFF8; // enumeration position once a directory is exhausted

// The format's name hash: CRC-32C seeded 0xFFFFFFFE, not inverted.
uint32_t BtrfsNameHash(const uint8_t* name, uint64_t length);

// One entry of a DIR_ITEM, DIR_INDEX or XATTR_ITEM item.
struct BtrfsDirEntry {
    BtrfsKey location;
    uint16_t dataLength;
    uint16_t nameLength;
    const uint8_t* name;
    const uint8_t* data;
};
// The entry at *at of an item of size bytes; *at moves past it. False at
// the end of the item or when the entry does not fit in it.
bool NextBtrfsDirEntry(const uint8_t* item, uint32_t size, uint32_t* at, BtrfsDirEntry* entry);

class CBtrFsFileSystem;

class CBtrFsEntryNumerator final : public CUnixEnumerator {
public:
    explicit CBtrFsEntryNumerator(api::IMemoryManager* mm) : CUnixEnumerator(mm) {}
    uint32_t HashName(const uint8_t* name, uint64_t length) override { return BtrfsNameHash(name, length); }
    api::status_t AddEntry(const uint8_t*, uint64_t, uint64_t, uint16_t) override { return api::ERR_WRITEPROTECTED; }
    uint64_t GetPosition() override { return m_entryOffset; }
};

class CBtrFsDir final : public CUnixDir {
public:
    CBtrFsDir(api::IMemoryManager* mm, CUnixFileSystem* volume) : CUnixDir(mm, volume) {}
    ~CBtrFsDir() override;

    // id: an object number (256 is the default tree's root directory).
    api::status_t Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                       uint32_t length) override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    uint64_t GetId() override;
    api::status_t FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) override;
    api::status_t FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                            CUnixInode** inode) override;
    CUnixDir* CreateDirObject() override;
    CUnixFile* CreateFileObject() override;
    api::status_t CreateEnumerator(CUnixEnumerator** out) override;
    api::status_t CreateSpecial(uint8_t, const void*, uint64_t, uint16_t, uint32_t, const char*, CFSObject**) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t Unlink(uint8_t, const void*, uint64_t, CFSObject*) override { return api::ERR_WRITEPROTECTED; }
    api::status_t Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t CreateLink(CFSObject*, uint8_t, const void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }

    // Looks the enumerator's next entry (mask "*") or its name up into info.
    api::status_t LookupEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode);
    void SetRoot() {
        m_isRoot = 1;
        m_shadowId = BTRFS_FIRST_FREE;
    }
    bool IsSnapshot() const { return m_snapshot != 0; }
    CBtrfsTree* Tree() const { return m_tree; }

private:
    // One look-up; *unresolved: the entry found leads to neither an inode nor a subvolume.
    api::status_t LookupOnce(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode, bool* unresolved);
    CBtrFsSuperBlock* Super() const;
    CBtrfsTree* m_tree = nullptr;
    uint64_t m_shadowId = 0; // the same directory in the shadow tree; 0: none
    uint8_t m_snapshot = 0;
    uint8_t m_isRoot = 0;
};

class CBtrFsFile final : public CUnixFile {
public:
    CBtrFsFile(api::IMemoryManager* mm, CUnixFileSystem* volume) : CUnixFile(mm, volume) {}
    ~CBtrFsFile() override;

    api::status_t Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                       uint32_t length) override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    uint64_t GetId() override;
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;
    CBtrfsTree* Tree() const { return m_tree; }

private:
    CBtrfsTree* m_tree = nullptr;
};

class CBtrFsFileSystem final : public CUnixFileSystem {
public:
    CBtrFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CUnixFileSystem(mm, sm, time, log) {}
    ~CBtrFsFileSystem() = default;
    void Destroy() override { Delete(this); }

    api::status_t InitFs(uint64_t* outFlags) override;
    api::status_t OpenRoot();
    using CUnixFileSystem::OpenById;
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) override;
    api::status_t SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    const char* GetFsName() override { return BTRFS_FS_NAME; }
    uint64_t GetFsType() override { return FS_TYPE_BTRFS; }
    void GetVersion(uint8_t* major, uint8_t* minor) override;
    uint8_t* GetVolumeId(uint64_t* length) override;
    uint8_t* GetLabel(uint64_t* length) override;
    bool IsDirty() override { return false; }
    void SetDirty(bool) override {}
    uint64_t GetMaxFileSize() override { return ~0ull; }
    uint32_t GetMaxNameLength() override { return 255; }
    uint32_t GetMaxLabelLength() override { return 256; }

    api::status_t OnGetRetrievalPointers() override;
    api::status_t OnGetVolumeInfo() override;
    api::status_t OnGetDirty() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnSetDirty() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnClearDirty() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnGetBadBlocks() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsShrink() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsShrink() override { return api::ERR_NOTSUPPORTED; }

    CBtrFsSuperBlock* Btrfs() const { return static_cast<CBtrFsSuperBlock*>(m_superBlock); }

private:
    api::status_t NewRoot(CBtrFsDir** out);
};

// The mount loop's factory for type bit 0x8000.
CFileSystem* CreateBtrFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

} // namespace VORN::Btrfs
