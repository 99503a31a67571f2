// Fuzz target: an APFS container image held in memory is mounted, its root
// listed, its volume bitmap read and its used-block map built. Corrupt
// input must answer a status, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include "api/rwblock.h"
#include "core/memmgr.h"
#include "fslib/apfs.h"

namespace {

// Presents the fuzzer's bytes, without copying them, as a read-only block device and runs two
// separate readers over it. The first is a mounted file system object, the second the dump bitmap
// builder, which gets the device directly and runs even when the mount was refused. The device
// changes nothing between calls, so both readers see the same image.
class MemDevice final : public api::IDeviceRWBlock {
public:
    MemDevice(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        // A prefetch is only a hint and may carry no buffer, so it must be answered before the
        // copy below.
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        // Testing the offset first keeps the subtraction from wrapping, as offset + length could.
        // With 4096 bytes held, offset 4000 and length 200, 200 > 96 gives ERR_READ.
        if (*offset > m_size || length > m_size - *offset) return api::ERR_READ;
        std::memcpy(buffer, m_data + *offset, length);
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

private:
    // Borrowed, not owned: the buffer must outlive the device.
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm{nullptr, 0};
    MemDevice device(data, size);
    using namespace VORN::apfs;
    auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(&mm, nullptr, nullptr, nullptr));
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&device};
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE | APFS_MOUNT_ALL_VOLUMES, nullptr) == api::OK) {
        auto info = std::make_unique<VORN::FSObjectInfo>();
        VORN::CEntryNumerator* en = nullptr;
        if (fs->GetRoot()->OpenEnumerator(&en, 0) == api::OK) {
            // The cap keeps the run short even if a damaged directory goes on yielding entries.
            for (int i = 0; i < 256 && fs->GetRoot()->FindNext(en, info.get()) == api::OK; ++i) {
            }
            en->Destroy();
        }
        uint8_t out[8 + 4096];
        uint32_t start = 0;
        uint64_t returned = 0;
        (void)fs->IoControl(10, &start, sizeof(start), out, sizeof(out), &returned);
    }
    fs->Destroy();
    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, second = 0;
    // On success the map belongs to the caller and goes back to the same memory manager.
    if (GetApfsDumpBitmap(&mm, &device, nullptr, &map, &count, &shift, &second) == api::OK) mm.Free(map);
    return 0;
}
