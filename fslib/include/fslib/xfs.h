// XFS volumes (type bit 0x2000), versions 4 and 5, mounted read-only on the
// unix base: the superblock and allocation-group headers, inodes with local,
// extent-list and block-map-tree data forks, short-form, block, leaf and node
// directories, extended attributes of every form, and the volume bitmap
// built from the free-space B+trees. On-disk structures are big-endian; each
// one kept is converted to host order once, right after it is read.
#pragma once
#include <cstdint>
#include "fslib/unixdir.h"
#include "fslib/unixenum.h"
#include "fslib/unixfs.h"
#include "fslib/unixinode.h"
#include "fslib/unixsuperblock.h"

namespace VORN {

// Presents an XFS volume through the generic unix file-system classes: the volume object reaches
// its superblock through Sb(), the superblock hands out inodes and allocation groups, and inodes
// and directories answer the base classes' virtual calls. Block numbers take two forms on the way:
// extents name XFS file-system blocks, and FsBlockToLinear turns those into device blocks.
// Directory changes are refused with ERR_NOTSUPPORTED, block allocation and attribute changes with
// ERR_WRITEPROTECTED. Some inode setters do change fields in memory, but nothing carries those
// changes to the device.
CFileSystem* CreateXfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                 api::ILog* log);

namespace Xfs {

inline constexpr uint32_t XFS_SB_MAGIC = 0x58465342;  // "XFSB"
inline constexpr uint32_t XFS_AGF_MAGIC = 0x58414746; // "XAGF"
inline constexpr uint32_t XFS_AGI_MAGIC = 0x58414749; // "XAGI"
inline constexpr uint32_t XFS_SB_SIZE = 512;
inline constexpr uint32_t XFS_AGF_SIZE = 220;
inline constexpr uint32_t XFS_AGI_SIZE = 336;
inline constexpr uint32_t XFS_MAX_VERSION = 5;
// The mask covers bits 0 to 2, so a feature word of 0x5 lies inside it while 0x8 does not.
inline constexpr uint32_t XFS_KNOWN_FEATURES = 0x7; // incompatible and read-only-compatible bits read here

// Byte offsets of the superblock fields read here (converted copy).
inline constexpr uint32_t XFS_SB_BLOCKSIZE = 4;
// These offsets carry no width; the reader names it in XfsGet. The block and inode counters and
// the root inode are read as 64-bit values, so this one covers bytes 8 to 15, and a 32-bit read
// would give half of a host-order word.
inline constexpr uint32_t XFS_SB_DBLOCKS = 8;
inline constexpr uint32_t XFS_SB_UUID = 32;
inline constexpr uint32_t XFS_SB_ROOTINO = 56;
inline constexpr uint32_t XFS_SB_AGBLOCKS = 84;
inline constexpr uint32_t XFS_SB_AGCOUNT = 88;
// Offsets 100, 102, 104 and 106 lie two bytes apart, so a read wider than 16 bits would pull in
// the neighbouring field.
inline constexpr uint32_t XFS_SB_VERSIONNUM = 100;
inline constexpr uint32_t XFS_SB_SECTSIZE = 102;
inline constexpr uint32_t XFS_SB_INODESIZE = 104;
inline constexpr uint32_t XFS_SB_INOPBLOCK = 106;
inline constexpr uint32_t XFS_SB_FNAME = 108;
// The label ends exactly where the next field starts (108 + 12 = 120), so a full 12-byte label has
// no terminating zero and its length must be bounded by this constant.
inline constexpr uint32_t XFS_SB_LABEL_SIZE = 12;
inline constexpr uint32_t XFS_SB_BLOCKLOG = 120;
inline constexpr uint32_t XFS_SB_INODELOG = 122;
// An inode number keeps the slot within its block in this many low bits. With 4096-byte blocks and
// 512-byte inodes there are 8 slots and the log is 3: inode 131 = 16 * 8 + 3 is slot 3 of block
// 16, at byte 1536.
inline constexpr uint32_t XFS_SB_INOPBLOG = 123;
// An XFS block number holds the group above this many low bits and the block within the group in
// them. The log is rounded up, so the numbers have gaps: with 1000 blocks per group it is 10, and
// number 2053 = 2 * 1024 + 5 means block 5 of group 2, which is linear block 2 * 1000 + 5 = 2005.
inline constexpr uint32_t XFS_SB_AGBLKLOG = 124;
inline constexpr uint32_t XFS_SB_INPROGRESS = 126;
inline constexpr uint32_t XFS_SB_ICOUNT = 128;
inline constexpr uint32_t XFS_SB_IFREE = 136;
inline constexpr uint32_t XFS_SB_FDBLOCKS = 144;
// The directory block is the file-system block shifted left by this log: 4096-byte blocks and a
// log of 2 give 16384 bytes.
inline constexpr uint32_t XFS_SB_DIRBLKLOG = 192;
inline constexpr uint32_t XFS_SB_FEATURES2 = 200;
inline constexpr uint32_t XFS_SB_COMPAT = 208;
inline constexpr uint32_t XFS_SB_RO_COMPAT = 212;
inline constexpr uint32_t XFS_SB_INCOMPAT = 216;
inline constexpr uint32_t XFS_SB_LOG_INCOMPAT = 220;
inline constexpr uint32_t XFS_SB_CRC = 224;

// Host-order reads of a converted copy.
template <typename T>
inline T XfsGet(const void* base, uint32_t offset) {
    // The byte copy allows offsets that are not aligned for T and avoids reading a byte buffer
    // through another type. Neither base nor offset is tested: the caller must know that offset +
    // sizeof(T) stays within the copy.
    T v;
    __builtin_memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
    return v;
}

// The directory and attribute name hash, byte-swapped so that it compares
// with the on-disk (big-endian) hash words read as host integers.
uint32_t XfsNameHash(const uint8_t* name, uint64_t length);
// The same hash before the byte swap.
uint32_t XfsNameHashRaw(const uint8_t* name, uint64_t length);

class CXfsSuperBlock;
class CXfsBTree;
class CXfsAttrEnumerator;

// One allocation group: its converted AGF and AGI copies.
class CXfsGroup : public UMemBased<CXfsGroup> {
public:
    // Nothing is read here; that is left to Load. The superblock pointer is stored with no
    // reference taken, so the group must not outlive it.
    CXfsGroup(api::IMemoryManager* mm, CXfsSuperBlock* sb, uint32_t number)
        : UMemBased(mm), m_superBlock(sb), m_number(number) {}
    ~CXfsGroup();
    void Destroy() { Delete(this); }
    // Reads and checks both headers. ERR_NOTRECOGNIZED for a wrong magic or version.
    api::status_t Load();
    // Group-relative root block of the free-space-by-block tree.
    uint32_t FreeSpaceRoot() const { return m_agf ? XfsGet<uint32_t>(m_agf, 16) : 0; }
    uint32_t Number() const { return m_number; }

private:
    CXfsSuperBlock* m_superBlock;
    // While this is null FreeSpaceRoot answers 0. That cannot be mistaken for a tree root, because
    // block 0 of a group holds the superblock or its copy.
    uint8_t* m_agf = nullptr;
    uint8_t* m_agi = nullptr;
    uint32_t m_number;
};

class CXfsSuperBlock final : public CUnixSuperBlock {
public:
    CXfsSuperBlock(api::IMemoryManager* mm, api::ILog* log) : CUnixSuperBlock(mm, log) {}
    ~CXfsSuperBlock() override;

    api::status_t Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                       uint64_t options) override;
    // The pointer leads to the host-order copy itself, not to the sector as stored on disk, so a
    // write through it would change what the counters below report.
    void* GetRawSuperBlock() override { return m_sb; }
    api::status_t Flush() override;
    // This is the superblock's recorded counter; no free-space tree is walked for it. Zero means
    // either that no block is free or that no superblock is loaded.
    uint64_t GetFreeBlocks() override { return m_sb ? XfsGet<uint64_t>(m_sb, XFS_SB_FDBLOCKS) : 0; }
    uint64_t GetTotalBlocks() override { return m_sb ? XfsGet<uint64_t>(m_sb, XFS_SB_DBLOCKS) : 0; }
    uint64_t GetTotalInodes() override { return m_sb ? XfsGet<uint64_t>(m_sb, XFS_SB_ICOUNT) : 0; }
    uint64_t GetFreeInodes() override { return m_sb ? XfsGet<uint64_t>(m_sb, XFS_SB_IFREE) : 0; }
    // Reserves nothing: the answer is OK with *id set to 0, and a null id is accepted.
    api::status_t AllocateInodeId(uint64_t* id) override {
        if (id) *id = 0;
        return api::OK;
    }
    api::status_t GetInode(uint64_t id, bool create, CUnixInode** out) override;
    api::status_t DeleteInode(CUnixInode*) override { return api::ERR_WRITEPROTECTED; }
    api::status_t ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) override;
    api::status_t AllocateBlocks(uint64_t, uint64_t, uint64_t*, uint64_t*) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t FreeBlocks(uint64_t, uint64_t, bool) override { return api::ERR_WRITEPROTECTED; }

    // Linear (device) block of an XFS file-system block number.
    uint64_t FsBlockToLinear(uint64_t fsblock) const;
    // Linear block and byte offset of an inode; false when the inode lies
    // outside the volume.
    bool InodeLocation(uint64_t ino, uint64_t* block, uint32_t* offset) const;
    // With 4 groups, number 3 reads the last slot and number 4 answers null, so a group number
    // computed from disk data can be passed in and the result tested. While the count is 0 the
    // null array is never indexed.
    CXfsGroup* GetGroup(uint32_t number) const { return number < m_groupCount ? m_groups[number] : nullptr; }
    uint32_t GroupCount() const { return m_groupCount; }
    uint32_t BlocksPerGroup() const { return m_agBlocks; }
    uint8_t Version() const { return m_version; }
    // Unlike the counters above, this does not test m_sb, so the superblock copy must be in place
    // before the call.
    uint64_t RootInode() const { return XfsGet<uint64_t>(m_sb, XFS_SB_ROOTINO); }
    // Directory entries carry a file-type byte.
    bool HasFileType() const;
    // Directory block size in bytes (a power-of-two multiple of the block size).
    uint32_t DirBlockSize() const { return m_dirBlockSize; }

private:
    void DumpParameters();
    // A checksum over the sector holds only for the on-disk byte order, so it has to be computed
    // before the copy is converted. Both values arrive as arguments.
    api::status_t Check(uint32_t storedCrc, uint32_t computedCrc);

    uint8_t* m_sb = nullptr;
    CXfsGroup** m_groups = nullptr;
    // GetGroup trusts this as its bound, so it must not exceed the number of slots in m_groups.
    uint32_t m_groupCount = 0;
    uint32_t m_agBlocks = 0;
    uint8_t m_version = 0;
    uint32_t m_groupArraySize = 0;
    uint32_t m_dirBlockSize = 0;
};

// Packed extent (both halves in host order) decoded.
struct XfsExtent {
    uint64_t offset; // in the file, blocks
    uint64_t block;  // XFS file-system block number
    uint32_t count;
    // The blocks are allocated but were never written: they must read as zeros, not as what the
    // device holds there.
    bool unwritten;
};
// The 128 bits hold, from the top, a 1-bit unwritten flag, a 54-bit file offset, a 52-bit block
// number and a 21-bit count, so the block number straddles both halves. For example l0 = 0x1400
// and l1 = 0xA00003 decode to offset 10, block 5, count 3, written.
XfsExtent XfsDecodeExtent(uint64_t l0, uint64_t l1);

class CXfsInode final : public CUnixInode {
public:
    explicit CXfsInode(api::IMemoryManager* mm) : CUnixInode(mm) {}
    ~CXfsInode() override;

    // Until this has run, both fork pointers are null and the format, size and counts are zero.
    api::status_t Read(CXfsSuperBlock* sb, uint64_t ino, bool create);

    api::status_t ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                            uint32_t flags) override;
    api::status_t MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                            bool allocate) override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetInfo(CUnixFileSystem*, const FSObjectInfo*, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    uint16_t GetMode() override { return m_mode; }
    // Format 1 is the local form: the fork bytes are the contents themselves, so there is no block
    // to map.
    bool HasInlineData() override { return m_format == 1; }
    uint32_t GetFlags() override { return m_flags; }
    // The field has 16 bits, so higher bits of the argument are dropped: 0x10001 sets bit 0 alone.
    void AddFlags(uint32_t flags) override { m_flags = uint16_t(m_flags | flags); }
    // The new owner lives in this object alone, since Flush answers OK without writing anything.
    void SetUid(uint32_t uid) override { m_uid = uid; }
    void SetGid(uint32_t gid) override { m_gid = gid; }
    uint32_t GetLinkCount() override { return m_links; }
    void IncLinkCount() override { ++m_links; }
    void DecLinkCount() override { --m_links; }
    uint64_t GetBlockCount() override { return m_nblocks; }
    void SetBlockCount(uint64_t) override {}
    uint64_t GetSize() override { return m_size; }
    api::status_t SetSize(uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Flush() override { return api::OK; }
    api::status_t TruncateBlocks(uint64_t) override { return api::ERR_WRITEPROTECTED; }
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }

    // Attribute-fork blocks from first: *read gets how many were read (at
    // least 1 on success). ERR_NOMATCH when first is not mapped.
    api::status_t ReadAttrBlocks(uint64_t first, void* buffer, uint64_t count, uint64_t* read);

    CXfsSuperBlock* Sb() const { return static_cast<CXfsSuperBlock*>(m_superBlock); }
    uint8_t Version() const { return m_version; }
    uint8_t Format() const { return m_format; }
    // A borrowed pointer into the inode's own memory: use it no longer than the inode lives and no
    // further than DataForkSize bytes.
    const uint8_t* DataFork() const { return m_dataFork; }
    uint32_t DataForkSize() const { return m_dataForkSize; }
    const uint8_t* AttrFork() const { return m_attrFork; }
    uint32_t AttrForkSize() const { return m_attrForkSize; }
    uint8_t AttrFormat() const { return m_attrFormat; }
    uint32_t AttrExtents() const { return m_attrExtents; }

private:
    // Mapping of one fork: format, fork bytes (converted), record count.
    api::status_t MapFork(bool attr, uint64_t v, uint64_t count, uint64_t lastBlock, uint64_t* dev,
                          uint64_t* run);
    // In the tree format the fork holds just the root node, so finding block v means descending
    // through blocks read from the volume. An extent-list fork already has its records in memory.
    api::status_t MapTree(const uint8_t* fork, uint32_t forkSize, uint64_t v, uint64_t lastBlock, uint64_t* dev,
                          uint64_t* run);
    // Works in place and must run once per fork, because a second pass would swap the words back
    // to disk order. The format matters since extent records are pairs of 64-bit words, while
    // local data cannot be swapped as such.
    api::status_t ConvertFork(uint8_t* fork, uint32_t size, uint8_t format, uint32_t records);

    uint8_t* m_core = nullptr;
    uint8_t* m_dataFork = nullptr;
    uint8_t* m_attrFork = nullptr;
    CXfsAttrEnumerator* m_attrEnum = nullptr;
    CXfsBTree* m_tree = nullptr;
    uint32_t m_dataForkSize = 0;
    uint32_t m_attrForkSize = 0;
    uint16_t m_mode = 0;
    uint8_t m_version = 0;
    // Selects how the data fork is understood: 1 is local data, 2 an extent list, 3 the root of a
    // block-map tree.
    uint8_t m_format = 0;
    uint8_t m_attrFormat = 0;
    uint32_t m_uid = 0, m_gid = 0, m_links = 0;
    uint32_t m_atime = 0, m_mtime = 0, m_ctime = 0;
    uint64_t m_size = 0, m_nblocks = 0;
    uint32_t m_extents = 0;
    uint32_t m_attrExtents = 0;
    uint16_t m_flags = 0;
};

// Only lookup, enumeration and making directory objects do work here. The calls that would create,
// link, rename or remove an entry return at once without looking at their arguments, so their
// output pointers stay unset.
class CXfsDir final : public CUnixDir {
public:
    CXfsDir(api::IMemoryManager* mm, CUnixFileSystem* volume) : CUnixDir(mm, volume) {}
    api::status_t CreateSpecial(uint8_t, const void*, uint64_t, uint16_t, uint32_t, const char*,
                                CFSObject**) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t CreateDir(uint8_t, const void*, uint64_t, CDir**) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CreateFile(uint8_t, const void*, uint64_t, CFile**) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CreateSymlink(uint8_t, const void*, uint64_t, const char*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Unlink(uint8_t, const void*, uint64_t, CFSObject*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CreateLink(CFSObject*, uint8_t, const void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) override;
    api::status_t FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                            CUnixInode** inode) override;
    CUnixDir* CreateDirObject() override;
    api::status_t CreateEnumerator(CUnixEnumerator** out) override;
};

class CXfsFileSystem final : public CUnixFileSystem {
public:
    CXfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    void Destroy() override { Delete(this); }

    using CUnixFileSystem::OpenById;
    // The using declaration keeps the base class's overloads of this name visible; without it this
    // override would hide them.
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) override;
    const char* GetFsName() override { return "xfs"; }
    uint64_t GetFsType() override { return FS_TYPE_XFS; }
    void GetVersion(uint8_t* major, uint8_t* minor) override;
    uint8_t* GetVolumeId(uint64_t* length) override;
    uint8_t* GetLabel(uint64_t* length) override;
    bool IsDirty() override { return false; }
    void SetDirty(bool) override {}
    // The largest 64-bit value, so comparing a size against it never rejects one.
    uint64_t GetMaxFileSize() override { return ~0ull; }
    uint32_t GetMaxNameLength() override { return 256; }
    uint32_t GetMaxLabelLength() override { return XFS_SB_LABEL_SIZE; }
    api::status_t OnGetBadBlocks() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsShrink() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsShrink() override { return api::ERR_NOTSUPPORTED; }
    api::status_t InitFs(uint64_t* outFlags) override;

    CXfsSuperBlock* Sb() const { return static_cast<CXfsSuperBlock*>(m_superBlock); }

private:
    uint8_t* m_sbCopy = nullptr;
};

} // namespace Xfs
} // namespace VORN
