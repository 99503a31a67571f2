// The single extent of a VHDX disk: reads that fall through to the parent
// where this image holds no data, writes, and block states and runs.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "base/imparent.h"
#include "diraduru/imstatus.h"
#include "vhdx/vhdxdisk.h"

namespace diraduru {

using namespace VHDX;

// Serves a virtual disk's sectors from this image's payload blocks and, for a differencing image,
// from the parent wherever the image holds nothing itself. Reads try the payload blocks first;
// where those stop short, the BAT and the sector bitmap tell how far the gap runs, and the parent
// or zeros fill it. Writes are handed to the payload blocks once the disk has renewed its
// identifiers. States are worked out block by block and joined into longer runs. Until Init has
// succeeded, reads, writes and state queries are refused and sizes are 0.
api::status_t ImExtentVhdx::Init(IMultiPartFile* file, ConcatenatedDataBlock* blocks, IBitmap* bitmap, VhdxBat* bat,
                                 bool differencing) {
    // Only a differencing image needs the bitmap, to tell the sectors of a partially present block
    // apart. A refusal leaves the members untouched.
    if (!file || !blocks || !bat || (differencing && !bitmap)) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_blocks = blocks;
    m_bitmap = bitmap;
    m_bat = bat;
    m_differencing = differencing;
    return api::OK;
}

api::status_t ImExtentVhdx::Close(bool closeFile) { return CloseFileAndDestroy(m_file, closeFile); }

uint64_t ImExtentVhdx::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return m_blocks ? m_blocks->GetSectorCount() : 0;
}

uint32_t ImExtentVhdx::GetBlockSectors() { return m_blocks ? m_blocks->GetBlockSectors() : 0; }

uint32_t ImExtentVhdx::GetSectorSize() { return m_blocks ? m_blocks->GetSectorSize() : 0; }

api::status_t ImExtentVhdx::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred,
                                      uint32_t flags) {
    uint64_t local = 0;
    // The count is zeroed up front, so a read that fails midway reports nothing transferred
    // although part of the buffer may be filled.
    if (!transferred) transferred = &local;
    *transferred = 0;
    if (!m_blocks || (m_differencing && !m_bitmap)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t ss = m_blocks->GetSectorSize();
    const bool prefetch = (flags & IM_READ_PREFETCH) != 0;
    // Only a prefetch may come without a buffer; out then stays null and the zero fill is skipped.
    if (!ss || (!buffer && !prefetch)) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        uint64_t got = 0;
        // OK with fewer bytes than asked is no failure here: got marks where the payload blocks
        // stopped, and the rest of the round settles who supplies what follows.
        api::status_t st = m_blocks->Read(offset + done, length - done, out ? out + done : nullptr, &got,
                                          prefetch ? api::FILE_FLAG_PREFETCH : 0);
        if (st != api::OK) return API_ERR(m_log, st);
        done += got;
        if (done >= length) break;
        if (!m_differencing) return API_ERR(m_log, ERR_IMAGE_INVALID);
        const uint64_t remaining = length - done;
        const uint64_t sector = (offset + done) / ss;
        uint64_t run = 0;
        uint32_t state = 0;
        // The limit is at least one sector because GetRun refuses 0. With 512-byte sectors and
        // 1300 absent bytes left from a sector boundary, the limit is 2 and 1024 bytes are filled;
        // the last 276 wait for the next round, with limit 1.
        st = GetRun(sector, std::max<uint64_t>(remaining / ss, 1), false, &run, &state);
        if (st != api::OK) return API_ERR(m_log, st);
        // The payload blocks stopped short of sectors this image says it
        // holds: the image contradicts itself.
        if (state != 0 || run == 0) return API_ERR(m_log, ERR_IMAGE_INVALID);
        const uint64_t bytes = std::min(run * ss, remaining);
        // Without an attached parent, the absent sectors of a differencing image read as zeros.
        if (ImageDisk* parent = m_disk->GetParent()) {
            st = ImReadParent(parent, offset + done, out ? out + done : nullptr, bytes, flags);
            if (st != api::OK) return API_ERR(m_log, st);
        } else if (!prefetch) {
            std::memset(out + done, 0, bytes);
        }
        done += bytes;
    }
    *transferred = done;
    return api::OK;
}

api::status_t ImExtentVhdx::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t,
                                       uint64_t* transferred, uint32_t) {
    uint64_t local = 0;
    if (!transferred) transferred = &local;
    *transferred = 0;
    if (!m_blocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    // Differencing children recognise their parent by its data write identifier, so that has to
    // change before the data does. If renewing fails, nothing is written.
    api::status_t st = static_cast<ImDiskVhdx*>(m_disk)->PrepareWrite(true);
    if (st == api::OK) st = m_blocks->Write(offset, length, buffer);
    if (st != api::OK) return API_ERR(m_log, st);
    *transferred = length;
    return api::OK;
}

api::status_t ImExtentVhdx::GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                          uint8_t* allocated) {
    uint64_t count = 0;
    uint32_t state = 0;
    // Query mode makes zero and unmapped blocks count as unallocated. The count stays within one
    // block, whose sector number fits 32 bits, so the cast loses nothing.
    const api::status_t st = GetBlockState(block, sectorInBlock, true, &count, &state);
    if (st != api::OK) return API_ERR(m_log, st);
    if (sectors) *sectors = static_cast<uint32_t>(count);
    if (allocated) *allocated = state ? 1 : 0;
    return api::OK;
}

api::status_t ImExtentVhdx::BlockLength(uint64_t block, uint64_t* length) {
    const uint64_t spb = m_blocks ? m_blocks->GetBlockSectors() : 0;
    const uint64_t total = m_blocks ? m_blocks->GetSectorCount() : 0;
    if (!spb || !total) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Rounded up for a short last block: 10240 sectors in blocks of 4096 give 3 blocks, the last
    // with 2048 sectors.
    const uint64_t blocks = total / spb + (total % spb ? 1 : 0);
    if (block >= blocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    *length = (block == blocks - 1 && total % spb) ? total % spb : spb;
    return api::OK;
}

api::status_t ImExtentVhdx::GetBlockState(uint64_t block, uint32_t sectorInBlock, bool query, uint64_t* count,
                                          uint32_t* state) {
    if (!m_bat || (m_differencing && !m_bitmap) || !count || !state) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t blockLength = 0;
    api::status_t st = BlockLength(block, &blockLength);
    if (st != api::OK) return API_ERR(m_log, st);
    // Keeps rest at 1 or more, so a successful answer never has a count of 0, which GetRun relies
    // on to advance.
    if (sectorInBlock >= blockLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t entry = 0;
    st = m_bat->GetPayloadEntry(block, &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t rest = blockLength - sectorInBlock;
    switch (entry & BAT_STATE_MASK) {
    case PAYLOAD_BLOCK_NOT_PRESENT:
        *state = 0;
        *count = rest;
        return api::OK;
    // These blocks have no stored data to offer but still belong to this image. A read gets 1 so
    // that it does not fall through to the parent's old data; an allocation query gets 0.
    case PAYLOAD_BLOCK_UNDEFINED:
    case PAYLOAD_BLOCK_ZERO:
    case PAYLOAD_BLOCK_UNMAPPED:
        *state = query ? 0 : 1;
        *count = rest;
        return api::OK;
    case PAYLOAD_BLOCK_FULLY_PRESENT:
        *state = 1;
        *count = rest;
        return api::OK;
    case PAYLOAD_BLOCK_PARTIALLY_PRESENT: {
        if (!m_differencing) return API_ERR(m_log, ERR_IMAGE_INVALID);
        const uint64_t sector = block * m_blocks->GetBlockSectors() + sectorInBlock;
        bool set = false;
        st = m_bitmap->GetBit(sector, &set);
        uint64_t run = 0;
        // The first sector's bit sets the state, and the run may not pass the end of the block.
        if (st == api::OK) st = m_bitmap->CountRun(sector, rest, !set, &run);
        if (st != api::OK) return API_ERR(m_log, st);
        if (run > rest || run == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
        *state = set ? 1 : 0;
        *count = run;
        return api::OK;
    }
    default:
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
}

api::status_t ImExtentVhdx::GetRun(uint64_t first, uint64_t limit, bool query, uint64_t* count, uint32_t* state) {
    if (!count || !state) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t spb = m_blocks ? m_blocks->GetBlockSectors() : 0;
    const uint64_t total = m_blocks ? m_blocks->GetSectorCount() : 0;
    if (!spb || !total || !limit || first >= total) return API_ERR(m_log, api::ERR_INVALIDARG);
    limit = std::min(limit, total - first);
    *count = 0;
    *state = 0;
    // Each round handles one block. With blocks of 4096 sectors, first 4000 and limit 200, the
    // first round covers 96 sectors and the second, if its state is equal, the remaining 104.
    for (bool firstPiece = true;; firstPiece = false) {
        const uint64_t at = first + *count;
        const uint64_t block = at / spb, inBlock = at % spb;
        uint64_t blockLength = 0;
        api::status_t st = BlockLength(block, &blockLength);
        if (st != api::OK) return API_ERR(m_log, st);
        if (inBlock >= blockLength) return API_ERR(m_log, api::ERR_INVALIDARG);
        const uint64_t n = std::min(blockLength - inBlock, limit - *count);
        uint64_t c = 0;
        uint32_t s = 0;
        st = GetBlockState(block, static_cast<uint32_t>(inBlock), query, &c, &s);
        if (st != api::OK) return API_ERR(m_log, st);
        c = std::min(c, n);
        // The first piece fixes the state; a later piece that differs ends the run without being
        // counted.
        if (firstPiece) *state = s;
        else if (s != *state) return api::OK;
        *count += c;
        // A piece shorter than n means the state changes inside this block, so the run ends there.
        if (c < n || *count >= limit) return api::OK;
    }
}

} // namespace diraduru
