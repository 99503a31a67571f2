// GPT: the input is a disk whose sector 0 becomes a protective MBR and whose
// header and entry-array CRCs are made right, so that the fuzzer reaches the
// fields behind them.
#include "layout_fuzz.h"

namespace {

uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void FixHeader(std::vector<uint8_t>& d, uint64_t lba) {
    if (lba >= d.size() / 512) return;
    uint8_t* h = d.data() + lba * 512;
    const uint64_t entries = Le32(h + 80), entrySize = Le32(h + 84), at = Le64(h + 72);
    const uint64_t bytes = entries * entrySize;
    if (bytes <= (1u << 20) && at < d.size() / 512 && at * 512 + bytes <= d.size())
        Put32(h + 88, fdisk::GptCrc32(d.data() + at * 512, bytes));
    const uint32_t headerSize = Le32(h + 12);
    if (headerSize >= 92 && headerSize <= 512) {
        Put32(h + 16, 0);
        Put32(h + 16, fdisk::GptCrc32(h, headerSize));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> d = layoutfuzz::Sectors(data, size, 3);
    const uint64_t sectors = d.size() / 512;
    uint8_t* slot = d.data() + 446;
    std::fill(slot, slot + 64, 0);
    slot[4] = 0xEE;
    Put32(slot + 8, 1);
    Put32(slot + 12, sectors - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sectors - 1));
    d[510] = 0x55;
    d[511] = 0xAA;
    FixHeader(d, 1);
    FixHeader(d, Le64(d.data() + 512 + 32));
    if (sectors - 1 != Le64(d.data() + 512 + 32)) FixHeader(d, sectors - 1);
    layoutfuzz::ReadAll(std::move(d));
    return 0;
}
