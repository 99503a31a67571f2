// CRC-32C and CRC-64 throughput of the engine against a byte-at-a-time table loop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>
#include "bench_util.h"
#include "fslib/crc.h"

namespace {

// Each step folds one byte into the low end of the register, so it must wait for the step before.
// With crc all ones and a first byte of 7, the index is 0xFF ^ 0x07 = 0xF8. There is no final
// inversion, and n = 0 returns crc unchanged.
uint64_t ByteLoop(const uint64_t* table, uint64_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

// Gives the total time of all rounds, not the best one or an average, so callers must scale the
// byte count by rounds.
template <class F>
double Seconds(F f, int rounds) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    std::vector<uint8_t> block(65536);
    // The bytes run 7, 138, 13 and so on (269 wraps to 13). As 131 is odd, every 256 bytes hold
    // each value once, which makes the byte loop visit its whole table.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 131 + 7);
    const int rounds = 2000;
    // Volatile, so that the checksums count as used and the optimizer cannot drop the timed calls.
    volatile uint64_t sink = 0;

    const double c32 = Seconds([&] { sink = sink + VORN::Crc32c(0xFFFFFFFF, block.data(), block.size()); }, rounds);
    const double r32 = Seconds(
        [&] { sink = sink + ByteLoop(VORN::kCrc32cDescriptor.table, 0xFFFFFFFF, block.data(), block.size()); }, rounds);
    const double c64 = Seconds([&] { sink = sink + VORN::Crc64(block.data(), block.size()); }, rounds);
    const double r64 = Seconds(
        [&] { sink = sink + ByteLoop(VORN::kCrc64NvmeDescriptor.table, ~0ull, block.data(), block.size()); }, rounds);

    // Called directly, so the portable code is timed even where the CPU has the instruction.
    const double p64 = Seconds([&] { sink = sink + VORN::Crc64Portable(block.data(), block.size()); }, rounds);
    const double p32 =
        Seconds([&] { sink = sink + VORN::Crc32cPortable(0xFFFFFFFF, block.data(), block.size()); }, rounds);

    // 65536 * 2000 / 1e6 is 131.072 MB per measurement; 0.01 s would print as 13.11 GB/s.
    const double mb = double(block.size()) * rounds / 1e6;
    bench::Row(std::string("crc32c (") + (VORN::Crc32cHasInstruction() ? "crc32 instruction" : "tables") + ")",
               bench::Figure(mb / c32 / 1000, "GB/s", 2), bench::Figure(mb / r32 / 1000, "GB/s", 2) + " byte loop",
               r32 / c32);
    bench::Row("crc32c portable path", bench::Figure(mb / p32 / 1000, "GB/s", 2),
               bench::Figure(mb / r32 / 1000, "GB/s", 2) + " byte loop", r32 / p32);
    bench::Row(std::string("crc64 (") + (VORN::Crc64HasInstruction() ? "carry-less multiply" : "tables") + ")",
               bench::Figure(mb / c64 / 1000, "GB/s", 2), bench::Figure(mb / r64 / 1000, "GB/s", 2) + " byte loop",
               r64 / c64);
    bench::Row("crc64 portable path", bench::Figure(mb / p64 / 1000, "GB/s", 2),
               bench::Figure(mb / r64 / 1000, "GB/s", 2) + " byte loop", r64 / p64);
    return 0;
}
