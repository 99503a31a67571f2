// Mapping pairs: decode into a run list that already holds a few runs, find
// the end, and pack what was decoded again.
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfsruns.h"

// Decodes the input as mapping pairs into a run list, then packs the list twice, with and without
// an output buffer. The first four bytes choose the VCN range, an optional earlier run and a size
// limit; the rest are pairs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    core::TMemMgr mm(nullptr, 0);
    VORN::CRunList runs(&mm, 1 << 20);
    const uint64_t first = data[0];
    const uint64_t last = first + (uint64_t{data[1]} << 8 | data[2]);
    // Decoded runs can collide with this one: a first of 10 puts it at VCNs 14 to 21.
    if (data[3] & 1) (void)runs.Add(uint32_t(first + 4), 0x100, 8);
    const uint8_t* pairs = data + 4;
    const size_t length = size - 4;
    const uint32_t total = 0x8000;
    bool out = false;
    const api::status_t st = VORN::UnPackRuns(&runs, first, first, last, pairs, length, nullptr, &total, &out, nullptr);
    uint64_t end = 0;
    (void)VORN::GetPackedRunsEnd(first, pairs, length, &end, nullptr);
    if (st == api::OK && runs.GetCount()) {
        std::vector<uint8_t> area(length + 8);
        uint64_t vcns = 0;
        uint64_t bytes = 0;
        (void)VORN::PackRuns(&runs, uint32_t(first), uint32_t(last), area.data(), area.size(), &vcns, &bytes);
        (void)VORN::PackRuns(&runs, uint32_t(first), uint32_t(last), nullptr, data[3], &vcns, &bytes);
    }
    return 0;
}
