// The safe NTFS defragmenter on untrusted volumes (mutated fixture images):
// the analysis, the report and the plan answer statuses, never crash.
#include <cstdint>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/emptymessage.h"
#include "fslib/ntfsdefrag.h"
#include "fuzz_disk.h"
#include "fuzz_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4096 || size > (8u << 20)) return 0;
    VORN::CEmptyMessage sink;
    VORN::DefragOptions options{};
    options.flags = VORN::DEFRAG_SPECIAL_FILES;
    options.sortFlags = size & 0x3F;
    options.reportLimit = size & 0x40 ? 1 : 50;
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    fuzzfs::FixedTime time;
    std::vector<uint8_t> report(size & 0x80 ? 159 : 4096);
    uint64_t written = 0;
    (void)VORN::DefragNtfsSafeLogged(&mm, &disk, &sm, &time, &sink, (size & 0x100) ? &options : nullptr,
                                     report.data(), report.size(), &written, nullptr);
    if (written > report.size()) __builtin_trap();
    return 0;
}
