#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>
#include "fslib/crc.h"

namespace {

// Bit-at-a-time reflected CRC, the reference the engine is checked against.
uint64_t BitwiseCrc(const uint8_t* p, size_t n, uint64_t poly, uint64_t init, uint64_t xorout) {
    uint64_t c = init;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    }
    return c ^ xorout;
}
uint64_t RefCrc64(const uint8_t* p, size_t n) { return BitwiseCrc(p, n, 0x9A6C9329AC4BC9B5ull, ~0ull, ~0ull); }
uint32_t RefCrc32c(const uint8_t* p, size_t n) {
    return uint32_t(BitwiseCrc(p, n, 0x82F63B78, 0xFFFFFFFF, 0xFFFFFFFF));
}

const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

TEST(Crc, CheckValues) {
    EXPECT_EQ(RefCrc64(kDigits, 9), 0xAE8B14860A799888ull);
    EXPECT_EQ(~VORN::Crc32c(0xFFFFFFFF, kDigits, 9), 0xE3069283u);
    EXPECT_EQ(VORN::Crc16(0, kDigits, 9), 0xBB3D);
    // The catalogue's CRC-32/MPEG-2 (all-ones seed, no final XOR) and its inverse CRC-32/BZIP2.
    EXPECT_EQ(VORN::Crc32Msb(0xFFFFFFFF, kDigits, 9), 0x0376E6E7u);
    EXPECT_EQ(~VORN::Crc32Msb(0xFFFFFFFF, kDigits, 9), 0xFC891918u);
    // Running updates chain: two halves give the whole.
    EXPECT_EQ(VORN::Crc32Msb(VORN::Crc32Msb(0xFFFFFFFF, kDigits, 4), kDigits + 4, 5), 0x0376E6E7u);
    EXPECT_EQ(VORN::Crc32Msb(0x1234, kDigits, 0), 0x1234u);
}

TEST(Crc, DescriptorTablesFollowTheirRules) {
    // T0[v]: v through eight steps; Bk[v]: the same through 32 - k bytes of zeros.
    const uint8_t zeros[32] = {};
    for (const auto* d : {&VORN::kCrc64NvmeDescriptor, &VORN::kCrc32cDescriptor}) {
        EXPECT_EQ(d->initial, d == &VORN::kCrc64NvmeDescriptor ? ~0ull : 0xFFFFFFFFull);
        for (uint64_t v : {0ull, 1ull, 0x80ull, 0xA5ull, 0xFFull}) {
            EXPECT_EQ(d->table[v], BitwiseCrc(zeros, 1, d->polynomial, v, 0));
            for (int k = 0; k < 8; ++k) EXPECT_EQ(d->braid[k][v], BitwiseCrc(zeros, 32 - k, d->polynomial, v, 0));
        }
    }
}

TEST(Crc, BraidedEngineMatchesBitwiseForEveryBlockLength) {
    const auto data = RandomBytes(16384, 1);
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(VORN::Crc64(zeros.data(), 64), RefCrc64(zeros.data(), 64));
    for (size_t n = 64; n <= 16384; n += 32) {
        ASSERT_EQ(VORN::Crc64(data.data(), n), RefCrc64(data.data(), n)) << n;
        ASSERT_EQ(VORN::Crc32cSliced(data.data(), n), RefCrc32c(data.data(), n)) << n;
    }
    // Bytes past the last whole multiple of 32 are not read.
    EXPECT_EQ(VORN::Crc64(data.data(), 64 + 31), RefCrc64(data.data(), 64));
    EXPECT_EQ(VORN::Crc32cSliced(data.data(), 4096), uint64_t(~VORN::Crc32c(0xFFFFFFFF, data.data(), 4096)));
}

TEST(Crc, RunningCrc32cAnyLengthAndAlignment) {
    const auto data = RandomBytes(600, 2);
    for (size_t off = 0; off < 8; ++off)
        for (size_t n : {0, 1, 3, 7, 8, 9, 31, 64, 100, 511}) {
            ASSERT_EQ(~VORN::Crc32c(0xFFFFFFFF, data.data() + off, n), RefCrc32c(data.data() + off, n))
                << off << " " << n;
        }
    // Odd address, the check value again.
    std::vector<uint8_t> buf(16);
    std::memcpy(buf.data() + 1, kDigits, 9);
    EXPECT_EQ(~VORN::Crc32c(0xFFFFFFFF, buf.data() + 1, 9), 0xE3069283u);
    // Length 0 returns the register; a running update equals one pass.
    EXPECT_EQ(VORN::Crc32c(0x12345678, data.data(), 0), 0x12345678u);
    EXPECT_EQ(VORN::Crc32c(VORN::Crc32c(0xFFFFFFFF, data.data(), 123), data.data() + 123, 200),
              VORN::Crc32c(0xFFFFFFFF, data.data(), 323));
}

TEST(Crc, Crc16OddAndEvenLengths) {
    const auto data = RandomBytes(101, 3);
    for (size_t n : {0, 1, 2, 3, 100, 101}) {
        const uint16_t want = uint16_t(BitwiseCrc(data.data(), n, 0xA001, 0xFFFF, 0));
        EXPECT_EQ(VORN::Crc16(0xFFFF, data.data(), n), want) << n;
    }
}

TEST(Crc, ByteOrderAndVersionText) {
    EXPECT_EQ(VORN::CheckByteOrder(), nullptr);
    const std::string text = VORN::GetLibraryVersionText();
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(text.substr(p, q - p));
    ASSERT_EQ(lines.size(), 46u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(VORN version 10\.00 \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\))")))
        << lines[0];
    EXPECT_EQ(lines[1], "NTFSJ support included");
    EXPECT_EQ(lines[12], "NTFS's fsdump included");
    EXPECT_EQ(lines[45], "Refs(3)'s fsdump included");
    EXPECT_EQ(text.back(), '\n');
}

// The processor's CRC instruction and the table path agree everywhere: every
// alignment, the short heads and tails, and the three-stream rounds.
TEST(Crc, InstructionAndPortablePathsAgree) {
    std::mt19937 rng(99);
    std::vector<uint8_t> data(3 * 24576 + 200);
    for (auto& b : data) b = uint8_t(rng());
    for (size_t n : {0, 1, 7, 8, 9, 31, 100, 4096, 24575, 24576, 24577, 49152 + 3, 3 * 24576 + 13})
        for (size_t off = 0; off < 8; ++off) {
            const uint32_t seed = uint32_t(rng());
            ASSERT_EQ(VORN::Crc32c(seed, data.data() + off, n), VORN::Crc32cPortable(seed, data.data() + off, n))
                << n << " at " << off;
        }
    if (!VORN::Crc32cHasInstruction()) GTEST_SKIP() << "no CRC instruction on this processor: one path only";
}

// CRC-64 folded with the carry-less multiply equals the braided tables and
// the bit-by-bit reference: every whole-32 length up to 16 KiB plus the
// ReFS block sizes (the four lanes, the 16-byte tail folds and the short
// blocks), any alignment, bytes past the last 32 unread.
TEST(Crc, Crc64InstructionAndPortablePathsAgree) {
    const auto data = RandomBytes(65536 + 64, 7);
    auto both = [&](size_t off, size_t n) {
        const uint64_t want = RefCrc64(data.data() + off, n / 32 * 32);
        EXPECT_EQ(VORN::Crc64Portable(data.data() + off, n), want) << n << " at " << off;
        EXPECT_EQ(VORN::Crc64(data.data() + off, n), want) << n << " at " << off;
    };
    for (size_t n = 64; n <= 16384; n += 32) both(0, n);
    for (size_t off = 1; off < 16; ++off)
        for (size_t n : {64, 96, 128, 160, 4096, 16384 + 31, 65536}) both(off, n);
    // All zeros and all ones: the initial register must enter once.
    for (const uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
        const std::vector<uint8_t> same(16384, fill);
        EXPECT_EQ(VORN::Crc64(same.data(), same.size()), RefCrc64(same.data(), same.size())) << int(fill);
    }
    if (!VORN::Crc64HasInstruction()) GTEST_SKIP() << "no carry-less multiply on this processor: one path only";
}

// Every length from 0 past the four lanes' first round, at every offset in
// 16 bytes: lengths below 64 and the bytes past the last 32 take the same
// path in both.
TEST(Crc, Crc64ShortAndUnalignedLengths) {
    const auto data = RandomBytes(160 + 16, 11);
    for (size_t n = 0; n <= 160; ++n)
        for (size_t off = 0; off < 16; ++off) {
            const uint64_t want = RefCrc64(data.data() + off, n / 32 * 32);
            ASSERT_EQ(VORN::Crc64Portable(data.data() + off, n), want) << n << " at " << off;
            ASSERT_EQ(VORN::Crc64(data.data() + off, n), want) << n << " at " << off;
        }
    if (!VORN::Crc64HasInstruction()) GTEST_SKIP() << "no carry-less multiply on this processor: one path only";
}

} // namespace

