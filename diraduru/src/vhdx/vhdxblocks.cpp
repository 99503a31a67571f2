// VHDX payload blocks.
#include "vhdx/vhdxblocks.h"
#include <cstring>
#include "api/trace.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

// ---- a window of the file ----

api::status_t DataBlock::Init(api::IFile* file, uint64_t blockOffset, uint32_t sectorsPerBlock, uint32_t sectorSize) {
    if (!file) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_offset = blockOffset;
    m_sectorsPerBlock = sectorsPerBlock;
    m_sectorSize = sectorSize;
    return api::OK;
}

// Reads all of the range or fails, so done is simply the length. Only the prefetch flag is passed
// on to the file.
api::status_t DataBlock::Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done, uint32_t flags) {
    if (!m_file || !m_sectorSize || !InBlock(offset, length)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = m_offset + offset;
    const api::status_t st = m_file->ReadEx(&at, buffer, length, nullptr, flags & api::FILE_FLAG_PREFETCH);
    if (st != api::OK) return API_ERR(m_log, st);
    if (done) *done = length;
    return api::OK;
}

// A missing m_file also stops writes to a block without storage, since VhdxDataBlock::Bind clears
// it for those.
api::status_t DataBlock::Write(uint64_t offset, uint64_t length, const void* buffer) {
    if (!m_file || !buffer || !InBlock(offset, length)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = m_offset + offset;
    const api::status_t st = m_file->Write(&at, buffer, length);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// ---- one payload block ----

VhdxDataBlock::~VhdxDataBlock() {
    if (m_sector) m_mm->Free(m_sector);
}

// A disk with a parent needs the sector bitmap, because nothing else tells whose sectors are whose
// in a partially present block.
bool VhdxDataBlock::Ready() const {
    return m_image && m_bat && m_sectorSize && m_sectorsPerBlock && (m_bitmap || !m_hasParent);
}

api::status_t VhdxDataBlock::Init(api::IFile* file, IAllocater* allocator, VhdxBat* bat, IBitmap* bitmap,
                                  uint32_t sectorsPerBlock, uint32_t sectorSize, bool hasParent, uint64_t block,
                                  ImageDisk* disk) {
    if (!file || !allocator || !bat || !sectorsPerBlock || !sectorSize || (hasParent && !bitmap))
        return API_ERR(m_log, api::ERR_INVALIDARG);
    m_image = file;
    m_alloc = allocator;
    m_bat = bat;
    m_bitmap = bitmap;
    m_sectorsPerBlock = sectorsPerBlock;
    m_sectorSize = sectorSize;
    m_hasParent = hasParent;
    m_disk = disk;
    if (m_sector) m_mm->Free(m_sector);
    // One sector of scratch space, in which CompleteSector builds the sectors that a write covers
    // only in part.
    m_sector = static_cast<uint8_t*>(m_mm->Alloc(sectorSize, 0));
    if (!m_sector) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Comes last because Bind uses the fields set above. It is forced so that a repeated Init does
    // not keep the state of the old table.
    const api::status_t st = Bind(block, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Caches the state and place of one block. An entry changed elsewhere is not noticed until a
// forced Bind or a move to another block and back.
api::status_t VhdxDataBlock::Bind(uint64_t block, bool force) {
    if (!m_bat || !m_image || !m_sectorSize || !m_sectorsPerBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (block == m_block && !force) return api::OK;
    m_block = ~0ull; // nothing bound until the entry is known
    m_file = nullptr;
    uint64_t entry = 0;
    const api::status_t st = m_bat->GetPayloadEntry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint32_t state = static_cast<uint32_t>(entry & BAT_STATE_MASK);
    // Partially present means that some sectors are in the parent, so without one the entry cannot
    // be served.
    if (state == PAYLOAD_BLOCK_PARTIALLY_PRESENT && !m_hasParent) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // Only these two states have storage. For the others m_file stays null and m_offset keeps an
    // old value that must not be used.
    if (state == PAYLOAD_BLOCK_FULLY_PRESENT || state == PAYLOAD_BLOCK_PARTIALLY_PRESENT) {
        m_file = m_image;
        m_offset = BatOffset(entry);
    }
    m_block = block;
    m_state = state;
    return api::OK;
}

// Gives the bound block storage, records it in the BAT, clears its sector bits if the parent still
// shows through, then binds again. Pass full only when the caller is about to write every byte, as
// the block is then marked fully present and the bitmap is not consulted.
api::status_t VhdxDataBlock::AllocateBlock(bool full) {
    if (!Ready() || !m_alloc || m_block == ~0ull) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_state == PAYLOAD_BLOCK_FULLY_PRESENT || m_state == PAYLOAD_BLOCK_PARTIALLY_PRESENT)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t offset = 0;
    api::status_t st = m_alloc->Allocate(BlockBytes(), &offset, false);
    if (st != api::OK) return API_ERR(m_log, st);
    // BatOffset drops the low 20 bits of an entry, so an unaligned offset would come back as a
    // different place.
    if (offset % MIB) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t state = m_hasParent && !full ? PAYLOAD_BLOCK_PARTIALLY_PRESENT : PAYLOAD_BLOCK_FULLY_PRESENT;
    st = m_bat->SetPayloadEntry(m_block, offset | state);
    if (st != api::OK) return API_ERR(m_log, st);
    if (state == PAYLOAD_BLOCK_PARTIALLY_PRESENT) {
        // Every sector still comes from the parent until it is written. The
        // last block of a disk may reach past the disk's last sector.
        const uint64_t first = m_block * m_sectorsPerBlock, bits = m_bitmap->GetBitCount();
        // With 65536 sectors per block and 100000 bits, block 1 starts at bit 65536 and has 34464
        // left. Clearing all 65536 would be refused by the bitmap as out of range.
        const uint64_t left = first >= bits ? 0 : bits - first;
        const uint64_t count = left < m_sectorsPerBlock ? left : m_sectorsPerBlock;
        if (count) st = m_bitmap->SetRange(first, count, false);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // Forced, because m_block is unchanged while the state and offset are new. Write depends on
    // seeing the new state.
    st = Bind(m_block, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Serves the leading part of the range that this file can answer. Success with done below length
// means that the next sector belongs to the parent, and the caller has to continue there.
api::status_t VhdxDataBlock::Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done, uint32_t flags) {
    const bool prefetch = (flags & api::FILE_FLAG_PREFETCH) != 0;
    if (!done || !Ready() || length == 0 || (!buffer && !prefetch) || !InBlock(offset, length) ||
        m_block == ~0ull)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    *done = 0;
    switch (m_state) {
    case PAYLOAD_BLOCK_NOT_PRESENT:
        if (m_hasParent) return api::OK; // the whole range is the parent's
        [[fallthrough]];
    case PAYLOAD_BLOCK_UNDEFINED:
    case PAYLOAD_BLOCK_ZERO:
    case PAYLOAD_BLOCK_UNMAPPED:
        // A prefetch may come without a buffer, so nothing is filled, yet the range counts as
        // done.
        if (!prefetch) std::memset(buffer, 0, length);
        *done = length;
        return api::OK;
    case PAYLOAD_BLOCK_FULLY_PRESENT:
        return DataBlock::Read(offset, length, buffer, done, flags);
    case PAYLOAD_BLOCK_PARTIALLY_PRESENT: {
        if (!m_hasParent) return API_ERR(m_log, ERR_IMAGE_INVALID);
        const uint64_t sector = offset / m_sectorSize;
        // Counts sectors touched, not full sectors: with 512-byte sectors, offset 700 and length
        // 2000 run from sector 1 to sector 5, so 5 are touched.
        const uint64_t touched = (offset + length - 1) / m_sectorSize - sector + 1;
        uint64_t run = 0;
        api::status_t st = m_bitmap->CountRun(m_block * m_sectorsPerBlock + sector, touched, false, &run);
        if (st != api::OK) return API_ERR(m_log, st);
        // In that example a run of 2 ends at byte 1536, so 836 bytes can be read. With a run of 0
        // this may wrap below zero, which is why the next line tests run first.
        const uint64_t end = (sector + run) * m_sectorSize - offset;
        const uint64_t n = run == 0 ? 0 : (end < length ? end : length);
        if (n == 0) return api::OK;
        return DataBlock::Read(offset, n, buffer, done, flags);
    }
    default:
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
}

// Prepares a sector that a write covers only in part by storing its full content from the parent.
// Otherwise, once its bit is set, the bytes around the write would no longer come from the parent.
// It leaves the bit alone; Write sets it after the data.
api::status_t VhdxDataBlock::CompleteSector(uint64_t sectorInBlock) {
    bool present = false;
    const uint64_t diskSector = m_block * m_sectorsPerBlock + sectorInBlock;
    api::status_t st = m_bitmap->GetBit(diskSector, &present);
    if (st != api::OK) return API_ERR(m_log, st);
    // A sector already stored here must not be filled again, or older writes to it would be lost.
    if (present) return api::OK;
    // Without an open parent the rest of the sector is written as zeros,
    // which is what a read without the parent shows too.
    std::memset(m_sector, 0, m_sectorSize);
    ImageDisk* parent = m_disk ? m_disk->GetParent() : nullptr;
    if (parent) {
        uint64_t got = 0;
        st = parent->Read(diskSector * m_sectorSize, m_sector, m_sectorSize, &got, 0);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    st = DataBlock::Write(sectorInBlock * m_sectorSize, m_sectorSize, m_sector);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t VhdxDataBlock::Write(uint64_t offset, uint64_t length, const void* buffer) {
    if (!Ready() || length == 0 || !buffer || !InBlock(offset, length) || m_block == ~0ull)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = api::OK;
    if (m_state != PAYLOAD_BLOCK_FULLY_PRESENT && m_state != PAYLOAD_BLOCK_PARTIALLY_PRESENT) {
        // Only a write over the whole block may skip the partially present state.
        st = AllocateBlock(offset == 0 && length == BlockBytes());
        if (st != api::OK) return API_ERR(m_log, st);
    }
    const uint64_t first = offset / m_sectorSize, last = (offset + length - 1) / m_sectorSize;
    // Taken after the allocation, which changes m_state.
    const bool partial = m_state == PAYLOAD_BLOCK_PARTIALLY_PRESENT;
    if (partial && offset % m_sectorSize) st = CompleteSector(first);
    // The tail is skipped when it lies in the sector just completed for the head. Offset 700 with
    // length 100 completes sector 1 once, and offset 512 with length 100 completes it here.
    if (st == api::OK && partial && (offset + length) % m_sectorSize && !(last == first && offset % m_sectorSize))
        st = CompleteSector(last);
    if (st == api::OK) st = DataBlock::Write(offset, length, buffer);
    // The bits follow the data, so if a write fails, sectors not yet marked still read from the
    // parent.
    if (st == api::OK && partial) st = m_bitmap->SetRange(m_block * m_sectorsPerBlock + first, last - first + 1, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// ---- the whole disk ----

api::status_t ConcatenatedDataBlock::Init(api::IFile* file, IAllocater* allocator, VhdxBat* bat, IBitmap* bitmap,
                                          uint32_t sectorsPerBlock, uint32_t sectorSize, uint64_t sectorCount,
                                          bool hasParent, uint64_t firstBlock, ImageDisk* disk) {
    if (!bat || !sectorsPerBlock || !sectorSize || !sectorCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Keeps the disk's size in bytes within 64 bits, which InDisk relies on when it multiplies.
    if (sectorCount > ~0ull / sectorSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t blocks = sectorCount / sectorsPerBlock + (sectorCount % sectorsPerBlock ? 1 : 0);
    // The table must have been set up for the same disk: 100000 sectors at 65536 per block need 2
    // payload blocks.
    if (bat->PayloadBlocks() != blocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_sectorsPerBlock = sectorsPerBlock;
    m_sectorSize = sectorSize;
    m_sectorCount = sectorCount;
    const api::status_t st =
        m_block.Init(file, allocator, bat, bitmap, sectorsPerBlock, sectorSize, hasParent, firstBlock, disk);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

uint64_t ConcatenatedDataBlock::GetBlockCount() {
    if (!m_sectorsPerBlock) return 0;
    return m_sectorCount / m_sectorsPerBlock + (m_sectorCount % m_sectorsPerBlock ? 1 : 0);
}

bool ConcatenatedDataBlock::InDisk(uint64_t offset, uint64_t length) const {
    const uint64_t total = m_sectorCount * m_sectorSize;
    // Comparing with what is left after offset avoids the overflow that offset + length could
    // have. Empty ranges are refused.
    return m_sectorSize && length && offset <= total && length <= total - offset;
}

// Walks the range block by block through one rebound block object. On an error, done still counts
// the pieces read before it.
api::status_t ConcatenatedDataBlock::Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done,
                                          uint32_t flags) {
    if (!done || !InDisk(offset, length)) return API_ERR(m_log, api::ERR_INVALIDARG);
    *done = 0;
    const uint64_t blockBytes = uint64_t(m_sectorsPerBlock) * m_sectorSize;
    for (uint64_t o = offset, left = length; left;) {
        // With 32 MiB blocks, offset 33554000 and length 1000 give 432 bytes from block 0, then
        // 568 from the start of block 1.
        const uint64_t within = o % blockBytes, piece = left < blockBytes - within ? left : blockBytes - within;
        uint64_t got = 0;
        api::status_t st = m_block.Bind(o / blockBytes, false);
        if (st == api::OK)
            st = m_block.Read(within, piece, buffer ? static_cast<uint8_t*>(buffer) + (o - offset) : nullptr, &got,
                              flags);
        if (st != api::OK) return API_ERR(m_log, st);
        *done += got;
        // A short piece means that the parent holds what follows. Going on would leave a gap that
        // a single done count cannot express.
        if (got < piece) break;
        o += piece;
        left -= piece;
    }
    return api::OK;
}

api::status_t ConcatenatedDataBlock::Write(uint64_t offset, uint64_t length, const void* buffer) {
    if (!buffer || !InDisk(offset, length)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t blockBytes = uint64_t(m_sectorsPerBlock) * m_sectorSize;
    for (uint64_t o = offset, left = length; left;) {
        const uint64_t within = o % blockBytes, piece = left < blockBytes - within ? left : blockBytes - within;
        // Must come before each write, as the block object writes to whichever block is bound. If
        // a later block fails, the earlier ones stay written.
        api::status_t st = m_block.Bind(o / blockBytes, false);
        if (st == api::OK) st = m_block.Write(within, piece, static_cast<const uint8_t*>(buffer) + (o - offset));
        if (st != api::OK) return API_ERR(m_log, st);
        o += piece;
        left -= piece;
    }
    return api::OK;
}

} // namespace diraduru::VHDX
