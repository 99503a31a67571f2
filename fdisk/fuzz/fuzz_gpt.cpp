// GPT: the input is a disk whose sector 0 becomes a protective MBR and whose
// header and entry-array CRCs are made right, so that the fuzzer reaches the
// fields behind them.
#include "api/byteorder.h"
#include "layout_fuzz.h"

namespace {

void FixHeader(std::vector<uint8_t>& d, uint64_t lba) {
    if (lba >= d.size() / 512) return;
    uint8_t* h = d.data() + lba * 512;
    const uint64_t entries = api::GetLe32(h + 80), entrySize = api::GetLe32(h + 84), at = api::GetLe64(h + 72);
    const uint64_t bytes = entries * entrySize;
    if (bytes <= (1u << 20) && at < d.size() / 512 && at * 512 + bytes <= d.size())
        api::PutLe32(h + 88, fdisk::GptCrc32(d.data() + at * 512, bytes));
    const uint32_t headerSize = api::GetLe32(h + 12);
    if (headerSize >= 92 && headerSize <= 512) {
        api::PutLe32(h + 16, 0);
        api::PutLe32(h + 16, fdisk::GptCrc32(h, headerSize));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> d = layoutfuzz::Sectors(data, size, 3);
    const uint64_t sectors = d.size() / 512;
    uint8_t* slot = d.data() + 446;
    std::fill(slot, slot + 64, 0);
    slot[4] = 0xEE;
    api::PutLe32(slot + 8, 1);
    api::PutLe32(slot + 12, sectors - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sectors - 1));
    d[510] = 0x55;
    d[511] = 0xAA;
    FixHeader(d, 1);
    FixHeader(d, api::GetLe64(d.data() + 512 + 32));
    if (sectors - 1 != api::GetLe64(d.data() + 512 + 32)) FixHeader(d, sectors - 1);
    layoutfuzz::ReadAll(std::move(d));
    return 0;
}
