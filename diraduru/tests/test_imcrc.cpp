// CRC-32 against zlib's crc32, CRC-32C against a bitwise reference.
#include <gtest/gtest.h>
#include <zlib.h>
#include <random>
#include <vector>
#include "diraduru/imcrc.h"

using namespace diraduru;

namespace {

// Takes and returns the finished value, inverting it on entry and exit, so a result can be passed
// in again to continue. The subtraction makes a mask of all ones when the low bit is set and zero
// otherwise, which applies the polynomial without a branch.
uint32_t BitwiseCrc32c(const uint8_t* p, size_t n, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The seed is fixed, so a shorter buffer is the beginning of a longer one.
std::vector<uint8_t> Random(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

} // namespace

TEST(ImCrc, ComputeEqualsZlibEveryLengthAndAlignment) {
    const std::vector<uint8_t> buf = Random(300 + 64 + 4096);
    // 64 consecutive offsets cover every alignment within 64 bytes, whatever address the vector
    // has.
    for (size_t off = 0; off < 64; ++off)
        for (size_t len = 0; len <= 300; ++len)
            ASSERT_EQ(Crc32Compute(buf.data() + off, len, 0),
                      static_cast<uint32_t>(crc32(0, buf.data() + off, static_cast<uInt>(len))))
                << off << " " << len;
    // Long buffers and a running value.
    for (size_t len : {256u, 1000u, 4096u}) {
        // zlib takes the CRC of the preceding data as its first argument, and Crc32Compute must
        // accept the same value.
        const uint32_t seed = 0x12345678;
        EXPECT_EQ(Crc32Compute(buf.data() + 3, len, seed),
                  static_cast<uint32_t>(crc32(seed, buf.data() + 3, static_cast<uInt>(len))));
    }
}

TEST(ImCrc, TablesForAnyPolynomial) {
    uint32_t ieee[256], castagnoli[256];
    Crc32BuildTable(CRC32_POLY, ieee);
    Crc32BuildTable(CRC32C_POLY, castagnoli);
    const std::vector<uint8_t> buf = Random(400);
    for (size_t off = 0; off < 64; ++off)
        for (size_t len = 0; len <= 300; len += 7) {
            ASSERT_EQ(Crc32Update(castagnoli, buf.data() + off, len, 0), BitwiseCrc32c(buf.data() + off, len, 0));
            ASSERT_EQ(Crc32Update(ieee, buf.data() + off, len, 5),
                      static_cast<uint32_t>(crc32(5, buf.data() + off, static_cast<uInt>(len))));
        }
    // This is the well-known check value of CRC-32C, so the table is also tested independently of
    // the bitwise reference.
    EXPECT_EQ(Crc32Update(castagnoli, "123456789", 9, 0), 0xE3069283u);
}

TEST(ImCrc, SkippingTreatsTheWindowAsZeros) {
    uint32_t table[256];
    Crc32BuildTable(CRC32_POLY, table);
    std::vector<uint8_t> buf = Random(128);
    std::vector<uint8_t> zeroed = buf;
    std::fill(zeroed.begin() + 40, zeroed.begin() + 44, 0);
    // The skipped window points into the buffer itself. Its 4 bytes still count towards the
    // length, as zeros, and are not left out.
    EXPECT_EQ(Crc32UpdateSkipping(table, buf.data(), buf.size(), buf.data() + 40, 4, 0),
              Crc32Update(table, zeroed.data(), zeroed.size(), 0));
    // A null window of length 0 gives the plain CRC.
    EXPECT_EQ(Crc32UpdateSkipping(table, buf.data(), buf.size(), nullptr, 0, 0),
              Crc32Update(table, buf.data(), buf.size(), 0));
}
