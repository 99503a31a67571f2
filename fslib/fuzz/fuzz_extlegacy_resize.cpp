// The offline ext resize over whatever the input holds (the head of a 64 MiB
// device, the rest zeros): the size queries, then a shrink to the estimate
// (or to half the volume), else a grow. Writes stay in memory.
#include <cstring>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extlegacy.h"
#include "fuzz_disk.h"

namespace {

constexpr uint64_t kDeviceBytes = 64ull << 20;

struct Services {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Services s;
    fuzzfs::FuzzDisk dev(data, size);
    dev.reported = kDeviceBytes;
    VORN::ExtFS::CExtFileSystem* fs = VORN::ExtFS::CExtFileSystem::Create(&s.mm, &s.sm, &s.time, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&dev};
    if (fs->Init(list, 1, 0, nullptr) == api::OK) {
        uint64_t ret = 0, volumeBytes = 0, lastUsed = 0, estimate = 0;
        const uint64_t method = 0;
        (void)fs->IoControl(12, nullptr, 0, &volumeBytes, 8, &ret);
        (void)fs->IoControl(33, nullptr, 0, &lastUsed, 8, &ret);
        (void)fs->IoControl(33, &method, 8, &estimate, 8, &ret);
        // The input's last byte picks the target among the answers.
        const uint8_t pick = size ? data[size - 1] % 4 : 0;
        struct {
            api::IMessage* sink;
            uint64_t unused;
            uint64_t size;
        } shrink{nullptr, 0, pick == 0 ? estimate : pick == 1 ? volumeBytes / 2 : lastUsed};
        api::status_t st = api::ERR_INVALIDARG;
        if (pick < 3) st = fs->IoControl(34, &shrink, sizeof shrink, nullptr, 0, &ret);
        if (st != api::OK) {
            struct {
                uint64_t size;
                api::IMessage* sink;
                uint64_t unused;
            } grow{volumeBytes + (volumeBytes >> 2), nullptr, 0};
            (void)fs->IoControl(30, &grow, sizeof grow, nullptr, 0, &ret);
        }
    }
    fs->Destroy();
    return 0;
}
