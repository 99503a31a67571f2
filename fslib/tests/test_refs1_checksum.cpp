// ReFS v1 checksum descriptors: the three methods over 16 KiB chunks,
// checked against plain bit-by-bit CRCs, and the bounds a descriptor read
// from disk must keep.
#include <cstring>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1checksum.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// CRC-64/NVME and CRC-32C bit by bit, straight from their definitions.
uint64_t BitCrc64(const uint8_t* p, size_t n) {
    // The register starts as all ones and is inverted at the end. Bits are taken lowest first,
    // hence the right shift and the bit-reversed polynomial.
    uint64_t crc = ~uint64_t{0};
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0x9A6C9329AC4BC9B5ull : 0);
    }
    return ~crc;
}

uint32_t BitCrc32c(const uint8_t* p, size_t n) {
    // The scheme is the one used for CRC-64, with a 32-bit register and the reversed CRC-32C
    // polynomial.
    uint32_t crc = ~0u;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    }
    return ~crc;
}

Bytes Random(size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failure repeats with the
    // same bytes.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

TEST(Refs1Checksum, BitCrcsMatchTheirCheckValues) {
    // The nine digits without a terminator are the usual check input for CRCs. This ties the two
    // slow functions to known values before other tests rely on them.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(BitCrc64(check, 9), 0xAE8B14860A799888ull);
    EXPECT_EQ(BitCrc32c(check, 9), 0xE3069283u);
}

TEST(Refs1Checksum, DescribeAndCapacity) {
    // The count is in bytes of checksums and the capacity in bytes of data they cover.
    struct Case {
        uint32_t method, length, count;
        uint64_t capacity;
    };
    // 65536 bytes are 4 chunks, so CRC-64 needs 32 bytes and CRC-32C 16. For 20000 only the one
    // whole chunk counts, and 16383 gets none. Method 0 stores nothing and covers any length.
    for (const Case c : {Case{2, 65536, 32, 65536}, Case{2, 16384, 8, 16384}, Case{2, 20000, 8, 16384},
                         Case{1, 65536, 16, 65536}, Case{1, 16383, 0, 0}, Case{0, 65536, 0, ~0ull}}) {
        // The filling makes a header field that Describe() leaves unset show up.
        uint8_t d[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        const CmsChecksumMethod1* m = RefsChecksumMethod1(c.method);
        m->Describe(c.length, d);
        EXPECT_EQ(api::GetLe16(d), 0);
        EXPECT_EQ(d[2], c.method);
        EXPECT_EQ(d[3], 8);
        EXPECT_EQ(api::GetLe32(d + 4), c.count) << c.method << " " << c.length;
        EXPECT_EQ(m->Capacity(c.count), c.capacity);
    }
    // Capacity counts whole checksums only.
    EXPECT_EQ(RefsChecksumMethod1(2)->Capacity(15), 16384u);
    EXPECT_EQ(RefsChecksumMethod1(1)->Capacity(7), 16384u);
    // An unknown method gives null, so a method number read from disk must be checked before use.
    EXPECT_EQ(RefsChecksumMethod1(3), nullptr);
}

TEST(Refs1Checksum, ComputeAndVerifyAgainstBitCrcs) {
    // Five chunks and a short sixth, from entry 1 of the descriptor.
    const Bytes data = Random(5 * 16384 + 1000, 7);
    // The header is followed by 7 entries of 8 bytes. Entry 0 stays unused, and the six chunks
    // fill entries 1 to 6.
    Bytes d(8 + 8 * 7, 0);
    RefsChecksumMethod1(2)->Describe(7 * 16384, d.data());
    RefsChecksumMethod1(2)->Compute(data.data(), uint32_t(data.size()), 1, d.data());
    for (size_t k = 0; k < 6; ++k) {
        // The sixth chunk has just 1000 bytes; its checksum covers those alone, without padding.
        const size_t n = std::min<size_t>(16384, data.size() - k * 16384);
        EXPECT_EQ(api::GetLe64(d.data() + 8 + 8 * (k + 1)), BitCrc64(data.data() + k * 16384, n)) << k;
    }
    EXPECT_EQ(RefsChecksumMethod1(2)->Verify(data.data(), uint32_t(data.size()), 1, d.data(), nullptr, nullptr),
              api::OK);
    // CRC-32C is verified (a writer never computes it).
    Bytes d1(8 + 4 * 6, 0);
    RefsChecksumMethod1(1)->Describe(6 * 16384, d1.data());
    // Compute() of method 1 must leave the descriptor as it was, so the test fills in the CRC-32C
    // values itself.
    const Bytes before = d1;
    RefsChecksumMethod1(1)->Compute(data.data(), uint32_t(data.size()), 0, d1.data());
    EXPECT_EQ(d1, before);
    for (size_t k = 0; k < 6; ++k)
        api::PutLe32(d1.data() + 8 + 4 * k, BitCrc32c(data.data() + k * 16384, std::min<size_t>(16384, data.size() - k * 16384)));
    EXPECT_EQ(RefsChecksumMethod1(1)->Verify(data.data(), uint32_t(data.size()), 0, d1.data(), nullptr, nullptr),
              api::OK);
    // Entry 5 belongs to the short last chunk, so this also proves that the tail is verified.
    d1[8 + 4 * 5] ^= 1;
    EXPECT_EQ(RefsChecksumMethod1(1)->Verify(data.data(), uint32_t(data.size()), 0, d1.data(), nullptr, nullptr),
              REFS1_CHECKSUM_MISMATCH);
    // A null data pointer marks every entry unknown.
    RefsChecksumMethod1(2)->Compute(nullptr, 2 * 16384, 0, d.data());
    EXPECT_EQ(api::GetLe64(d.data() + 8), ~0ull);
    EXPECT_EQ(api::GetLe64(d.data() + 16), ~0ull);
    // Copy moves one entry per chunk.
    Bytes target(8 + 8 * 4, 0);
    // Two entries go from source index 3 to target index 1, that is from byte 8 + 24 = 32 to byte
    // 8 + 8 = 16.
    RefsChecksumMethod1(2)->Copy(3, d.data(), 2 * 16384, 1, target.data());
    EXPECT_EQ(0, std::memcmp(target.data() + 16, d.data() + 8 + 24, 16));
    // Method 0 verifies anything.
    EXPECT_EQ(RefsChecksumMethod1(0)->Verify(data.data(), 100, 0, d.data(), nullptr, nullptr), api::OK);
}

TEST(Refs1Checksum, VerifyReportsTheFirstBadRun) {
    const Bytes data = Random(5 * 16384, 3);
    Bytes d(8 + 40);
    RefsChecksumMethod1(2)->Describe(5 * 16384, d.data());
    RefsChecksumMethod1(2)->Compute(data.data(), uint32_t(data.size()), 0, d.data());
    const auto& verify = RefsChecksumMethod1(2)->Verify;
    struct Case {
        std::vector<int> bad;
        uint32_t first, length;
    };
    // Only the first run of neighbouring bad chunks is reported. For {1, 3} the good chunk 2 ends
    // it after 16384 bytes; {2, 3} gives 2 x 16384 = 32768.
    for (const Case& c : {Case{{2, 3}, 2, 32768}, Case{{1, 3}, 1, 16384}, Case{{4}, 4, 16384}, Case{{0, 1, 2, 3, 4}, 0, 81920}}) {
        Bytes broken = d;
        // The stored checksum is damaged and not the data, so one data buffer serves all cases.
        for (int k : c.bad) broken[8 + 8 * k] ^= 0x5A;
        uint32_t first = 99, length = 99;
        EXPECT_EQ(verify(data.data(), uint32_t(data.size()), 0, broken.data(), &first, &length), REFS1_CHECKSUM_MISMATCH);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(verify(data.data(), uint32_t(data.size()), 0, broken.data(), nullptr, nullptr), REFS1_CHECKSUM_MISMATCH);
    }
    uint32_t first = 99, length = 99;
    // Zero bytes verify as good and the outputs keep their 99; callers may read them only after a
    // mismatch.
    EXPECT_EQ(verify(data.data(), 0, 0, d.data(), &first, &length), api::OK);
    EXPECT_EQ(first, 99u);
}

TEST(Refs1Checksum, DescriptorsFromDiskAreBounded) {
    uint8_t d[24] = {};
    RefsChecksumMethod1(2)->Describe(16384, d);
    // The arguments are the room for the descriptor and the data length to cover. One CRC-64 needs
    // 8 + 8 = 16 bytes.
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 16, 16384), api::OK);
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 15, 16384), REFS1_CHECKSUM_MISMATCH); // checksums past the room
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 7, 0), REFS1_CHECKSUM_MISMATCH);      // header past the room
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 24, 16385), REFS1_CHECKSUM_MISMATCH); // too few checksums
    d[2] = 3;
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 24, 16384), REFS1_CHECKSUM_MISMATCH);
    d[2] = 0xFF;
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 24, 16384), REFS1_CHECKSUM_MISMATCH);
    d[2] = 2;
    // Checksums at offset 16 would still fit, as 16 + 8 = 24, yet this is refused: they have to
    // start right behind the header.
    d[3] = 16;
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 24, 16384), REFS1_CHECKSUM_MISMATCH);
    d[3] = 8;
    // In 32 bits, 8 + 0xFFFFFFFF wraps round to 7 and would seem to fit, so the bounds check must
    // not overflow.
    api::PutLe32(d + 4, 0xFFFFFFFF);
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 24, 16384), REFS1_CHECKSUM_MISMATCH);
    // Method 0 has no checksums, so the 8-byte header alone is enough.
    RefsChecksumMethod1(0)->Describe(16384, d);
    EXPECT_EQ(RefsCheckChecksumInfo1(d, 8, 16384), api::OK);
}

} // namespace
