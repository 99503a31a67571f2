// HFS+ volume headers and journals from untrusted bytes: the input is a
// volume (info block at block 1 of 4096 bytes, or as its header says); check
// both headers, open the journal, replay it into memory.
#include <cstdint>
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/hfsformat.h"
#include "fslib/hfsheader.h"
#include "fslib/hfsmount.h"
#include "fslib/hfsjournal.h"

namespace {

class FuzzDisk : public api::IDeviceRWBlock {
public:
    FuzzDisk(const uint8_t* data, size_t size) : bytes(data, data + size) {}
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t) override {
        if (*off > bytes.size() || len > bytes.size() - *off) return api::ERR_INVALIDARG;
        std::memcpy(buf, bytes.data() + *off, len);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t) override {
        if (*off > bytes.size() || len > bytes.size() - *off) return api::ERR_INVALIDARG;
        std::memcpy(bytes.data() + *off, buf, len);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
    std::vector<uint8_t> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2048 || size > (4u << 20)) return 0;
    FuzzDisk disk(data, size);
    {
        VORN::HfsVolumeHeader h;
        VORN::HfsHeaderGeometry g;
        bool alt = false;
        (void)VORN::LoadHfsVolumeHeader(&disk, true, nullptr, &h, &g, &alt);
    }
    uint32_t blockSize = 4096, infoBlock = 1;
    VORN::HfsVolumeHeader vh;
    VORN::SwapVolumeHeader(&vh, data + 1024);
    if ((vh.signature == VORN::HFS_SIG_PLUS || vh.signature == VORN::HFS_SIG_X) && vh.blockSize >= 512 &&
        vh.blockSize <= 65536 && (vh.blockSize & 511) == 0) {
        blockSize = vh.blockSize;
        infoBlock = vh.journalInfoBlock;
    }
    core::TMemMgr mm(nullptr, 0);
    {
        // The mount's way in: header, journal open, replay, start.
        FuzzDisk copy(data, size);
        VORN::JnlHfs mj(&mm, nullptr, nullptr, &copy, 0, 0, 0);
        VORN::HfsVolumeHeader h;
        VORN::HfsHeaderGeometry g;
        VORN::HfsLoadState st;
        (void)VORN::LoadHfsVolume(&copy, nullptr, &mj, VORN::HFS_MOUNT_JOURNAL, false, &h, &g, &st);
    }
    VORN::JnlHfs jnl(&mm, nullptr, nullptr, &disk, size, blockSize, infoBlock);
    if (jnl.Open()) return 0;
    if (jnl.NeedsReplay()) (void)jnl.Replay();
    if (jnl.Start()) return 0;
    jnl.SetActive(true);
    jnl.BeginTransaction();
    std::vector<uint8_t> block(blockSize, 0x42);
    const uint64_t sector = uint64_t(blockSize / 512) * 3;
    (void)jnl.AddBlock(&sector, block.data(), blockSize / 512);
    (void)jnl.EndTransaction();
    (void)jnl.Flush();
    return 0;
}
