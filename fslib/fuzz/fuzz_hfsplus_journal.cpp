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
#include "fuzz_disk.h"

using fuzzfs::FuzzDisk;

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
