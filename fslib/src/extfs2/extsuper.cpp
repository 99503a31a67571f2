// The ext superblock object: reading and checking the superblock and the
// group descriptors, the geometry, the checksums, the journal decision at
// mount and the write-back of what changed.
#include "fslib/extsuper.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"

namespace VORN::ExtFS2 {

namespace {

// Seconds from the start of 1601 to the start of 1970. Flush subtracts it after turning the 100 ns
// units of GetTime into seconds.
constexpr uint64_t kSecondsTo1970 = 11644473600ull;
// Byte offset in the raw inode of the low 32 bits of the number of its extended attribute block.
constexpr uint32_t kInodeFileAcl = 0x68;

// True for base^0 as well, so 1 is a power of any base. Zero is turned away first because the
// division loop would not end on it. For base 3, 27 goes 9, 3, 1 and passes; 45 goes 15, 5 and
// fails.
bool IsPowerOf(uint64_t n, uint64_t base) {
    if (n == 0) return false;
    while (n % base == 0) n /= base;
    return n == 1;
}

} // namespace

CExtSuperBlock::CExtSuperBlock(api::IMemoryManager* mm, api::ILog* log)
    : CUnixSuperBlock(mm, log), m_blockManager(mm), m_inodeManager(mm) {}

// The journal was loaded with a pointer to this object, so it is closed before the buffers go.
// Flush is not called here: changes still held in m_sb or m_desc are lost unless it ran before.
CExtSuperBlock::~CExtSuperBlock() {
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtSuperBlock::~CExtSuperBlock");
    CloseJournal();
    if (m_sb) m_memMgr->Free(m_sb);
    if (m_desc) m_memMgr->Free(m_desc);
    m_sb = nullptr;
    m_desc = nullptr;
}

// The pointer is cleared, so calling this again, as the destructor does after ForgetInodes, does
// nothing.
void CExtSuperBlock::CloseJournal() {
    if (!m_journal) return;
    m_journal->Close();
    m_journal->Destroy();
    m_journal = nullptr;
}

// Throws the cached inodes away without saving them. The dirty flags are cleared first, so that
// dropping the inodes finds nothing to write back.
void CExtSuperBlock::ForgetInodes() {
    CloseJournal();
    for (uint64_t i = 0; m_inodeCache && i < m_inodeCache->Count(); ++i)
        static_cast<CUnixInode*>(m_inodeCache->At(i))->SetDirty(false);
    DropInodes();
}

// Joins the two halves of the block count. The high half is used only with the 64-bit feature,
// since without it the field is not part of the count. Returns 0 before a superblock has been
// read.
uint64_t CExtSuperBlock::GetTotalBlocks() {
    if (!m_sb) return 0;
    uint64_t total = ExtGet<uint32_t>(m_sb, EXT_SB_BLOCKS_COUNT_LO);
    if (Is64Bit()) total |= uint64_t(ExtGet<uint32_t>(m_sb, EXT_SB_BLOCKS_COUNT_HI)) << 32;
    return total;
}

uint64_t CExtSuperBlock::GetFreeBlocks() {
    if (!m_sb) return 0;
    uint64_t free = ExtGet<uint32_t>(m_sb, EXT_SB_FREE_BLOCKS_LO);
    if (Is64Bit()) free |= uint64_t(ExtGet<uint32_t>(m_sb, EXT_SB_FREE_BLOCKS_HI)) << 32;
    return free;
}

// Changes the copy in memory and needs m_sb to exist. The checksum and the write are left to
// Flush, which acts on m_dirty.
void CExtSuperBlock::SetFreeBlocks(uint64_t count) {
    ExtPut<uint32_t>(m_sb, EXT_SB_FREE_BLOCKS_LO, uint32_t(count));
    if (Is64Bit()) ExtPut<uint32_t>(m_sb, EXT_SB_FREE_BLOCKS_HI, uint32_t(count >> 32));
    m_dirty = 1;
}

void CExtSuperBlock::SetFreeInodes(uint32_t count) {
    ExtPut<uint32_t>(m_sb, EXT_SB_FREE_INODES, count);
    m_dirty = 1;
}

// ReadSuper calls this before it has checked anything, so the values may be garbage and must not
// be relied on here. It needs m_sb and m_device.
void CExtSuperBlock::DumpParameters() {
    if (!m_log) return;
    m_log->Print(api::LOG_I, 4, "=== Parameters of EXTFS->le ======");
    m_log->Print(api::LOG_I, 4, "Bytes                : 0x%llx, %s", (unsigned long long)m_device->GetSize(),
                 m_device->IsReadOnly() ? "ro" : "rw");
    m_log->Print(api::LOG_I, 4, "Magic [0xef53]       : 0x%x", unsigned(ExtGet<uint16_t>(m_sb, EXT_SB_MAGIC_OFF)));
    m_log->Print(api::LOG_I, 4, "Revision level [1.0] : %d.%d", int(ExtGet<uint32_t>(m_sb, EXT_SB_REV_LEVEL)),
                 int(ExtGet<uint16_t>(m_sb, EXT_SB_MINOR_REV)));
    m_log->Print(api::LOG_I, 4, "State                : 0x%x", unsigned(ExtGet<uint16_t>(m_sb, EXT_SB_STATE)));
    // The shift is guarded because the field is still unchecked: 1024 << 21 is the last value that
    // fits in 32 bits.
    const uint32_t log = ExtGet<uint32_t>(m_sb, EXT_SB_LOG_BLOCK_SIZE);
    m_log->Print(api::LOG_I, 4, "Block size           : 0x%x", log < 22 ? 1024u << log : 0u);
    m_log->Print(api::LOG_I, 4, "Blocks count         : 0x%llx", (unsigned long long)GetTotalBlocks());
    m_log->Print(api::LOG_I, 4, "Free Blocks count    : 0x%llx", (unsigned long long)GetFreeBlocks());
    m_log->Print(api::LOG_I, 4, "Inode size           : 0x%x", unsigned(ExtGet<uint16_t>(m_sb, EXT_SB_INODE_SIZE)));
    m_log->Print(api::LOG_I, 4, "Inodes count         : 0x%x", unsigned(GetTotalInodes()));
    m_log->Print(api::LOG_I, 4, "Free Inodes count    : 0x%x", unsigned(GetFreeInodes()));
    m_log->Print(api::LOG_I, 4, "FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x", Compat(), RoCompat(),
                 Incompat());
    m_log->Print(api::LOG_I, 4, "==================================");
}

// Reads the superblock and the group descriptors and decides whether this volume can be used.
// ERR_NOTRECOGNIZED lets the mount loop try another type. The order matters: each field is checked
// before a later step shifts by it, divides by it or sizes a buffer with it. InitJournal calls
// this again after a replay, and the superblock buffer is then reused.
api::status_t CExtSuperBlock::ReadSuper(api::IDeviceRWBlock* device, api::IStringManager* sm, uint64_t* info) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = BindDevice(device)) return API_ERR(m_log, st);
    m_strMgr = sm;
    if (!m_sb) {
        m_sb = static_cast<uint8_t*>(m_memMgr->Alloc(EXT_SB_SIZE, api::MEM_ZERO));
        if (!m_sb) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // A device too short to hold a superblock holds no ext volume: the mount
    // loop goes on with the next type instead of stopping at a failed read.
    if (device->GetSize() < EXT_SB_OFFSET + EXT_SB_SIZE) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Invalid Magic Number");
        return api::ERR_NOTRECOGNIZED;
    }
    uint64_t offset = EXT_SB_OFFSET;
    if (api::status_t st = device->ReadBytes(&offset, m_sb, EXT_SB_SIZE, 0)) return API_ERR(m_log, st);
    // One of these feature bits is enough to set m_ext4. It is taken before the magic number is
    // checked, so it means something only if the call succeeds.
    m_ext4 = (RoCompat() & 0xF78) || (Incompat() & 0xC2C0);
    DumpParameters();

    auto refuse = [this](api::status_t code, const char* text) {
        if (m_log) m_log->Print(api::LOG_W, 0, "%s", text);
        return code;
    };
    if (ExtGet<uint16_t>(m_sb, EXT_SB_MAGIC_OFF) != EXT_SB_MAGIC)
        return refuse(api::ERR_NOTRECOGNIZED, "Invalid Magic Number");
    const uint32_t rev = ExtGet<uint32_t>(m_sb, EXT_SB_REV_LEVEL);
    if (rev >= 2) return refuse(api::ERR_NOTRECOGNIZED, "Ext revision is too hight to use");
    if (rev == 0) return refuse(api::ERR_NOTRECOGNIZED, "Ext revision 0 is not supported");
    const uint32_t os = ExtGet<uint32_t>(m_sb, EXT_SB_CREATOR_OS);
    if (os != 0) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Not linux fs, creator_os = 0x%x", os);
        return api::ERR_NOTRECOGNIZED;
    }
    const uint32_t logBlock = ExtGet<uint32_t>(m_sb, EXT_SB_LOG_BLOCK_SIZE);
    // The first test keeps the shift below within 32 bits; the second limits blocks to 1024 << 6 =
    // 65536 bytes.
    if (logBlock >= 22) return refuse(api::ERR_NOTRECOGNIZED, "Invalid block size");
    if (logBlock > 6) return refuse(api::ERR_NOTRECOGNIZED, "Block size is invalid");
    const uint32_t blockSize = 1024u << logBlock;
    const uint32_t inodeSize = ExtGet<uint16_t>(m_sb, EXT_SB_INODE_SIZE);
    // Beyond the lower bound: a record that is no power of two or larger than
    // a block would straddle inode-table blocks.
    if (inodeSize <= 127 || (inodeSize & (inodeSize - 1)) || inodeSize > blockSize)
        return refuse(api::ERR_NOTRECOGNIZED, "Inode size is invalid");
    const uint32_t ipg = ExtGet<uint32_t>(m_sb, EXT_SB_INODES_PER_GROUP);
    if (ipg == 0) return refuse(api::ERR_NOTRECOGNIZED, "Inode number of INODES per group is invalid");
    const uint32_t incompat = Incompat();
    // The caller learns through info which of the reported feature bits the volume has, even
    // though the mount is refused.
    if (incompat & ~EXT_INCOMPAT_SUPPORTED) {
        if (info) *info |= (incompat & EXT_INCOMPAT_REPORTED) | EXT_INFO_INCOMPAT;
        if (m_log) m_log->Print(api::LOG_W, 0, "Unsupported incompatible features: 0x%x", incompat & ~EXT_INCOMPAT_SUPPORTED);
        return api::ERR_NOTRECOGNIZED;
    }
    // The largest count that passes is 2^32 - 1, so block numbers fit in 32 bits from here on.
    // GetAvailableExpandBlocks caps growth at the same value.
    if (GetTotalBlocks() >> 32) return refuse(api::ERR_NOTRECOGNIZED, "64 bit filesystem with blocks count > 2^32 not supported");
    if (RoCompat() & EXT_RO_COMPAT_BIGALLOC) {
        if (info) *info |= EXT_INFO_BIGALLOC;
        return refuse(api::ERR_NOTRECOGNIZED, "Bigalloc feature isn't supported");
    }
    if (incompat & EXT_INCOMPAT_INLINE_DATA) {
        if (info) *info |= EXT_INFO_INLINE_DATA;
        return refuse(api::ERR_NOTRECOGNIZED, "Inline data feature isn't supported");
    }
    // Inode table blocks per group, rounded up and computed in 64 bits. With 8192 inodes of 256
    // bytes and 4096-byte blocks it is 512, and the limit it is held against is 65536 - 16 =
    // 65520.
    const uint64_t itb = (uint64_t(ipg) * inodeSize + blockSize - 1) / blockSize;
    if (itb > 65536 - blockSize / inodeSize) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad inode_blocks_per_group: 0x%x", unsigned(itb));
        return api::ERR_NOTRECOGNIZED;
    }
    // Descriptors of another size than 64 bytes are not laid out the way
    // the table is kept in memory.
    if (Is64Bit() && ExtGet<uint16_t>(m_sb, EXT_SB_DESC_SIZE) != 64) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Unsupported group descriptor size: %u", unsigned(ExtGet<uint16_t>(m_sb, EXT_SB_DESC_SIZE)));
        return api::ERR_NOTRECOGNIZED;
    }
    // The block size, the inode size and the descriptor size have been checked by now;
    // ComputeGeometry shifts by and divides by them.
    if (api::status_t st = ComputeGeometry()) return API_ERR(m_log, st);
    const uint32_t bpg = m_blocksPerGroup;
    const uint32_t logCluster = ExtGet<uint32_t>(m_sb, EXT_SB_LOG_CLUSTER_SIZE);
    // The shift is held at 16 so that a damaged cluster size can't push the limit below out of
    // range. With equal cluster and block sizes it is 0.
    const uint32_t clusterRatioLog = logCluster > logBlock ? (logCluster - logBlock < 16 ? logCluster - logBlock : 16) : 0;
    const uint64_t total = GetTotalBlocks();
    // Without a cluster shift the limit is 65528 blocks, which is 8191 bytes of bitmap, the
    // largest fragment that CExtSpBitmap::Init accepts.
    if (bpg == 0 || bpg > (uint64_t(65528) << clusterRatioLog) || m_descPerBlock == 0 || FirstDataBlock() >= total) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad blocks_per_group: 0x%x", bpg);
        return api::ERR_NOTRECOGNIZED;
    }
    // A group's part of the bitmap has to be a whole number of bytes, since the bitmaps are read
    // and written by group in bytes.
    if (bpg % 8) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad blocks_per_group value (not a multiple of 8): %#x", bpg);
        return api::ERR_INCONSISTENT;
    }
    if (ipg % 8) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad inodes_per_group value (not a multiple of 8): %#x", ipg);
        return api::ERR_INCONSISTENT;
    }
    // Ties the group count, which comes from the block fields, to the inode count. A wrong
    // blocks-per-group value shows up here: 4 groups of 8192 inodes must give 32768.
    if (m_groupCount * ipg != ExtGet<uint32_t>(m_sb, EXT_SB_INODES_COUNT)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad blocks_per_group: 0x%x", bpg);
        return api::ERR_NOTRECOGNIZED;
    }
    // A group's bitmap is one block: larger groups would read past it.
    if (bpg > blockSize * 8) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad blocks_per_group: 0x%x", bpg);
        return api::ERR_NOTRECOGNIZED;
    }
    // The inode bitmap is held to the same bounds as the block bitmap: one block per group, and a
    // free count that fits in 16 bits.
    if (ipg > blockSize * 8 || ipg > 65528) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad inodes_per_group: 0x%x", ipg);
        return api::ERR_NOTRECOGNIZED;
    }
    // Comes last, as it needs the geometry and the buffer made by ComputeGeometry. Base 0 selects
    // the primary table.
    if (api::status_t st = SyncDescriptors(0, false)) return API_ERR(m_log, st);
    return api::OK;
}

// Derives sizes and group numbers from the superblock and allocates an empty descriptor table. The
// block size field must already be checked, because it is used as a shift here.
api::status_t CExtSuperBlock::ComputeGeometry() {
    m_sectorSize = m_device->GetSectorSize();
    if (m_sectorSize == 0) m_sectorSize = 512;
    m_blockSize = 1024u << ExtGet<uint32_t>(m_sb, EXT_SB_LOG_BLOCK_SIZE);
    m_inodeSize = ExtGet<uint32_t>(m_sb, EXT_SB_REV_LEVEL) == 0 ? 128 : ExtGet<uint16_t>(m_sb, EXT_SB_INODE_SIZE);
    m_sectorsPerBlock = m_blockSize / m_sectorSize;
    const uint32_t logBlock = ExtGet<uint32_t>(m_sb, EXT_SB_LOG_BLOCK_SIZE);
    const uint32_t logCluster = ExtGet<uint32_t>(m_sb, EXT_SB_LOG_CLUSTER_SIZE);
    m_clusterShift = logCluster > logBlock ? logCluster - logBlock : 0;
    m_blocksPerGroup = ExtGet<uint32_t>(m_sb, EXT_SB_BLOCKS_PER_GROUP);
    const uint32_t perBlock = m_blockSize / m_inodeSize;
    // Rounds up to whole blocks: 8192 inodes at 16 per block take 512.
    m_itableBlocks = perBlock ? (InodesPerGroup() + perBlock - 1) / perBlock : 0;
    m_descSize = Is64Bit() ? ExtGet<uint16_t>(m_sb, EXT_SB_DESC_SIZE) : 32;
    // The step between descriptors in memory. ReadSuper accepts 64-bit volumes only with 64-byte
    // descriptors, so the step equals the size on disk and the blocks of the table can be read
    // straight into m_desc.
    m_descStride = Is64Bit() && m_descSize > 32 ? 64 : 32;
    m_descPerBlock = m_descSize ? m_blockSize / m_descSize : 0;
    const uint64_t total = GetTotalBlocks();
    const uint64_t first = FirstDataBlock();
    // Without this test the subtractions below would wrap and give a huge group count.
    if (m_blocksPerGroup == 0 || first >= total) {
        m_groupCount = m_groupCount2 = 0;
    } else {
        // The last group may be short. For 100000 blocks from block 0 with 32768 per group, the
        // first form gives 99999 / 32768 + 1 = 4, and the second rounds up to the same 4.
        m_groupCount = (total - first - 1) / m_blocksPerGroup + 1;
        m_groupCount2 = (total - first + m_blocksPerGroup - 1) / m_blocksPerGroup;
    }
    // Blocks of the descriptor table, rounded up: 100 groups at 64 descriptors per block take 99 /
    // 64 + 1 = 2.
    m_descBlocks = m_groupCount && m_descPerBlock ? (m_groupCount - 1) / m_descPerBlock + 1 : 0;
    // The table must lie on the device: a damaged count would otherwise ask
    // for a buffer of gigabytes.
    const uint64_t tableEnd = (first + 2 + m_descBlocks) * uint64_t(m_blockSize);
    if (m_descBlocks > m_device->GetSize() / m_blockSize || tableEnd > m_device->GetSize() + m_blockSize) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bad blocks_per_group: 0x%x", m_blocksPerGroup);
        return api::ERR_NOTRECOGNIZED;
    }
    // The old table is released here, so descriptor pointers taken before a second ReadSuper must
    // not be used after it.
    if (m_desc) m_memMgr->Free(m_desc);
    m_desc = nullptr;
    // At least one block, so that the table exists even when there are no groups.
    m_descBufferBytes = (m_descBlocks ? m_descBlocks : 1) * uint64_t(m_blockSize);
    m_desc = static_cast<uint8_t*>(m_memMgr->Alloc(m_descBufferBytes, api::MEM_ZERO));
    if (!m_desc) {
        m_descBufferBytes = 0;
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    return api::OK;
}

// --- descriptors ---------------------------------------------------------------------------------

uint8_t* CExtSuperBlock::GetDescriptor(uint64_t group) const {
    // The pointer leads into m_desc and lasts until the table is allocated again. A group outside
    // the volume gives null, and the accessors below test for it.
    if (!m_desc || group >= m_groupCount) return nullptr;
    // Plain indexing works across table blocks because the descriptors fill each block without a
    // gap: group 5 with a step of 64 is at byte 320.
    return m_desc + group * m_descStride;
}

// Returns the block that holds the group's block or inode bitmap, or 0 for a group that does not
// exist. Any kind other than EXT_BITMAP_BLOCKS means the inode bitmap.
uint64_t CExtSuperBlock::GetBitmapLocation(uint64_t group, uint32_t kind) const {
    const uint8_t* d = GetDescriptor(group);
    if (!d) return 0;
    const uint32_t lo = kind == EXT_BITMAP_BLOCKS ? EXT_GD_BLOCK_BITMAP : EXT_GD_INODE_BITMAP;
    uint64_t v = ExtGet<uint32_t>(d, lo);
    // In the 64-byte layout the high half of either bitmap's location lies 0x20 bytes after the
    // low half.
    if (m_descStride == 64) v |= uint64_t(ExtGet<uint32_t>(d, lo + 0x20)) << 32;
    return v;
}

// Returns the first block of the group's inode table, or 0 for a group that does not exist.
uint64_t CExtSuperBlock::GetInodeTableLocation(uint64_t group) const {
    const uint8_t* d = GetDescriptor(group);
    if (!d) return 0;
    uint64_t v = ExtGet<uint32_t>(d, EXT_GD_INODE_TABLE);
    if (m_descStride == 64) v |= uint64_t(ExtGet<uint32_t>(d, EXT_GD_INODE_TABLE_HI)) << 32;
    return v;
}

// Changes the table in memory and marks it for SyncDescriptors. The descriptor's checksum is not
// renewed here, so SetDescriptorChecksum has to follow the last change to the group.
void CExtSuperBlock::SetBitmapLocation(uint64_t group, uint64_t location, uint32_t kind) {
    uint8_t* d = GetDescriptor(group);
    if (!d) return;
    const uint32_t lo = kind == EXT_BITMAP_BLOCKS ? EXT_GD_BLOCK_BITMAP : EXT_GD_INODE_BITMAP;
    ExtPut<uint32_t>(d, lo, uint32_t(location));
    if (Is64Bit()) ExtPut<uint32_t>(d, lo + 0x20, uint32_t(location >> 32));
    m_descDirty = 1;
}

// As with the bitmap locations, the checksum has to be renewed afterwards. A group outside the
// table is ignored and does not set the dirty flag.
void CExtSuperBlock::SetInodeTableLocation(uint64_t group, uint64_t location) {
    uint8_t* d = GetDescriptor(group);
    if (!d) return;
    ExtPut<uint32_t>(d, EXT_GD_INODE_TABLE, uint32_t(location));
    if (Is64Bit()) ExtPut<uint32_t>(d, EXT_GD_INODE_TABLE_HI, uint32_t(location >> 32));
    m_descDirty = 1;
}

namespace {
// Low and high offsets of the four counters.
bool CounterFields(uint32_t counter, uint32_t* lo, uint32_t* hi) {
    switch (counter) {
    case EXT_COUNTER_FREE_BLOCKS: *lo = EXT_GD_FREE_BLOCKS, *hi = EXT_GD_FREE_BLOCKS_HI; return true;
    case EXT_COUNTER_FREE_INODES: *lo = EXT_GD_FREE_INODES, *hi = EXT_GD_FREE_INODES_HI; return true;
    case EXT_COUNTER_USED_DIRS: *lo = EXT_GD_USED_DIRS, *hi = EXT_GD_USED_DIRS_HI; return true;
    case EXT_COUNTER_ITABLE_UNUSED: *lo = EXT_GD_ITABLE_UNUSED, *hi = EXT_GD_ITABLE_UNUSED_HI; return true;
    default: return false;
    }
}
} // namespace

// Joins the 16-bit halves of a counter. A null descriptor or an unknown counter gives ~0, which is
// above any limit, so the range tests in CheckDescriptors fail on it.
uint32_t CExtSuperBlock::GetGroupCounter(const uint8_t* descriptor, uint32_t counter) const {
    uint32_t lo = 0, hi = 0;
    if (!descriptor || !CounterFields(counter, &lo, &hi)) return ~0u;
    uint32_t v = ExtGet<uint16_t>(descriptor, lo);
    if (m_descStride == 64) v += uint32_t(ExtGet<uint16_t>(descriptor, hi)) << 16;
    return v;
}

// Stores the low 16 bits and, with 64-byte descriptors, the high 16 as well; in the short layout a
// larger value would lose its top. The checksum is not renewed here.
void CExtSuperBlock::SetGroupCounter(uint8_t* descriptor, uint32_t counter, uint32_t value) {
    uint32_t lo = 0, hi = 0;
    if (!descriptor || !CounterFields(counter, &lo, &hi)) return;
    ExtPut<uint16_t>(descriptor, lo, uint16_t(value));
    if (m_descStride == 64) ExtPut<uint16_t>(descriptor, hi, uint16_t(value >> 16));
    m_descDirty = 1;
}

// Computes the checksum without storing it. There are two schemes: with metadata_csum it is the
// low half of a CRC32C, otherwise a CRC16. Both mix in the group number, so a descriptor that
// belongs to another group does not match. Returns 0 when the volume has no descriptor checksums.
uint16_t CExtSuperBlock::ComputeDescriptorChecksum(uint64_t group) const {
    const uint8_t* d = GetDescriptor(group);
    if (!d || !HasGroupCsum()) return 0;
    const uint32_t le = uint32_t(group);
    if (HasMetadataCsum()) {
        const uint32_t size = m_descStride;
        // The checksum field counts as zero in this scheme. Working on a copy leaves the stored
        // value in place, which VerifyChecksums compares with the result.
        uint8_t copy[64];
        std::memcpy(copy, d, size);
        ExtPut<uint16_t>(copy, EXT_GD_CHECKSUM, 0);
        // The seed stands for the UUID here and must have been set by InitExt; the CRC16 path
        // below hashes the UUID itself.
        uint32_t crc = Crc32c(m_csumSeed, &le, 4);
        crc = Crc32c(crc, copy, size);
        return uint16_t(crc & 0xFFFF);
    }
    uint16_t crc = Crc16(0xFFFF, m_sb + EXT_SB_UUID, 16);
    crc = Crc16(crc, &le, 4);
    // The CRC16 skips the checksum field instead of zeroing it: first the bytes before it, then,
    // in long descriptors, those from byte 32 on.
    crc = Crc16(crc, d, EXT_GD_CHECKSUM);
    if (Is64Bit() && m_descSize > 32) crc = Crc16(crc, d + 32, m_descStride - 32);
    return crc;
}

// To be called after the last change to a descriptor, because the checksum covers its locations
// and counters. RecountFree does it once per group, after the counters are set.
void CExtSuperBlock::SetDescriptorChecksum(uint64_t group) {
    uint8_t* d = GetDescriptor(group);
    if (!d || !HasGroupCsum()) return;
    ExtPut<uint16_t>(d, EXT_GD_CHECKSUM, ComputeDescriptorChecksum(group));
    m_descDirty = 1;
}

// Tells whether a group carries a copy of the superblock, which also moves a descriptor block in
// that group by one in GetDescriptorBlock.
bool CExtSuperBlock::GroupHasSuper(uint64_t group) const {
    if (group == 0) return true;
    // With sparse_super2 at most two listed groups have copies. An unused entry of 0 does no harm,
    // as group 0 has been answered above.
    if (Compat() & EXT_COMPAT_SPARSE_SUPER2)
        return group == ExtGet<uint32_t>(m_sb, EXT_SB_BACKUP_BGS) || group == ExtGet<uint32_t>(m_sb, EXT_SB_BACKUP_BGS + 4);
    if (!(RoCompat() & EXT_RO_COMPAT_SPARSE_SUPER)) return true;
    if (group == 1) return true;
    // Groups 9, 25 and 49 pass, for example, and 15 does not, because it mixes two bases.
    return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

// Finds where block number index of the descriptor table lies, for the copy that belongs to base.
// Normally the table follows the superblock in one piece. With meta_bg, the blocks from firstMeta
// on lie in the groups they describe.
uint64_t CExtSuperBlock::GetDescriptorBlock(uint64_t base, uint64_t index) const {
    const uint32_t firstMeta = ExtGet<uint32_t>(m_sb, EXT_SB_FIRST_META_BG);
    if (!(Incompat() & EXT_INCOMPAT_META_BG) || index < firstMeta) return base + 1 + index;
    // The first group this table block describes: index 3 with 64 descriptors per block leads to
    // group 192, and the block lies at that group's start, after the superblock copy if there is
    // one.
    const uint64_t g = index * m_descPerBlock;
    const uint64_t groupStart = FirstDataBlock() + g * m_blocksPerGroup;
    const uint64_t block = groupStart + (GroupHasSuper(g) ? 1 : 0);
    // A base other than the primary one selects the copy one group further on, provided that it
    // still lies inside the volume.
    if (base != FirstDataBlock() && block + m_blocksPerGroup < const_cast<CExtSuperBlock*>(this)->GetTotalBlocks())
        return block + m_blocksPerGroup;
    return block;
}

// Checks the descriptors in memory against the volume: locations within range, bitmaps and inode
// table not starting in the same block, and counters no larger than a group. It does not read the
// bitmaps, so wrong counts within those limits pass.
bool CExtSuperBlock::CheckDescriptors() {
    const uint64_t total = GetTotalBlocks();
    for (uint64_t g = 0; g < m_groupCount; ++g) {
        const uint8_t* d = GetDescriptor(g);
        const uint64_t bb = GetBitmapLocation(g, EXT_BITMAP_BLOCKS);
        const uint64_t ib = GetBitmapLocation(g, EXT_BITMAP_INODES);
        const uint64_t it = GetInodeTableLocation(g);
        if (bb > total || ib > total || bb == ib || ib == it) return false;
        // The table's length is compared with the space left, after it is known not to exceed
        // total, so neither side can wrap.
        if (it > total || m_itableBlocks > total - it) return false;
        if (GetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS) > m_blocksPerGroup) return false;
        if (GetGroupCounter(d, EXT_COUNTER_FREE_INODES) > InodesPerGroup()) return false;
    }
    return true;
}

// Reads or writes the whole descriptor table, then checks it. Base is the block of the superblock
// that the table follows, and 0 stands for the primary one. A write does nothing unless a
// descriptor has changed.
api::status_t CExtSuperBlock::SyncDescriptors(uint64_t base, bool write) {
    if (write && !m_descDirty) return api::OK;
    if (!m_desc) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The superblock lies at byte 1024. With 1024-byte blocks that is block 1 even if the first
    // data block is given as 0, and the table starts one block later.
    if (base == 0) base = FirstDataBlock() + (FirstDataBlock() == 0 && m_blockSize == 1024 ? 1 : 0);
    uint64_t n = m_descBlocks;
    if (Incompat() & EXT_INCOMPAT_META_BG) {
        const uint32_t firstMeta = ExtGet<uint32_t>(m_sb, EXT_SB_FIRST_META_BG);
        // Only the blocks before firstMeta lie in one piece; the loop below places the others one
        // at a time.
        if (firstMeta < n) n = firstMeta;
    }
    if (n) {
        const api::status_t st = write ? WriteBlocks(base + 1, m_desc, n) : ReadBlocks(base + 1, m_desc, n);
        if (st) return API_ERR(m_log, st);
    }
    for (uint64_t i = n; i < m_descBlocks; ++i) {
        uint8_t* at = m_desc + i * m_blockSize;
        const uint64_t block = GetDescriptorBlock(base, i);
        const api::status_t st = write ? WriteBlocks(block, at, 1) : ReadBlocks(block, at, 1);
        if (st) return API_ERR(m_log, st);
    }
    // Cleared after the last block is written, so that a failed write is tried again in full by
    // the next call.
    if (write) m_descDirty = 0;
    if (!CheckDescriptors()) return api::ERR_NOTRECOGNIZED;
    return api::OK;
}

// --- checksums -----------------------------------------------------------------------------------

uint32_t CExtSuperBlock::ComputeChecksumSeed() const {
    // CRC32C of the volume's UUID. The other metadata checksums start from it, which ties them to
    // this volume.
    return m_sb ? Crc32c(0xFFFFFFFFu, m_sb + EXT_SB_UUID, 16) : 0;
}

// Covers the bytes before the checksum field, so the stored value does not influence the result.
uint32_t CExtSuperBlock::ComputeSuperChecksum() const { return Crc32c(0xFFFFFFFFu, m_sb, EXT_SB_CHECKSUM); }

// Must be the last change before the superblock is written, since any later change to a field
// would make the checksum stale.
void CExtSuperBlock::UpdateSuperChecksum() {
    if (m_sb && HasMetadataCsum()) ExtPut<uint32_t>(m_sb, EXT_SB_CHECKSUM, ComputeSuperChecksum());
}

// Compares the stored checksums with computed ones, the superblock first, and stops at the first
// mismatch. It needs the descriptors loaded and m_csumSeed set. InitExt does not refuse a volume
// that fails here but mounts it read-only.
bool CExtSuperBlock::VerifyChecksums() {
    if (HasMetadataCsum()) {
        const uint32_t stored = ExtGet<uint32_t>(m_sb, EXT_SB_CHECKSUM);
        const uint32_t want = ComputeSuperChecksum();
        if (stored != want) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Superblock checksum is 0x%x, expected 0x%x", stored, want);
            return false;
        }
    }
    if (!HasGroupCsum()) return true;
    for (uint64_t g = 0; g < m_groupCount; ++g) {
        const uint16_t stored = ExtGet<uint16_t>(GetDescriptor(g), EXT_GD_CHECKSUM);
        const uint16_t want = ComputeDescriptorChecksum(g);
        if (stored != want) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Group descriptor %llu checksum is 0x%x, expected 0x%x", (unsigned long long)g,
                             unsigned(stored), unsigned(want));
            return false;
        }
    }
    return true;
}

// Zeroes the head of the orphan list and nothing else: the inodes on the list are not touched. An
// empty list does not make the superblock dirty.
void CExtSuperBlock::ClearOrphanList() {
    if (!m_sb || ExtGet<uint32_t>(m_sb, EXT_SB_LAST_ORPHAN) == 0) return;
    ExtPut<uint32_t>(m_sb, EXT_SB_LAST_ORPHAN, 0);
    m_dirty = 1;
}

// --- mount ---------------------------------------------------------------------------------------

api::status_t CExtSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                                   uint64_t options) {
    // No info pointer is passed, so a caller of Init learns the reason for a refusal only from the
    // status and the log.
    return InitExt(device, sm, time, nullptr, !(options & EXT_MOUNT_NO_REPLAY));
}

// Mounts the volume: read and check the superblock, set up the bitmap managers, decide between
// read-only and writable, then deal with the journal. info, if given, collects bits that tell why
// a mount was refused or restricted.
api::status_t CExtSuperBlock::InitExt(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                                      uint64_t* info, bool replayAllowed) {
    // Stays 0 until the mount has succeeded. Flush leaves out the bitmaps and the descriptors
    // while it is 0, so a half-finished mount does not write them.
    m_initialised = 0;
    m_time = time;
    if (api::status_t st = CheckCaches()) return API_ERR(m_log, st);
    if (api::status_t st = ReadSuper(device, sm, info)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Superblock initialization failed");
        return st;
    }
    // Has to be set before VerifyChecksums, which computes the descriptor checksums from it.
    m_csumSeed = HasMetadataCsum() ? ComputeChecksumSeed() : 0;
    if (api::status_t st = m_inodeManager.Init(this, GetTotalInodes(), InodesPerGroup(), EXT_BITMAP_INODES))
        return API_ERR(m_log, st);
    if (api::status_t st = m_blockManager.Init(this, GetTotalBlocks(), m_blocksPerGroup, EXT_BITMAP_BLOCKS))
        return API_ERR(m_log, st);
    if ((Compat() & EXT_COMPAT_RESIZE_INODE) && m_log)
        m_log->Print(api::LOG_T, 6, "ExtFS: Resize inode feature is set. BlockSize = %x, s_first_data_block = %x",
                     m_blockSize, FirstDataBlock());
    // An unknown bit in this feature set allows reading but not writing. The branches below
    // exclude each other, so the journal is loaded only if the features are known, the checksums
    // match and the device is writable.
    const uint32_t roUnknown = RoCompat() & ~EXT_RO_COMPAT_SUPPORTED;
    if (roUnknown) {
        if (info) *info |= EXT_INFO_RO_COMPAT;
        if (m_log) {
            m_log->Print(api::LOG_W, 0, "Fs is readonly because 0x%x flag present in m_super->s_feature_ro_compat",
                         roUnknown);
            m_log->Print(api::LOG_I, 4, "RO mode activated");
        }
        m_readOnly = 1;
    } else if (!VerifyChecksums()) {
        // Metadata that fails its checksum is not written to: the volume is
        // read but left as it is, and its journal is not touched.
        if (m_log) m_log->Print(api::LOG_I, 4, "RO mode activated");
        m_readOnly = 1;
    } else if (!device->IsReadOnly() && HasJournal()) {
        if (api::status_t st = InitJournal(info, replayAllowed)) return st;
    }
    if (HasMetadataCsum() && m_log) m_log->Print(api::LOG_I, 4, "File system has the 'metadata_csum' feature");
    m_initialised = 1;
    return api::OK;
}

// Loads the journal and acts on what Load returns: OK means that no replay is needed,
// ERR_FS_JOURNAL that one is, and anything else is an error. If replay is needed but not allowed,
// the volume is mounted read-only.
api::status_t CExtSuperBlock::InitJournal(uint64_t* info, bool replayAllowed) {
    const int64_t start = m_time ? int64_t(m_time->GetTime()) : 0;
    CloseJournal();
    m_journal = CExtJournal::New<CExtJournal>(m_memMgr);
    if (!m_journal) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint32_t flags = 0;
    api::status_t st = m_journal->Load(this, &flags);
    if (!replayAllowed) {
        if (st == api::OK) return api::OK;
        if (st == api::ERR_FS_JOURNAL) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Replaying journal required, but not enabled");
            if (info) *info |= EXT_INFO_REPLAY_SKIPPED;
            // The journal holds newer copies of metadata than the volume: a
            // write now would be undone by the next replay, so nothing is written.
            m_readOnly = 1;
            return api::OK;
        }
        if (info) *info |= EXT_INFO_JOURNAL_FAILED;
        return API_ERR_FMT(m_log, st, "Error on journal initializing");
    }
    if (st == api::ERR_FS_JOURNAL) {
        if (m_log) m_log->Print(api::LOG_I, 4, "Begin recovering from journal...");
        if ((st = m_journal->Replay()) != api::OK) return API_ERR_FMT(m_log, st, "Error while replaying journal");
        // The replay may have changed the superblock on disk too, so the copy in memory is read
        // again. This also allocates the descriptor table anew.
        if ((st = ReadSuper(m_device, m_strMgr, info)) != api::OK) return API_ERR(m_log, st);
        // The replay may have rewritten descriptors and bitmaps: the
        // managers start again from what is on disk now.
        if ((st = m_inodeManager.Init(this, GetTotalInodes(), InodesPerGroup(), EXT_BITMAP_INODES)) != api::OK ||
            (st = m_blockManager.Init(this, GetTotalBlocks(), m_blocksPerGroup, EXT_BITMAP_BLOCKS)) != api::OK)
            return API_ERR(m_log, st);
        // Done after the superblock is read again, since reading it would bring the old flag back.
        // The change is in memory only and reaches the disk with the next Flush.
        ExtPut<uint32_t>(m_sb, EXT_SB_FEATURE_INCOMPAT, Incompat() & ~EXT_INCOMPAT_RECOVER);
        m_dirty = 1;
        RecountFree();
    } else if (st == api::OK) {
        // Bit 0 of flags asks for the recovery flag to be cleared, bit 1 for the journal's own
        // superblock to be written. Either one also leads to a recount of the free counters.
        if (flags & 1) {
            ExtPut<uint32_t>(m_sb, EXT_SB_FEATURE_INCOMPAT, Incompat() & ~EXT_INCOMPAT_RECOVER);
            m_dirty = 1;
        }
        if (flags & 2)
            if ((st = m_journal->WriteSuperBlock()) != api::OK) return API_ERR(m_log, st);
        if (flags) RecountFree();
    } else {
        return API_ERR_FMT(m_log, st, "Journal is in an inconsistent state");
    }
    if (m_time && m_log)
        m_log->Print(api::LOG_I, 4, "Journal recovering time is %d msec", int((int64_t(m_time->GetTime()) - start) / 10000));
    return api::OK;
}

// --- counters ------------------------------------------------------------------------------------

void CExtSuperBlock::RecountFree() {
    // Rebuilds the free counters of the groups and of the superblock from the bitmaps, which are
    // taken as the truth. Nothing is done if either bitmap is not available. The results stay in
    // memory until Flush.
    CExtWndBitmap* blocks = m_blockManager.Window();
    CExtWndBitmap* inodes = m_inodeManager.Window();
    if (!blocks || !inodes) return;
    const uint32_t ipg = InodesPerGroup();
    uint64_t freeBlocks = 0, freeInodes = 0;
    for (uint64_t g = 0; g < blocks->WindowCount() && g < m_groupCount; ++g) {
        uint8_t* d = GetDescriptor(g);
        // Runs before the count is read, so that frees still held back by the manager are included
        // in it.
        m_blockManager.ApplyPendingFree();
        const uint32_t fb = blocks->WindowFreeCount(g);
        SetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS, fb);
        m_inodeManager.ApplyPendingFree();
        const uint32_t fi = inodes->WindowFreeCount(g);
        SetGroupCounter(d, EXT_COUNTER_FREE_INODES, fi);
        // The count of never-used inodes matters only on volumes with descriptor checksums, and it
        // is left alone in groups whose inode bitmap is not initialised.
        if (HasGroupCsum() && !(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & EXT_BG_INODE_UNINIT)) {
            uint32_t unused = 0;
            if (fi == ipg) {
                unused = ipg;
            } else if (fi != 0) {
                // Never-used inodes at the end of the table: those after the
                // last used one of the group.
                const uint64_t groupFirst = g * ipg;
                // Bits in the window bitmap count from 0 over the whole volume, so the group's
                // first inode is bit g * ipg.
                uint64_t firstFree = 0;
                // The search may run past the group, so a result beyond its end is not used; the
                // unused count then stays 0, which claims nothing.
                if (inodes->FindFree(1, groupFirst, nullptr, nullptr, 0, &firstFree) == 1 &&
                    firstFree < groupFirst + ipg) {
                    // If the first bit of group 0 is free this wraps around, but the group has a
                    // used inode, as fi is below ipg, and the loop then replaces the value.
                    uint64_t lastUsed = firstFree - 1;
                    for (uint64_t b = firstFree + 1; b < groupFirst + ipg; ++b)
                        if (inodes->IsUsed(b, 1)) lastUsed = b;
                    // With 8192 inodes in group 0 and bits 0..10 and 20 used, firstFree is 11,
                    // lastUsed becomes 20 and unused is 8192 - 20 - 1 = 8171, not more than the
                    // 8180 free ones.
                    unused = uint32_t(groupFirst + ipg - lastUsed - 1);
                    if (unused > fi) unused = 0;
                }
            }
            SetGroupCounter(d, EXT_COUNTER_ITABLE_UNUSED, unused);
        }
        m_descDirty = 1;
        // Comes after the counters, which the checksum covers.
        SetDescriptorChecksum(g);
        freeBlocks += fb;
        freeInodes += fi;
    }
    SetFreeBlocks(freeBlocks);
    SetFreeInodes(uint32_t(freeInodes));
}

api::status_t CExtSuperBlock::Flush() {
    // A volume that must not be written has nothing to write back.
    if (m_readOnly || !m_device || m_device->IsReadOnly()) return api::OK;
    // The bitmaps go into the block cache first, so that the one cache
    // write-back below carries them to the disk before the descriptors and
    // the superblock that count them.
    if (m_initialised) {
        // Either manager's failure ends the flush before the descriptors and the superblock are
        // written, so they don't describe bitmaps that did not get out.
        if (api::status_t st = m_blockManager.Flush()) return API_ERR(m_log, st);
        if (api::status_t st = m_inodeManager.Flush()) return API_ERR(m_log, st);
    }
    if (api::status_t st = CUnixSuperBlock::Flush()) return API_ERR(m_log, st);
    if (m_initialised)
        if (api::status_t st = SyncDescriptors(0, true)) return API_ERR(m_log, st);
    if (m_dirty && m_sb) {
        if (m_time) {
            // GetTime counts 100 ns units, so dividing by 10000000 gives seconds. A clock set
            // before 1970 is stored as 0 instead of wrapping to a large value.
            const int64_t seconds = int64_t(m_time->GetTime() / 10000000) - int64_t(kSecondsTo1970);
            ExtPut<uint32_t>(m_sb, EXT_SB_WTIME, seconds > 0 ? uint32_t(seconds) : 0);
        }
        // Follows the write time, which is part of the checksummed bytes. m_dirty is cleared only
        // after the write succeeds, so a failed one is repeated by the next Flush.
        UpdateSuperChecksum();
        uint64_t offset = EXT_SB_OFFSET;
        if (api::status_t st = m_device->WriteBytes(&offset, m_sb, EXT_SB_SIZE, 0)) return API_ERR(m_log, st);
        m_dirty = 0;
    }
    return api::OK;
}

// --- inodes --------------------------------------------------------------------------------------

api::status_t CExtSuperBlock::GetInode(uint64_t id, bool create, CUnixInode** out) {
    // Returns the cached inode if there is one, otherwise loads or creates it and puts it into the
    // cache. On failure *out is null or left as set by the lookup, and the new object is destroyed
    // here.
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    int64_t index = -1;
    if (CUnixSuperBlock::LookupInode(id, create, out, &index)) return api::OK;
    auto* inode = CUnixInode::New<CExtFsInode>(m_memMgr);
    if (!inode) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = inode->Init(this, id, create);
    // index is what the failed lookup left behind; it is handed on so that the inode is added at
    // that place in the cache.
    if (st == api::OK) st = AddInode(inode, index);
    if (st) {
        inode->SetDirty(false); // nothing of a failed load is written back
        inode->Destroy();
        return API_ERR(m_log, st);
    }
    *out = inode;
    return api::OK;
}

// Frees what the inode owns and then its number: data blocks first, then the attribute block, then
// the bit in the inode bitmap. A null inode or one already being deleted counts as success.
api::status_t CExtSuperBlock::DeleteInode(CUnixInode* unixInode) {
    auto* inode = static_cast<CExtFsInode*>(unixInode);
    if (!inode || inode->IsDeletePending()) return api::OK;
    if (api::status_t st = inode->TruncateBlocks(0)) return API_ERR(m_log, st);
    const uint32_t acl = ExtGet<uint32_t>(inode->Raw(), kInodeFileAcl);
    const uint64_t total = GetTotalBlocks();
    // An attribute block number outside the volume is ignored, so that a damaged inode can still
    // be deleted.
    if (acl && acl >= FirstDataBlock() && acl < total) {
        CUnixBlockPtr block;
        if (api::status_t st = block.Read(this, acl)) return API_ERR(m_log, st);
        // The header of an attribute block has its reference count at byte 4 and its number of
        // blocks at byte 8. Several inodes may share the block, so it is freed only with the last
        // reference; otherwise the count goes down by one.
        const uint32_t refs = ExtGet<uint32_t>(block.Data(), 4);
        const uint32_t blocks = ExtGet<uint32_t>(block.Data(), 8);
        if (refs < 2) {
            m_blockManager.MarkFree(acl, 1);
        } else {
            ExtPut<uint32_t>(block.Data(), 4, refs - 1);
            (void)block.SetDirty(true);
        }
        const uint64_t count = inode->GetBlockCount();
        // Stops at 0, since a damaged header could name more blocks than the inode counts.
        inode->SetBlockCount(count > blocks ? count - blocks : 0);
    }
    // The number is taken from the inode before RemoveInode, after which the object should not be
    // used here any more.
    m_inodeManager.MarkFree(inode->GetId(), 1);
    RemoveInode(inode);
    return api::OK;
}

// Picks a free inode number and marks it used. The number after the last one given out is tried
// first, so that new inodes follow each other; otherwise the lowest free one is taken.
api::status_t CExtSuperBlock::AllocateInodeId(uint64_t* id) {
    if (!id) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t last = m_lastInode;
    const uint64_t count = GetTotalInodes();
    uint64_t candidate = 0;
    if (last >= 11 && last + 1 < count && m_inodeManager.IsFree(last + 1, 1))
        candidate = last + 1;
    else
        candidate = m_inodeManager.FindFirstFree() + 1;
    if (candidate > count) return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
    // Numbers below 11 are reserved in ext. Finding one free means that the inode bitmap is
    // damaged, so nothing is allocated.
    if (candidate < 11) return API_ERR(m_log, api::ERR_INCONSISTENT);
    if (api::status_t st = m_inodeManager.MarkUsed(candidate, 1)) return API_ERR(m_log, st);
    m_lastInode = candidate;
    *id = candidate;
    return api::OK;
}

// --- blocks --------------------------------------------------------------------------------------

api::status_t CExtSuperBlock::ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) {
    return ReadBitmapBytes(buffer, firstByte, count, EXT_BITMAP_BLOCKS);
}

// Reads raw bitmap bytes through the manager for kind, so changes not yet written to the volume
// are seen. It fails if that manager has no bitmap window.
api::status_t CExtSuperBlock::ReadBitmapBytes(void* buffer, uint64_t firstByte, uint64_t count, uint32_t kind) {
    CExtGroupBitmap& manager = kind == EXT_BITMAP_BLOCKS ? m_blockManager : m_inodeManager;
    if (!buffer || !manager.Window()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = manager.GetBits(buffer, firstByte, count)) return API_ERR(m_log, st);
    return api::OK;
}

// Allocates one contiguous run, which may be shorter than count and is at most one group long.
// Callers have to look at *allocated and call again for the rest. The searches mark nothing; only
// the final run is marked, so giving up halfway needs no undoing.
api::status_t CExtSuperBlock::AllocateBlocks(uint64_t goal, uint64_t count, uint64_t* first, uint64_t* allocated) {
    if (!first || !allocated || count == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    *first = 0;
    *allocated = 0;
    // A goal of 0 means no preference; the search then goes on where the last allocation ended.
    if (goal == 0) goal = m_allocGoal;
    const uint64_t bpg = m_blocksPerGroup;
    const uint64_t target = count < bpg ? count : bpg;
    uint64_t start = 0, found = 0;
    // A request smaller than a group is first tried as a single search. Larger ones go straight to
    // building a run in steps.
    if (count < bpg) found = m_blockManager.FindFree(count, goal, nullptr, 0, &start);
    if (found == 0) {
        // The step starts as the largest power of 16 not above target: 4096 for a target of 5000.
        // It shrinks by 16 whenever a search fails, and after a step of 1 it becomes 0, which ends
        // the loop.
        uint64_t step = 1;
        while (step * 16 <= target) step *= 16;
        uint64_t end = 0;
        while (step) {
            uint64_t at = 0, length = 0;
            if (found == 0) {
                length = m_blockManager.FindFree(step, goal, nullptr, 0, &at);
                if (length == 0) {
                    step /= 16;
                    continue;
                }
                start = at;
            } else {
                // The run can grow only at its end. The limit stops the search one step after it,
                // and a result that starts anywhere else is dropped and tried again with a smaller
                // step. The limit is a bit number, while end is a block number, hence the
                // conversion.
                const uint64_t limit = m_blockManager.ToBit(end) + step;
                length = m_blockManager.FindFree(step, end, &limit, EXT_FIND_NOWRAP, &at);
                if (length == 0 || at != end) {
                    step /= 16;
                    continue;
                }
            }
            found += length;
            end = at + length;
            if (length < step || found >= target) break;
        }
        if (found == 0) return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
    }
    // The last step may overshoot: two steps of 4096 for a target of 5000 give 8192, of which 5000
    // are marked and returned.
    const uint64_t got = found < target ? found : target;
    if (api::status_t st = m_blockManager.MarkUsed(start, got)) return API_ERR(m_log, st);
    m_allocGoal = start + got;
    *first = start;
    *allocated = got;
    return api::OK;
}

// Returns a run of blocks to the bitmap. With drop set, each block is also discarded through
// DiscardBlock. An empty run is accepted whatever first is.
api::status_t CExtSuperBlock::FreeBlocks(uint64_t first, uint64_t count, bool drop) {
    const uint64_t total = GetTotalBlocks();
    if (count == 0) return api::OK;
    // A run outside the volume would move the counters of groups it has not.
    if (first < FirstDataBlock() || first >= total || count > total - first)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Freeing blocks 0x%llx+0x%llx outside the volume",
                           (unsigned long long)first, (unsigned long long)count);
    // The blocks are discarded before they are marked free, so an error on the way leaves the
    // whole run allocated.
    if (drop)
        for (uint64_t b = first; b < first + count; ++b)
            if (api::status_t st = DiscardBlock(b)) return API_ERR(m_log, st);
    m_blockManager.MarkFree(first, count);
    return api::OK;
}

// Gives the largest total number of blocks the volume could grow to, not the number that could be
// added. The limit follows from the room there is for group descriptors.
api::status_t CExtSuperBlock::GetAvailableExpandBlocks(uint64_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t first = FirstDataBlock();
    const uint64_t bpg = m_blocksPerGroup;
    const uint64_t dpb = m_descPerBlock;
    // The cases are tried in this order and the first match decides. With 32768 blocks per group,
    // 64 descriptors per block and one table block the limit is 2097152 blocks; 1023 reserved
    // table blocks raise it to 2147483648. With sparse_super2 only the last group can be filled
    // up.
    uint64_t max = 0;
    if (Compat() & EXT_COMPAT_SPARSE_SUPER2)
        max = first + bpg * m_groupCount;
    else if (Compat() & EXT_COMPAT_RESIZE_INODE)
        max = first + bpg * dpb * (m_descBlocks + ExtGet<uint16_t>(m_sb, EXT_SB_RESERVED_GDT));
    else if (Incompat() & EXT_INCOMPAT_META_BG)
        max = 0xFFFFFFFFull;
    else
        max = first + bpg * dpb * m_descBlocks;
    // ReadSuper refuses volumes of 2^32 blocks or more, so growth has to stop below that.
    if (max > 0xFFFFFFFFull) max = 0xFFFFFFFFull;
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFsSuperBlock::GetAvailableExpandBlocks... MaxBlocks = %llx", (unsigned long long)max);
    *count = max;
    return api::OK;
}

} // namespace VORN::ExtFS2
