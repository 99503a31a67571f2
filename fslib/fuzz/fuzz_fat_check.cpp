// The FAT checker on untrusted volumes: the input is the head of a device
// (boot sector, FATs, directories); the rest of 2 MiB reads as zeros. Every
// pass, the boot-sector recovery and the guessed layouts included, must end
// with a status; nothing is written.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/chkfat.h"
#include "fslib/emptymessage.h"
#include "fuzz_disk.h"

namespace {

constexpr size_t kDeviceSize = 2u << 20;

// Writes are refused: the checker never makes one.
class ReadOnlyDisk final : public fuzzfs::FuzzDisk {
public:
    using FuzzDisk::FuzzDisk;
    bool IsReadOnly() override { return true; }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        __builtin_trap();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512) return 0;
    static std::vector<uint8_t> bytes(kDeviceSize);
    const size_t n = size < kDeviceSize ? size : kDeviceSize;
    std::memset(bytes.data(), 0, kDeviceSize);
    std::memcpy(bytes.data(), data, n);
    ReadOnlyDisk disk(bytes.data(), kDeviceSize);
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    VORN::CEmptyMessage sink;
    VORN::FsCheckOptions options{};
    options.repair = (size & 1) ? 1 : 0;
    VORN::FsCheckResult result{};
    (void)VORN::CheckFat(&mm, &disk, &sm, nullptr, &sink, nullptr, &options, &result);
    return 0;
}
