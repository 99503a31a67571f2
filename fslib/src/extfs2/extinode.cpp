// ext inodes: loading, the record checksum, writing back, sizes and block
// counts, owner, times and the object information.
#include "fslib/extinode.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extextent.h"
#include "fslib/unixfs.h"

namespace VORN::ExtFS2 {

namespace {
// The distance from 1601 to 1970 in units of 100 nanoseconds, and below it the same distance in
// seconds.
constexpr uint64_t kUnixEpochIn1601 = 116444736000000000ull;
constexpr uint64_t kSecondsTo1970 = 11644473600ull;
// Octal 0222, the write permission of owner, group and others.
constexpr uint16_t kWriteBits = 0x92;

// The seconds are widened before the multiplication, which would overflow in 32 bits. They count
// as unsigned, so the range ends in 2106 and not in 2038.
uint64_t ToLibraryTime(uint32_t seconds) { return uint64_t(seconds) * 10000000ull + kUnixEpochIn1601; }
} // namespace

// Fractions of a second are dropped, and a time before 1970 becomes 0: 116444736010000000 gives 1.
uint32_t CExtFsInode::ToUnixSeconds(uint64_t time) {
    const int64_t seconds = int64_t(time / 10000000ull) - int64_t(kSecondsTo1970);
    return seconds > 0 ? uint32_t(seconds) : 0;
}

// The tree goes first, because its root works on the record. Changes not yet flushed are lost.
void CExtFsInode::FreeRecord() {
    FreeExtentTree();
    if (m_raw) m_memMgr->Free(m_raw);
    m_raw = nullptr;
}

// The cursor is cleared along with the root so that it cannot outlast the tree it was used with.
void CExtFsInode::FreeExtentTree() {
    if (m_extRoot) CExtentNode::Free(m_extRoot);
    m_extRoot = nullptr;
    m_extCursor = nullptr;
}

// The order matters: the size is settled, the record flushed, an unlinked inode deleted, and the
// record freed last, since each earlier step still uses it.
CExtFsInode::~CExtFsInode() {
    // Without a record, as after a failed Init, there is nothing to write and the calls below
    // would have no data to work on.
    if (!m_raw) return;
    api::ILog* log = GetLog();
    // No SetSize since loading: this brings the size field in line with m_storedSize and leaves
    // the record clean if they already agree.
    if (!m_sizeSet)
        if (api::status_t st = SetSize(m_storedSize)) (void)API_ERR(log, st);
    if (api::status_t st = Flush()) (void)API_ERR(log, st);
    if (m_deleted) {
        m_deleted = 0;
        // An inode marked deleted that still has links keeps its record and blocks.
        if (GetLinkCount() == 0 && m_superBlock)
            if (api::status_t st = m_superBlock->DeleteInode(this)) (void)API_ERR(log, st);
    }
    FreeRecord();
}

// Either reads an existing record or, with create, starts from a zeroed one without looking at the
// disk. The previous record is dropped unflushed, so pending changes must be written before the
// object is used again.
api::status_t CExtFsInode::Init(CExtSuperBlock* sb, uint64_t number, bool create) {
    if (!sb || number == 0) return api::ERR_INVALIDARG;
    m_superBlock = sb;
    api::ILog* log = GetLog();
    m_rawSb = static_cast<uint8_t*>(sb->GetRawSuperBlock());
    m_strMgr = sb->GetStringManager();
    // Numbers past the inode count would index groups the volume has not.
    if (number >> 32 || !m_rawSb || number > sb->GetTotalInodes()) return API_ERR(log, api::ERR_INVALIDARG);
    m_id = number;
    FreeRecord();
    // Revision 0 volumes have a fixed record size and do not state one.
    m_recordSize = ExtGet<uint32_t>(m_rawSb, EXT_SB_REV_LEVEL) ? sb->GetInodeSize() : EXT_GOOD_OLD_INODE_SIZE;
    m_raw = static_cast<uint8_t*>(m_memMgr->Alloc(m_recordSize, api::MEM_ZERO));
    if (!m_raw) return API_ERR(log, api::ERR_NOMEMORY);
    if (create) {
        if (sb->Incompat() & EXT_INCOMPAT_EXTENTS) AddFlags(EXT_EXTENTS_FL);
        m_dirty = 1;
    } else if (api::status_t st = ReadRaw()) {
        // Nothing half-read is ever written back.
        FreeRecord();
        return API_ERR(log, st);
    }
    ++m_references;
    // The loaded size is what the first SetSize compares against, as long as m_sizeSet is 0.
    m_storedSize = GetSize();
    m_sizeSet = 0;
    m_allocGoal = 0;
    if (sb->HasMetadataCsum()) {
        const uint32_t ino = uint32_t(number);
        const uint32_t generation = ExtGet<uint32_t>(m_raw, EXT_I_GENERATION);
        // Inode number and generation go into the seed, so equal record bytes give different
        // checksums in different inodes.
        m_csumSeed = Crc32c(sb->ChecksumSeed(), &ino, 4);
        m_csumSeed = Crc32c(m_csumSeed, &generation, 4);
    }
    return api::OK;
}

// Inode numbers start at 1, hence the subtraction. With 8192 inodes per group, 256-byte records
// and 4096-byte blocks, inode 8200 is in group 1 at index 7: byte 1792 of that table's first
// block.
void CExtFsInode::GetRawLocation(uint64_t* block, uint32_t* offset) const {
    CExtSuperBlock* sb = Sb();
    const uint32_t ipg = sb->InodesPerGroup();
    const uint64_t group = (m_id - 1) / ipg;
    const uint64_t byte = ((m_id - 1) % ipg) * uint64_t(sb->GetInodeSize());
    // The superblock stores the block size as a power of two above 1024, so a stored 2 gives a
    // shift of 12 for 4096 bytes.
    const uint32_t shift = 10 + ExtGet<uint32_t>(m_rawSb, EXT_SB_LOG_BLOCK_SIZE);
    *block = sb->GetInodeTableLocation(group) + (byte >> shift);
    *offset = uint32_t(byte & (sb->GetBlockSize() - 1));
}

api::status_t CExtFsInode::ReadRaw() {
    uint64_t block = 0;
    uint32_t offset = 0;
    GetRawLocation(&block, &offset);
    CUnixBlockPtr ptr;
    if (api::status_t st = ptr.Read(m_superBlock, block)) return API_ERR(GetLog(), st);
    std::memcpy(m_raw, ptr.Data() + offset, m_recordSize);
    return api::OK;
}

// Both halves of the stored checksum count as zeros, so the result does not depend on what they
// hold and the function serves for computing as well as comparing.
uint32_t CExtFsInode::ComputeChecksum() const {
    static const uint8_t zeros[2] = {0, 0};
    uint32_t crc = Crc32c(m_csumSeed, m_raw, EXT_I_CHECKSUM_LO);
    crc = Crc32c(crc, zeros, 2);
    crc = Crc32c(crc, m_raw + EXT_I_CHECKSUM_LO + 2, EXT_GOOD_OLD_INODE_SIZE - EXT_I_CHECKSUM_LO - 2);
    if (m_recordSize > EXT_GOOD_OLD_INODE_SIZE) {
        crc = Crc32c(crc, m_raw + EXT_GOOD_OLD_INODE_SIZE, EXT_I_CHECKSUM_HI - EXT_GOOD_OLD_INODE_SIZE);
        uint32_t at = EXT_I_CHECKSUM_HI;
        // The upper half exists just when the extra area is at least 4 bytes long. Otherwise those
        // two bytes are hashed like other data, because at stays where it is.
        if (ExtGet<uint16_t>(m_raw, EXT_I_EXTRA_ISIZE) >= 4) {
            crc = Crc32c(crc, zeros, 2);
            at += 2;
        }
        crc = Crc32c(crc, m_raw + at, m_recordSize - at);
    }
    return crc;
}

void CExtFsInode::UpdateChecksum() {
    if (!Sb()->HasMetadataCsum()) return;
    const uint32_t crc = ComputeChecksum();
    ExtPut<uint16_t>(m_raw, EXT_I_CHECKSUM_LO, uint16_t(crc));
    // Without the upper field the record carries the low 16 bits alone.
    if (m_recordSize > EXT_GOOD_OLD_INODE_SIZE && ExtGet<uint16_t>(m_raw, EXT_I_EXTRA_ISIZE) >= 4)
        ExtPut<uint16_t>(m_raw, EXT_I_CHECKSUM_HI, uint16_t(crc >> 16));
    m_dirty = 1;
}

api::status_t CExtFsInode::Flush() {
    if (!m_raw) return api::OK;
    // The tree's nodes first: the root writes into the record.
    if (m_extRoot)
        if (api::status_t st = m_extRoot->Flush()) return API_ERR(GetLog(), st);
    // Tested after the tree's flush, which may itself have changed the record.
    if (!m_dirty) return api::OK;
    if (Sb()->HasMetadataCsum()) UpdateChecksum();
    uint64_t block = 0;
    uint32_t offset = 0;
    GetRawLocation(&block, &offset);
    CUnixBlockPtr ptr;
    // The block also holds the records of neighbouring inodes, so it is read first and just this
    // record is replaced in it.
    if (api::status_t st = ptr.Read(m_superBlock, block)) return API_ERR(GetLog(), st);
    std::memcpy(ptr.Data() + offset, m_raw, m_recordSize);
    (void)ptr.SetDirty(true);
    // Cleared at the very end: if reading the block fails, the record stays dirty and a later
    // Flush tries again.
    m_dirty = 0;
    return api::OK;
}

void CExtFsInode::BlockOfOffset(uint64_t offset, uint64_t* block, uint32_t* within) const {
    const uint32_t bs = m_superBlock->GetBlockSize();
    *block = offset / bs;
    *within = uint32_t(offset % bs);
}

// Writes just the magic and the limit of 4 entries, which is what fits behind the 12-byte header:
// (60 - 12) / 12. The entry count and the depth are not touched, so i_block must be zeroed
// beforehand, as InlineToBlocks does.
void CExtFsInode::ResetExtentRoot() {
    ExtPut<uint16_t>(m_raw, EXT_I_BLOCK, EXT_EXTENT_MAGIC);
    ExtPut<uint16_t>(m_raw, EXT_I_BLOCK + 4, 4);
    m_dirty = 1;
}

// Tells whether there is a separate attribute block or an attribute header in the inode. It does
// not look whether that header has entries behind it.
bool CExtFsInode::HasXattrs() const {
    if (ExtGet<uint32_t>(m_raw, EXT_I_FILE_ACL_LO)) return true;
    if (!ExtGet<uint32_t>(m_rawSb, EXT_SB_REV_LEVEL) || m_recordSize == EXT_GOOD_OLD_INODE_SIZE) return false;
    const uint32_t extra = ExtGet<uint16_t>(m_raw, EXT_I_EXTRA_ISIZE);
    const uint32_t at = EXT_GOOD_OLD_INODE_SIZE + extra;
    // The four magic bytes must lie inside the record. A 256-byte record with 32 extra bytes has
    // them at 160.
    if (at == m_recordSize || at + 4 > m_recordSize) return false;
    return ExtGet<uint32_t>(m_raw, at) == EXT_XATTR_MAGIC;
}

bool CExtFsInode::HasInlineData() {
    if (GetFlags() & EXT_INLINE_DATA_FL) return true;
    const uint16_t mode = GetMode();
    // The mask ignores bit 0x4000, so 0x2000 and 0x6000 both match in one test.
    if ((mode & 0xB000) == 0x2000) return true; // character and block devices
    // A link target shorter than 60 bytes is kept in i_block itself; at 60 it no longer counts as
    // inline.
    return (mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK && GetSize() < EXT_I_BLOCK_SIZE;
}

// The id is split over two fields: 100000 is 0x186A0, stored as 0x86A0 and 1.
void CExtFsInode::SetUid(uint32_t uid) {
    ExtPut<uint16_t>(m_raw, EXT_I_UID, uint16_t(uid));
    ExtPut<uint16_t>(m_raw, EXT_I_UID_HIGH, uint16_t(uid >> 16));
    m_dirty = 1;
}

void CExtFsInode::SetGid(uint32_t gid) {
    ExtPut<uint16_t>(m_raw, EXT_I_GID, uint16_t(gid));
    ExtPut<uint16_t>(m_raw, EXT_I_GID_HIGH, uint16_t(gid >> 16));
    m_dirty = 1;
}

// Returns file system blocks. The field normally counts 512-byte units, so 80 units are 10 blocks
// of 4096 bytes; with the huge-file flag on ext4 it already counts blocks.
uint64_t CExtFsInode::GetBlockCount() {
    const uint32_t perBlock = m_superBlock->GetBlockSize() / 512;
    if (!Sb()->IsExt4()) return ExtGet<uint32_t>(m_raw, EXT_I_BLOCKS_LO) / perBlock;
    const uint64_t value =
        uint64_t(ExtGet<uint16_t>(m_raw, EXT_I_BLOCKS_HIGH)) << 32 | ExtGet<uint32_t>(m_raw, EXT_I_BLOCKS_LO);
    return (GetFlags() & EXT_HUGE_FILE_FL) ? value : value / perBlock;
}

// The inverse of GetBlockCount. The flag picks the unit, so it has to be settled before the count
// is stored, and changing it alone would change what the field means.
void CExtFsInode::SetBlockCount(uint64_t count) {
    const uint32_t perBlock = m_superBlock->GetBlockSize() / 512;
    const bool ext4 = Sb()->IsExt4();
    const uint64_t value = ext4 && (GetFlags() & EXT_HUGE_FILE_FL) ? count : count * perBlock;
    ExtPut<uint32_t>(m_raw, EXT_I_BLOCKS_LO, uint32_t(value));
    if (ext4) ExtPut<uint16_t>(m_raw, EXT_I_BLOCKS_HIGH, uint16_t(value >> 32));
    m_dirty = 1;
}

uint64_t CExtFsInode::GetSize() {
    return uint64_t(ExtGet<uint32_t>(m_raw, EXT_I_SIZE_HIGH)) << 32 | ExtGet<uint32_t>(m_raw, EXT_I_SIZE_LO);
}

// Settles inline data first, then gives up blocks past the new end, and writes the size fields
// last, so a failed truncation leaves the recorded size as it was.
api::status_t CExtFsInode::SetSize(uint64_t size) {
    if (!m_inlineResize && (GetFlags() & EXT_INLINE_DATA_FL) && (GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_FILE &&
        size != GetSize()) {
        // Inline data grow through zeros (moving to blocks when they no longer fit) or lose their value.
        m_inlineResize = 1;
        // The raised flag lets size changes made inside this call pass straight to the part below
        // instead of starting over.
        const api::status_t st = SetInlineSize(size);
        m_inlineResize = 0;
        if (st) return API_ERR(GetLog(), st);
    }
    // Read again here because SetInlineSize may already have grown the file.
    const uint64_t current = GetSize();
    if (size == current && m_sizeSet) return api::OK;
    const uint64_t bs = m_superBlock->GetBlockSize();
    const uint64_t blocks = size / bs + (size % bs ? 1 : 0);
    // Block numbers within a file have 32 bits, which with 4096-byte blocks limits a file to just
    // under 16 TiB.
    if (blocks > 0xFFFFFFFFull) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const uint64_t reference = m_sizeSet ? current : m_storedSize;
    // Compares rounded-up block counts. With 4096-byte blocks, going from 9000 to 8500 bytes stays
    // at 3 and frees nothing, while 8192 drops to 2 and truncates.
    if (reference / bs + (reference % bs ? 1 : 0) > blocks)
        if (api::status_t st = TruncateBlocks(blocks)) return API_ERR(GetLog(), st);
    // An unchanged size leaves the record clean: a read-only pass over a
    // volume writes no inode back.
    if (size != current) {
        ExtPut<uint32_t>(m_raw, EXT_I_SIZE_LO, uint32_t(size));
        ExtPut<uint32_t>(m_raw, EXT_I_SIZE_HIGH, uint32_t(size >> 32));
        m_dirty = 1;
        // A size of 4 GiB or more needs the volume's large-file feature, which is switched on the
        // first time this happens.
        if (size > 0xFFFFFFFFull && !(Sb()->RoCompat() & EXT_RO_COMPAT_LARGE_FILE)) {
            ExtPut<uint32_t>(m_rawSb, EXT_SB_FEATURE_RO_COMPAT, Sb()->RoCompat() | EXT_RO_COMPAT_LARGE_FILE);
            m_superBlock->SetDirty(true);
        }
    }
    m_storedSize = size;
    m_sizeSet = 1;
    return api::OK;
}

api::status_t CExtFsInode::GetInfo(FSObjectInfo* info) { return GetInfo(info, false); }

// Without clear, fields not set here keep the caller's values; device, for one, is filled in just
// for device nodes.
api::status_t CExtFsInode::GetInfo(FSObjectInfo* info, bool clear) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (clear) std::memset(info, 0, sizeof(*info));
    const uint16_t mode = GetMode();
    info->id = m_id;
    uint32_t attributes = 0;
    switch (mode & UNIX_MODE_TYPE) {
    case UNIX_MODE_DIR: attributes = FS_ATTR_DIRECTORY; break;
    case UNIX_MODE_FILE: break;
    case UNIX_MODE_SYMLINK: attributes = FS_ATTR_REPARSE; break;
    case 0xC000: attributes = FS_ATTR_SYSTEM; break; // socket
    default: attributes = FS_ATTR_UNIX_FAMILY;
    }
    // Read-only means that owner, group and others all lack write permission; a single remaining
    // write bit is enough to clear it.
    if (!(mode & kWriteBits)) attributes |= FS_ATTR_READONLY;
    attributes |= FS_ATTR_POSIX_VALID;
    if (GetFlags() & EXT_ENCRYPT_FL) attributes |= FS_ATTR_ENCRYPTED;
    if (HasXattrs()) attributes |= FS_ATTR_XATTRS;
    info->attributes = attributes;
    info->fsFlags = GetFlags();
    info->owner = ExtGet<uint16_t>(m_raw, EXT_I_UID) | uint32_t(ExtGet<uint16_t>(m_raw, EXT_I_UID_HIGH)) << 16;
    info->group = ExtGet<uint16_t>(m_raw, EXT_I_GID) | uint32_t(ExtGet<uint16_t>(m_raw, EXT_I_GID_HIGH)) << 16;
    info->mode = mode;
    info->linkCount = uint16_t(GetLinkCount());
    info->fsSpecific = uint16_t(ExtGet<uint32_t>(m_raw, EXT_I_GENERATION));
    if ((mode & 0xB000) == 0x2000) {
        const uint32_t oldForm = ExtGet<uint32_t>(m_raw, EXT_I_BLOCK);
        // The first word holds the old 16-bit device number; when it is zero the number is taken
        // from the second word.
        info->device = oldForm ? (oldForm & 0xFFFF) : ExtGet<uint32_t>(m_raw, EXT_I_BLOCK + 4);
    }
    info->creationTime = ToLibraryTime(ExtGet<uint32_t>(m_raw, EXT_I_ATIME));
    info->accessTime = ToLibraryTime(ExtGet<uint32_t>(m_raw, EXT_I_ATIME));
    info->writeTime = ToLibraryTime(ExtGet<uint32_t>(m_raw, EXT_I_MTIME));
    info->changeTime = ToLibraryTime(ExtGet<uint32_t>(m_raw, EXT_I_CTIME));
    info->dataSize = GetSize();
    info->allocatedSize = GetAllocatedBytes();
    return api::OK;
}

// The mode is collected in a local variable and stored once, after both the owner and the
// attribute step have had their say.
api::status_t CExtFsInode::SetInfo(CUnixFileSystem* volume, const FSObjectInfo* info, uint32_t present) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    uint16_t mode = GetMode();
    if (present & FS_SET_OWNER) {
        SetUid(info->owner);
        SetGid(info->group);
        // Setting the owner also replaces the nine permission bits. The file type and the set-id
        // and sticky bits above them stay.
        mode = uint16_t((mode & 0xFE00) | (info->mode & 0x1FF));
    }
    // Comes after the owner step, so the read-only attribute acts on the new permission bits and
    // not on the old ones.
    if (present & FS_SET_ATTRIBUTES) {
        if (info->attributes & FS_ATTR_READONLY) {
            mode = uint16_t(mode & ~kWriteBits);
        } else {
            const uint32_t umask = volume ? volume->GetUmask() : UNIX_DEFAULT_UMASK;
            // Write bits are added as far as the umask permits: with 022 just the owner's bit is
            // set. Bits already present remain.
            mode = uint16_t(mode | (kWriteBits & ~umask));
        }
        // The flag is added when asked for but not removed when the attribute is absent.
        if (info->attributes & FS_ATTR_ENCRYPTED) AddFlags(EXT_ENCRYPT_FL);
    }
    ExtPut<uint16_t>(m_raw, EXT_I_MODE, mode);
    if (present & FS_SET_CREATETIME) ExtPut<uint32_t>(m_raw, EXT_I_ATIME, ToUnixSeconds(info->creationTime));
    if (present & FS_SET_WRITETIME) ExtPut<uint32_t>(m_raw, EXT_I_MTIME, ToUnixSeconds(info->writeTime));
    if (present & FS_SET_CHANGETIME) ExtPut<uint32_t>(m_raw, EXT_I_CTIME, ToUnixSeconds(info->changeTime));
    // Creation and access time share one field, so when both are given the access time, stored
    // last, is the one that remains.
    if (present & FS_SET_ACCESSTIME) ExtPut<uint32_t>(m_raw, EXT_I_ATIME, ToUnixSeconds(info->accessTime));
    m_dirty = 1;
    return api::OK;
}

} // namespace VORN::ExtFS2
