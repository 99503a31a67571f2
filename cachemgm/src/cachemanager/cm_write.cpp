// The cache manager: the write path.
#include "cachemanager/cachemanager.h"
#include <bit>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "cachedfileio/cachedfileio.h"
#include "cachedrwblock/cachedrwblock.h"
#include "cachemanager/taskmanager.h"
#include "cachemanager/cm_internal.h"

namespace cachemgm {

using cm::Max;
using cm::Min;
using cm::ull;

// ---- writes ----

api::status_t CCacheManager::WritePart(CCacheDevice* device, CDiskBlock* b, uint32_t inOff, uint32_t len,
                                       uint32_t blockBytes, const uint8_t* src, bool dirty, const char* tag) {
    // A block records one contiguous valid extent, so a write that doesn't join it leaves bytes in
    // between that must come from the medium first.
    const ValidExtent x = ExtendValidRange(b->validOff, b->validSize, inOff, len, blockBytes);
    if (x.readLen) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        CM_PRINT(api::LOG_D3, 12, "%s: Block=0x% llx, WrOff=0x%x, WrSize=0x%x, ReadOff=0x%x, ReadSize=0x%x", tag,
                 ull(KeyBlock(b->key)), inOff, len, x.readOff, x.readLen);
#pragma GCC diagnostic pop
        // The gap is read before the new bytes are copied and before the extent changes: on
        // failure the block keeps its old data, extent and dirty range.
        const api::status_t st = FillGap(device, b, x.readOff, x.readLen);
        if (st != api::OK) return st;
    }
    b->validOff = x.validOff;
    b->validSize = x.validSize;
    // A null src means the range is zeroed.
    if (src)
        std::memcpy(b->data + inOff, src, len);
    else
        std::memset(b->data + inOff, 0, len);
    // SyncWrite passes dirty as false because its bytes are already on the medium; the write-back
    // path passes true.
    if (dirty) MarkDirty(device, b, inOff, len);
    return api::OK;
}

// Write-through: the medium is written in one call from the caller's buffer, and the cached blocks
// are updated only if that succeeds.
api::status_t CCacheManager::SyncWrite(CCacheDevice* device, uint64_t offset, uint64_t length, bool metadata,
                                       const uint8_t* buffer) {
    // Every block of the request is taken and latched before the medium
    // write, so nothing can fill or write back any of them in between.
    const uint32_t inOff = uint32_t(offset & (m_blockSize - 1));
    const uint64_t first = offset >> m_blockShift;
    // With 0x1000-byte blocks, offset 0x1800 and length 0x1000 give inOff 0x800, first 1 and n =
    // 0x27ff >> 12 = 2.
    const uint64_t n = (inOff + length + m_blockSize - 1) >> m_blockShift;
    const uint64_t size = device->GetSize();
    CBlockArray blocks(m_mm);
    for (uint64_t i = 0; i < n; ++i) {
        CDiskBlock* b = nullptr;
        bool added = false;
        api::status_t st = GetCacheBlock(device, first + i, metadata, &b, &added);
        // A block that Add refused is not in the array, so it is returned here by itself;
        // ReturnBlocks below covers the earlier ones.
        if (st == api::OK && !blocks.Add(b)) {
            (void)ReturnBlock(b, true);
            st = API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (st != api::OK) {
            (void)ReturnBlocks(blocks, 0, true);
            return st;
        }
    }
    // Ascending order, as in FlushBlock and DiscardBlocks, keeps holders of overlapping runs from
    // waiting for each other in a circle.
    for (uint64_t i = 0; i < n; ++i) blocks[i]->Latch();
    const uint64_t pos = offset;
    api::status_t st = device->WriteBytesToDisk(&pos, buffer, length);
    uint64_t left = length;
    const uint8_t* src = buffer;
    for (uint64_t i = 0; i < n && st == api::OK; ++i) {
        CDiskBlock* b = blocks[i];
        const uint32_t bb = uint32_t(BlockBytes(size, first + i));
        const uint32_t at = i == 0 ? inOff : 0;
        const uint32_t part = uint32_t(Min(m_blockSize - at, left));
        if (at == 0 && part == m_blockSize) {
            std::memcpy(b->data, src, part);
            b->validOff = 0;
            b->validSize = m_blockSize;
            // The whole block now matches the medium, so an earlier dirty range needs no
            // write-back.
            DropDirty(device, b);
        } else {
            // An older dirty range stays dirty here. Its later write-back takes the bytes from
            // b->data, which by then includes this write, so it can't put old bytes over it.
            st = WritePart(device, b, at, part, bb, src, false, i == 0 ? "p1" : "p2");
        }
        src += part;
        left -= part;
    }
    for (uint64_t i = 0; i < n; ++i) blocks[i]->Unlatch();
    const api::status_t rs = ReturnBlocks(blocks, 0, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return rs != api::OK ? API_ERR(m_log, rs) : api::OK;
}

// A null buffer writes zeros. Zero length succeeds before the other arguments are checked.
api::status_t CCacheManager::Write(CCacheDevice* device, const uint64_t* offset, uint64_t length, bool metadata,
                                   const void* buffer, bool synchronous) {
    if (length == 0) return api::OK;
    if (!device || !offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (device->IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint64_t off = *offset;
    // The check below subtracts instead of adding offset and length, so a huge length can't wrap
    // past it.
    const uint64_t size = device->GetSize();
    // Blocks past the device's end have no block bytes to hold the data.
    if (off > size || length > size - off) return API_ERR(m_log, api::ERR_INVALIDARG);
    metadata = MetadataForced(metadata);
    CM_PRINT(api::LOG_D1, 8, "CCacheManager::%s: DeviceId=0x%x Offset=0x%llx Bytes=0x%x m=%d sync=%d",
             buffer ? "Write" : "Zero", unsigned(device->GetId()), ull(off), unsigned(length), metadata ? 1 : 0,
             synchronous ? 1 : 0);
    ++device->m_cacheWrites;
    device->m_cacheBytesWritten += length;
    // Tasks on the range are cancelled before any route below changes the blocks or the medium.
    api::status_t st = m_tasks->CancelRange(device, off, length);
    if (st != api::OK) return API_ERR(m_log, st);

    const uint32_t inOff = uint32_t(off & (m_blockSize - 1));
    const uint64_t first = off >> m_blockShift;
    const uint64_t n = (inOff + length + m_blockSize - 1) >> m_blockShift;
    // The first test keeps the subtraction in the second from wrapping.
    if (first >= BLOCK_NUMBER_LIMIT || n >= BLOCK_NUMBER_LIMIT - first) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* src = static_cast<const uint8_t*>(buffer);
    // A request of more blocks than its list may hold goes around the cache, whether synchronous
    // or not. Zeroing has no source buffer and stays on the block path.
    if (src && n > ListOf(metadata).limit.load()) return DirectWrite(device, off, length, src);
    if (synchronous) {
        if (!src) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
        return SyncWrite(device, off, length, metadata, src);
    }

    uint64_t left = length;
    uint64_t blockNo = first;
    uint32_t at = inOff;
    // One block is held at a time, so a failure midway leaves the earlier blocks written and
    // dirty.
    while (left) {
        const uint32_t part = uint32_t(Min(m_blockSize - at, left));
        CDiskBlock* b = nullptr;
        bool added = false;
        st = GetCacheBlock(device, blockNo, metadata, &b, &added);
        if (st != api::OK) return st;
        // FlushBlock takes the same latch, so it can't write the block out between the copy and
        // the dirty mark.
        b->Latch();
        if (at == 0 && part == m_blockSize) {
            if (src)
                std::memcpy(b->data, src, part);
            else
                std::memset(b->data, 0, part);
            b->validOff = 0;
            b->validSize = m_blockSize;
            MarkDirty(device, b, 0, part);
        } else {
            st = WritePart(device, b, at, part, uint32_t(BlockBytes(size, blockNo)), src, true,
                           at != 0 ? "p1" : "p2");
        }
        // The block is released before st is looked at, so a failed WritePart doesn't leave it
        // latched or in use.
        b->Unlatch();
        const api::status_t rs = ReturnBlock(b, true);
        if (rs != api::OK) return API_ERR(m_log, rs);
        if (st != api::OK) return API_ERR(m_log, st);
        if (src) src += part;
        left -= part;
        ++blockNo;
        at = 0;
    }
    return api::OK;
}

} // namespace cachemgm
