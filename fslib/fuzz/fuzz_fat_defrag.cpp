// The FAT defragmenter on untrusted volumes (mutated FAT seeds, at most 48 MiB, the mkfs.fat seeds of every width included):
// each width's run answers a status, never crashes or hangs, and the report
// never passes its buffer.
#include <cstdint>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/emptymessage.h"
#include "fslib/fatdefrag.h"
#include "fuzz_disk.h"
#include "fuzz_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512 || size > (48u << 20)) return 0;
    VORN::CEmptyMessage sink;
    VORN::DefragOptions options{};
    options.flags = VORN::DEFRAG_SPECIAL_FILES;
    options.sortFlags = size & 0x3F;
    options.reportLimit = size & 0x40 ? 1 : 50;
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    fuzzfs::FixedTime time;
    for (uint64_t type : {VORN::FS_TYPE_FAT12, VORN::FS_TYPE_FAT16, VORN::FS_TYPE_FAT32}) {
        fuzzfs::FuzzDisk disk(data, size);
        std::vector<uint8_t> report(size & 0x80 ? 159 : 4096);
        uint64_t written = 0;
        uint8_t statistics[320];
        (void)VORN::DefragFat(type, &mm, &disk, &sm, &time, &sink, (size & 0x100) ? &options : nullptr,
                              report.data(), report.size(), &written, statistics);
        if (written > report.size()) __builtin_trap();
    }
    return 0;
}
