// Byte reads and writes of a ReFS v1 stream over its extent runs.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1stream.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kBlockShift = REFS1_BLOCK_SHIFT;
// Selects the byte offset inside a block; the shift by kBlockShift gives the block number.
constexpr uint64_t kBlockMask = (uint64_t{1} << kBlockShift) - 1;
constexpr uint32_t kZeroChunk = 0x10000;
constexpr uint32_t kWriteBatch = 64;

// One stretch of the range inside one run: where it lies on the device, or
// a hole.
struct Piece {
    // Absolute byte offset on the device; it stays 0 for a hole and has no meaning there.
    uint64_t offset;
    uint64_t bytes;
    bool hole;
};

// Calls fn(piece) for each run the range crosses, in order.
template <class Fn>
api::status_t ForEachPiece(CmsExtentSource1* rows, uint64_t deviceBytes, uint64_t position, uint64_t length, Fn fn) {
    // Each turn looks up the run at the current position and takes as much of it as the range
    // needs. A zero length makes no lookup, and the first nonzero status from fn ends the walk and
    // is returned.
    while (length) {
        const uint64_t block = position >> kBlockShift;
        const uint64_t inBlock = position & kBlockMask;
        uint64_t physical = 0, blocks = 0;
        if (api::status_t st = RefsLookupExtent1(rows, block, &physical, &blocks, nullptr)) return st;
        // A run of no blocks would give no progress, and at a block boundary the loop would never
        // end.
        if (!blocks) return api::ERR_INVALIDARG;
        // Bytes left in the run from the position on. A block count too large to shift is treated
        // as unlimited room, and the min below then cuts the piece to the length asked for.
        const uint64_t room = blocks > (~uint64_t{0} >> kBlockShift) ? ~uint64_t{0} : (blocks << kBlockShift) - inBlock;
        Piece p{0, std::min(length, room), physical == REFS1_HOLE};
        if (!p.hole) {
            // A damaged row must not reach past the device (nor wrap).
            if (physical > (deviceBytes >> kBlockShift)) return REFS_DISK_CORRUPT;
            p.offset = (physical << kBlockShift) + inBlock;
            // Compares against the remaining device bytes by subtraction, because offset plus
            // bytes could wrap.
            if (p.offset > deviceBytes || p.bytes > deviceBytes - p.offset) return REFS_DISK_CORRUPT;
        }
        if (api::status_t st = fn(p)) return st;
        position += p.bytes;
        length -= p.bytes;
    }
    return api::OK;
}

// Writes from one shared zero buffer in chunks of at most 64 KiB: 150000 bytes go out as 65536,
// 65536 and 18928. The offset is a copy, so the caller's value does not move.
api::status_t WriteZeros(api::IDeviceRWBlock* device, uint64_t offset, uint64_t bytes) {
    static const uint8_t zeros[kZeroChunk] = {};
    while (bytes) {
        const uint64_t n = std::min<uint64_t>(bytes, kZeroChunk);
        if (api::status_t st = device->WriteBytes(&offset, zeros, n, 0)) return st;
        offset += n;
        bytes -= n;
    }
    return api::OK;
}

} // namespace

// Reads allocated, size and valid in the order RefsBuildStreamSizes1 lays them out. On a short or
// null root, out is left as it was.
api::status_t RefsParseStreamSizes1(const uint8_t* rootData, uint32_t length, CmsStreamSizes1* out) {
    if (!rootData || length < REFS1_STREAM_ROOT_MIN) return api::ERR_INVALIDARG;
    out->allocated = api::GetLe64(rootData + REFS1_STREAM_SIZES_AT);
    out->size = api::GetLe64(rootData + REFS1_STREAM_SIZES_AT + 8);
    out->valid = api::GetLe64(rootData + REFS1_STREAM_SIZES_AT + 16);
    return api::OK;
}

void RefsBuildStreamSizes1(const CmsStreamSizes1& sizes, uint8_t out[24]) {
    api::PutLe64(out, sizes.allocated);
    api::PutLe64(out + 8, sizes.size);
    api::PutLe64(out + 16, sizes.valid);
}

// Moves bytes without clipping to the stream's size; RefsReadStreamData1 does that for reads.
// Holes read as zeros, while the write path refuses them.
api::status_t RefsStreamIo1(CmsExtentSource1* rows, api::IDeviceRWBlock* device, CmsStreamSizes1* sizes,
                            uint64_t position, void* buffer, uint64_t length, bool write) {
    // With zeroFrom equal to the position, no zeros are written ahead of the data.
    if (write) return RefsStreamWriteFrom1(rows, device, sizes, position, position, buffer, length);
    if (!rows || !device || !sizes || !buffer || length > ~uint64_t{0} - position) return api::ERR_INVALIDARG;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    return ForEachPiece(rows, device->GetSize(), position, length, [&](const Piece& p) -> api::status_t {
        // The target is taken before done advances, so each piece lands right behind the previous
        // one.
        uint8_t* at = bytes + done;
        done += p.bytes;
        if (p.hole) {
            std::memset(at, 0, p.bytes);
            return api::OK;
        }
        return device->ReadBytes(&p.offset, at, p.bytes, 0);
    });
}

// Writes zeros from zeroFrom up to position and the data after them; a null buffer means zeros
// throughout. With zeroFrom 100, position 300 and length 50, that is 200 zeros and 50 data bytes,
// and valid ends at 350 or more. Size and allocated are not touched here, so growing the stream is
// a separate step that has to come first.
api::status_t RefsStreamWriteFrom1(CmsExtentSource1* rows, api::IDeviceRWBlock* device, CmsStreamSizes1* sizes,
                                   uint64_t zeroFrom, uint64_t position, const void* buffer, uint64_t length) {
    if (!rows || !device || !sizes || zeroFrom > position || length > ~uint64_t{0} - position)
        return api::ERR_INVALIDARG;
    const uint64_t deviceBytes = device->GetSize();
    const uint64_t end = position + length;
    const auto* data = static_cast<const uint8_t*>(buffer);
    // Bytes of the stream from `at` on, zeros below the position.
    auto put = [&](const Piece& p, uint64_t at) -> api::status_t {
        // A piece may straddle the position. In the case of 100, 300 and 50 above, one piece of
        // 250 bytes at 100 splits into 200 zeros and 50 bytes from data index 0.
        const uint64_t zeros = at < position ? std::min(p.bytes, position - at) : 0;
        if (zeros) {
            if (api::status_t st = WriteZeros(device, p.offset, zeros)) return st;
        }
        if (p.bytes == zeros) return api::OK;
        const uint64_t offset = p.offset + zeros, n = p.bytes - zeros;
        return data ? device->WriteBytes(&offset, data + (at + zeros - position), n, 0) : WriteZeros(device, offset, n);
    };
    // One walk gathers the runs (neighbours on the device joined) and
    // refuses a hole before the first byte is written. A write over more
    // separate runs than the batch holds checks the rest in the same walk
    // and looks those up again to write them.
    Piece batch[kWriteBatch];
    uint32_t count = 0;
    bool overflow = false;
    api::status_t st = ForEachPiece(rows, deviceBytes, zeroFrom, end - zeroFrom, [&](const Piece& p) {
        if (p.hole) return api::ERR_INVALIDARG;
        // Once a piece did not fit, later ones must stay out even if they would join the last
        // entry: the batch has to remain an unbroken front part of the range, or the stream
        // positions counted from it would be wrong.
        if (overflow) return api::OK;
        // Runs that follow each other both in the stream and on the device become one write and
        // use one batch slot.
        if (count && batch[count - 1].offset + batch[count - 1].bytes == p.offset) {
            batch[count - 1].bytes += p.bytes;
        } else if (count < kWriteBatch) {
            batch[count++] = p;
        } else {
            overflow = true;
            return api::OK;
        }
        return api::OK;
    });
    if (st) return st;
    // Tracks the stream position of each batch entry, since a Piece holds only its device offset.
    // After the loop it is the first byte the batch did not cover.
    uint64_t at = zeroFrom;
    for (uint32_t i = 0; i < count; ++i) {
        if ((st = put(batch[i], at))) return st;
        at += batch[i].bytes;
    }
    if (overflow) {
        st = ForEachPiece(rows, deviceBytes, at, end - at, [&](const Piece& p) -> api::status_t {
            if (p.hole) return api::ERR_INVALIDARG; // the rows changed under the walk
            const api::status_t r = put(p, at);
            at += p.bytes;
            return r;
        });
        if (st) return st;
    }
    // Reached only when every write succeeded. After a failure valid keeps its old value, though
    // some bytes may already be on the device. It is never lowered here.
    if (end > sizes->valid) sizes->valid = end;
    return api::OK;
}

// Clips the read at size and fills the part past valid with zeros without asking the device. With
// size 1000, valid 600, position 500 and length 800, it reads 100 bytes, zeroes 400 and reports
// 500.
api::status_t RefsReadStreamData1(CmsExtentSource1* rows, api::IDeviceRWBlock* device, const CmsStreamSizes1& sizes,
                                  uint64_t position, void* buffer, uint64_t length, uint64_t* count) {
    if (!count) return api::ERR_INVALIDARG;
    *count = 0;
    // Reading at or past the end is a success with a count of 0, and the buffer may then be null.
    if (position >= sizes.size || !length) return api::OK;
    if (!buffer) return api::ERR_INVALIDARG;
    const uint64_t n = std::min(length, sizes.size - position);
    const uint64_t stored = position < sizes.valid ? std::min(n, sizes.valid - position) : 0;
    // RefsStreamIo1 takes a pointer it may write through, so it gets a copy of the caller's const
    // sizes.
    CmsStreamSizes1 unchanged = sizes;
    if (stored) {
        if (api::status_t st = RefsStreamIo1(rows, device, &unchanged, position, buffer, stored, false)) return st;
    }
    std::memset(static_cast<uint8_t*>(buffer) + stored, 0, n - stored);
    *count = n;
    return api::OK;
}

} // namespace VORN
