// Btrfs inodes and file data: the INODE_ITEM copy presented to the library,
// the file's EXTENT_DATA items (inline, regular, preallocated; uncompressed
// or zlib, LZO, zstd) and the decompressors they use.
#pragma once
#include <cstdint>
#include "api/compress.h"
#include "fslib/btrfstree.h"
#include "fslib/lzo.h"
#include "fslib/unixinode.h"

namespace VORN::Btrfs {

class CBtrFsSuperBlock;

inline constexpr uint32_t BTRFS_INODE_ITEM_SIZE = 160;
inline constexpr uint32_t BTRFS_MAX_EXTENT_RAM = 131072; // largest decompressed extent
inline constexpr uint32_t BTRFS_FILE_EXTENT_HEADER = 21;

// Btrfs's LZO framing: total length, then (u32 length, LZO1X data) segments;
// a segment header never crosses a 4 KiB boundary of the stream.
class CBtrfsLzoCompression : public CLzoCompression {
public:
    CBtrfsLzoCompression(api::IMemoryManager* mm, api::ILog* log) : CLzoCompression(mm, log) {}
    api::status_t SetLevel(int32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Compress(const void*, uint64_t, void*, uint64_t, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
    void Release() override;
};

// Decompressor kinds: 0 none, 1 zlib, 6 LZO (Btrfs framing), 7 zstd.
class UCompressFactory : public api::ICompressFactory {
public:
    UCompressFactory(api::IMemoryManager* mm, api::ILog* log) : m_memMgr(mm), m_log(log) {}
    void Release() override {}
    api::status_t CreateCompressor(uint32_t type, api::ICompress** out) override;

private:
    api::IMemoryManager* m_memMgr;
    api::ILog* m_log;
};

// The decompressors and buffers of compressed extents, one set per mounted
// volume (whose reads do not run concurrently). Made at first use and kept:
// made per extent, they cost a few hundred KiB of allocations each, which
// the C library hands back to the system after every extent.
class CBtrfsInflater : public UMemBased<CBtrfsInflater> {
public:
    CBtrfsInflater(api::IMemoryManager* mm, api::ILog* log) : UMemBased(mm), m_log(log) {}
    ~CBtrfsInflater();
    void Destroy() { Delete(this); }
    // The decompressor of an extent's compression byte (1 zlib, 2 LZO, 3 zstd).
    api::status_t Codec(uint8_t compression, api::ICompress** out);
    // src inflated into the volume's inflate buffer: *out, *produced bytes.
    api::status_t Inflate(uint8_t compression, const uint8_t* src, uint64_t srcLen, const uint8_t** out,
                          uint64_t* produced);
    // The extent stored at this device offset, read and inflated unless the
    // buffer still holds it: small sequential reads of one extent inflate it
    // once.
    api::status_t InflateStored(CBtrFsSuperBlock* sb, uint8_t compression, uint64_t device, uint64_t storedSize,
                                const uint8_t** out, uint64_t* produced);
    // A new device: what the buffer holds came from the old one.
    void Forget() { m_heldCompression = 0; }

private:
    api::status_t Buffers();

    api::ILog* m_log;
    api::ICompress* m_codecs[3] = {};
    uint8_t* m_buffers = nullptr; // stored bytes, then inflated bytes, BTRFS_MAX_EXTENT_RAM each
    uint64_t m_heldDevice = 0, m_heldStored = 0, m_heldProduced = 0;
    uint8_t m_heldCompression = 0; // 0: the inflate buffer holds no stored extent
};

// One EXTENT_DATA item of a file, read through its kind.
class CBtrfsExtent : public UMemBased<CBtrfsExtent> {
public:
    enum class Kind : uint8_t { Inline = 0, Regular = 1, Prealloc = 2 };
    // data/size: the item's data; fileOffset: its key offset.
    static api::status_t Create(api::IMemoryManager* mm, CBtrFsSuperBlock* sb, const uint8_t* data, uint32_t size,
                                uint64_t fileOffset, CBtrfsExtent** out);
    void Release();
    ~CBtrfsExtent();

    uint64_t GetLength() const;
    uint64_t GetStoredSize() const;
    // count bytes from position inside the extent; *done the bytes produced.
    api::status_t ReadAt(void* buffer, uint64_t count, uint64_t position, uint64_t* done);
    uint64_t FileOffset() const { return m_fileOffset; }

    CBtrfsExtent(api::IMemoryManager* mm, CBtrFsSuperBlock* sb, const uint8_t* data, uint32_t size, uint64_t fileOffset,
                 Kind kind, uint8_t compression)
        : UMemBased(mm), m_superBlock(sb), m_data(data), m_size(size), m_fileOffset(fileOffset), m_kind(kind),
          m_compression(compression) {}

private:
    CBtrFsSuperBlock* m_superBlock;
    const uint8_t* m_data;
    uint32_t m_size;
    uint64_t m_fileOffset;
    Kind m_kind;
    uint8_t m_compression; // 0 none, 1 zlib, 2 LZO, 3 zstd
};

class CBtrFsInode : public CUnixInode {
public:
    CBtrFsInode(api::IMemoryManager* mm) : CUnixInode(mm) {}
    ~CBtrFsInode() override;

    // item: the INODE_ITEM data, or null to look it up in tree.
    api::status_t Init(CBtrFsSuperBlock* sb, uint64_t id, CBtrfsTree* tree, const uint8_t* item);
    // Reads file data; bytes between extents (holes left out of the item
    // list) and past the last extent up to the size read as zeros.
    api::status_t ReadData(CBtrfsTree* tree, uint64_t position, uint64_t* done, void* buffer, uint64_t length,
                           bool write);
    bool IsFirstExtentInline(CBtrfsTree* tree);
    bool HasEa();
    uint64_t TreeId() const { return m_treeId; }
    const uint8_t* Item() const { return m_item; }
    // How a directory entry reached this inode, for the directory opened on
    // it: the same directory in the shadow tree (0: none), and whether the
    // entry was a subvolume entry.
    void SetEntryOrigin(uint64_t shadowId, bool subvolumeEntry) {
        m_shadowId = shadowId;
        m_subvolumeEntry = subvolumeEntry ? 1 : 0;
    }
    uint64_t ShadowId() const { return m_shadowId; }
    bool FromSubvolumeEntry() const { return m_subvolumeEntry != 0; }

    void Release() override;
    api::status_t ReadWrite(uint64_t, uint64_t*, void*, uint64_t, bool, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t MapBlocks(uint64_t, uint64_t, uint64_t*, uint64_t*, bool) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetInfo(CUnixFileSystem*, const FSObjectInfo*, uint32_t) override { return api::ERR_WRITEPROTECTED; }
    uint16_t GetMode() override;
    bool HasInlineData() override { return false; }
    uint32_t GetFlags() override;
    void AddFlags(uint32_t flags) override;
    void SetUid(uint32_t uid) override;
    void SetGid(uint32_t gid) override;
    uint32_t GetLinkCount() override;
    void IncLinkCount() override;
    void DecLinkCount() override;
    uint64_t GetBlockCount() override;
    void SetBlockCount(uint64_t) override {}
    uint64_t GetSize() override;
    api::status_t SetSize(uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Flush() override { return api::OK; }
    api::status_t TruncateBlocks(uint64_t) override { return api::ERR_WRITEPROTECTED; }
    // Extended attributes: the XATTR_ITEM entries of the inode.
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) override;
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override { return api::ERR_WRITEPROTECTED; }

private:
    CBtrFsSuperBlock* m_btrfs = nullptr;
    uint8_t* m_item = nullptr;
    uint64_t m_treeId = 0;
    uint64_t m_shadowId = 0;
    uint8_t m_subvolumeEntry = 0;
};

} // namespace VORN::Btrfs
