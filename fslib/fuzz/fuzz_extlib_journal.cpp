// The ext check's journal code over hostile journals: the input is the head
// of a device holding a volume with an internal journal (its superblock
// forced to ask for recovery). A repair run checks the journal inode and
// superblock and replays the log; then the scan, revoke and replay passes
// run straight over the journal as given, with its start forced into the
// log. Everything stays in memory.
#include <cstring>
#include <vector>
#include "ext2fs/extfschk/extchk.h"
#include "ext2fs/extfschk/extchk_journal.h"
#include "extlib_fuzz.h"
#include "fslib/extmaint.h"

using namespace VORN::E2fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2048) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    bytes[1024 + 0x5C] |= 0x4; // has a journal
    bytes[1024 + 0x60] |= 0x4; // needs recovery
    {
        fuzzfs::FuzzDisk dev(bytes.data(), bytes.size());
        dev.reported = 8ull << 20;
        VORN::FsCheckOptions o{};
        o.repair = 1;
        VORN::FsCheckResult r{};
        (void)VORN::CheckExtfs(nullptr, &dev, nullptr, nullptr, nullptr, nullptr, &o, &r);
    }
    fuzzfs::ExtLibHandle h(bytes.data(), bytes.size());
    if (h.rc) return 0;
    CheckContext* ctx = nullptr;
    if (create_check_context(&ctx)) return 0;
    reset_latch_groups();
    ctx->options = CHK_OPT_YES;
    ctx->volume = h.v;
    h.v->context = ctx;
    Journal* j = nullptr;
    if (open_journal(ctx, &j) == 0) {
        if (load_journal(j) == 0 && !j->removed && revoke_create(&j->revoke, 1024) == 0) {
            if (!j->tail) j->tail = j->first;
            (void)recover_journal(j);
            revoke_destroy(&j->revoke);
        }
        release_journal(ctx, j, false, true);
    }
    h.v->context = nullptr;
    ctx->volume = nullptr;
    free_check_context(ctx);
    return 0;
}
