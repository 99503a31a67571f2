// VHDX block allocation table.
#include "vhdx/vhdxbat.h"
#include "api/trace.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

// Fixes the entry size at 8 bytes for the base table, which does the reading and writing.
api::status_t ImUint64AllocTable::Init64(api::IFile* file, uint64_t baseOffset, uint64_t entryCount) {
    const api::status_t st = ImBaseAllocTable::Init(file, baseOffset, 8, entryCount, WINDOW);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

bool ComputeBatGeometry(uint64_t virtualSize, uint32_t blockSize, uint32_t sectorSize, bool hasParent,
                        uint64_t* totalEntries, uint64_t* payloadBlocks, uint64_t* bitmapBlocks,
                        uint64_t* chunkRatio) {
    if (virtualSize == 0 || blockSize == 0 || sectorSize == 0) return false;
    // The ratio is the number of payload blocks served by one bitmap block: 1 MiB of bitmap has
    // 2^23 bits, one per sector. With 512-byte sectors and 32 MiB blocks it is 2^32 / 2^25 = 128.
    // The product needs 64 bits, as 512 << 23 already exceeds 32.
    const uint64_t ratio = (uint64_t(sectorSize) << 23) / blockSize;
    if (ratio == 0) return false;
    const uint64_t payload = virtualSize / blockSize + (virtualSize % blockSize ? 1 : 0);
    uint64_t bitmaps, total;
    if (hasParent) {
        // With a parent each chunk, even a partial last one, takes ratio payload entries and one
        // bitmap entry. A 100 GiB disk with 32 MiB blocks has 3200 payload blocks, 25 bitmaps and
        // 25 * 129 = 3225 entries.
        bitmaps = payload / ratio + (payload % ratio ? 1 : 0);
        if (bitmaps > ~0ull / (ratio + 1)) return false;
        total = bitmaps * (ratio + 1);
    } else {
        // Without a parent the table ends at the last payload entry, so only bitmap entries
        // between chunks count: 3199 / 128 = 24, giving 3224 entries. The subtraction cannot wrap,
        // as a nonzero size has at least one block.
        bitmaps = (payload - 1) / ratio;
        if (payload > ~0ull - bitmaps) return false;
        total = payload + bitmaps;
    }
    if (totalEntries) *totalEntries = total;
    if (payloadBlocks) *payloadBlocks = payload;
    if (bitmapBlocks) *bitmapBlocks = bitmaps;
    if (chunkRatio) *chunkRatio = ratio;
    return true;
}

// With zero counts the range checks of the entry methods refuse every block number.
void VhdxBat::ClearGeometry() {
    m_payloadBlocks = m_bitmapBlocks = m_chunkRatio = 0;
}

api::status_t VhdxBat::Init(api::IFile* file, uint64_t baseOffset, uint64_t entryCount) {
    const api::status_t st = Init64(file, baseOffset, entryCount);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t VhdxBat::InitForDisk(api::IFile* file, uint64_t batOffset, uint64_t regionLength,
                                   uint64_t virtualSize, uint32_t blockSize, uint32_t sectorSize, bool hasParent) {
    m_hasParent = hasParent;
    m_blockSize = blockSize;
    uint64_t total = 0;
    // The entry count is compared with regionLength / 8, avoiding an overflowing product. A 1 MiB
    // region has room for 131072 entries.
    if (!ComputeBatGeometry(virtualSize, blockSize, sectorSize, hasParent, &total, &m_payloadBlocks,
                            &m_bitmapBlocks, &m_chunkRatio) ||
        total > regionLength / 8) {
        // The geometry may already be filled in when the region proves too small, so it is cleared
        // before failing.
        ClearGeometry();
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    const api::status_t st = Init(file, batOffset, total);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

void VhdxBat::Protect(api::IFile* file, const VhdxBatArea* areas, uint32_t count, uint64_t batOffset,
                      uint64_t batLength) {
    m_guardFile = file;
    m_areaCount = 0;
    // The table's own area goes first, so it is guarded however many others follow.
    m_areas[m_areaCount++] = {batOffset, batLength};
    for (uint32_t i = 0; areas && i < count && m_areaCount < MAX_AREAS; ++i) m_areas[m_areaCount++] = areas[i];
}

api::status_t VhdxBat::CheckPlacement(uint64_t entry, uint64_t length) {
    // Placement is checked only after Protect has supplied a file.
    if (!m_guardFile) return api::OK;
    const uint64_t start = BatOffset(entry);
    if (start > ~0ull - length) return API_ERR(m_log, ERR_IMAGE_INVALID);
    for (uint32_t i = 0; i < m_areaCount; ++i) {
        const VhdxBatArea& a = m_areas[i];
        // Both ranges are half open, so touching is allowed: a block starting at 2 MiB does not
        // collide with an area from 1 MiB to 2 MiB.
        if (start < a.start + a.length && a.start < start + length) return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    uint64_t size = 0;
    const api::status_t st = m_guardFile->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    // Only the block's start has to lie inside the file; its end is not compared with the size.
    if (start >= size) return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

api::status_t VhdxBat::GetPayloadEntry(uint64_t block, uint64_t* entry) {
    if (!entry || block >= m_payloadBlocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = GetEntry(PayloadIndex(block, m_chunkRatio), entry);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t state = *entry & BAT_STATE_MASK;
    // Only these two states have their offset checked; entries in other states are returned as
    // they are.
    if (state == PAYLOAD_BLOCK_FULLY_PRESENT || state == PAYLOAD_BLOCK_PARTIALLY_PRESENT) {
        st = CheckPlacement(*entry, m_blockSize);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t VhdxBat::SetPayloadEntry(uint64_t block, uint64_t entry) {
    if (block >= m_payloadBlocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = SetEntry(PayloadIndex(block, m_chunkRatio), &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t VhdxBat::GetBitmapEntry(uint64_t block, uint64_t* entry) {
    if (!entry || block >= m_bitmapBlocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = GetEntry(BitmapIndex(block, m_chunkRatio), entry);
    if (st != api::OK) return API_ERR(m_log, st);
    // Sector bitmaps belong to disks with a parent, so without one any other state marks a damaged
    // image.
    if (!m_hasParent && (*entry & BAT_STATE_MASK) != SB_BLOCK_NOT_PRESENT) return API_ERR(m_log, ERR_IMAGE_INVALID);
    if ((*entry & BAT_STATE_MASK) == SB_BLOCK_PRESENT) {
        const api::status_t placed = CheckPlacement(*entry, MIB);
        if (placed != api::OK) return API_ERR(m_log, placed);
    }
    return api::OK;
}

api::status_t VhdxBat::SetBitmapEntry(uint64_t block, uint64_t entry) {
    if (!m_hasParent || block >= m_bitmapBlocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = SetEntry(BitmapIndex(block, m_chunkRatio), &entry);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace diraduru::VHDX
