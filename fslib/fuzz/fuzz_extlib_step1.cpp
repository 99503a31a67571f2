// The ext checker's steps over hostile volumes: every inode of the input
// read, judged and walked, with the stores, lists and table moves it makes,
// blocks claimed twice settled, every directory block and hashed index
// checked, every directory's way up to the root, link counts compared and
// unattached inodes reconnected, and the found maps and counts set against
// the bitmaps; the first bit chooses a repair run (writes stay in memory) or
// a check-only one, the second asks for every directory to be rebuilt.
#include "ext2fs/extfschk/extchk.h"
#include "extlib_fuzz.h"

using namespace VORN::E2fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfs::ExtLibHandle h(data, size);
    if (h.rc) return 0;
    CheckContext* ctx = nullptr;
    if (create_check_context(&ctx)) return 0;
    reset_latch_groups();
    ctx->options = size && (data[0] & 1) ? CHK_OPT_YES : (CHK_OPT_NO | CHK_OPT_READ_ONLY);
    if (size && (data[0] & 2)) ctx->options |= CHK_OPT_COMPRESS_DIRS;
    ctx->volume = h.v;
    ctx->now = 1700000000;
    h.v->context = ctx;
    h.v->fixed_time = ctx->now;
    (void)run_passes(ctx);
    free_check_context(ctx);
    h.v->context = nullptr;
    return 0;
}
