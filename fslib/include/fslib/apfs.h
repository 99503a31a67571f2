// APFS containers as read-only volumes (type bit 0x10000): the volume
// object, object ids, the inodes, directories and the "Vorn_Volumes"
// pseudo-directory through which every volume of a container is reached,
// and the dump hook that maps a container's used blocks.
//
// Object ids: bits 56 to 63 hold the volume index, bits 0 to 55 the object
// id inside that volume. Id 0x00FFFFFFFFFFFFFF is the pseudo-directory;
// (i << 56) | 0x00FFFFFFFFFFFFFF is volume i's entry in it, which opens
// volume i's root directory.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/message.h"
#include "fslib/apfssuper.h"
#include "fslib/unixdir.h"
#include "fslib/unixenum.h"
#include "fslib/unixfs.h"
#include "fslib/unixinode.h"

namespace VORN::apfs {

inline constexpr uint64_t APFS_OID_MASK = 0x00FFFFFFFFFFFFFFull;
inline constexpr uint64_t APFS_VOLUMES_DIR_ID = APFS_OID_MASK;
inline constexpr uint64_t APFS_ROOT_OID = 2;
inline constexpr char APFS_VOLUMES_DIR_NAME[] = "Vorn_Volumes";
// Mount option: the root of volume 0 lists the pseudo-directory of all volumes.
inline constexpr uint64_t APFS_MOUNT_ALL_VOLUMES = 0x2000000;

inline uint64_t ApfsMakeId(uint32_t volume, uint64_t oid) { return uint64_t{volume} << 56 | (oid & APFS_OID_MASK); }
inline uint32_t ApfsVolumeOf(uint64_t id) { return uint32_t(id >> 56); }

inline constexpr char APFS_XATTR_SYMLINK[] = "com.apple.fs.symlink";
inline constexpr char APFS_XATTR_RESOURCE_FORK[] = "com.apple.ResourceFork";
inline constexpr char APFS_XATTR_DECMPFS[] = "com.apple.decmpfs";
// Attributes kept out of attribute listings: a link's target and the resource fork.
bool IsHiddenXattr(const uint8_t* name, uint64_t length);

// j_key_t record types.
inline constexpr uint64_t APFS_TYPE_INODE = 3;
inline constexpr uint64_t APFS_TYPE_XATTR = 4;
inline constexpr uint64_t APFS_TYPE_FILE_EXTENT = 8;
inline constexpr uint64_t APFS_TYPE_DIR_REC = 9;

class CApfsFileSystem final : public CUnixFileSystem {
public:
    CApfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CUnixFileSystem(mm, sm, time, log) {}
    ~CApfsFileSystem();
    void Destroy() override { Delete(this); }

    using CUnixFileSystem::OpenById;
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) override;
    const char* GetFsName() override { return "apfs"; }
    uint64_t GetFsType() override { return FS_TYPE_APFS; }
    void GetVersion(uint8_t*, uint8_t*) override {}
    uint8_t* GetVolumeId(uint64_t* length) override;
    uint8_t* GetLabel(uint64_t* length) override;
    bool IsDirty() override { return false; }
    void SetDirty(bool) override {}
    uint64_t GetMaxFileSize() override { return ~0ull; }
    uint32_t GetMaxNameLength() override { return 256; }
    uint32_t GetMaxLabelLength() override { return 8; }
    api::status_t SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }

    api::status_t OnGetRetrievalPointers() override;
    // Code 55: 2 for LZVN (types 7, 8), 3 for zlib (3, 4), 0 when not compressed.
    api::status_t OnGetCompression() override;
    // Code 89: zeros for the volumes pseudo-directory.
    api::status_t OnGetSizes() override;
    // Code 512: the flat inode scan in batches of FsInodeRecord records.
    api::status_t OnEnumInodes() override;
    // Code 140: a second file object on the resource fork; the shared inode
    // then reads the fork, so the data is read first.
    api::status_t OnOpenFork() override;
    api::status_t OnGetDirty() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnSetDirty() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnClearDirty() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnGetBadBlocks() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsShrink() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsShrink() override { return api::ERR_NOTSUPPORTED; }
    api::status_t InitFs(uint64_t* outFlags) override;

    CApfsSuperBlock* Container() const { return m_apfs; }
    // Fills a map of the used blocks (used by the dump hook).
    api::status_t ScanUsedBlocks(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                                 uint32_t* count, uint32_t* shift);

private:
    CApfsSuperBlock* m_apfs = nullptr;
};

// The in-memory inode of one object of one volume.
class CApfsInode final : public CUnixInode {
public:
    CApfsInode(api::IMemoryManager* mm, CApfsSuperBlock* sb, uint64_t id);
    ~CApfsInode() override;
    // Reads the inode record from the volume's file-system tree.
    api::status_t Load();

    api::status_t ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                            uint32_t flags) override;
    api::status_t MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                            bool allocate) override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetInfo(CUnixFileSystem*, const FSObjectInfo*, uint32_t) override { return api::ERR_WRITEPROTECTED; }
    uint16_t GetMode() override { return m_mode; }
    bool HasInlineData() override { return false; }
    uint32_t GetFlags() override { return m_bsdFlags; }
    bool IsCompressed() override { return (m_bsdFlags & 0x20) != 0; }
    // The decmpfs type of a compressed file (0 when its header is missing).
    uint32_t CompressionType() const { return m_compression; }
    // Turns the inode to its resource fork (size and data) until it leaves the cache.
    api::status_t EnterForkMode();
    void AddFlags(uint32_t) override {}
    void SetUid(uint32_t) override {}
    void SetGid(uint32_t) override {}
    uint32_t GetLinkCount() override { return m_links; }
    void IncLinkCount() override {}
    void DecLinkCount() override {}
    uint64_t GetBlockCount() override { return m_allocated / (m_superBlock->GetBlockSize() ? m_superBlock->GetBlockSize() : 1); }
    void SetBlockCount(uint64_t) override {}
    uint64_t GetSize() override { return m_size; }
    api::status_t SetSize(uint64_t) override { return api::ERR_WRITEPROTECTED; }
    api::status_t Flush() override { return api::OK; }
    api::status_t TruncateBlocks(uint64_t) override { return api::ERR_WRITEPROTECTED; }
    // The visible names ("com.apple.fs.symlink" and "com.apple.ResourceFork" are the system's own).
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    // A buffer size of 0 asks only for the length.
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }

    uint32_t VolumeIndex() const { return ApfsVolumeOf(m_id); }
    uint64_t Oid() const { return m_id & APFS_OID_MASK; }
    uint64_t ParentId() const { return m_parent; }
    // The device run of the data stream from block first (at most count
    // blocks, 0 = to the extent's end); device block all ones for a hole, a
    // run of 0 past the last extent.
    api::status_t LoadBlocks(uint64_t stream, uint64_t first, uint64_t count, uint64_t* physical, uint64_t* run);

private:
    struct Xattr {
        const uint8_t* name;
        uint64_t nameLength; // without the zero
        bool stream;
        uint64_t streamId;
        uint64_t length;
        const uint8_t* data; // embedded data
    };
    // Calls visit for each attribute of the list until it answers false.
    template <class F>
    void ForEachXattr(F&& visit) const;
    // Appends one attribute record of the tree to the list.
    api::status_t AddXattr(const ApfsEntry& e);
    // An attribute other than a link's target and the resource fork.
    bool HasVisibleXattrs() const;
    api::status_t FindXattr(const char* name, uint64_t nameLength, Xattr* found);
    // count bytes of an attribute from offset o.
    api::status_t ReadXattr(const Xattr& x, uint64_t o, void* buffer, uint64_t count);

    // Compressed files: the data in the "com.apple.decmpfs" attribute
    // (types 3 and 7) or in 64 KiB chunks of the resource fork (4 and 8).
    api::status_t ReadCompressed(uint64_t offset, uint64_t* done, uint8_t* buffer, uint64_t count);
    api::status_t ReadCompressedInline(uint32_t type, const Xattr& decmpfs, uint64_t offset, uint64_t* done,
                                       uint8_t* buffer, uint64_t count);
    api::status_t ReadCompressedFork(uint32_t type, uint64_t offset, uint64_t* done, uint8_t* buffer,
                                     uint64_t count);
    // Chunk tables as (fork offset, size) pairs, checked against the fork's
    // length; *bufferSize is what one wrapped chunk needs.
    api::status_t LoadZlibForkTable(const Xattr& fork, api::CMemBlock* table, uint64_t* count, uint64_t* bufferSize);
    api::status_t LoadLzvnForkTable(const Xattr& fork, api::CMemBlock* table, uint64_t* count, uint64_t* bufferSize);

    // The attributes, read with the inode: packed records of stream id (u64,
    // 0 when embedded), data length (u64), flags (u16), name length with its
    // zero (u16), the name and, when embedded, the data.
    uint8_t* m_xattrs = nullptr;
    uint64_t m_xattrCapacity = 0;
    uint64_t m_xattrBytes = 0;
    // One extent kept from the load: the first of the data or, for a
    // compressed file, of its resource fork. Length 0: none.
    uint64_t m_extentStream = 0;
    uint64_t m_extentBlock = 0; // all ones for a hole
    uint64_t m_extentLength = 0; // blocks

    uint64_t m_parent = 0;
    uint64_t m_stream = 0; // private_id: the data stream's object id
    uint64_t m_times[4] = {}; // create, modify, change, access (ns since 1970)
    uint64_t m_size = 0;
    bool m_forkMode = false;
    bool m_visibleXattrs = false; // an attribute other than the hidden ones
    uint32_t m_compression = 0; // decmpfs type of a compressed file, 0 when unknown
    uint64_t m_allocated = 0;
    uint32_t m_bsdFlags = 0;
    uint32_t m_links = 0;
    uint32_t m_owner = 0;
    uint32_t m_group = 0;
    uint16_t m_mode = 0;
};

class CApfsEnumerator final : public CUnixEnumerator {
public:
    explicit CApfsEnumerator(api::IMemoryManager* mm) : CUnixEnumerator(mm) {}
    ~CApfsEnumerator() override;
    api::status_t SetPosition(const uint64_t* position) override;
    uint32_t HashName(const uint8_t*, uint64_t) override { return 0; }
    api::status_t AddEntry(const uint8_t*, uint64_t, uint64_t, uint16_t) override { return api::ERR_WRITEPROTECTED; }

    // A private cursor on the directory's file-system tree.
    CApfsBPlusTree* cursor = nullptr;
    uint8_t scanning = 0; // the directory-record walk has started
};

// A directory of a volume, or (id 0x00FFFFFFFFFFFFFF) "Vorn_Volumes",
// which lists volumes 1 and up by name.
class CApfsDir final : public CUnixDir {
public:
    CApfsDir(api::IMemoryManager* mm, CUnixFileSystem* volume) : CUnixDir(mm, volume) {}
    api::status_t Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                       uint32_t length) override;
    uint64_t GetId() override { return m_objectId; }
    api::status_t FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) override;
    api::status_t FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                            CUnixInode** inode) override;
    CUnixDir* CreateDirObject() override;
    api::status_t CreateEnumerator(CUnixEnumerator** out) override;
    // From the directory's child count, without listing: all of it in the first count.
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override;
    api::status_t Unlink(uint8_t, const void*, uint64_t, CFSObject*) override { return api::ERR_WRITEPROTECTED; }
    api::status_t Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) override {
        return api::ERR_WRITEPROTECTED;
    }

private:
    CApfsFileSystem* Fs() const { return static_cast<CApfsFileSystem*>(m_volume); }
    // An entry's record (and inode when asked) from its id and name.
    api::status_t Describe(uint64_t id, const uint8_t* name, uint64_t length, FSObjectInfo* info, CUnixInode** inode);
    bool ListsVolumesDir() const;
    api::status_t FetchVolume(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode);
    // The entry of the enumerator's name, found through its hash.
    api::status_t LookUp(CApfsEnumerator* en, CApfsVolume* volume, FSObjectInfo* info, CUnixInode** inode);

    uint64_t m_objectId = 0;
};

// The factory of the mount loop (type bit 0x10000).
CFileSystem* CreateApfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                  api::ILog* log);

// The dump front end's hook: a map of the container's used blocks (bit n =
// block n, least significant bit first), the block count and log2 of the
// block size; *second is 0.
api::status_t GetApfsDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* second);

} // namespace VORN::apfs
