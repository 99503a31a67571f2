// Mounting an APFS container: the container superblock, the newest
// checkpoint, the checkpoint map, the container object map, the volumes and
// the space-manager bitmap.
#include "api/byteorder.h"
#include "fslib/apfssuper.h"
#include <cstring>
#include <new>
#include <utility>
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfsbitmap.h"

namespace VORN::apfs {

namespace {
constexpr uint32_t kDumpBytes = 1320;
// Read-ahead of metadata: a lone miss reads the aligned 16 KiB around it
// (the objects a mount reads lie close together); a miss just past the
// window doubles it up to 128 KiB (a tree walk in block order). The window
// holds two blocks of the largest size.
constexpr uint64_t kWindowMin = 16 * 1024, kWindowMax = 128 * 1024;
static_assert(kWindowMax >= 2 * APFS_MAX_BLOCK);
} // namespace

CApfsSuperBlock::~CApfsSuperBlock() {
    // The trees hold cached blocks: they go before the base drops the cache.
    FreeVolumes();
    if (m_omap) m_omap->Destroy();
    if (m_bitmap) m_bitmap->Destroy();
    for (uint8_t* p : {m_main, m_blockBuffers, m_window})
        if (p) m_memMgr->Free(p);
}

uint8_t* CApfsSuperBlock::AllocBlock(uint32_t bytes) { return static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO)); }

api::status_t CApfsSuperBlock::ReadRawBlocks(uint64_t first, void* buffer, uint64_t count) {
    const uint64_t bs = m_blockSize;
    if (count == 1 && buffer && bs && m_windowLength && first <= ~0ull / bs && first * bs >= m_windowStart &&
        first * bs - m_windowStart + bs <= m_windowLength) {
        std::memcpy(buffer, m_window + (first * bs - m_windowStart), bs);
        return api::OK;
    }
    return ReadBlocks(first, buffer, count);
}

api::status_t CApfsSuperBlock::ReadDataBytes(uint64_t offset, void* buffer, uint64_t length) {
    return CUnixSuperBlock::ReadBytes(offset, buffer, length);
}

bool CApfsSuperBlock::FillWindow(uint64_t start, uint64_t bytes) {
    const uint64_t bs = m_blockSize;
    m_windowLength = 0;
    if (!m_device || bs == 0 || bytes == 0 || bytes > kWindowMax) return false;
    if (!m_window && !(m_window = static_cast<uint8_t*>(m_memMgr->Alloc(kWindowMax, 0)))) return false;
    uint64_t at = start;
    if (m_device->ReadBytes(&at, m_window, bytes, 0) != api::OK) {
        DropWindow();
        return false;
    }
    ++m_windowReads;
    m_windowStart = start;
    m_windowLength = bytes;
    m_windowBlocks = static_cast<uint32_t>((bytes + bs - 1) / bs);
    return true;
}

void CApfsSuperBlock::DropWindow() {
    m_windowLength = 0;
    m_windowBlocks = 0;
}

api::status_t CApfsSuperBlock::ReadBytes(uint64_t offset, void* buffer, uint64_t length) {
    const uint64_t bs = m_blockSize;
    // Reads that leave their block, or fall outside the device, go straight
    // through: the device answers them as before.
    if (!m_device || !buffer || bs == 0 || bs > APFS_MAX_BLOCK || length == 0 || offset % bs + length > bs)
        return CUnixSuperBlock::ReadBytes(offset, buffer, length);
    const uint64_t deviceSize = m_device->GetSize();
    if (offset > deviceSize || length > deviceSize - offset) return CUnixSuperBlock::ReadBytes(offset, buffer, length);
    if (m_windowLength && offset >= m_windowStart && offset - m_windowStart + length <= m_windowLength) {
        std::memcpy(buffer, m_window + (offset - m_windowStart), length);
        return api::OK;
    }
    const uint64_t maxBlocks = kWindowMax / bs;
    const uint64_t minBlocks = kWindowMin > 2 * bs ? kWindowMin / bs : 2;
    const uint64_t block = offset / bs;
    uint64_t start, blocks;
    if (m_windowLength && offset == m_windowStart + m_windowLength) {
        blocks = m_windowBlocks * 2 < maxBlocks ? m_windowBlocks * 2 : maxBlocks;
        if (blocks < minBlocks) blocks = minBlocks;
        start = block * bs;
    } else {
        blocks = minBlocks;
        start = block / minBlocks * minBlocks * bs;
    }
    const uint64_t bytes = blocks * bs < deviceSize - start ? blocks * bs : deviceSize - start;
    // A fault beside the wanted bytes must not fail their read: they are
    // read alone, and that read answers for them.
    if (!FillWindow(start, bytes)) return CUnixSuperBlock::ReadBytes(offset, buffer, length);
    m_windowBlocks = static_cast<uint32_t>(blocks);
    std::memcpy(buffer, m_window + (offset - start), length);
    return api::OK;
}

void CApfsSuperBlock::DumpNxsb(const uint8_t* nx) {
    if (!m_log) return;
    const bool ro = m_device && m_device->IsReadOnly();
    m_log->Print(api::LOG_I, 0, "Magic [NXSB]      : %c%c%c%c", nx[NX_MAGIC], nx[NX_MAGIC + 1], nx[NX_MAGIC + 2],
                 nx[NX_MAGIC + 3]);
    m_log->Print(api::LOG_I, 0, "Checkpoint id     : 0x%llx", static_cast<unsigned long long>(ObjXid(nx)));
    m_log->Print(api::LOG_I, 0, "Total blocks      : 0x%llx, %s",
                 static_cast<unsigned long long>(api::GetLe64(nx + NX_BLOCK_COUNT)), ro ? "ro" : "rw");
    m_log->Print(api::LOG_I, 0, "BlockSize         : 0x%x", api::GetLe32(nx + NX_BLOCK_SIZE));
    m_log->Print(api::LOG_I, 0, "Base block        : 0x%llx", static_cast<unsigned long long>(api::GetLe64(nx + NX_XP_DESC_BASE)));
    m_log->Print(api::LOG_I, 0, "CSB desc block    : 0x%llx",
                 static_cast<unsigned long long>(api::GetLe64(nx + NX_XP_DESC_BASE) + api::GetLe32(nx + NX_XP_DESC_INDEX)));
    m_log->Print(api::LOG_I, 0, "Volume root block : 0x%llx", static_cast<unsigned long long>(api::GetLe64(nx + NX_OMAP_OID)));
    m_log->Print(api::LOG_I, 0, "=====================================");
}

api::status_t CApfsSuperBlock::CheckNxsb(const uint8_t* nx, uint64_t block, bool main) {
    api::status_t st = api::OK;
    const char* text = nullptr;
    const uint32_t max = api::GetLe32(nx + NX_MAX_FILE_SYSTEMS);
    if (std::memcmp(nx + NX_MAGIC, "NXSB", 4) != 0) {
        if (!main) return api::ERR_NOTRECOGNIZED; // a candidate fails silently
        if (m_log) m_log->Print(api::LOG_W, 0, "Invalid apfs %s superblock magic", block == 0 ? "main" : "checkpoint");
        st = api::ERR_NOTRECOGNIZED;
    } else if (ObjType(nx) != APFS_OBJ_NX_SUPERBLOCK) {
        if (m_log) m_log->Print(api::LOG_W, 0, "block type of superblock is %x, should be %x", ObjType(nx), 1);
        st = api::ERR_INCONSISTENT;
    } else if (m_blockSize == 0 || (m_blockSize & (m_blockSize - 1)) || m_blockSize < APFS_MIN_BLOCK ||
               m_blockSize > APFS_MAX_BLOCK) {
        // Sizes below 4096 would leave the superblock's own fields outside a block.
        text = "block size should be power of 2 an not zero";
        st = api::ERR_INCONSISTENT;
    } else if (api::GetLe64(nx + NX_BLOCK_COUNT) == 0) {
        text = "Invalid total blocks 0";
        st = api::ERR_INCONSISTENT;
    } else if (max < 1 || max > APFS_MAX_VOLUMES) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Max number of subvolumes must be between 1 to %d", APFS_MAX_VOLUMES);
        st = api::ERR_NOTRECOGNIZED;
    }
    if (text && m_log) m_log->Print(api::LOG_W, 0, "%s", text);
    if (st && main && m_checkpointBlock && m_log) {
        m_log->DumpFmt(api::LOG_T, 0, m_main, kDumpBytes, "Main superblock:");
        m_log->DumpFmt(api::LOG_T, 0, m_checkpoint, kDumpBytes, "Checkpoint superblock (Block 0x%llx):",
                       static_cast<unsigned long long>(m_checkpointBlock));
    }
    return st;
}

api::status_t CApfsSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                                    uint64_t) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = CheckCaches()) return API_ERR(m_log, st);
    m_inited = 0;
    // A re-mount reads the device afresh.
    DropWindow();
    if (api::status_t st = BindDevice(device)) return API_ERR(m_log, st);
    m_strMgr = sm;
    m_time = time;
    m_sectorSize = device->GetSectorSize();
    if (!m_main && !(m_main = AllocBlock(APFS_MAIN_SUPERBLOCK))) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t at = 0;
    if (api::status_t st = device->ReadBytes(&at, m_main, APFS_MAIN_SUPERBLOCK, 0)) return API_ERR(m_log, st);
    // A re-mount must not keep a block size of the previous container.
    m_blockSize = api::GetLe32(m_main + NX_BLOCK_SIZE);
    m_sectorsPerBlock = m_sectorSize ? m_blockSize / m_sectorSize : 0;
    if (m_log) {
        m_log->Print(api::LOG_I, 0, "Parameters of APFS->le:");
        m_log->Print(api::LOG_I, 0, "=== Main superblock header ======");
    }
    DumpNxsb(m_main);
    if (api::status_t st = CheckNxsb(m_main, 0, true)) return st;
    // The checks above bound the block size: the buffers hold one block of
    // it, made afresh when a re-mount brings another size. The volumes'
    // superblock buffers are sized by it too, so they go as well.
    if (m_blockBufferBytes != m_blockSize) {
        FreeVolumes();
        if (m_blockBuffers) m_memMgr->Free(m_blockBuffers);
        m_blockBuffers = m_checkpoint = m_checkpointMap = nullptr;
        m_checkpointBlock = 0;
        m_blockBufferBytes = m_blockSize;
    }
    if (!m_blockBuffers) {
        if (!(m_blockBuffers = AllocBlock(2 * m_blockSize))) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_checkpoint = m_blockBuffers;
        m_checkpointMap = m_blockBuffers + m_blockSize;
    }
    if (api::status_t st = FindCheckpoint()) return API_ERR(m_log, st);

    if (api::status_t st = ReadRawBlocks(m_checkpointMapBlock, m_checkpointMap, 1)) return API_ERR(m_log, st);
    if (ObjOid(m_checkpointMap) != m_checkpointMapBlock || ObjXid(m_checkpointMap) != ObjXid(m_checkpoint) ||
        ObjType(m_checkpointMap) != APFS_OBJ_CHECKPOINT_MAP) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Wrong block header in checkpoint superblock description");
        return api::ERR_INCONSISTENT;
    }
    if (!m_omap && !(m_omap = CApfsBPlusTree::Create(m_memMgr, this))) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = m_omap->Open(api::GetLe64(m_checkpoint + NX_OMAP_OID), true, nullptr)) return API_ERR(m_log, st);
    if (api::status_t st = LoadVolumes()) return st;

    if (!m_bitmap && !(m_bitmap = CApfsBitmap::Create(m_memMgr))) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = m_bitmap->Load(this)) return API_ERR(m_log, st);
    m_readOnly = 1;
    m_inited = 1;
    return api::OK;
}

api::status_t CApfsSuperBlock::FindCheckpoint() {
    const uint64_t base = api::GetLe64(m_main + NX_XP_DESC_BASE);
    const uint64_t blocks = api::GetLe32(m_main + NX_XP_DESC_BLOCKS);
    const uint64_t end = base + blocks;
    // The descriptor area is read block by block below; announce it whole.
    if (blocks && base <= ~0ull / m_blockSize && blocks <= (~0ull - base * m_blockSize) / m_blockSize) {
        uint64_t offset = base * m_blockSize;
        if (api::status_t st = m_device->ReadBytes(&offset, nullptr, blocks * m_blockSize, api::RW_FLAG_PREFETCH))
            return API_ERR(m_log, st);
        // A small area is read whole at once: the walk below reads its
        // blocks from the window. A failure leaves them to their own reads.
        (void)FillWindow(base * m_blockSize, blocks * m_blockSize);
    }
    auto following = [&](uint64_t areaBase, uint64_t index) {
        const uint64_t candidate = areaBase + index + 1;
        return candidate >= end ? areaBase : candidate;
    };
    const uint64_t index = api::GetLe32(m_main + NX_XP_DESC_INDEX);
    uint64_t block = following(base, index);
    api::status_t st = ReadRawBlocks(block, m_checkpoint, 1);
    if (st == api::OK) st = CheckNxsb(m_checkpoint, block, false);
    if (st) return API_ERR(m_log, st);
    m_checkpointMapBlock = base + index;
    m_checkpointBlock = block;
    // Each accepted copy must be newer than the last: a damaged area whose
    // transaction ids lead back cannot walk for ever. A candidate is read
    // into the map's buffer (the map is read after the walk) and taken by
    // swapping the two.
    for (uint64_t step = 0; step < blocks; ++step) {
        const uint64_t areaBase = api::GetLe64(m_checkpoint + NX_XP_DESC_BASE);
        const uint64_t next = api::GetLe32(m_checkpoint + NX_XP_DESC_NEXT);
        const uint64_t candidate = following(areaBase, next);
        if ((st = ReadRawBlocks(candidate, m_checkpointMap, 1))) return API_ERR(m_log, st);
        const uint64_t wanted = api::GetLe64(m_checkpoint + NX_NEXT_XID);
        if (CheckNxsb(m_checkpointMap, candidate, false) || ObjXid(m_checkpointMap) != wanted ||
            wanted <= ObjXid(m_checkpoint))
            break;
        std::swap(m_checkpoint, m_checkpointMap);
        m_checkpointMapBlock = areaBase + next;
        m_checkpointBlock = candidate;
    }
    if (m_log) m_log->Print(api::LOG_I, 0, "=== Last checkpoint superblock header ======");
    DumpNxsb(m_checkpoint);
    return api::OK;
}

api::status_t CApfsSuperBlock::LoadVolumes() {
    const uint64_t keys = m_omap->GetKeyCount();
    if (keys > APFS_MAX_VOLUMES) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Number of volumes (0x%llx) is more then maximal (0x%x)",
                         static_cast<unsigned long long>(keys), APFS_MAX_VOLUMES);
        return api::ERR_NOTRECOGNIZED;
    }
    // The volumes are the used slots of nx_fs_oid from the first on. The
    // object map may hold more mappings than volumes (older versions of a
    // volume superblock), which must not count as volumes.
    const uint32_t max = api::GetLe32(m_checkpoint + NX_MAX_FILE_SYSTEMS);
    uint32_t count = 0;
    while (count < keys && count < max && api::GetLe64(m_checkpoint + NX_FS_OID + 8ull * count) != 0) ++count;
    // As many slots as volumes. A re-mount with more moves the loaded ones
    // over: their trees stay where they are, as those who hold them expect.
    if (count > m_volumeCapacity) {
        auto* slots = static_cast<CApfsVolume*>(m_memMgr->Alloc(sizeof(CApfsVolume) * count, 0));
        if (!slots) return API_ERR(m_log, api::ERR_NOMEMORY);
        for (uint32_t i = 0; i < count; ++i) new (&slots[i]) CApfsVolume();
        for (uint32_t i = 0; i < m_volumeCapacity; ++i) slots[i] = m_volumes[i];
        if (m_volumes) m_memMgr->Free(m_volumes);
        m_volumes = slots;
        m_volumeCapacity = count;
    }
    m_volumeCount = static_cast<uint16_t>(count);
    if (m_log) m_log->Print(api::LOG_I, 0, "Apfs container has %d volumes", int(count));
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t oid = api::GetLe64(m_checkpoint + NX_FS_OID + 8ull * i);
        ApfsOmapValue v{};
        uint64_t xid = 0;
        bool found = false;
        // The newest mapping, as for every other object-map look-up.
        if (api::status_t st = m_omap->LookupOmap(oid, &v, &xid, &found)) return API_ERR(m_log, st);
        if (!found) return API_ERR(m_log, api::ERR_NOMATCH);
        if (v.flags != 0 || v.size != m_blockSize) {
            if (m_log)
                m_log->Print(api::LOG_W, 0,
                             "volume location offset=0x%x length=0x%x and container block size (0x%x) are different",
                             v.flags, v.size, m_blockSize);
            return api::ERR_NOTRECOGNIZED;
        }
        if (api::status_t st = m_volumes[i].Load(this, v.paddr)) return API_ERR(m_log, st);
    }
    return api::OK;
}

void CApfsSuperBlock::FreeVolumes() {
    if (m_volumes) {
        for (uint32_t i = 0; i < m_volumeCapacity; ++i) m_volumes[i].Free();
        m_memMgr->Free(m_volumes);
    }
    m_volumes = nullptr;
    m_volumeCapacity = 0;
    m_volumeCount = 0;
}

uint64_t CApfsSuperBlock::GetTotalBlocks() { return m_inited || m_checkpointBlock ? api::GetLe64(m_checkpoint + NX_BLOCK_COUNT) : 0; }

uint64_t CApfsSuperBlock::GetFreeBlocks() {
    const uint64_t total = GetTotalBlocks();
    // The space manager counts the container's own metadata as used too, so
    // its count agrees with the bitmap; the volumes' counts alone do not.
    if (m_inited && m_bitmap) {
        const uint64_t free = m_bitmap->SpaceManagerFreeCount();
        return free > total ? total : free;
    }
    uint64_t used = 0;
    for (uint32_t i = 0; i < m_volumeCount; ++i)
        if (m_volumes[i].IsLoaded()) used += m_volumes[i].AllocCount();
    return used > total ? 0 : total - used;
}

uint64_t CApfsSuperBlock::GetTotalInodes() {
    if (!m_volumeCount || !m_volumes[0].IsLoaded()) return 0;
    const uint8_t* v = m_volumes[0].SuperBlock();
    return api::GetLe64(v + APSB_NUM_FILES) + api::GetLe64(v + APSB_NUM_DIRECTORIES);
}

api::status_t CApfsSuperBlock::AllocateInodeId(uint64_t* id) {
    if (id) *id = 0;
    return api::OK;
}

api::status_t CApfsSuperBlock::ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) {
    if (!m_bitmap) return API_ERR(m_log, api::ERR_INVALIDARG);
    return m_bitmap->GetBits(buffer, firstByte, count);
}

} // namespace VORN::apfs
