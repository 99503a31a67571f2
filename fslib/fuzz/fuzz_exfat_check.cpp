// The exFAT checker on untrusted volumes: the input is the head of a 1 MiB
// disk. Every input is checked twice, first without repair (nothing may be
// written) and then with repair on the same disk; both runs end with a status.
#include "fslib/chkexfat.h"
#include "fslib/emptymessage.h"
#include "fuzz_exfat.h"

namespace {

// The check-mode run's device: a write is a fault.
class NoWriteDisk final : public fuzzsupport::MemDisk {
public:
    using MemDisk::MemDisk;
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { __builtin_trap(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    VORN::FsCheckResult result{};
    VORN::FsCheckOptions options{};
    // The last input byte picks the options word: skip lost files, clear the dirty flag.
    const uint64_t bits = size ? (data[size - 1] & 0x2) : 0;
    std::memcpy(options.reserved, &bits, 8);
    {
        NoWriteDisk disk(exfatfuzz::DiskOf(data, size));
        (void)VORN::CheckExFat(&mm, &disk, &sm, &clock, &sink, nullptr, &options, &result);
        exfatfuzz::GiveBack(disk);
    }
    fuzzsupport::MemDisk disk(exfatfuzz::DiskOf(data, size));
    options.repair = 1;
    (void)VORN::CheckExFat(&mm, &disk, &sm, &clock, &sink, nullptr, &options, &result);
    exfatfuzz::GiveBack(disk);
    return 0;
}
