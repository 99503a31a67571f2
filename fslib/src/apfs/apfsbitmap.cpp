// The APFS space manager read as a windowed bitmap: chunk-info address
// blocks, chunk-info blocks and one bitmap block per chunk.
#include "api/byteorder.h"
#include "fslib/apfsbitmap.h"
#include <cstring>
#include <new>
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfssuper.h"

namespace VORN::apfs {

namespace {

// spaceman_phys_t offsets (main device).
constexpr uint32_t SM_BLOCK_SIZE = 32, SM_BLOCKS_PER_CHUNK = 36, SM_CHUNKS_PER_CIB = 40, SM_CIBS_PER_CAB = 44,
                   SM_CHUNK_COUNT = 56, SM_CIB_COUNT = 64, SM_CAB_COUNT = 68, SM_FREE_COUNT = 72,
                   SM_ADDR_OFFSET = 80;
// Checkpoint map: cpm_count, then 40-byte mappings.
constexpr uint32_t CPM_COUNT = 36, CPM_MAP = 40, CPM_SIZE = 40, CPM_PADDR = 32;
// cib_addr_block_t, cib_mapping_block_t and chunk_info_t.
constexpr uint32_t CAB_COUNT = 36, CAB_ADDR = 40, CIB_COUNT = 36, CIB_INFO = 40, CI_SIZE = 32, CI_BLOCK_COUNT = 16,
                   CI_FREE_COUNT = 20, CI_BITMAP_ADDR = 24;

// Called by the base bitmap when it needs bits. The context is the object Load passes to Init,
// which makes the cast valid. The offset counts bytes as if the bitmap blocks of all chunks lay
// end to end.
api::status_t ReadBackend(void* context, uint64_t* offset, uint32_t count, void* buffer) {
    return static_cast<CApfsBitmap*>(context)->ReadBitmapBytes(*offset, count, static_cast<uint8_t*>(buffer));
}
api::status_t WriteBackend(void*, uint64_t*, uint32_t, void*) { return api::ERR_NOTSUPPORTED; }

// Rounds up without forming a + b - 1, which could overflow: 9 by 4 gives 3. The divisor must not
// be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

} // namespace

CApfsBitmap* CApfsBitmap::Create(api::IMemoryManager* mm) {
    void* p = mm ? mm->Alloc(sizeof(CApfsBitmap), api::MEM_ZERO) : nullptr;
    return p ? ::new (p) CApfsBitmap(mm) : nullptr;
}

CApfsBitmap::~CApfsBitmap() {
    FreeBuffers();
    ReleaseCache();
}

// Clearing the count along with the pointers keeps GetChunkInfo from indexing a freed table.
// Whoever goes on using the object must also reset m_cachedCib, as Load does, or a cached index
// would lead to the null chunk-info buffer.
void CApfsBitmap::FreeBuffers() {
    // m_bitmapBlock lives in m_chunkInfo's allocation.
    for (uint8_t** p : {&m_spaceManager, &m_addressBlocks, &m_chunkInfo}) {
        if (*p) m_memMgr->Free(*p);
        *p = nullptr;
    }
    m_bitmapBlock = nullptr;
    m_addressBlockCount = 0;
}

// The first half holds a chunk-info block and the second a bitmap block: with 4096-byte blocks,
// 8192 bytes with m_bitmapBlock at 4096.
api::status_t CApfsBitmap::AllocLookupBuffers() {
    if (m_chunkInfo) return api::OK;
    // One allocation for both: a mount reads no bit, so it asks for neither.
    m_chunkInfo = static_cast<uint8_t*>(m_memMgr->Alloc(2ull * m_bufferBytes, api::MEM_ZERO));
    if (!m_chunkInfo) return API_ERR(m_superBlock->GetLog(), api::ERR_NOMEMORY);
    m_bitmapBlock = m_chunkInfo + m_bufferBytes;
    return api::OK;
}

api::status_t CApfsBitmap::Load(CApfsSuperBlock* sb) {
    m_superBlock = sb;
    api::ILog* log = sb->GetLog();
    const uint32_t bs = sb->GetBlockSize();
    // All ones means nothing is cached. Without this reset a second mount could answer from blocks
    // of the previous one.
    m_cachedCib = ~0ull;
    m_bitmapAddress = ~0ull;
    // Buffers of one block each (every access is bounded by the block size);
    // a re-mount with another block size makes them afresh.
    if (m_bufferBytes != bs) {
        FreeBuffers();
        m_bufferBytes = bs;
    }
    if (!m_spaceManager && !(m_spaceManager = static_cast<uint8_t*>(m_memMgr->Alloc(bs, api::MEM_ZERO))))
        return API_ERR(log, api::ERR_NOMEMORY);
    const uint8_t* map = sb->CheckpointMap();
    uint64_t address = 0;
    const uint32_t mappings = api::GetLe32(map + CPM_COUNT);
    // The count comes from disk, so a mapping must also end within the block: 4096 bytes hold at
    // most 101, since 40 + 101 * 40 = 4080.
    for (uint32_t i = 0; i < mappings && CPM_MAP + uint64_t{i + 1} * CPM_SIZE <= bs; ++i) {
        const uint8_t* m = map + CPM_MAP + uint64_t{i} * CPM_SIZE;
        // Just the low 16 bits are compared, because the upper half of the type word carries
        // flags.
        if (api::GetLe16(m) == APFS_OBJ_SPACEMAN) {
            address = api::GetLe64(m + CPM_PADDR);
            break;
        }
    }
    // Zero can mean not found because block 0 of a container holds its superblock.
    if (address == 0) return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Bitmap descriptor not found");
    if (api::status_t st = sb->ReadRawBlocks(address, m_spaceManager, 1)) return API_ERR(log, st);
    const uint8_t* sm = m_spaceManager;
    // One bitmap block must describe exactly one chunk, 32768 blocks for a block size of 4096.
    // ReadBitmapBytes relies on this when it divides a byte offset by the block size to get the
    // chunk number.
    if (api::GetLe32(sm + SM_BLOCK_SIZE) != bs || api::GetLe32(sm + SM_BLOCKS_PER_CHUNK) != 8 * bs)
        return API_ERR_FMT(log, api::ERR_NOTRECOGNIZED,
                           "Unsupported blocksize: sb blocksize=0x%x, bmd blocksize=0x%x, blocks per bmb=0x%x", bs,
                           api::GetLe32(sm + SM_BLOCK_SIZE), api::GetLe32(sm + SM_BLOCKS_PER_CHUNK));
    m_chunkCount = api::GetLe64(sm + SM_CHUNK_COUNT);
    m_chunksPerCib = api::GetLe32(sm + SM_CHUNKS_PER_CIB);
    m_cibsPerCab = api::GetLe32(sm + SM_CIBS_PER_CAB);
    m_cibCount = api::GetLe32(sm + SM_CIB_COUNT);
    m_addrOffset = api::GetLe32(sm + SM_ADDR_OFFSET);
    const uint32_t cabs = api::GetLe32(sm + SM_CAB_COUNT);
    // The address table lists the address blocks, or the chunk-info blocks
    // when there are none; it must lie in the block, and no more address
    // blocks may be read than the chunks need and the device holds.
    const uint64_t entries = cabs ? cabs : m_cibCount;
    const uint64_t deviceBlocks = sb->GetDevice()->GetSize() / bs;
    // The zero tests come first because the divisions further along depend on them. As an example
    // of the limit, 1000 chunks at 126 per chunk-info block need 8 such blocks, and at 507 of
    // those per address block one address block is the most accepted.
    if (m_chunksPerCib == 0 || (cabs && m_cibsPerCab == 0) || uint64_t{m_addrOffset} + entries * 8 > bs ||
        (cabs && (cabs > deviceBlocks || cabs > CeilDiv(CeilDiv(m_chunkCount, m_chunksPerCib), m_cibsPerCab))))
        return API_ERR(log, api::ERR_INCONSISTENT);
    // The table's size follows the count on disk, not the block size, so it is replaced at each
    // load even when the other buffers are kept.
    if (m_addressBlocks) m_memMgr->Free(m_addressBlocks);
    m_addressBlocks = nullptr;
    m_addressBlockCount = 0;
    if (cabs) {
        m_addressBlocks = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{cabs} * bs, 0));
        if (!m_addressBlocks) return API_ERR(log, api::ERR_NOMEMORY);
        m_addressBlockCount = cabs;
        for (uint32_t i = 0; i < cabs; ++i)
            if (api::status_t st =
                    sb->ReadRawBlocks(api::GetLe64(sm + m_addrOffset + 8ull * i), m_addressBlocks + uint64_t{i} * bs, 1))
                return API_ERR(log, st);
    }
    SetTailBitsUsed(true);
    // Bits are read when asked for: mounting does not walk the whole map.
    SetNoCache(true);
    SetLog(log);
    const BitmapIo io{&ReadBackend, &WriteBackend};
    // Init comes last because the callbacks may run from then on, and they need the counts, tables
    // and block size set above.
    if (api::status_t st = Init(sb->GetTotalBlocks(), bs, &io, this)) return API_ERR(log, st);
    return api::OK;
}

// The space manager's recorded figure, not a count of bits; 0 before a load.
uint64_t CApfsBitmap::SpaceManagerFreeCount() const { return m_spaceManager ? api::GetLe64(m_spaceManager + SM_FREE_COUNT) : 0; }

// Goes from chunk to chunk-info block to address block. With 126 chunks per chunk-info block and
// 507 of those per address block, chunk 64000 lies in chunk-info block 507 as entry 118, and that
// block is entry 0 of address block 1. *info points into the shared m_chunkInfo buffer, so it
// holds only until a call loads another block.
api::status_t CApfsBitmap::GetChunkInfo(uint64_t k, const uint8_t** info) {
    api::ILog* log = m_superBlock->GetLog();
    const uint32_t bs = m_superBlock->GetBlockSize();
    if (k >= m_chunkCount) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint64_t c = k / m_chunksPerCib;
    if (c >= m_cibCount) return API_ERR(log, api::ERR_INCONSISTENT);
    if (c != m_cachedCib) {
        if (api::status_t st = AllocLookupBuffers()) return st;
        uint64_t address;
        if (m_addressBlockCount) {
            const uint64_t a = c / m_cibsPerCab, within = c % m_cibsPerCab;
            if (a >= m_addressBlockCount) return API_ERR(log, api::ERR_INCONSISTENT);
            const uint8_t* cab = m_addressBlocks + a * bs;
            // Both limits are needed: the count comes from disk and may claim more entries than
            // the block can hold.
            if (within >= api::GetLe32(cab + CAB_COUNT) || CAB_ADDR + (within + 1) * 8 > bs)
                return API_ERR(log, api::ERR_INCONSISTENT);
            address = api::GetLe64(cab + CAB_ADDR + within * 8);
        } else {
            // Load has checked that m_cibCount addresses fit in the space manager block, so the
            // test of c above is enough here.
            address = api::GetLe64(m_spaceManager + m_addrOffset + c * 8);
        }
        // Forgotten before the read, since a failed read may leave the buffer partly overwritten
        // and the old index would then vouch for it.
        m_cachedCib = ~0ull;
        if (api::status_t st = m_superBlock->ReadRawBlocks(address, m_chunkInfo, 1)) return API_ERR(log, st);
        m_cachedCib = c;
    }
    const uint64_t within = k % m_chunksPerCib;
    if (within >= api::GetLe32(m_chunkInfo + CIB_COUNT) || CIB_INFO + (within + 1) * CI_SIZE > bs)
        return API_ERR(log, api::ERR_INCONSISTENT);
    *info = m_chunkInfo + CIB_INFO + within * CI_SIZE;
    return api::OK;
}

// Splits the request at chunk borders: with 4096-byte blocks, 8 bytes from offset 4092 become 4
// from the end of chunk 0 and 4 from the start of chunk 1. A failure midway leaves the earlier
// pieces in the buffer.
api::status_t CApfsBitmap::ReadBitmapBytes(uint64_t offset, uint32_t length, uint8_t* buffer) {
    api::ILog* log = m_superBlock->GetLog();
    const uint32_t bs = m_superBlock->GetBlockSize();
    while (length) {
        const uint8_t* info = nullptr;
        if (api::status_t st = GetChunkInfo(offset / bs, &info)) return API_ERR(log, st);
        const uint32_t in = static_cast<uint32_t>(offset % bs);
        const uint32_t piece = length < bs - in ? length : bs - in;
        const uint32_t blocks = api::GetLe32(info + CI_BLOCK_COUNT), free = api::GetLe32(info + CI_FREE_COUNT);
        // A set bit means used, so an entirely free chunk is all zeros and its bitmap block need
        // not be read.
        if (free == blocks) {
            std::memset(buffer, 0, piece);
        } else if (free != 0 || blocks % 8) {
            // A chunk with no free block still comes here when its block count is not a multiple
            // of 8. With 20 blocks, byte 2 has just 4 bits that stand for real blocks, so the
            // stored bits are used in place of a fill with ones.
            const uint64_t address = api::GetLe64(info + CI_BITMAP_ADDR);
            if (address != m_bitmapAddress) {
                // Marked invalid until the read succeeds, so a failed read cannot leave a stale
                // match for the next call.
                m_bitmapAddress = ~0ull;
                if (api::status_t st = m_superBlock->ReadRawBlocks(address, m_bitmapBlock, 1)) return API_ERR(log, st);
                m_bitmapAddress = address;
            }
            std::memcpy(buffer, m_bitmapBlock + in, piece);
        } else {
            std::memset(buffer, 0xFF, piece);
        }
        offset += piece;
        buffer += piece;
        length -= piece;
    }
    return api::OK;
}

} // namespace VORN::apfs
