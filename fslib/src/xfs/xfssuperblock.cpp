// The XFS superblock: reading and checking the primary superblock, the
// derived geometry, the allocation groups, address arithmetic and inodes.
#include <cstring>
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/xfs.h"
#include "xfsbe.h"
#include "xfsbtree.h"

namespace VORN::Xfs {

namespace {

// Integer fields of the on-disk superblock up to byte 247; the CRC at 224
// stays as stored.
constexpr XfsField kSbFields[] = {
    {0, 4},   {4, 4},   {8, 8},   {16, 8},  {24, 8},  {48, 8},  {56, 8},  {64, 8},  {72, 8},  {80, 4},
    {84, 4},  {88, 4},  {92, 4},  {96, 4},  {100, 2}, {102, 2}, {104, 2}, {106, 2}, {128, 8}, {136, 8},
    {144, 8}, {152, 8}, {160, 8}, {168, 8}, {176, 2}, {180, 4}, {184, 4}, {188, 4}, {194, 2}, {196, 4},
    {200, 4}, {204, 4}, {208, 4}, {212, 4}, {216, 4}, {220, 4}, {228, 4}, {232, 8}, {240, 8}};

constexpr uint16_t kVersionMoreBits = 0x8000; // the second feature word is valid
constexpr uint32_t kFeatures2FileType = 0x200;
constexpr uint32_t kIncompatFileType = 0x1;

// A zero value or a log of 32 and above fails; otherwise value must be exactly two to the log, so
// 512 with log 9 passes and 512 with log 10 does not.
bool IsPow2Of(uint64_t value, uint8_t log) { return log < 32 && value != 0 && value == (uint64_t{1} << log); }

} // namespace

// Walks m_groupArraySize, the allocated length, because Init resets m_groupCount to 0 on some
// failures while the array and its groups still exist. Slots that were never filled are null.
CXfsSuperBlock::~CXfsSuperBlock() {
    if (m_groups) {
        for (uint32_t i = 0; i < m_groupArraySize; ++i)
            if (m_groups[i]) m_groups[i]->Destroy();
        m_memMgr->Free(m_groups);
    }
    m_groups = nullptr;
    if (m_sb) m_memMgr->Free(m_sb);
    m_sb = nullptr;
}

api::status_t CXfsSuperBlock::Flush() {
    api::status_t st = CUnixSuperBlock::Flush();
    m_dirty = 0;
    return st;
}

// Version 5 keeps the flag in the incompat word. Earlier versions keep it in the second feature
// word, which counts only when the version word has its 0x8000 bit set.
bool CXfsSuperBlock::HasFileType() const {
    if (m_version >= 5) return (XfsGet<uint32_t>(m_sb, XFS_SB_INCOMPAT) & kIncompatFileType) != 0;
    return (XfsGet<uint16_t>(m_sb, XFS_SB_VERSIONNUM) & kVersionMoreBits) &&
           (XfsGet<uint32_t>(m_sb, XFS_SB_FEATURES2) & kFeatures2FileType);
}

// An fsblock holds the group number above the low agblklog bits and the block within the group
// below them. Groups may be shorter than that power of two, so the numbers have gaps that this
// closes: with log 10 and 1000 blocks per group, fsblock 2058 is group 2, block 10, giving 10 + 2
// * 1000 = 2010. The input is not range-checked here.
uint64_t CXfsSuperBlock::FsBlockToLinear(uint64_t fsblock) const {
    const uint8_t log = m_sb[XFS_SB_AGBLKLOG];
    return (fsblock & ((uint64_t{1} << log) - 1)) + (fsblock >> log) * m_agBlocks;
}

// Splits an inode number into a linear block and a byte offset in it. With inopblog 3, 512-byte
// inodes, agblklog 10 and 1000 blocks per group, inode 16469 is slot 5 of fsblock 2058, so block
// 2010, offset 2560. The outputs may already be written when the result is false, so callers must
// use them only on true.
bool CXfsSuperBlock::InodeLocation(uint64_t ino, uint64_t* block, uint32_t* offset) const {
    const uint8_t inopblog = m_sb[XFS_SB_INOPBLOG];
    const uint64_t fsblock = ino >> inopblog;
    // The group part must name an existing group and the block one inside it.
    const uint8_t agblklog = m_sb[XFS_SB_AGBLKLOG];
    if ((fsblock >> agblklog) >= m_groupCount) return false;
    // Without this, a block part in the gap would land in the next group: with 1000 blocks per
    // group, block 1005 of group 0 would become block 5 of group 1.
    if ((fsblock & ((uint64_t{1} << agblklog) - 1)) >= m_agBlocks) return false;
    *block = FsBlockToLinear(fsblock);
    // The last group may be shorter than the others, so a block below m_agBlocks can still lie
    // past the end of the volume.
    if (*block >= XfsGet<uint64_t>(m_sb, XFS_SB_DBLOCKS)) return false;
    *offset = uint32_t((ino & ((uint64_t{1} << inopblog) - 1)) << m_sb[XFS_SB_INODELOG]);
    return *offset + m_inodeSize <= m_blockSize;
}

// Expects m_sb already converted to host order. Init calls it before Check, so the values printed
// are not yet validated and a refused superblock still leaves its parameters in the log.
void CXfsSuperBlock::DumpParameters() {
    if (!m_log) return;
    const uint16_t versionWord = XfsGet<uint16_t>(m_sb, XFS_SB_VERSIONNUM);
    m_log->Print(api::LOG_I, 4, "=== Parameters of xfs =========");
    m_log->Print(api::LOG_I, 4, "Bytes                : 0x%llx, %s", (unsigned long long)m_device->GetSize(),
                 m_device->IsReadOnly() ? "ro" : "rw");
    m_log->Print(api::LOG_I, 4, "Magic [0x58465342]   : 0x%x", XfsGet<uint32_t>(m_sb, 0));
    m_log->Print(api::LOG_I, 4, "Superblock version   : %d", int(m_version));
    m_log->Print(api::LOG_I, 4, "Block size           : 0x%x", XfsGet<uint32_t>(m_sb, XFS_SB_BLOCKSIZE));
    m_log->Print(api::LOG_I, 4, "Blocks count         : 0x%x", unsigned(GetTotalBlocks()));
    m_log->Print(api::LOG_I, 4, "Free Blocks count    : 0x%x", unsigned(GetFreeBlocks()));
    m_log->Print(api::LOG_I, 4, "Inode size           : 0x%x", unsigned(XfsGet<uint16_t>(m_sb, XFS_SB_INODESIZE)));
    m_log->Print(api::LOG_I, 4, "Inodes count         : 0x%x", unsigned(GetTotalInodes()));
    m_log->Print(api::LOG_I, 4, "Free Inodes count    : 0x%x", unsigned(GetFreeInodes()));
    m_log->Print(api::LOG_I, 4, "Number of groups     : 0x%x", m_groupCount);
    m_log->Print(api::LOG_I, 4, "Blocks per group     : 0x%x", m_agBlocks);
    m_log->Print(api::LOG_I, 4, "Feature flags        : 0x%x 0x%x", unsigned(versionWord),
                 (versionWord & kVersionMoreBits) ? XfsGet<uint32_t>(m_sb, XFS_SB_FEATURES2) : 0u);
    if (m_version >= 5)
        m_log->Print(api::LOG_I, 4, "FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x log_incompat=0x%x",
                     XfsGet<uint32_t>(m_sb, XFS_SB_COMPAT), XfsGet<uint32_t>(m_sb, XFS_SB_RO_COMPAT),
                     XfsGet<uint32_t>(m_sb, XFS_SB_INCOMPAT), XfsGet<uint32_t>(m_sb, XFS_SB_LOG_INCOMPAT));
    m_log->Print(api::LOG_I, 4, "==================================");
}

// Validates the converted superblock before Init derives anything from it. A wrong magic, a newer
// version or unknown incompat bits give ERR_NOTRECOGNIZED; a recognized superblock with impossible
// values gives ERR_INCONSISTENT. It also changes state: m_sectorSize takes the file system's
// value.
api::status_t CXfsSuperBlock::Check(uint32_t storedCrc, uint32_t computedCrc) {
    auto refuse = [this](api::status_t code, const char* text) {
        if (m_log) m_log->Print(api::LOG_W, 0, "%s", text);
        return code;
    };
    if (XfsGet<uint32_t>(m_sb, 0) != XFS_SB_MAGIC) return refuse(api::ERR_NOTRECOGNIZED, "Invalid Magic Number");
    if (m_sb[XFS_SB_INPROGRESS]) return refuse(api::ERR_INCONSISTENT, "mkfs in progress. Can't init fs");
    if (m_version > XFS_MAX_VERSION) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Superblock version is %u, supported verison is %u", unsigned(m_version),
                         XFS_MAX_VERSION);
        return api::ERR_NOTRECOGNIZED;
    }
    if (m_version == 5) {
        // A mismatch is only logged and does not end the mount; a stored value of 0 is not
        // compared at all.
        if (storedCrc && storedCrc != computedCrc && m_log)
            m_log->Print(api::LOG_W, 0, "Invalid crc32c for superblock: on-disk value = %x, should be %x", storedCrc,
                         computedCrc);
        // Masking out the known bits leaves just the ones this code has no support for; a single
        // one left over refuses the mount.
        const uint32_t incompat = XfsGet<uint32_t>(m_sb, XFS_SB_INCOMPAT) & ~XFS_KNOWN_FEATURES;
        if (incompat) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Unsupported incompatible features: 0x%x", incompat);
            return api::ERR_NOTRECOGNIZED;
        }
        const uint32_t roCompat = XfsGet<uint32_t>(m_sb, XFS_SB_RO_COMPAT) & ~XFS_KNOWN_FEATURES;
        if (roCompat) {
            if (m_log) {
                m_log->Print(api::LOG_W, 0,
                             "Fs is readonly because 0x%x flag present in m_super->s_feature_ro_compat", roCompat);
                m_log->Print(api::LOG_I, 4, "RO mode activated");
            }
            m_readOnly = 1;
        }
    }
    const uint32_t inodeSize = XfsGet<uint16_t>(m_sb, XFS_SB_INODESIZE);
    // Size and log are stored separately but must agree, because InodeLocation shifts by the log
    // while its bounds check uses the size.
    if (!IsPow2Of(inodeSize, m_sb[XFS_SB_INODELOG])) return refuse(api::ERR_INCONSISTENT, "Incorrect inode size");
    const uint32_t blockSize = XfsGet<uint32_t>(m_sb, XFS_SB_BLOCKSIZE);
    if (!IsPow2Of(blockSize, m_sb[XFS_SB_BLOCKLOG])) return refuse(api::ERR_INCONSISTENT, "Incorrect block size");
    const uint32_t sectorSize = XfsGet<uint16_t>(m_sb, XFS_SB_SECTSIZE);
    // The superblock's value wins over the device's, since CXfsGroup::Load finds the group headers
    // by it: with 4096-byte sectors the AGF is at byte 4096 of the group and the AGI at 8192, not
    // at 512 and 1024.
    if (m_sectorSize != sectorSize) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "rwblock sector size = %x and fs sector size = %x are differ", m_sectorSize,
                         sectorSize);
        m_sectorSize = sectorSize;
    }
    if (GetTotalBlocks() == 0) return refuse(api::ERR_INCONSISTENT, "Invalid total blocks 0");
    if (m_groupCount == 0) return refuse(api::ERR_INCONSISTENT, "Incorrect number of allocation groups");
    const uint8_t agblklog = m_sb[XFS_SB_AGBLKLOG];
    // The log is bounded before it is used as a shift count, here and later in FsBlockToLinear.
    // The group must fit its address bits: 1000 blocks fit log 10, 1025 do not.
    if (m_agBlocks == 0 || agblklog >= 32 || m_agBlocks > (uint64_t{1} << agblklog))
        return refuse(api::ERR_INCONSISTENT, "Incorrect number of blocks per allocation groups");
    const uint32_t inopblock = XfsGet<uint16_t>(m_sb, XFS_SB_INOPBLOCK);
    const uint8_t inopblog = m_sb[XFS_SB_INOPBLOG];
    // Inodes must fill a block exactly, as 8 of 512 bytes fill 4096. The second condition keeps
    // each slot number that inopblog bits can express inside the block.
    if (uint64_t{inodeSize} * inopblock != blockSize || inopblog >= 32 || inopblock < (uint64_t{1} << inopblog))
        return refuse(api::ERR_INCONSISTENT, "Incorrect inode or block size");
    // Beyond the classic checks: a sector larger than a block, an inode too
    // small for its core, and a group count the total cannot fill.
    if (sectorSize < 512 || sectorSize > blockSize || (sectorSize & (sectorSize - 1)))
        return refuse(api::ERR_INCONSISTENT, "Incorrect sector size");
    if (inodeSize < 256 || blockSize > 65536 || blockSize < 512)
        return refuse(api::ERR_INCONSISTENT, "Incorrect inode or block size");
    // All groups but the last are full, so the last must start inside the volume: 4 groups of 1000
    // blocks need a total above 3000.
    if ((uint64_t{m_groupCount} - 1) * m_agBlocks >= GetTotalBlocks())
        return refuse(api::ERR_INCONSISTENT, "Incorrect number of allocation groups");
    // The first test keeps the shift count small. Blocks of 4096 bytes allow a log up to 4, which
    // gives 65536; this also keeps m_dirBlockSize within 32 bits.
    if (m_sb[XFS_SB_DIRBLKLOG] > 16 || (uint64_t{blockSize} << m_sb[XFS_SB_DIRBLKLOG]) > 65536)
        return refuse(api::ERR_INCONSISTENT, "Incorrect directory block size");
    return api::OK;
}

// The order is fixed: read the raw bytes, take the version and CRC from them, convert to host
// order, check, derive the geometry, then load the groups. A repeated call reuses the superblock
// buffer and, where it is large enough, the group array.
api::status_t CXfsSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                                   uint64_t) {
    if (!device || !sm || !time) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = CheckCaches()) return st;
    if (m_log) m_log->Print(api::LOG_T, 6, "CXfsSuperBlock::Init");
    if (api::status_t st = BindDevice(device)) return API_ERR(m_log, st);
    m_strMgr = sm;
    m_time = time;
    m_sectorSize = device->GetSectorSize();
    if (m_sectorSize == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_sb) {
        m_sb = static_cast<uint8_t*>(m_memMgr->Alloc(XFS_SB_SIZE, api::MEM_ZERO));
        if (!m_sb) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // A device too short for a superblock holds no XFS: the mount loop goes on.
    if (device->GetSize() < XFS_SB_SIZE) return api::ERR_NOTRECOGNIZED;
    if (api::status_t st = ReadBytes(0, m_sb, XFS_SB_SIZE)) return API_ERR(m_log, st);
    // Runs before the conversion, so the low byte of the big-endian version word is the second
    // one; its low four bits are the version. A word of 0xB4A5 gives 5.
    m_version = m_sb[XFS_SB_VERSIONNUM + 1] & 0xF;
    uint32_t computedCrc = 0;
    uint32_t storedCrc = 0;
    if (m_version >= 5) {
        static const uint8_t zeros[4] = {};
        // The checksum covers the bytes as stored, so it must come before ConvertFields. The CRC
        // field itself counts as four zero bytes, fed in separately to leave m_sb untouched.
        uint32_t reg = Crc32c(0xFFFFFFFFu, m_sb, XFS_SB_CRC);
        reg = Crc32c(reg, zeros, 4);
        reg = Crc32c(reg, m_sb + XFS_SB_CRC + 4, XFS_SB_SIZE - XFS_SB_CRC - 4);
        computedCrc = ~reg;
        std::memcpy(&storedCrc, m_sb + XFS_SB_CRC, 4); // little-endian as stored
    }
    // Swaps in place, so it must run exactly once per read; the XfsGet calls from here on rely on
    // host order.
    ConvertFields(m_sb, kSbFields);
    m_blockSize = XfsGet<uint32_t>(m_sb, XFS_SB_BLOCKSIZE);
    m_inodeSize = XfsGet<uint16_t>(m_sb, XFS_SB_INODESIZE);
    m_agBlocks = XfsGet<uint32_t>(m_sb, XFS_SB_AGBLOCKS);
    m_groupCount = XfsGet<uint32_t>(m_sb, XFS_SB_AGCOUNT);
    m_readOnly = 1;
    DumpParameters();
    if (api::status_t st = Check(storedCrc, computedCrc)) {
        // With no groups, InodeLocation rejects every inode number of the refused volume.
        m_groupCount = 0;
        return st;
    }
    // Must follow Check, which may replace m_sectorSize and ensures that it is a nonzero power of
    // two no larger than a block. For example, 4096 / 512 gives 8.
    m_sectorsPerBlock = m_blockSize / m_sectorSize;
    m_dirBlockSize = m_blockSize << m_sb[XFS_SB_DIRBLKLOG];
    // An array left by an earlier Init is replaced only when it is too short. A longer one stays,
    // and its surplus groups live until the destructor.
    if (m_groups && m_groupArraySize < m_groupCount) {
        for (uint32_t i = 0; i < m_groupArraySize; ++i)
            if (m_groups[i]) m_groups[i]->Destroy();
        m_memMgr->Free(m_groups);
        m_groups = nullptr;
        m_groupArraySize = 0;
    }
    if (!m_groups) {
        // Zeroed memory marks the slots as empty, which both the loop below and the cleanup loops
        // depend on if a later step fails.
        m_groups = static_cast<CXfsGroup**>(m_memMgr->Alloc(uint64_t{m_groupCount} * sizeof(CXfsGroup*), api::MEM_ZERO));
        if (!m_groups) {
            m_groupCount = 0;
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        m_groupArraySize = m_groupCount;
    }
    for (uint32_t n = 0; n < m_groupCount; ++n) {
        if (!m_groups[n]) {
            m_groups[n] = CXfsGroup::New<CXfsGroup>(m_memMgr, this, n);
            if (!m_groups[n]) return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        // Runs for reused groups too, so their headers are read again from the current device.
        if (api::status_t st = m_groups[n]->Load()) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Serves the inode from the cache if it is there; otherwise builds one, reads it and adds it to
// the cache. The index filled in around the lookup is handed on to AddInode.
api::status_t CXfsSuperBlock::GetInode(uint64_t id, bool create, CUnixInode** out) {
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    int64_t index = -1;
    if (LookupInode(id, create, out, &index)) {
        if (create && m_log) m_log->Print(api::LOG_W, 0, "fCreate flag ignored because inode already existing in cache");
        return api::OK;
    }
    auto* inode = CUnixInode::New<CXfsInode>(m_memMgr);
    if (!inode) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = inode->Read(this, id, create);
    if (st == api::OK) st = AddInode(inode, index);
    // Until AddInode succeeds the new inode belongs to this function, so a failed read or add must
    // destroy it, and it is never handed out.
    if (st) {
        inode->Destroy();
        return st;
    }
    *out = inode;
    return api::OK;
}

api::status_t CXfsSuperBlock::ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) {
    if (!buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    return ReadFreeSpaceBitmap(this, firstByte, static_cast<uint8_t*>(buffer), count);
}

// --- allocation groups --------------------------------------------------------------------------

namespace {
// Pairs of offset and size: only the first 64 bytes of the AGF are converted, and the first 40 of
// the AGI below. Anything beyond stays in disk byte order.
constexpr XfsField kAgfFields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4},
                                   {32, 4}, {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}};
constexpr XfsField kAgiFields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4},
                                   {24, 4}, {28, 4}, {32, 4}, {36, 4}};
} // namespace

CXfsGroup::~CXfsGroup() {
    if (m_agf) m_memMgr->Free(m_agf);
    if (m_agi) m_memMgr->Free(m_agi);
    m_agf = m_agi = nullptr;
}

// Reads the start of the group in whole blocks and copies out the AGF from its second sector and
// the AGI from its third. With 512-byte sectors and 4096-byte blocks one block is enough; with
// 4096-byte sectors it takes three. The two header buffers are kept for later calls and freed by
// the destructor.
api::status_t CXfsGroup::Load() {
    api::ILog* log = m_superBlock->GetLog();
    if (!m_agf) m_agf = static_cast<uint8_t*>(m_memMgr->Alloc(XFS_AGF_SIZE, api::MEM_ZERO));
    if (!m_agi) m_agi = static_cast<uint8_t*>(m_memMgr->Alloc(XFS_AGI_SIZE, api::MEM_ZERO));
    if (!m_agf || !m_agi) return API_ERR(log, api::ERR_NOMEMORY);
    const uint32_t sector = m_superBlock->GetSectorSize();
    const uint32_t blockSize = m_superBlock->GetBlockSize();
    // The AGI ends 336 bytes into the group's third sector.
    const uint64_t blocks = (uint64_t{sector} * 2 + XFS_AGI_SIZE + blockSize - 1) / blockSize;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(blocks * blockSize, 0));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    // Groups lie back to back in linear blocks, so group 2 of 1000-block groups starts at block
    // 2000.
    api::status_t st = m_superBlock->ReadBlocks(uint64_t{m_number} * m_superBlock->BlocksPerGroup(), buffer, blocks);
    if (st == api::OK) {
        std::memcpy(m_agf, buffer + sector, XFS_AGF_SIZE);
        std::memcpy(m_agi, buffer + 2 * sector, XFS_AGI_SIZE);
    }
    // Freed before the status is looked at, so that a failed read does not leak the buffer.
    m_memMgr->Free(buffer);
    if (st) return API_ERR(log, st);
    // The magic and version comparisons below need host order. Each call copies fresh disk bytes
    // first, so a repeated Load does not swap twice.
    ConvertFields(m_agf, kAgfFields);
    ConvertFields(m_agi, kAgiFields);
    const bool magics = XfsGet<uint32_t>(m_agf, 0) == XFS_AGF_MAGIC && XfsGet<uint32_t>(m_agi, 0) == XFS_AGI_MAGIC;
    if (!magics) return API_ERR_FMT(log, api::ERR_NOTRECOGNIZED, "Wrong magic number for allocation group %d", int(m_number));
    if (XfsGet<uint32_t>(m_agf, 4) != 1 || XfsGet<uint32_t>(m_agi, 4) != 1)
        return API_ERR_FMT(log, api::ERR_NOTRECOGNIZED, "Wrong version for allocation group %d", int(m_number));
    return api::OK;
}

} // namespace VORN::Xfs
