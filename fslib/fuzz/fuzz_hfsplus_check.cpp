// The HFS+ checker on untrusted volumes (mutated fixture images): check only
// and check with repair, every pass bounded, every answer a status.
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "fslib/chkhfs.h"
#include "fslib/emptymessage.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2048 || size > (4u << 20)) return 0;
    VORN::HfsVolumeHeader vh;
    VORN::SwapVolumeHeader(&vh, data + 1024);
    // The computed bitmaps are sized by the header; keep them within the fuzzer's memory.
    if (vh.totalBlocks > (1u << 24)) return 0;
    VORN::CEmptyMessage sink;
    VORN::FsCheckOptions options{};
    options.repair = (size & 1) ? 1 : 0;
    if (size & 2) {
        const uint64_t limit = 8192;
        std::memcpy(options.reserved + 8, &limit, sizeof(limit));
    }
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    VORN::FsCheckResult result{};
    (void)VORN::CheckHfs(&mm, &disk, nullptr, nullptr, &sink, nullptr, &options, &result);
    return 0;
}
