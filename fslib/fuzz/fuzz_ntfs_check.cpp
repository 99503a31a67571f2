// The NTFS checker on untrusted volumes (mutated fixture images): check only
// and check with repair; every answer is a status.
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/emptymessage.h"
#include "fslib/ntfsmaint.h"
#include "fuzz_disk.h"
#include "fuzz_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4096 || size > (8u << 20)) return 0;
    VORN::CEmptyMessage sink;
    VORN::FsCheckOptions options{};
    options.repair = (size & 1) ? 1 : 0;
    const uint64_t bits = (size & 2) ? 0x8 : 0;
    std::memcpy(options.reserved, &bits, sizeof(bits));
    // Some runs under the smallest memory limit: the windowed cluster map.
    const uint64_t limit = (size & 4) ? 8192 : 0;
    std::memcpy(options.reserved + 8, &limit, sizeof(limit));
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    fuzzfs::FixedTime time;
    VORN::FsCheckResult result{};
    (void)VORN::CheckNtfs(&mm, &disk, &sm, &time, &sink, nullptr, &options, &result);
    return 0;
}
