// The NTFS own journal from untrusted bytes: the input is a small volume
// whose first byte picks the geometry and whose journal area starts at 4096;
// open the header, replay it, then run one journaled transaction through it.
#include <cstdint>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfsjournal.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8192 || size > (2u << 20)) return 0;
    static const uint32_t clusters[4] = {512, 1024, 4096, 65536};
    const uint32_t cluster = clusters[data[0] & 3];
    const uint32_t sector = (data[0] & 4) ? 4096 : 512;
    if (cluster < sector && cluster != 65536) return 0;
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    uint64_t state = 0;
    VORN::JnlNtfs jnl(&mm, nullptr, nullptr, &disk, &state, nullptr);
    jnl.SetGeometry(cluster, sector, size);
    if (jnl.OpenArea(4096, size - 4096)) return 0;
    if (!jnl.IsEmpty() && jnl.Replay()) return 0;
    if (jnl.InitSizes()) return 0;
    state |= VORN::NTFS_JNL_ACTIVE;
    jnl.Begin();
    std::vector<uint8_t> block(6000, 0x42);
    (void)jnl.WriteBlock(size / 2, block.data(), uint32_t(block.size()));
    (void)jnl.Read(size / 2 + 100, block.data(), 3000);
    (void)jnl.Commit();
    (void)jnl.Flush();
    jnl.Close();
    return 0;
}
