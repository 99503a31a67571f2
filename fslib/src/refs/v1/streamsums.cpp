// Per-extent checksums of a ReFS v1 stream's data: kept in the extent rows,
// one per 16 KiB block, computed after each write and checked on reads.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/crc.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1stream.h"
#include "fslib/refs1table.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kShift = REFS1_BLOCK_SHIFT;
constexpr uint32_t kDescriptorAt = 24;
constexpr uint64_t kClusterBlocks = REFS1_STREAM_CLUSTER_BYTES >> kShift;
// The largest row the extent schema takes.
constexpr uint32_t kRowRoom = 4096;
// Checksummed rows are far shorter (a row holds at most 4096 bytes of
// checksums); at this length their byte counts no longer fit 32 bits.
constexpr uint64_t kMaxSummedBlocks = uint64_t{1} << 18;

// One extent row copied out of its page, checksums and all.
struct StoredRow {
    uint8_t value[kRowRoom];
    uint32_t length = 0;
    CmsExtent1 e{};
    bool HasSums() const { return (e.flags & REFS1_EXTENT_CHECKSUMS) != 0; }
    uint8_t* Descriptor() { return value + kDescriptorAt; }
    CmsRow Row() const { return {16, value, length, value}; }
};

// The row holding `block`. A block no row holds answers REFS_NOT_FOUND when
// `holes` (a read over a hole), damage otherwise (a write's blocks are all
// held).
api::status_t FindHolding(CmsTrCtx1* ctx, CmsTable1* rows, uint64_t block, StoredRow* out, bool holes = false) {
    uint8_t key[16];
    api::PutLe64(key, block);
    api::PutLe64(key + 8, 1);
    CmsRow row{};
    CmsNodeRef1 ref{};
    api::status_t st = rows->FindAt(ctx, {sizeof(key), key}, 0, &row, &ref, nullptr);
    if (!st) {
        if (row.valueLength > kRowRoom || RefsParseExtent1(row.value, row.valueLength, &out->e)) {
            st = REFS_DISK_CORRUPT;
        } else {
            std::memcpy(out->value, row.value, row.valueLength);
            out->length = row.valueLength;
            out->e.checksums = nullptr;
        }
    }
    rows->ReleaseNodeRef(ctx, &ref, st != api::OK && st != REFS_NOT_FOUND);
    if (st == REFS_NOT_FOUND) return holes ? st : REFS_DISK_CORRUPT;
    if (st) return st;
    if (block < out->e.virtualStart || block - out->e.virtualStart >= out->e.length) return REFS_DISK_CORRUPT;
    if (out->HasSums() && (out->e.length >= kMaxSummedBlocks ||
                           RefsCheckChecksumInfo1(out->Descriptor(), out->length - kDescriptorAt,
                                                  out->e.length << kShift)))
        return REFS_DISK_CORRUPT;
    return api::OK;
}

// A row of `blocks` blocks with room for one checksum per block.
// The extent's row value without checksums: flags and kind cleared.
void BuildPlain(const CmsExtent1& e, uint8_t* value) {
    CmsExtent1 plain = e;
    plain.flags = 0;
    plain.kind = 0;
    RefsBuildExtent1(plain, value);
}

void BuildSummed(const CmsExtent1& e, const CmsChecksumMethod1& method, StoredRow* out) {
    BuildPlain(e, out->value);
    method.Describe(uint32_t(e.length << kShift), out->Descriptor());
    api::PutLe16(out->Descriptor(), REFS1_EXTENT_CHECKSUMS);
    const uint32_t sums = api::GetLe32(out->Descriptor() + 4);
    std::memset(out->value + REFS1_EXTENT_VALUE, 0, sums);
    out->length = REFS1_EXTENT_VALUE + sums;
    static_cast<void>(RefsParseExtent1(out->value, out->length, &out->e)); // built just above
    out->e.checksums = nullptr;
}

// CRC-32C entries of the pieces: the method table computes only CRC-64
// (the one method this writer gives new streams), yet a stream may come
// with CRC-32C from the disk.
void ComputeCrc32c(const uint8_t* data, uint32_t length, uint32_t first, uint8_t* d) {
    uint8_t* entry = d + REFS1_CHECKSUM_HEADER + uint64_t{first} * 4;
    for (uint32_t done = 0; done < length; entry += 4) {
        const uint32_t chunk = std::min(length - done, REFS1_CHUNK_BYTES);
        api::PutLe32(entry, ~Crc32c(~0u, data + done, chunk));
        done += chunk;
    }
}

api::status_t InsertPlain(CmsTrCtx1* ctx, CmsTable1* rows, const CmsExtent1& e, uint32_t split) {
    uint8_t value[REFS1_EXTENT_VALUE];
    BuildPlain(e, value);
    return rows->Insert(ctx, {16, value, sizeof(value), value}, split, 0, nullptr, nullptr);
}

// The device bytes of blocks {first physical, count} into a buffer of the
// context's memory manager.
struct BlockBuffer {
    explicit BlockBuffer(api::IMemoryManager* m) : mm(m) {}
    ~BlockBuffer() {
        if (data) mm->Free(data);
    }
    api::status_t Reserve(uint64_t count) {
        const uint64_t bytes = count << kShift;
        if (bytes <= room) return api::OK;
        if (data) mm->Free(data);
        data = static_cast<uint8_t*>(mm->Alloc(bytes, 0));
        room = data ? bytes : 0;
        return data ? api::OK : api::ERR_NOMEMORY;
    }
    api::status_t Read(api::IDeviceRWBlock* device, uint64_t physical, uint64_t count) {
        if (api::status_t st = Reserve(count)) return st;
        const uint64_t bytes = count << kShift;
        if (physical > (device->GetSize() >> kShift) || count > (device->GetSize() >> kShift) - physical)
            return REFS_DISK_CORRUPT;
        uint64_t offset = physical << kShift;
        return device->ReadBytes(&offset, data, bytes, 0);
    }
    api::IMemoryManager* mm;
    uint8_t* data = nullptr;
    uint64_t room = 0;
};

// Blocks of the byte range {position, length}: [first, end).
void BlockSpan(uint64_t position, uint64_t length, uint64_t* first, uint64_t* end) {
    *first = position >> kShift;
    *end = ((position + length - 1) >> kShift) + 1;
}

} // namespace

api::status_t RefsUpdateDataChecksums1(CmsTrCtx1* ctx, CmsTable1* rows, uint8_t methodNumber,
                                       api::IDeviceRWBlock* device, uint64_t zeroFrom, uint64_t position,
                                       const void* buffer, uint64_t length) {
    if (!methodNumber || (!length && zeroFrom == position)) return api::OK;
    const CmsChecksumMethod1* method = RefsChecksumMethod1(methodNumber);
    if (!ctx || !rows || !device || !method || zeroFrom > position || length > ~uint64_t{0} - position)
        return REFS_INVALID_PARAMETER;
    // Blocks one 1024-byte checksum record covers.
    const uint64_t perRecord = (method->Capacity(1024) >> kShift) & ~(kClusterBlocks - 1);
    if (!perRecord) return REFS_INVALID_PARAMETER;
    const uint64_t endByte = position + length;
    const auto* data = static_cast<const uint8_t*>(buffer);
    uint64_t block = 0, end = 0;
    BlockSpan(zeroFrom, endByte - zeroFrom, &block, &end);
    BlockBuffer bytes(ctx->memMgr);
    while (block < end) {
        StoredRow row;
        if (api::status_t st = FindHolding(ctx, rows, block, &row)) return st;
        const uint64_t rowEnd = row.e.virtualStart + row.e.length;
        StoredRow piece;
        uint64_t from = block, to = std::min(rowEnd, end);
        if (row.HasSums()) {
            piece = row;
        } else {
            // Cut out the piece the checksums go to: the rest of the row
            // before and after it stays without them. The cuts fall on
            // whole clusters, the unit the blocks go back to the allocator
            // in: a cluster split between two rows would be freed by neither.
            from = std::max(row.e.virtualStart, block & ~(kClusterBlocks - 1));
            to = std::min({rowEnd, from + perRecord, (end + kClusterBlocks - 1) & ~(kClusterBlocks - 1)});
            const uint64_t physical = row.e.physicalStart + (from - row.e.virtualStart);
            BuildSummed({from, to - from, physical}, *method, &piece);
            if (api::status_t st = rows->Delete(ctx, {16, row.value}, 0)) return st;
            if (from > row.e.virtualStart) {
                if (api::status_t st = InsertPlain(
                        ctx, rows, {row.e.virtualStart, from - row.e.virtualStart, row.e.physicalStart}, 50))
                    return st;
            }
            if (to < rowEnd) {
                if (api::status_t st =
                        InsertPlain(ctx, rows, {to, rowEnd - to, physical + (to - from)}, 100))
                    return st;
            }
        }
        // The blocks as they are once the write is down: the device's bytes
        // where the write covers a block only in part (or not at all), zeros
        // from zeroFrom, then the data.
        block = from;
        const uint64_t first = piece.e.physicalStart + (block - piece.e.virtualStart);
        const uint64_t spanStart = block << kShift, spanEnd = to << kShift;
        if (spanStart < zeroFrom || spanEnd > endByte) {
            if (api::status_t st = bytes.Read(device, first, to - block)) return st;
        } else if (api::status_t st = bytes.Reserve(to - block)) {
            return st;
        }
        const uint64_t upTo = std::min(spanEnd, endByte);
        for (uint64_t at = std::max(spanStart, zeroFrom); at < upTo;) {
            const uint64_t zeros = at < position ? std::min(upTo, position) - at : 0;
            if (zeros) {
                std::memset(bytes.data + (at - spanStart), 0, zeros);
                at += zeros;
                continue;
            }
            if (data) std::memcpy(bytes.data + (at - spanStart), data + (at - position), upTo - at);
            else std::memset(bytes.data + (at - spanStart), 0, upTo - at);
            at = upTo;
        }
        const CmsChecksumMethod1* stored = RefsChecksumMethod1(piece.Descriptor()[2]);
        if (!stored) return REFS_DISK_CORRUPT;
        const auto compute = piece.Descriptor()[2] == REFS1_CHECKSUM_CRC32C ? ComputeCrc32c : stored->Compute;
        compute(bytes.data, uint32_t((to - block) << kShift), uint32_t(block - piece.e.virtualStart),
                piece.Descriptor());
        const api::status_t st = row.HasSums() ? rows->Update(ctx, piece.Row())
                                               : rows->Insert(ctx, piece.Row(), 50, 0, nullptr, nullptr);
        if (st) return st;
        block = to;
    }
    return api::OK;
}

api::status_t RefsVerifyDataChecksums1(CmsTrCtx1* ctx, CmsTable1* rows, uint8_t methodNumber,
                                       api::IDeviceRWBlock* device, uint64_t position, uint64_t length) {
    if (!methodNumber || !length) return api::OK;
    if (!ctx || !rows || !device || length > ~uint64_t{0} - position) return REFS_INVALID_PARAMETER;
    uint64_t block = 0, end = 0;
    BlockSpan(position, length, &block, &end);
    BlockBuffer buffer(ctx->memMgr);
    while (block < end) {
        StoredRow row;
        api::status_t found = FindHolding(ctx, rows, block, &row, true);
        if (found == REFS_NOT_FOUND) {
            // A hole reads as zeros: nothing stored to check up to the next row.
            CmsExtentTableSource1 source(ctx, rows);
            CmsExtent1 next{};
            found = source.After(block, &next);
            if (found == REFS_END_OF_WALK) return api::OK;
            if (found) return found;
            if (next.virtualStart <= block) return REFS_DISK_CORRUPT;
            block = next.virtualStart;
            continue;
        }
        if (found) return found;
        const uint64_t to = std::min(row.e.virtualStart + row.e.length, end);
        if (row.HasSums()) {
            const CmsChecksumMethod1* method = RefsChecksumMethod1(row.Descriptor()[2]);
            if (!method) return REFS_DISK_CORRUPT;
            if (api::status_t st = buffer.Read(device, row.e.physicalStart + (block - row.e.virtualStart), to - block))
                return st;
            if (api::status_t st = method->Verify(buffer.data, uint32_t((to - block) << kShift),
                                                  uint32_t(block - row.e.virtualStart), row.Descriptor(), nullptr,
                                                  nullptr))
                return st;
        }
        block = to;
    }
    return api::OK;
}

api::status_t RefsCarryDataChecksums1(const uint8_t* sourceValue, uint32_t sourceLength, const CmsExtent1& source,
                                      const CmsExtent1& part, uint8_t* out, uint32_t room, uint32_t* outLength) {
    // The stored checksums must cover every block of the source row before
    // any of them is copied.
    if (!sourceValue || sourceLength < REFS1_EXTENT_VALUE || source.length >= kMaxSummedBlocks ||
        RefsCheckChecksumInfo1(sourceValue + kDescriptorAt, sourceLength - kDescriptorAt, source.length << kShift))
        return REFS_DISK_CORRUPT;
    const CmsChecksumMethod1* method = RefsChecksumMethod1(sourceValue[kDescriptorAt + 2]);
    if (!method || part.virtualStart < source.virtualStart ||
        part.virtualStart + part.length > source.virtualStart + source.length)
        return REFS_DISK_CORRUPT;
    CmsExtent1 plain = part;
    plain.flags = 0;
    plain.kind = 0;
    RefsBuildExtent1(plain, out);
    method->Describe(uint32_t(part.length << kShift), out + kDescriptorAt);
    const uint32_t sums = api::GetLe32(out + kDescriptorAt + 4);
    if (REFS1_EXTENT_VALUE + uint64_t{sums} > room) return REFS_DISK_CORRUPT;
    api::PutLe16(out + kDescriptorAt, REFS1_EXTENT_CHECKSUMS);
    method->Copy(uint32_t(part.virtualStart - source.virtualStart), sourceValue + kDescriptorAt,
                 uint32_t(part.length << kShift), 0, out + kDescriptorAt);
    *outLength = REFS1_EXTENT_VALUE + sums;
    return api::OK;
}

} // namespace VORN
