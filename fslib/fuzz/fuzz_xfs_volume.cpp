// XFS volumes: the input is the head of a device (superblock, group headers,
// the first inodes and directory blocks) of one allocation group; the rest
// reads as zeros. A volume
// that mounts is walked: listings, look-ups, file and link data, attributes
// and the volume bitmap, all bounded.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/xfs.h"
#include "fuzz_walk.h"

namespace {

constexpr uint64_t kDeviceSize = 4u << 20;

class MemDevice final : public api::IDeviceRWBlock {
public:
    MemDevice(const uint8_t* data, size_t size) : bytes(kDeviceSize, 0) {
        std::memcpy(bytes.data(), data, size < kDeviceSize ? size : kDeviceSize);
        // One allocation group: the other groups' headers lie far beyond
        // the input (mkfs makes at least two), so the count is pinned.
        const uint8_t one[4] = {0, 0, 0, 1};
        std::memcpy(bytes.data() + 88, one, 4);
    }
    std::vector<uint8_t> bytes;
    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (*offset > bytes.size() || length > bytes.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, bytes.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager time;
    MemDevice dev(data, size);
    VORN::CFileSystem* fs = VORN::CreateXfsFileSystem(&mm, &sm, &time, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&dev};
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE, nullptr) == api::OK) {
        fuzzfs::WalkBudget budget;
        if (fs->GetRoot()) fuzzfs::Walk(fs->GetRoot(), 0, &budget);
        std::vector<uint8_t> bits(4096);
        (void)static_cast<VORN::CUnixFileSystem*>(fs)->GetSuperBlock()->ReadVolumeBitmap(0, bits.data(), bits.size());
    }
    fs->Destroy();
    return 0;
}
