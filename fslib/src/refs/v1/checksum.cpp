// The three v1 checksum methods over 16 KiB chunks.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/crc.h"
#include "fslib/refs1checksum.h"

namespace VORN {

namespace {

// The braided Crc64 takes whole 32-byte blocks (every full chunk); a short
// last chunk goes through the byte table.
uint64_t ChunkCrc64(const uint8_t* p, uint32_t n) {
    // A length such as 48 or 100 takes the byte loop below, since the block routine is used only
    // from 64 bytes up and in multiples of 32.
    if (n >= 64 && n % 32 == 0) return Crc64(p, n);
    uint64_t reg = kCrc64NvmeDescriptor.initial;
    for (uint32_t i = 0; i < n; ++i) reg = (reg >> 8) ^ kCrc64NvmeDescriptor.table[(reg ^ p[i]) & 0xFF];
    return reg ^ kCrc64NvmeDescriptor.initial;
}

// The all-ones seed and the final inversion are both applied here, around a Crc32c that works on
// the bare register.
uint32_t ChunkCrc32c(const uint8_t* p, uint32_t n) { return ~Crc32c(~0u, p, n); }

// The largest possible capacity, so that the coverage test in RefsCheckChecksumInfo1 passes for
// whatever length is asked.
uint64_t CapacityNone(uint32_t) { return ~uint64_t{0}; }
// n counts bytes of entries. Four bytes cover a 16 KiB chunk, 4096 data bytes each, and the mask
// drops an incomplete entry: n = 10 counts as 8 and covers 32768 bytes.
uint64_t Capacity32(uint32_t n) { return uint64_t{n & ~3u} * 4096; }
// Eight bytes cover a chunk here, so 20 bytes count as two entries and cover 32768. The product is
// taken in 64 bits because a 32-bit one could wrap.
uint64_t Capacity64(uint32_t n) { return uint64_t{n & ~7u} * 2048; }

void Header(uint8_t* d, uint8_t method, uint32_t count) {
    api::PutLe16(d, 0);
    d[2] = method;
    d[3] = REFS1_CHECKSUM_HEADER;
    api::PutLe32(d + 4, count);
}

void DescribeNone(uint32_t, uint8_t* d) { Header(d, REFS1_CHECKSUM_NONE, 0); }
// The count is in bytes, not entries, and the division leaves out a partial chunk: 65536 bytes
// give four entries and a count of 16.
void Describe32(uint32_t length, uint8_t* d) { Header(d, REFS1_CHECKSUM_CRC32C, 4 * (length / REFS1_CHUNK_BYTES)); }
void Describe64(uint32_t length, uint8_t* d) { Header(d, REFS1_CHECKSUM_CRC64, 8 * (length / REFS1_CHUNK_BYTES)); }

// A writer never produces CRC-32C references, so method 1 computes nothing.
void ComputeNothing(const uint8_t*, uint32_t, uint32_t, uint8_t*) {}

// d points at the header, and first is the index of the entry for the first byte of data. Null
// data fills the entries with all ones.
void Compute64(const uint8_t* data, uint32_t length, uint32_t first, uint8_t* d) {
    uint8_t* entry = d + REFS1_CHECKSUM_HEADER + uint64_t{first} * 8;
    for (uint32_t done = 0; done < length; entry += 8) {
        const uint32_t chunk = std::min(length - done, REFS1_CHUNK_BYTES);
        api::PutLe64(entry, data ? ChunkCrc64(data + done, chunk) : ~uint64_t{0});
        done += chunk;
    }
}

template <uint32_t W>
void CopyEntries(uint32_t sourceEntry, const uint8_t* source, uint32_t length, uint32_t targetEntry, uint8_t* target) {
    const uint64_t chunks = (uint64_t{length} + REFS1_CHUNK_BYTES - 1) / REFS1_CHUNK_BYTES;
    // memmove, because source and target may be the same descriptor with overlapping entry ranges.
    std::memmove(target + REFS1_CHECKSUM_HEADER + uint64_t{targetEntry} * W,
                 source + REFS1_CHECKSUM_HEADER + uint64_t{sourceEntry} * W, chunks * W);
}

void CopyNothing(uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t*) {}

api::status_t VerifyNone(const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t*, uint32_t*) { return api::OK; }

template <uint32_t W>
api::status_t VerifyChunks(const uint8_t* data, uint32_t length, uint32_t first, const uint8_t* d, uint32_t* firstBad,
                           uint32_t* badLength) {
    bool failed = false, runOpen = false;
    uint32_t index = first;
    for (uint32_t done = 0; done < length; ++index) {
        const uint32_t chunk = std::min(length - done, REFS1_CHUNK_BYTES);
        const uint8_t* entry = d + REFS1_CHECKSUM_HEADER + uint64_t{index} * W;
        const bool good = W == 8 ? api::GetLe64(entry) == ChunkCrc64(data + done, chunk)
                                 : api::GetLe32(entry) == ChunkCrc32c(data + done, chunk);
        done += chunk;
        if (good) {
            // Only the first contiguous bad run is reported.
            if (runOpen) return REFS1_CHECKSUM_MISMATCH;
            continue;
        }
        // Without a place to report the run, the first mismatch settles the answer.
        if (!firstBad) return REFS1_CHECKSUM_MISMATCH;
        if (!runOpen) {
            *firstBad = index;
            if (badLength) *badLength = 0;
            runOpen = true;
        }
        // The run is measured in data bytes. With first = 0 and full chunks good, bad, bad, good,
        // bad, the result is index 1 and 32768 bytes, and the fifth chunk is not looked at.
        if (badLength) *badLength += chunk;
        failed = true;
    }
    return failed ? REFS1_CHECKSUM_MISMATCH : api::OK;
}

api::status_t Reject() { return REFS1_CHECKSUM_MISMATCH; }

// The method byte is the index, so the order of the rows must follow the method numbers.
const CmsChecksumMethod1 kMethods[3] = {
    {CapacityNone, DescribeNone, ComputeNothing, CopyNothing, VerifyNone, Reject},
    {Capacity32, Describe32, ComputeNothing, CopyEntries<4>, VerifyChunks<4>, Reject},
    {Capacity64, Describe64, Compute64, CopyEntries<8>, VerifyChunks<8>, Reject},
};

} // namespace

const CmsChecksumMethod1* RefsChecksumMethod1(uint32_t method) { return method < 3 ? &kMethods[method] : nullptr; }

api::status_t RefsCheckChecksumInfo1(const uint8_t* d, uint32_t room, uint64_t covered) {
    if (room < REFS1_CHECKSUM_HEADER) return Reject();
    const CmsChecksumMethod1* m = RefsChecksumMethod1(d[2]);
    if (!m || d[3] != REFS1_CHECKSUM_HEADER) return Reject();
    const uint32_t n = api::GetLe32(d + 4);
    // The subtraction cannot wrap, since room was compared with the header size first.
    if (n > room - REFS1_CHECKSUM_HEADER || m->Capacity(n) < covered) return m->Reject();
    return api::OK;
}

} // namespace VORN
