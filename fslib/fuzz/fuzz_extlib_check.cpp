// The ext check over hostile volumes: the open with its backup fallback, the
// refusals and the finish of a repair run (writes stay in memory); then
// findings expanded from an inode and a directory entry taken from the
// input, with their paths looked up on the volume when it opens.
#include <cstring>
#include "ext2fs/extfschk/extchk.h"
#include "extlib_fuzz.h"
#include "fslib/extmaint.h"

using namespace VORN::E2fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        fuzzfs::FuzzDisk dev(data, size);
        dev.reported = 64ull << 20;
        VORN::FsCheckOptions o{};
        o.repair = size && (data[0] & 1);
        VORN::FsCheckResult r{};
        (void)VORN::CheckExtfs(nullptr, &dev, nullptr, nullptr, nullptr, nullptr, &o, &r);
    }
    fuzzfs::ExtLibHandle h(data, size);
    CheckContext* ctx = nullptr;
    if (create_check_context(&ctx)) return 0;
    reset_latch_groups();
    ctx->options = CHK_OPT_YES;
    ctx->volume = h.rc ? nullptr : h.v;
    // The last bytes: an inode (256) then an entry with room for the longest name,
    // as in the directory block a step reports from.
    alignas(8) uint8_t tail[256 + 8 + 255] = {};
    const size_t n = size < sizeof tail ? size : sizeof tail;
    std::memcpy(tail, data + size - n, n);
    ProblemContext p;
    clear_problem_context(&p);
    p.inode = tail;
    p.entry = tail + 256;
    p.ino = uint32_t(tail[0] | tail[1] << 8);
    p.ino2 = tail[2];
    p.dir = tail[3];
    p.blkcount = int8_t(tail[4]);
    for (uint32_t code : {0x020002u, 0x000020u, 0x010040u, 0x040004u, 0x020001u, 0x030001u})
        (void)report_problem(ctx, code, &p);
    expand_problem_text(ctx, "%Ib %Id %If %IF %Ig %Il %Im %IM %Is %IS %It %Iu %Dl %Dr %Dt %P %q %S %T", &p, true, 0);
    ctx->volume = nullptr;
    free_check_context(ctx);
    return 0;
}
