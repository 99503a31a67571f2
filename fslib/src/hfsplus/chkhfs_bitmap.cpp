// The checker's computed allocation bitmap: its setup with the volume's own
// areas, the comparison with the allocation file (differences listed in
// runs) and the correction that writes the computed bits.
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// More than 20 runs of one kind are reported by their total alone, and more than 50 runs of one
// kind end the listing altogether.
constexpr uint32_t kMaxListed = 20;
constexpr uint32_t kMaxRuns = 50;
// Upper limit of 2 MiB for the bytes compared in one step.
constexpr uint32_t kMaxChunk = 0x200000;

} // namespace

// The sparse bitmap is created once and initialised again on each call. Init has to come before
// the marks, and m_volBitmap has to point at it first because MarkRunUsed chooses its path by that
// pointer.
api::status_t CCheckHfs::SetupBitmap() {
    if (!m_sparse) {
        m_sparse = api::CMemBased<CSpBitmap>::New(m_memMgr);
        if (!m_sparse) return api::ERR_NOMEMORY;
        // CheckBitmap compares raw bytes with the allocation file, where block 0 is bit 0x80 of
        // byte 0, so the computed map needs the same bit order.
        m_sparse->SetMsbFirst(true);
    }
    m_volBitmap = m_sparse;
    if (api::status_t st = m_sparse->Init(m_vh.totalBlocks, 4096, nullptr, nullptr)) return st;
    m_rangeFirst = 0;
    m_rangeEnd = m_vh.totalBlocks;
    m_cycles = 0;
    // Boot blocks and the primary header, then the alternate header's blocks.
    const uint32_t head = (m_vh.blockSize + 1535) / m_vh.blockSize;
    // The head is 1536 bytes rounded up to blocks: 512-byte blocks give 2047 / 512 = 3, 4096-byte
    // blocks give 5631 / 4096 = 1.
    MarkRunUsed(0, head < m_vh.totalBlocks ? head : m_vh.totalBlocks);
    const uint32_t tail = m_geometry.altReserve ? m_geometry.altReserve : 1;
    if (tail < m_vh.totalBlocks) MarkRunUsed(m_vh.totalBlocks - tail, tail);
    return api::OK;
}

// Marks the free blocks of a run used.
void CCheckHfs::MarkRunUsed(uint32_t start, uint32_t count) {
    // The 64-bit sum cannot wrap, and the end is cut at the volume size, so a run that starts past
    // the last block marks nothing.
    uint64_t end = uint64_t(start) + count;
    if (end > m_vh.totalBlocks) end = m_vh.totalBlocks;
    if (m_volBitmap != m_sparse) {
        for (uint64_t b = start; b < end; b++)
            if (m_volBitmap->IsFree(b, 1)) m_volBitmap->MarkUsed(b, 1);
        return;
    }
    for (uint64_t b = start; b < end;) {
        const uint64_t freeRun = m_sparse->GetFreeRunLength(b, end - b);
        if (freeRun) {
            m_volBitmap->MarkUsed(b, freeRun);
            b += freeRun;
        } else {
            const uint64_t usedRun = m_sparse->GetUsedRunLength(b, end - b);
            // A step of at least one block keeps the loop moving when both run lengths come back
            // as 0.
            b += usedRun ? usedRun : 1;
        }
    }
}

// A bitmap that lost a mark shows used blocks as free. CheckBitmap asks here first, so such a map
// is neither compared nor written to the volume.
api::status_t CCheckHfs::Trusted() const {
    if (m_sparse && m_sparse->MarkLost()) return api::ERR_NOMEMORY;
    for (const CSpBitmap* nodes : m_nodeBitmaps)
        if (nodes && nodes->MarkLost()) return api::ERR_NOMEMORY;
    return api::OK;
}

api::status_t CCheckHfs::CheckBitmap(bool repair) {
    if (api::status_t st = Trusted()) return st;
    // One bit per block, rounded up: 20 blocks take 3 bytes. The constant is the same result for
    // the highest counts, 2^32 / 8.
    const uint64_t bytes = m_vh.totalBlocks > 0xFFFFFFF8u ? 0x20000000ull : (uint64_t(m_vh.totalBlocks) + 7) / 8;
    if (!repair && !m_memoryLimit && m_sink)
        m_sink->SetTotal(1, &bytes, "Checking volume bitmap (%u kBytes)", unsigned((bytes + 1023) / 1024));
    // Normally the whole bitmap in whole blocks, up to the limit: 10000 bytes with 4096-byte
    // blocks give 12288.
    uint64_t chunk = m_memoryLimit ? 4096 : (bytes + m_vh.blockSize - 1) / m_vh.blockSize * m_vh.blockSize;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    // The buffer only grows and is kept for later calls; its size falls to 0 if the allocation
    // fails, which WriteBitmapBack tests.
    if (m_copySize < chunk) {
        if (m_copyBuffer) m_memMgr->Free(m_copyBuffer);
        m_copyBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
        m_copySize = m_copyBuffer ? uint32_t(chunk) : 0;
        if (!m_copyBuffer) return api::ERR_NOMEMORY;
    }
    auto* computed = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    if (!computed) return api::ERR_NOMEMORY;
    CRangeList freeMarkedUsed(m_memMgr), usedMarkedFree(m_memMgr);
    bool differs = false, overflow = false;
    api::status_t result = api::OK;
    // In memory-limited mode only the counted range, in whole 8-byte words.
    uint64_t firstByte = 0, endByte = bytes;
    if (m_memoryLimit) {
        // Both ends round up to 8 bytes in the same way, so neighbouring ranges meet without gap
        // or overlap: block 100 is in byte 12, and a range that ends or starts there does so at
        // byte 16.
        firstByte = (uint64_t(m_rangeFirst) / 8 + 7) / 8 * 8;
        endByte = m_rangeEnd >= m_vh.totalBlocks ? bytes : (uint64_t(m_rangeEnd) / 8 + 7) / 8 * 8;
        if (endByte > bytes) endByte = bytes;
    }
    for (uint64_t at = firstByte; at < endByte; at += chunk) {
        const uint32_t n = uint32_t(endByte - at < chunk ? endByte - at : chunk);
        uint64_t offset = at;
        const bool diskOk = ReadBitmapBytes(this, &offset, n, m_copyBuffer) == api::OK;
        const bool ownOk = m_volBitmap->GetBits(computed, at, n) == api::OK;
        if (diskOk && ownOk && at + n == bytes && (m_vh.totalBlocks & 7)) {
            // With 20 blocks, 20 & 7 = 4 and the mask is 0xF0: the last byte keeps its four high
            // bits on both sides, so padding never counts as a difference.
            const uint8_t mask = uint8_t(0xFF00 >> (m_vh.totalBlocks & 7)); // bits past the last block
            m_copyBuffer[n - 1] &= mask;
            computed[n - 1] &= mask;
        }
        // A chunk that cannot be read counts as different but adds no blocks to the lists.
        if (!diskOk || !ownOk) {
            differs = true;
        } else if (std::memcmp(m_copyBuffer, computed, n) != 0) {
            differs = true;
            for (uint32_t i = 0; i < n && !repair && !overflow; i++) {
                const uint8_t x = uint8_t(m_copyBuffer[i] ^ computed[i]);
                if (!x) continue;
                for (uint32_t bit = 0; bit < 8; bit++) {
                    if (!(x & (0x80 >> bit))) continue;
                    // Bit 3 of byte 2 is block 19.
                    const uint64_t block = (at + i) * 8 + bit;
                    if (block >= m_vh.totalBlocks) continue;
                    // The computed bit decides the kind: set here and clear on disk means a used
                    // block that the volume calls free.
                    CRangeList& list = (computed[i] & (0x80 >> bit)) ? usedMarkedFree : freeMarkedUsed;
                    // A failed Add ends the listing in the same way as too many runs.
                    if (!list.Add(uint32_t(block), 1) || list.GetRangeCount() > kMaxRuns) {
                        overflow = true;
                        break;
                    }
                }
            }
        }
        if (!m_memoryLimit) HfsCheckAdvance(m_sink, n);
        if (HfsCheckBreak(m_sink)) {
            // Leaves by break, not return, so that the computed buffer is still freed below.
            result = api::ERR_USERBREAK;
            break;
        }
    }
    m_memMgr->Free(computed);
    if (result) return result;
    if (differs) NoteError();
    if (differs && !repair) {
        if (overflow) {
            HFS_CHECK_MSG(m_sink, "Incorrect clusters bitmap. More than 50 differences.");
        } else {
            struct Kind {
                CRangeList* list;
                const char *total, *one, *range;
            } kinds[2] = {
                {&freeMarkedUsed, "Free 0x%x clusters marked as used.", "Free cluster 0x%x marked as used.",
                 "Free clusters 0x%x - 0x%x marked as used."},
                {&usedMarkedFree, "Used 0x%x clusters marked as Free.", "Used cluster 0x%x marked as Free.",
                 "Used clusters 0x%x - 0x%x marked as Free."},
            };
            for (const Kind& k : kinds) {
                uint32_t first = 0, length = 0;
                if (k.list->GetRangeCount() > kMaxListed) {
                    HFS_CHECK_MSG(m_sink, k.total, k.list->Count());
                    continue;
                }
                for (bool more = k.list->First(&first, &length); more; more = k.list->Next(&first, &length)) {
                    // The printed range includes its last block: first 0x10 with length 4 shows
                    // 0x10 - 0x13.
                    if (length == 1) HFS_CHECK_MSG(m_sink, k.one, first);
                    else HFS_CHECK_MSG(m_sink, k.range, first, first + length - 1);
                }
            }
        }
    }
    if (differs && repair) {
        HFS_CHECK_MSG(m_sink, "Correcting clusters bitmap.");
        // The whole compared range is written, including chunks that matched.
        if (api::status_t st = WriteBitmapBack(firstByte, endByte)) return st;
    }
    m_expected.freeBlocks = uint32_t(m_volBitmap->GetFreeCount());
    return api::OK;
}

// The computed bits go to the allocation file; the volume's own bitmap is
// read again so that it never writes its older windows over them.
api::status_t CCheckHfs::WriteBitmapBack(uint64_t firstByte, uint64_t endByte) {
    // Works in CheckBitmap's copy buffer and overwrites the disk bytes held there, so it has to
    // run after the comparison. An error returns at once and leaves the chunks before it written.
    const uint32_t chunk = m_copySize;
    if (!chunk || !m_copyBuffer) return api::ERR_NOMEMORY;
    for (uint64_t at = firstByte; at < endByte; at += chunk) {
        const uint32_t n = uint32_t(endByte - at < chunk ? endByte - at : chunk);
        if (api::status_t st = m_volBitmap->GetBits(m_copyBuffer, at, n)) return st;
        uint64_t offset = at;
        if (api::status_t st = WriteBitmapBytes(this, &offset, n, m_copyBuffer)) return st;
    }
    if (m_bitmapLoaded) return LoadBitmap(true);
    return api::OK;
}

} // namespace VORN
