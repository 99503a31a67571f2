// "tufs": a minimal unix-like file system derived from the unix base, used
// to test the base on a RAM device. Block 0 holds the header, then one block
// per inode, then the allocation bitmap, then data. Inodes map data with up
// to eight extents or keep it inline; directories hold 64-byte entries.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "fslib/unixdir.h"
#include "fslib/unixenum.h"
#include "fslib/unixfile.h"
#include "fslib/unixfs.h"
#include "fslib/unixinode.h"
#include "fslib/unixsuperblock.h"
#include "unix_test_doubles.h"

namespace unixtest {

// Builds a small volume image in memory and serves it through the unix base classes, so that the
// base can be run without a real disk. Format must write the image first; TFs::InitFs then creates
// the superblock, which reads block 0 into hdr, and opens the root directory on inode 1. Directory
// work runs from TDir through TInode::ReadWrite and MapBlocks down to the superblock's block
// calls. The objects share hdr, whose counters change in memory and reach block 0 when the
// superblock is flushed. Inodes follow the same pattern: change d, mark dirty, and let Flush copy
// the record into its block.
inline constexpr char kMagic[4] = {'T', 'U', 'F', 'S'};
inline constexpr uint32_t kStateClean = 1;

// Copied to and from block 0 as raw bytes, so the order and width of the fields are the disk
// format. It takes 152 bytes and must stay within the smallest accepted block of 512.
struct Header {
    char magic[4];
    uint32_t blockSize;
    uint64_t totalBlocks;
    uint64_t freeBlocks;
    uint64_t totalInodes;
    uint64_t freeInodes;
    uint32_t state; // kStateClean or 0
    uint32_t readOnly;
    uint8_t uuid[16];
    uint8_t label[64];
    // Inode n lies in block inodeStart + n. With the value 1 from Format, the root (id 1) is in
    // block 2 and block 1 belongs to the unused id 0.
    uint64_t inodeStart;  // block of inode 0
    uint64_t bitmapStart; // first bitmap block
    // Next id to hand out. It only grows, so ids are not reused during the life of a volume.
    uint64_t nextInode;
};

// Maps a run of file blocks to a run of device blocks, all counted in blocks. Length 0 marks an
// unused slot, so a live extent must cover at least one block.
struct Extent {
    uint32_t logical, device, length;
};

// Stored as raw bytes at the start of the inode's own block, 136 bytes long. Mode 0 means that the
// inode is not in use; GetInode relies on this.
struct DiskInode {
    uint16_t mode;
    uint16_t links;
    uint32_t uid, gid, flags;
    uint64_t size;
    uint64_t blockCount;
    uint8_t inlineData;
    uint8_t compressed;
    uint8_t pad[6];
    Extent extents[8];
};
// Inline data starts right behind the record in the same block, so adding a field to DiskInode
// moves it.
inline constexpr uint32_t kInlineAt = sizeof(DiskInode);

// Directory entry in a directory's data.
struct DirEntry {
    uint64_t id;
    uint8_t nameLength;
    char name[55];
};
// Entries are found by multiplying the slot index by this size and counted by dividing the
// directory size by it. 8 + 1 + 55 bytes give 64, which leaves no padding; the name has no
// terminator and relies on nameLength.
static_assert(sizeof(DirEntry) == 64);

// Writes an empty volume: header, inode table, bitmap, root directory (id 1).
inline void Format(RamDevice& dev, uint32_t blockSize, uint64_t totalBlocks, uint64_t totalInodes,
                   bool readOnly = false) {
    Header h{};
    std::memcpy(h.magic, kMagic, 4);
    h.blockSize = blockSize;
    h.totalBlocks = totalBlocks;
    h.totalInodes = totalInodes;
    // Ids 0 and 1 are taken: 0 marks a free directory slot and 1 is the root. With 32 inodes 30
    // remain, which are ids 2 to 31.
    h.freeInodes = totalInodes - 2;
    h.state = kStateClean;
    h.readOnly = readOnly ? 1 : 0;
    for (int i = 0; i < 16; ++i) h.uuid[i] = uint8_t(0xA0 + i);
    std::memcpy(h.label, "tufs-label", 10);
    h.inodeStart = 1;
    h.bitmapStart = 1 + totalInodes;
    h.nextInode = 2;
    // One bit per block, rounded up to whole blocks: 256 blocks need 32 bytes, so one block of
    // 1024 bytes. With 32 inodes the bitmap starts at block 33, used is 34 and 222 blocks are
    // free.
    const uint64_t bitmapBlocks = (totalBlocks / 8 + blockSize - 1) / blockSize;
    const uint64_t used = h.bitmapStart + bitmapBlocks;
    h.freeBlocks = totalBlocks - used;
    // Only grows the device; one that is already larger keeps its size.
    if (dev.data.size() < totalBlocks * blockSize) dev.data.resize(totalBlocks * blockSize);
    // Clearing old content matters beyond the bitmap: a zeroed inode block has mode 0 and so
    // counts as absent.
    std::fill(dev.data.begin(), dev.data.end(), 0);
    std::memcpy(dev.data.data(), &h, sizeof(h));
    // Marks the header, the inode table and the bitmap itself as used. MapBlocks starts its search
    // at bitmapStart and would otherwise hand out the bitmap's own block.
    for (uint64_t b = 0; b < used; ++b) dev.data[h.bitmapStart * blockSize + b / 8] |= uint8_t(1u << (b % 8));
    // Size 0 and no extents make an empty directory; its first entry allocates its first data
    // block.
    DiskInode root{};
    root.mode = 040755;
    root.links = 2;
    std::memcpy(dev.data.data() + (h.inodeStart + 1) * blockSize, &root, sizeof(root));
}

// Keeps the header in memory as hdr and does allocation directly on the bitmap blocks. Changes to
// hdr must set m_dirty, or Flush will not copy them to block 0.
class TSuperBlock final : public VORN::CUnixSuperBlock {
public:
    TSuperBlock(api::IMemoryManager* mm, api::ILog* log) : CUnixSuperBlock(mm, log) {}

    Header hdr{};
    std::vector<std::pair<uint64_t, uint64_t>> freed; // FreeBlocks calls
    int failFreeCall = 0;                            // 1-based call that fails, 0 never
    VORN::CUnixBlockPtr pinned;                      // a block the superblock holds for its life

    using CUnixSuperBlock::m_lruLimit;

    api::status_t Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time, uint64_t) override {
        if (api::status_t st = CheckCaches()) return st;
        m_device = device;
        m_strMgr = sm;
        m_time = time;
        m_sectorSize = device->GetSectorSize();
        // Read by byte offset because the block size is only known once the header is here. The
        // device is stored first, since the read depends on it.
        if (api::status_t st = ReadBytes(0, &hdr, sizeof(hdr))) return st;
        // A wrong magic and a block size below 512 give the same answer: this is not a tufs
        // volume. The lower limit also ensures that Header and DiskInode fit in one block.
        if (std::memcmp(hdr.magic, kMagic, 4) != 0 || hdr.blockSize < 512) return api::ERR_NOTRECOGNIZED;
        m_blockSize = hdr.blockSize;
        m_sectorsPerBlock = m_blockSize / m_sectorSize;
        m_readOnly = hdr.readOnly ? 1 : 0;
        return api::OK;
    }
    void* GetRawSuperBlock() override { return &hdr; }
    // Copies hdr into block 0 before the base flush, so that the header can go out with the same
    // flush. m_dirty is cleared only on success, so a failed flush copies the header again next
    // time. A read-only volume skips the copy.
    api::status_t Flush() override {
        if (m_dirty && !m_readOnly) {
            VORN::CUnixBlockPtr p;
            if (api::status_t st = p.Read(this, 0)) return st;
            std::memcpy(p.Data(), &hdr, sizeof(hdr));
            (void)p.SetDirty(true);
        }
        api::status_t st = CUnixSuperBlock::Flush();
        if (st == api::OK) m_dirty = 0;
        return st;
    }
    uint64_t GetFreeBlocks() override { return hdr.freeBlocks; }
    uint64_t GetTotalBlocks() override { return hdr.totalBlocks; }
    uint64_t GetTotalInodes() override { return hdr.totalInodes; }
    uint64_t GetFreeInodes() override { return hdr.freeInodes; }
    api::status_t AllocateInodeId(uint64_t* id) override {
        // Ids stop at totalInodes - 1, the last one that GetInode accepts.
        if (hdr.nextInode >= hdr.totalInodes) return api::ERR_NOSPACE;
        *id = hdr.nextInode++;
        --hdr.freeInodes;
        m_dirty = 1;
        return api::OK;
    }
    api::status_t GetInode(uint64_t id, bool create, VORN::CUnixInode** out) override;
    api::status_t DeleteInode(VORN::CUnixInode*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) override {
        return ReadBytes(hdr.bitmapStart * m_blockSize + firstByte, buffer, count);
    }
    // Finds the bitmap block first, then the byte and bit in it. With 1024-byte blocks one bitmap
    // block covers 8192 bits, so block 9000 is bit 808 of the second one: byte 101, bit 0.
    bool BitUsed(uint64_t b) {
        VORN::CUnixBlockPtr p;
        const uint64_t bitsPerBlock = uint64_t{m_blockSize} * 8;
        // An unreadable bitmap block counts as used, so AllocateBlocks does not hand out blocks
        // whose state is unknown.
        if (p.Read(this, hdr.bitmapStart + b / bitsPerBlock)) return true;
        const uint64_t bit = b % bitsPerBlock;
        return (p.Data()[bit / 8] >> (bit % 8)) & 1;
    }
    api::status_t SetBits(uint64_t first, uint64_t count, bool used) {
        const uint64_t bitsPerBlock = uint64_t{m_blockSize} * 8;
        for (uint64_t b = first; b < first + count; ++b) {
            VORN::CUnixBlockPtr p;
            if (api::status_t st = p.Read(this, hdr.bitmapStart + b / bitsPerBlock)) return st;
            const uint64_t bit = b % bitsPerBlock;
            if (used)
                p.Data()[bit / 8] |= uint8_t(1u << (bit % 8));
            else
                p.Data()[bit / 8] &= uint8_t(~(1u << (bit % 8)));
            (void)p.SetDirty(true);
        }
        // The counter moves by the full count without looking at the old bits. Callers must pass a
        // run that is wholly in the opposite state; AllocateBlocks checks this with BitUsed.
        if (used)
            hdr.freeBlocks -= count;
        else
            hdr.freeBlocks += count;
        m_dirty = 1;
        return api::OK;
    }
    // Takes the first free block at or above goal and extends the run until count, a used block or
    // the end of the volume. The run may be shorter than asked, so callers must go by *allocated:
    // asking for 8 with only 34 to 36 free in a row gives 34 and 3. Blocks below goal are not
    // searched.
    api::status_t AllocateBlocks(uint64_t goal, uint64_t count, uint64_t* first, uint64_t* allocated) override {
        if (m_readOnly) return api::ERR_WRITEPROTECTED;
        for (uint64_t b = goal; b < hdr.totalBlocks; ++b) {
            if (BitUsed(b)) continue;
            uint64_t n = 1;
            while (n < count && b + n < hdr.totalBlocks && !BitUsed(b + n)) ++n;
            if (api::status_t st = SetBits(b, n, true)) return st;
            *first = b;
            *allocated = n;
            return api::OK;
        }
        return api::ERR_NOSPACE;
    }
    api::status_t FreeBlocks(uint64_t first, uint64_t count, bool drop) override {
        // Logged before the failure test, so the size of the list is the number of the current
        // call and a refused call is recorded too. The refusal comes before any bit changes.
        freed.emplace_back(first, count);
        if (failFreeCall && int(freed.size()) == failFreeCall) return api::ERR_WRITE;
        if (drop)
            for (uint64_t b = first; b < first + count; ++b) (void)DiscardBlock(b);
        if (hdr.bitmapStart == 0) return api::OK; // bare superblock of the cache tests
        return SetBits(first, count, false);
    }
};

// Works on memory copies of the record (d) and the inline bytes; Load fills them and Flush puts
// them back. Whoever changes d must see that m_dirty gets set, or the change is lost with the
// object.
class TInode final : public VORN::CUnixInode {
public:
    TInode(api::IMemoryManager* mm, TSuperBlock* sb, uint64_t id) : CUnixInode(mm), m_sb(sb) {
        m_id = id;
        m_superBlock = sb;
    }
    ~TInode() override {
        // A size still pending at the end of the object's life becomes the stored size, and the
        // dirty flag makes the Flush below write it. This must happen here: once the base
        // destructor runs, a virtual call no longer reaches TInode::Flush.
        if (!m_sizeSettled) {
            d.size = m_pendingSize;
            SettleSize();
            m_dirty = 1;
        }
        (void)Flush();
    }

    DiskInode d{};
    static inline int destroyed = 0;

    uint64_t Block() const { return m_sb->hdr.inodeStart + m_id; }
    uint8_t* Inline() { return m_inline; }
    uint64_t InlineCapacity() const { return m_sb->GetBlockSize() - kInlineAt; }

    api::status_t Load() {
        VORN::CUnixBlockPtr p;
        if (api::status_t st = p.Read(m_sb, Block())) return st;
        std::memcpy(&d, p.Data(), sizeof(d));
        // Bounded by both the buffer and the rest of the block: 376 bytes with 512-byte blocks,
        // 512 bytes with 1024-byte blocks.
        std::memcpy(m_inline, p.Data() + kInlineAt, std::min<uint64_t>(sizeof(m_inline), InlineCapacity()));
        return api::OK;
    }
    api::status_t Flush() override {
        if (!m_dirty || m_sb->IsReadOnly()) return api::OK;
        VORN::CUnixBlockPtr p;
        // The block is read before it is changed, so that bytes outside the record and the inline
        // area survive.
        if (api::status_t st = p.Read(m_sb, Block())) return st;
        std::memcpy(p.Data(), &d, sizeof(d));
        std::memcpy(p.Data() + kInlineAt, m_inline, std::min<uint64_t>(sizeof(m_inline), InlineCapacity()));
        (void)p.SetDirty(true);
        m_dirty = 0;
        return api::OK;
    }
    bool IsCompressed() override { return d.compressed != 0; }
    static inline bool zeroRuns = false; // every mapping answers a run of no blocks
    // Answers for the run that starts at first, which may be shorter than count, so callers must
    // loop by *run. A mapped block gives its device block, a hole gives all ones in *dev, and a
    // hole with allocate set is filled with new blocks.
    api::status_t MapBlocks(uint64_t first, uint64_t count, uint64_t* dev, uint64_t* run, bool allocate) override {
        if (zeroRuns) {
            *dev = 0;
            *run = 0;
            return api::OK;
        }
        uint64_t nextStart = ~0ull;
        for (const Extent& e : d.extents) {
            if (e.length == 0) continue;
            // With an extent of 6 blocks at logical 4 and device 40, first 7 and count 10 give
            // device block 43 and a run of 3.
            if (first >= e.logical && first < uint64_t{e.logical} + e.length) {
                *dev = e.device + (first - e.logical);
                *run = std::min<uint64_t>(e.logical + e.length - first, count);
                return api::OK;
            }
            // Remembers the nearest extent behind first, so that the hole ends where it begins.
            // With first 6, count 8 and an extent at 10, the hole is 4 blocks; allocating more
            // would overlap that extent.
            if (e.logical > first) nextStart = std::min<uint64_t>(nextStart, e.logical);
        }
        const uint64_t hole = std::min(count, nextStart - first);
        if (!allocate) {
            *dev = ~0ull;
            *run = hole;
            return api::OK;
        }
        uint64_t got = 0, at = 0;
        if (api::status_t st = m_sb->AllocateBlocks(m_sb->hdr.bitmapStart, hole, &at, &got)) return st;
        Extent* slot = nullptr;
        // An extent can grow only when the new run follows it both in the file and on the device.
        // {0, 40, 2} becomes {0, 40, 3} when file block 2 lands on device block 42; on any other
        // device block a new slot is needed.
        for (Extent& e : d.extents)
            if (e.length && uint64_t{e.logical} + e.length == first && uint64_t{e.device} + e.length == at) {
                e.length += uint32_t(got); // continues the extent before it
                slot = &e;
                break;
            }
        // The test on slot makes this take the first unused extent only, and none when the run was
        // merged above.
        for (Extent& e : d.extents)
            if (!slot && e.length == 0) {
                slot = &e;
                *slot = Extent{uint32_t(first), uint32_t(at), uint32_t(got)};
            }
        if (!slot) return api::ERR_NOSPACE;
        d.blockCount += got;
        m_dirty = 1;
        *dev = at;
        *run = got;
        return api::OK;
    }
    // Serves inline data from memory and other data block by block, with *done counting the bytes
    // finished, also when an error ends the loop early. Reads are not cut off at the file size, so
    // callers such as Lookup must keep within it themselves.
    api::status_t ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                            uint32_t) override {
        *done = 0;
        auto* bytes = static_cast<uint8_t*>(buffer);
        if (write && m_sb->IsReadOnly()) return api::ERR_WRITEPROTECTED;
        if (d.inlineData) {
            if (offset + length > InlineCapacity()) return api::ERR_NOSPACE;
            if (write) {
                std::memcpy(m_inline + offset, bytes, length);
                d.size = std::max(d.size, offset + length);
                m_dirty = 1;
            } else {
                std::memcpy(bytes, m_inline + offset, length);
            }
            *done = length;
            return api::OK;
        }
        const uint32_t bs = m_sb->GetBlockSize();
        std::vector<uint8_t> block(bs);
        while (*done < length) {
            const uint64_t pos = offset + *done;
            const uint64_t in = pos % bs;
            // Stops at the block's end or the request's end. With 1024-byte blocks, offset 1000
            // and length 100 take 24 bytes from the first block and 76 from the next.
            const uint64_t n = std::min<uint64_t>(bs - in, length - *done);
            uint64_t dev = 0, run = 0;
            // Passing write as allocate means that a write gets a block for a hole, so only reads
            // see the all-ones answer, which they return as zeros.
            if (api::status_t st = MapBlocks(pos / bs, 1, &dev, &run, write)) return st;
            if (dev == ~0ull) {
                std::memset(block.data(), 0, bs);
            } else if (api::status_t st = m_sb->ReadBlocks(dev, block.data(), 1)) {
                return st;
            }
            // The block was read above even for a write, because only n bytes of it are replaced
            // and the rest must go back unchanged.
            if (write) {
                std::memcpy(block.data() + in, bytes + *done, n);
                if (api::status_t st = m_sb->WriteBlocks(dev, block.data(), 1)) return st;
            } else {
                std::memcpy(bytes + *done, block.data() + in, n);
            }
            *done += n;
        }
        // The size grows only after the whole request is written, and a write inside the file
        // leaves it alone.
        if (write && offset + length > d.size) {
            d.size = offset + length;
            m_dirty = 1;
        }
        return api::OK;
    }
    api::status_t GetInfo(VORN::FSObjectInfo* info) override {
        info->id = m_id;
        info->mode = d.mode;
        info->linkCount = d.links;
        info->owner = d.uid;
        info->group = d.gid;
        info->dataSize = info->validSize = d.size;
        info->allocatedSize = GetAllocatedBytes();
        uint32_t attributes = VORN::FS_ATTR_POSIX_VALID;
        // Types other than directory, symlink and regular file, such as devices or sockets, get
        // the unix-family attribute.
        switch (d.mode & VORN::UNIX_MODE_TYPE) {
        case VORN::UNIX_MODE_DIR: attributes |= VORN::FS_ATTR_DIRECTORY; break;
        case VORN::UNIX_MODE_SYMLINK: attributes |= VORN::FS_ATTR_REPARSE; break;
        case VORN::UNIX_MODE_FILE: break;
        default: attributes |= VORN::FS_ATTR_UNIX_FAMILY;
        }
        info->attributes = attributes;
        return api::OK;
    }
    // One flag covers owner, group and permissions together. The type bits stay as they are: mode
    // 040755 with a requested 0100700 becomes 040700. Other requested changes are ignored and
    // still answer OK.
    api::status_t SetInfo(VORN::CUnixFileSystem*, const VORN::FSObjectInfo* info, uint32_t present) override {
        if (present & VORN::FS_SET_OWNER) {
            d.uid = info->owner;
            d.gid = info->group;
            d.mode = uint16_t((d.mode & VORN::UNIX_MODE_TYPE) | (info->mode & 07777));
            m_dirty = 1;
        }
        return api::OK;
    }
    uint16_t GetMode() override { return d.mode; }
    bool HasInlineData() override { return d.inlineData != 0; }
    uint32_t GetFlags() override { return d.flags; }
    void AddFlags(uint32_t f) override { d.flags |= f; }
    void SetUid(uint32_t uid) override { d.uid = uid; }
    void SetGid(uint32_t gid) override { d.gid = gid; }
    uint32_t GetLinkCount() override { return d.links; }
    // Like the other small setters here, this does not mark the inode dirty; the caller must call
    // SetDirty, as CreateSpecial does.
    void IncLinkCount() override { ++d.links; }
    void DecLinkCount() override { --d.links; }
    uint64_t GetBlockCount() override { return d.blockCount; }
    void SetBlockCount(uint64_t n) override { d.blockCount = n; }
    uint64_t GetSize() override { return d.size; }
    api::status_t SetSize(uint64_t size) override {
        if (m_sb->IsReadOnly()) return api::ERR_WRITEPROTECTED;
        d.size = size;
        // While a size is unsettled the destructor replaces d.size with the pending one; settling
        // here keeps the size just set. Blocks beyond a smaller size stay mapped.
        SettleSize();
        m_dirty = 1;
        return api::OK;
    }
    api::status_t TruncateBlocks(uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ListEa(void*, uint64_t, uint64_t* used) override {
        if (used) *used = 0;
        return api::OK;
    }
    api::status_t GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) override { return api::ERR_NOFILEEXISTS; }
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }

private:
    // The same object as the base's m_superBlock, kept under its own type to reach hdr.
    TSuperBlock* m_sb;
    uint8_t m_inline[512] = {};
};

// Returns the inode from the cache or builds it and adds it there. On success the caller owns a
// reference and must Release it; on failure *out stays null.
inline api::status_t TSuperBlock::GetInode(uint64_t id, bool create, VORN::CUnixInode** out) {
    *out = nullptr;
    if (id == 0 || id >= hdr.totalInodes) return api::ERR_NOFILEEXISTS;
    int64_t index = -1;
    if (LookupInode(id, create, out, &index)) return api::OK;
    auto* inode = VORN::CUnixInode::New<TInode>(m_memMgr, this, id);
    if (!inode) return api::ERR_NOMEMORY;
    api::status_t st = create ? api::OK : inode->Load();
    // A block that was never written as an inode has mode 0. A new inode skips this test because
    // CreateSpecial sets its mode only after this call.
    if (st == api::OK && !create && inode->d.mode == 0) st = api::ERR_NOFILEEXISTS;
    if (st == api::OK) st = AddInode(inode, index);
    if (st) {
        inode->Destroy();
        return st;
    }
    // Without this a new inode could be dropped before its record is ever written.
    if (create) inode->SetDirty(true);
    inode->AddRef();
    *out = inode;
    return api::OK;
}


// Root and OpenRoot need the complete TDir for the cast and for New, so their bodies stand below
// that class.
class TDir;

// Connects the base to the tufs superblock and root directory. Sb is null until InitFs has created
// the superblock, so Hdr and the methods that use it must not be called before.
class TFs final : public VORN::CUnixFileSystem {
public:
    TFs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CUnixFileSystem(mm, sm, time, log) {}
    ~TFs() = default;
    // Frees through the memory manager that New took the object from, so a plain delete must not
    // be used on it.
    void Destroy() override { Delete(this); }

    static TFs* Create(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log) {
        return VORN::CFileSystem::New<TFs>(mm, sm, time, log);
    }

    int initFsCalls = 0;
    TDir* Root() const;

    using CUnixFileSystem::OpenById;
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, VORN::CFSObject** out) override {
        return OpenObjectById(id, follow, mode, out);
    }
    TSuperBlock* Sb() const { return static_cast<TSuperBlock*>(m_superBlock); }
    Header& Hdr() const { return Sb()->hdr; }

    // Can run again on the same object: the superblock is kept and reads its header anew, and
    // OpenRoot leaves an open root in place.
    api::status_t InitFs(uint64_t*) override {
        ++initFsCalls;
        if (!m_superBlock) {
            m_superBlock = VORN::CUnixSuperBlock::New<TSuperBlock>(m_memMgr, m_log);
            if (!m_superBlock) return api::ERR_NOMEMORY;
        }
        if (api::status_t st = m_superBlock->Init(m_device, m_strMgr, m_time, m_options)) return st;
        return OpenRoot();
    }
    api::status_t OpenRoot();
    using CUnixFileSystem::IsOpenObject;

    const char* GetFsName() override { return "tufs"; }
    uint64_t GetFsType() override { return VORN::FS_TYPE_EXT; }
    void GetVersion(uint8_t* major, uint8_t* minor) override {
        *major = 1;
        *minor = 2;
    }
    // Returns a pointer into hdr rather than a copy, so it is valid only as long as the
    // superblock.
    uint8_t* GetVolumeId(uint64_t* length) override {
        *length = sizeof(Hdr().uuid);
        return Hdr().uuid;
    }
    // The length ends at the first zero byte or at 64 when the label fills the field; the label
    // from Format gives 10.
    uint8_t* GetLabel(uint64_t* length) override {
        *length = strnlen(reinterpret_cast<const char*>(Hdr().label), sizeof(Hdr().label));
        return Hdr().label;
    }
    bool IsDirty() override { return Hdr().state != kStateClean; }
    void SetDirty(bool dirty) override { Hdr().state = dirty ? 0 : kStateClean; }
    uint64_t GetMaxFileSize() override { return 1ull << 40; }
    uint32_t GetMaxNameLength() override { return 255; }
    uint32_t GetMaxLabelLength() override { return sizeof(Hdr().label); }
    api::status_t OnGetBadBlocks() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsExtend() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnQueryFsShrink() override { return api::ERR_NOTSUPPORTED; }
    api::status_t OnFsShrink() override { return api::ERR_NOTSUPPORTED; }
};

class TEnum final : public VORN::CUnixEnumerator {
public:
    explicit TEnum(api::IMemoryManager* mm) : CUnixEnumerator(mm) {}
    // Static, so the count runs on across enumerators and tests; compare it with a value taken
    // beforehand or reset it.
    static inline int hashCalls = 0;
    uint32_t HashName(const uint8_t* name, uint64_t length) override {
        ++hashCalls;
        uint32_t h = 2166136261u;
        // Unsigned arithmetic wraps at 32 bits by design. An empty name returns the start value.
        for (uint64_t i = 0; i < length; ++i) h = (h ^ name[i]) * 16777619u;
        return h;
    }
    api::status_t AddEntry(const uint8_t*, uint64_t, uint64_t, uint16_t) override { return api::ERR_NOTSUPPORTED; }
};

// Directory data: DirEntry records; id 0 marks a free slot.
class TDir final : public VORN::CUnixDir {
public:
    TDir(api::IMemoryManager* mm, VORN::CUnixFileSystem* volume) : CUnixDir(mm, volume) {}
    static inline std::vector<uint64_t> destroyedIds;
    ~TDir() override { destroyedIds.push_back(GetId()); }

    std::string Utf8(uint8_t encoding, const void* name, uint64_t length) {
        if ((encoding & api::ENC_MASK) == api::ENC_UTF8) return std::string(static_cast<const char*>(name), length);
        // A code point takes at most four bytes in UTF-8. If the conversion fails, the result is
        // an empty string, which CreateSpecial refuses as a name.
        std::string out(4 * length + 1, 0);
        uint64_t n = 0;
        if (m_volume->GetStringManager()->Convert(encoding & api::ENC_MASK, name, length, api::ENC_UTF8, out.data(),
                                                  out.size(), &n))
            return {};
        out.resize(n);
        return out;
    }
    // Counts slots, including those freed by Unlink, so readers must skip id 0.
    uint64_t Entries() { return m_inode->GetSize() / sizeof(DirEntry); }
    api::status_t ReadEntry(uint64_t index, DirEntry* e) {
        uint64_t done = 0;
        return m_inode->ReadWrite(index * sizeof(DirEntry), &done, e, sizeof(DirEntry), false, 0);
    }
    // Fills info from the inode and the entry's name. With out given and no error, the inode's
    // reference passes to the caller; otherwise it is released here.
    api::status_t Describe(const DirEntry& e, VORN::FSObjectInfo* info, VORN::CUnixInode** out) {
        VORN::CUnixInode* inode = nullptr;
        if (api::status_t st = m_volume->GetSuperBlock()->GetInode(e.id, false, &inode)) return st;
        std::memset(info, 0, sizeof(*info));
        api::status_t st = inode->GetInfo(info);
        info->longNameEncoding = api::ENC_UTF8;
        info->longNameLength = e.nameLength;
        std::memcpy(info->LongNameBytes(), e.name, e.nameLength);
        info->LongNameBytes()[e.nameLength] = 0;
        if (out && st == api::OK)
            *out = inode;
        else
            inode->Release();
        return st;
    }
    // Returns the slot index, which Unlink needs to write the slot back, or -1. A read error also
    // gives -1, so callers cannot tell it from a missing name.
    int64_t Lookup(const std::string& name, DirEntry* found) {
        for (uint64_t i = 0; i < Entries(); ++i) {
            DirEntry e{};
            if (ReadEntry(i, &e)) return -1;
            if (e.id && e.nameLength == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0) {
                *found = e;
                return int64_t(i);
            }
        }
        return -1;
    }
    api::status_t FetchEntry(VORN::CUnixEnumerator* en, VORN::FSObjectInfo* info, VORN::CUnixInode** inode) override {
        for (uint64_t i = en->GetEntryOffset(); i < Entries(); ++i) {
            DirEntry e{};
            if (api::status_t st = ReadEntry(i, &e)) return st;
            // The enumerator's offset is a slot index and moves on before the filters, so the next
            // call resumes behind this slot. With slots a, free, b the first call leaves 1 and the
            // second skips the free slot and leaves 3.
            en->SetEntryOffset(i + 1);
            if (!e.id) continue;
            // A mask that does not match everything is compared as a plain name, without
            // wildcards.
            if (!en->MatchesAll() &&
                (e.nameLength != en->GetMaskLength() || std::memcmp(e.name, en->GetMask(), e.nameLength) != 0))
                continue;
            return Describe(e, info, inode);
        }
        return api::ERR_NOFILEEXISTS;
    }
    api::status_t FindEntry(uint8_t encoding, const void* name, uint64_t length, VORN::FSObjectInfo* info,
                            VORN::CUnixInode** inode) override {
        ++lookups;
        DirEntry e{};
        if (Lookup(Utf8(encoding, name, length), &e) < 0) return api::ERR_NOFILEEXISTS;
        return Describe(e, info, inode);
    }
    VORN::CUnixDir* CreateDirObject() override { return CFSObject::New<TDir>(m_memMgr, m_volume); }
    api::status_t CreateEnumerator(VORN::CUnixEnumerator** out) override {
        auto* e = VORN::CEntryNumerator::New<TEnum>(m_memMgr);
        *out = e;
        if (!e) return api::ERR_NOMEMORY;
        return e->Start(m_volume, m_inode, api::ENC_UTF8, "*", 1, nullptr);
    }
    // Appends behind the last slot even if earlier ones are free; the write grows the directory by
    // 64 bytes. The caller must have checked that the name fits in 55 bytes and is not present.
    api::status_t AddDirEntry(const std::string& name, uint64_t id) {
        DirEntry e{};
        e.id = id;
        e.nameLength = uint8_t(name.size());
        std::memcpy(e.name, name.data(), name.size());
        uint64_t slot = Entries(), done = 0;
        return m_inode->ReadWrite(slot * sizeof(DirEntry), &done, &e, sizeof(e), true, 0);
    }
    // Checks the name, creates an inode, adds its entry and opens the result if out is given. The
    // entry is added after mode, links and target are set, so a name does not appear for a
    // half-filled inode.
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t,
                                const char* target, VORN::CFSObject** out) override {
        if (m_volume->IsReadOnly()) return api::ERR_WRITEPROTECTED;
        const std::string utf8 = Utf8(encoding, name, length);
        if (utf8.empty() || utf8.size() > sizeof(DirEntry::name)) return api::ERR_NAMETOOLONG;
        DirEntry existing{};
        if (Lookup(utf8, &existing) >= 0) return api::ERR_ALREADYEXISTS;
        lastMode = mode;
        auto* sb = m_volume->GetSuperBlock();
        // A symlink mode without a target, but with an object in *out, asks for a hard link. No
        // inode is created: the existing one gains a link and a second entry with the same id.
        if ((mode & VORN::UNIX_MODE_TYPE) == VORN::UNIX_MODE_SYMLINK && !target && out && *out) {
            VORN::CUnixInode* inode = nullptr;
            if (api::status_t st = sb->GetInode((*out)->GetId(), false, &inode)) return st;
            inode->IncLinkCount();
            inode->SetDirty(true);
            inode->Release();
            return AddDirEntry(utf8, (*out)->GetId());
        }
        uint64_t id = 0;
        if (api::status_t st = sb->AllocateInodeId(&id)) return st;
        VORN::CUnixInode* raw = nullptr;
        if (api::status_t st = sb->GetInode(id, true, &raw)) return st;
        auto* inode = static_cast<TInode*>(raw);
        inode->d.mode = mode;
        inode->d.links = (mode & VORN::UNIX_MODE_TYPE) == VORN::UNIX_MODE_DIR ? 2 : 1;
        if (target) {
            // Must be set before the write so that ReadWrite stores the target inline. The
            // target's length becomes the inode's size, without a terminator.
            inode->d.inlineData = 1;
            uint64_t done = 0;
            if (api::status_t st = inode->ReadWrite(0, &done, const_cast<char*>(target), std::strlen(target), true, 0)) {
                inode->Release();
                return st;
            }
        }
        if (api::status_t st = AddDirEntry(utf8, id)) {
            inode->Release();
            return st;
        }
        VORN::FSObjectInfo info{};
        DirEntry e{};
        (void)Lookup(utf8, &e);
        // Describe fetches its own reference by id, so this one can go before the object is
        // opened.
        inode->Release();
        if (api::status_t st = Describe(e, &info, nullptr)) return st;
        if (!out) return api::OK;
        if (info.attributes & VORN::FS_ATTR_DIRECTORY) {
            VORN::CDir* dir = nullptr;
            api::status_t st = OpenChildDir(&info, nullptr, &dir);
            *out = dir;
            return st;
        }
        VORN::CFile* file = nullptr;
        api::status_t st = OpenChildFile(&info, nullptr, &file);
        *out = file;
        return st;
    }
    // Clears only the id in the slot. The directory keeps its size, and the link count of the
    // inode is not changed here.
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, VORN::CFSObject*) override {
        DirEntry e{};
        const int64_t at = Lookup(Utf8(encoding, name, length), &e);
        if (at < 0) return api::ERR_NOFILEEXISTS;
        e.id = 0;
        uint64_t done = 0;
        return m_inode->ReadWrite(uint64_t(at) * sizeof(DirEntry), &done, &e, sizeof(e), true, 0);
    }
    api::status_t Rename(uint8_t, const void*, uint64_t, VORN::CFSObject*, VORN::CDir*, const void*,
                         uint64_t) override {
        return api::ERR_NOTSUPPORTED;
    }

    int lookups = 0;
    uint16_t lastMode = 0;
};

// The cast holds because OpenRoot puts a TDir in m_root.
inline TDir* TFs::Root() const { return static_cast<TDir*>(m_root); }

inline api::status_t TFs::OpenRoot() {
    if (m_root) return api::OK;
    auto* root = VORN::CFSObject::New<TDir>(m_memMgr, this);
    if (!root) return api::ERR_NOMEMORY;
    // The root has no parent entry to describe it, so it is opened by its fixed id 1 with an empty
    // name. m_root is set only after this succeeds, so a failed root is destroyed here and a later
    // call can try again.
    if (api::status_t st = root->Init(1, nullptr, nullptr, api::ENC_UTF8, "", 0)) {
        root->Destroy();
        return st;
    }
    m_root = root;
    return api::OK;
}

} // namespace unixtest
