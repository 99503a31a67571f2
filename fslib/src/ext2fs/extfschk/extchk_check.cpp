// The ext check entry: opens the volume (from a backup superblock when the
// primary or its descriptors are bad), refuses what the checker cannot
// handle, runs the steps, recreates a lost journal, writes the result back
// and fills the check-result record.
#include <atomic>
#include <cstring>
#include <ctime>
#include "extchk.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/e2fs_status.h"
#include "fslib/extmaint.h"

namespace VORN {
namespace {

using namespace E2fs;
using namespace ExtFS2;

// One ext check at a time: the finding groups and the I/O operation text
// belong to the running check.

std::atomic_flag g_checkRunning = ATOMIC_FLAG_INIT;

// test_and_set hands back the previous value, so owned is true just for the caller that found the
// flag clear. The destructor tests owned because a refused second caller would otherwise, on
// leaving, clear the flag while the first check is still running.
struct RunGuard {
    bool owned = !g_checkRunning.test_and_set();
    ~RunGuard() {
        if (owned) g_checkRunning.clear();
    }
};

// The text travels as the argument of "%s", so a percent sign in it is printed as it stands. A
// null sink drops the line, as a null log does in Log.
void Print(CheckContext* ctx, const char* text) {
    if (ctx->sink) ctx->sink->Print(1, "%s", text);
}
void Log(CheckContext* ctx, uint32_t level, int32_t indent, const char* text) {
    if (ctx->log) ctx->log->Print(level, indent, "%s", text);
}
// The magic is compared before the manager is used, and the flush code is dropped: the callers
// take their status from elsewhere.
void FlushChannel(e2fs_volume* v) {
    if (v && v->channel && v->channel->magic == E2FS_MAGIC_CHANNEL) (void)v->channel->manager->flush(v->channel);
}
// Nulling the caller's pointer matters as much as the free: OpenVolume hands it on after a
// failure, and the finish in CheckExtfs tests it to see whether there is a volume to close.
void Drop(e2fs_volume** v) {
    if (*v) e2fs_free_volume(*v);
    *v = nullptr;
}
// A close that fails keeps the handle for the caller: free it then, or it leaks.
e2fs_code Close(e2fs_volume* v) {
    const e2fs_code rc = e2fs_close(v);
    if (rc) e2fs_free_volume(v);
    return rc;
}

// The open with the fallback to a backup superblock; answers the open's code.
e2fs_code OpenVolume(CheckContext* ctx, uint32_t flags, e2fs_volume** out) {
    Log(ctx, 8, 4, "Check ExtFS open volume");
    e2fs_volume* v = nullptr;
    e2fs_code rc = CheckTryOpen(ctx, flags, &rw_block, &v);
    // A superblock location is already chosen, for instance kept from an earlier turn of the loop
    // in CheckExtfs, so this open's outcome is final and no other copy is tried.
    if (ctx->superblock) {
        if (rc) Drop(&v);
        *out = v;
        return rc;
    }
    // Three outcomes lead to the backup: an open that worked but shows bad descriptors, a bad
    // magic, and a corrupt superblock. Any other code, success included, goes straight back to the
    // caller.
    const bool badDescriptors = rc == 0 && e2fs_check_group_descriptors(v) != 0;
    if (!badDescriptors && rc != E2FS_BAD_MAGIC && rc != E2FS_CORRUPT_SUPERBLOCK) {
        if (rc) Drop(&v);
        *out = v;
        return rc;
    }
    Print(ctx, "ERROR bad GD\n");
    if (rc) Drop(&v);
    // v is still set here only when the primary opened and just its descriptors look bad. With a
    // single group that volume is handed out as a success, and the steps have to deal with the
    // descriptors.
    if (v && v->group_count < 2) { // nothing to fall back on
        *out = v;
        return 0;
    }
    if (ctx->log) ctx->log->Print(2, 0, "%s trying backup blocks...", rc ? "Superblock invalid," : "Group descriptors look bad...");
    (void)CheckBackupSuperBlock(ctx, v);
    // The first handle is closed before the second open, so two handles never stand on the same
    // device at once. After a failed first open v is already null and there is nothing to close.
    if (v) (void)Close(v);
    v = nullptr;
    const e2fs_code backup = CheckTryOpen(ctx, flags, &rw_block, &v);
    if (backup) Drop(&v);
    // Either the primary could not be opened at all, so the backup's outcome decides, or the
    // backup opened. What remains below is a primary that opened with bad descriptors and a backup
    // that did not open.
    if (rc || !backup) {
        *out = v;
        // No ext superblock where the primary nor the backup should be: not ext at all.
        return rc == E2FS_BAD_MAGIC && backup ? rc : backup;
    }
    Log(ctx, 2, 0, "going back to original superblock");
    // The location of the failed backup has to be forgotten, or the next open would use it again
    // instead of the primary.
    ctx->superblock = 0;
    ctx->backupBlockSize = 0;
    rc = CheckTryOpen(ctx, flags, &rw_block, &v);
    if (rc) Drop(&v);
    *out = v;
    return rc;
}

// Reads both the open volume and the step counters, so it has to run before the volume is closed
// and before the context is freed.
void FillResult(CheckContext* ctx, FsCheckResult* r) {
    e2fs_volume* v = ctx->volume;
    r->totalClusters = sb_blocks_count(v);
    r->freeClusters = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO);
    r->clusterSize = v->block_size;
    r->files = r->reserved2 = uint64_t(ctx->stats.regular);
    r->directories = uint64_t(ctx->stats.directories);
    r->badClusters = uint64_t(ctx->stats.badBlocks);
}

} // namespace

api::status_t CheckExtfs(api::IMemoryManager*, api::IDeviceRWBlock* device, api::IStringManager*, api::ITime* time,
                         api::IMessage* sink, api::ILog* log, const FsCheckOptions* options, FsCheckResult* result) {
    if (!device) return api::ERR_INVALIDARG;
    RunGuard guard;
    // The refusal comes before the latch groups and the caller's result record are touched, so a
    // second call neither disturbs the running check nor clears its own record.
    if (!guard.owned) return api::ERR_ACCESSDENIED;
    reset_latch_groups();
    if (log) log->Print(4, 2, "Check ExtFS");
    FsCheckResult scratch{};
    FsCheckResult* res = result ? result : &scratch;
    std::memset(res, 0, sizeof *res);
    uint32_t& state = res->status;
    // The first state set wins. A run that stopped early has FS_CHECK_STARTED in place before the
    // finish looks for errors or changes, and those later calls then leave it alone.
    const auto setState = [&](uint32_t s) {
        if (!state) state = s;
    };

    CheckContext* ctx = nullptr;
    if (const e2fs_code rc = create_check_context(&ctx)) {
        if (sink) sink->Print(1, "%s", "ERROR while init data\n");
        setState(FS_CHECK_STARTED);
        return ExtErrorToStatus(rc);
    }
    ctx->programName = ctx->fsName = ctx->deviceName = "";
    ctx->now = time ? int64_t(NtTimeToUnix(time->GetTime())) : int64_t(std::time(nullptr));
    // Repair needs all three: options given, repair asked for, and a device that accepts writes. A
    // null options pointer therefore means a read-only check that answers no to its questions.
    const bool fix = options && options->repair && !device->IsReadOnly();
    ctx->options = fix ? CHK_OPT_YES : CHK_OPT_READ_ONLY | CHK_OPT_NO;
    if (options && options->badBlocks) ctx->options |= CHK_OPT_BAD_BLOCKS;
    ctx->progress = CheckProgress;
    ctx->sink = sink;
    ctx->log = log;
    (void)MakeRwBlockName(ctx->ioName, sizeof ctx->ioName, "rw_block", device);
    const uint32_t openFlags = E2FS_VOL_EXCLUSIVE | E2FS_VOL_KEEP_ON_ERROR | (fix ? E2FS_VOL_WRITABLE : 0);
    ctx->openFlags = openFlags;

    api::status_t status = api::OK;
    uint32_t runResult = 0;
    // A step asks for a restart after it changed what made it ask (tables
    // moved, group flags cleared): a few turns settle any volume. One that
    // keeps asking is a loop, ended like the journal's.
    constexpr uint32_t kMostRestarts = 4;
    uint32_t restarts = 0;
    e2fs_volume* v = nullptr;
    for (;;) { // each turn opens the volume; a journal replay or a step's restart comes back here
        runResult = 0;
        const e2fs_code rc = OpenVolume(ctx, openFlags, &v);
        if (rc) {
            Print(ctx, "ERROR open FS\n");
            setState(FS_CHECK_STARTED);
            status = rc == E2FS_BAD_MAGIC ? api::ERR_NOTRECOGNIZED : ExtErrorToStatus(rc);
            break;
        }
        v->flags |= E2FS_VOL_PRIMARY_ONLY;
        // Whole blocks only: a device of 1,000,000 bytes with 4096-byte blocks gives 244, and the
        // partial block at the end is left out.
        ctx->deviceBlocks = device->GetSize() / v->block_size;
        ctx->volume = v;
        v->context = ctx;
        v->fixed_time = ctx->now;
        if (sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) > 1) {
            Print(ctx, "ERROR FS has newer version\n");
            status = api::ERR_NOTSUPPORTED;
            break;
        }
        install_error_handlers(v->channel);
        // The journal is checked before the recover flag is acted on, since a replay reads from
        // that journal. A failure here leaves the loop with the volume open, and the finish closes
        // it.
        if (check_journal(ctx)) {
            Print(ctx, "ERROR check ext3 journal inode\n");
            status = api::ERR_INCONSISTENT;
            break;
        }
        if (sb_incompat(v) & EXT_INCOMPAT_RECOVER) {
            if (ctx->options & CHK_OPT_READ_ONLY) {
                Print(ctx, "Warning: skip journal recovery for a read-only filesystem check.\n");
                FlushChannel(v);
            } else {
                // One replay per check. If the recover flag is still set after a replay that
                // reported success, a second one would not clear it either, so the run ends as a
                // loop.
                if (ctx->runFlags & CHK_RUN_RESTARTED) {
                    Print(ctx, "ERROR check loop\n");
                } else {
                    const e2fs_code replayed = run_journal(ctx);
                    v = ctx->volume; // the replay opens the volume afresh
                    if (!replayed) {
                        (void)Close(v);
                        // The volume is closed and opened again because the replay has changed
                        // blocks on the device, and what this handle read earlier may no longer
                        // match them.
                        v = ctx->volume = nullptr;
                        ctx->runFlags |= CHK_RUN_RESTARTED;
                        continue;
                    }
                    Print(ctx, "ERROR while recovering ext3 journal\n");
                }
                FlushChannel(v);
                ctx->runFlags |= CHK_RUN_ABORT;
                status = api::ERR_INCONSISTENT;
                break;
            }
        }
        // Accepted feature bits are listed by mask. In the compat word anything above the low six
        // bits is refused, so 0x40 fails the test against 0x3F. In the incompat word 0x80 is
        // refused because 0x25E lacks that bit, while 0x40 passes. The test stands after the
        // replay so that it judges the superblock as the journal left it.
        if (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) > 0x3F || (sb_ro_compat(v) & ~0x7Bu) ||
            (sb_incompat(v) & ~0x25Eu)) {
            Print(ctx, "ERROR FS has incompatible feature\n");
            status = api::ERR_NOTSUPPORTED;
            break;
        }
        // The volume was opened from a backup copy. Marking it changed and its superblock dirty
        // gets the superblock written even if the steps find nothing else to repair.
        if (ctx->superblock && fix) {
            v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY;
            (void)set_latch_flags(PR_LATCH_RELOC, 0x1, 0);
        }
        ctx->blocksPerPage = 1;
        e2fs_mark_valid(v);
        check_volume_super(ctx);
        if (ctx->runFlags & CHK_RUN_STOP) {
            FlushChannel(v);
            ctx->runFlags |= CHK_RUN_ABORT;
            status = api::ERR_INCONSISTENT;
            break;
        }
        verify_resize_inode(ctx);
        e2fs_mark_valid(v);
        // Not fatal for the steps, which still run, but the status stays an error, so the finish
        // will not mark the volume as checked.
        if (e2fs_read_bb_list(v, &v->badblocks)) {
            Print(ctx, "ERROR while reading bad blocks inode\n");
            status = api::ERR_INCONSISTENT;
        }
        const int64_t journalHint = v->super[253] == 1 ? int64_t(sb_get<uint32_t>(v, 332) >> 20) : -1;
        runResult = run_passes(ctx);
        if (ctx->runFlags & CHK_RUN_JOURNAL_RECREATE) {
            ProblemContext p;
            clear_problem_context(&p);
            // The answer 1 means that the repair was accepted. In a read-only run the questions
            // are answered with no.
            if (report_problem(ctx, PR_6_RECREATE_JOURNAL, &p) == 1) {
                const int64_t blocks = journalHint >= 1024 ? journalHint : e2fs_default_journal_blocks(sb_blocks_count(v));
                if (blocks < 0) {
                    sb_put<uint32_t>(v, EXT_SB_FEATURE_COMPAT, sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & ~EXT_COMPAT_HAS_JOURNAL);
                    // Dropping the journal feature concerns every superblock copy, so the
                    // restriction to the primary is lifted as well.
                    v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
                    Print(ctx, "ERROR couldn't determine journal size\n");
                } else {
                    if (sink) sink->Print(1, "Createing journal (%d blocks)\n", int(blocks));
                    if (e2fs_add_journal_inode(v, uint32_t(blocks), 0)) Print(ctx, "ERROR while create journal\n");
                }
            }
        }
        // An exact comparison, not a bit test: a restart request that comes together with a stop
        // bit ends the loop instead of starting another turn.
        if (runResult != CHK_RUN_RESTART) break;
        // The counter goes up first, so requests one to four each give a new turn and the fifth
        // ends the check.
        if (++restarts > kMostRestarts) {
            Print(ctx, "ERROR check loop\n");
            FlushChannel(v);
            ctx->runFlags |= CHK_RUN_ABORT;
            status = api::ERR_INCONSISTENT;
            break;
        }
        Print(ctx, "Restart check\n");
        // The bitmaps and stores of this turn are released while their volume is still open; the
        // close follows.
        if (reset_check_context(ctx)) {
            status = api::ERR_INCONSISTENT;
            break;
        }
        (void)Close(v);
        v = ctx->volume = nullptr;
    }

    // Finish.
    if (v && status == api::OK && has_gdt_csum(v) && fix && e2fs_update_group_checksums(v)) {
        Print(ctx, "ERROR setting bg checksum info\n");
        FlushChannel(v);
        ctx->runFlags |= CHK_RUN_ABORT;
        status = api::ERR_INCONSISTENT;
    }
    // runResult holds the stop and restart bits of the last turn, so zero means that the steps ran
    // through.
    if (status != api::OK || runResult) setState(FS_CHECK_STARTED);
    if (ctx->runFlags & CHK_RUN_CANCEL) Print(ctx, "ERROR Check canceled\n");
    if (ctx->runFlags & CHK_RUN_ABORT) Print(ctx, "ERROR Check aborted\n");
    // Clearing the primary-only flag is what lets the backup copies be brought in line when the
    // volume is written back.
    if (v && status == api::OK && backups_differ(ctx))
        v->flags = (v->flags | E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY) & ~E2FS_VOL_PRIMARY_ONLY;
    Print(ctx, "Check finished\n");
    if (v) {
        const uint16_t sbState = sb_get<uint16_t>(v, EXT_SB_STATE);
        if (!e2fs_test_valid(v) || (runResult && (sbState & 0x2))) {
            Print(ctx, "ERROR filesystem still has errors\n");
            setState(FS_CHECK_ERRORS);
        }
        if (e2fs_test_changed(v)) {
            Print(ctx, "FILE SYSTEM WAS MODIFIED\n");
            setState(FS_CHECK_REPAIRED);
        }
        if (runResult || status != api::OK) {
            // the result stands; a volume the check refused or stopped on is not marked checked
        } else if (!fix) {
            if (sink && !(sbState & 0x1)) {
                // The label field has 16 bytes and need not end in a null when all are used; the
                // precision keeps the print inside it.
                sink->Print(1, "Volume %.16s was not cleanly unmounted and needs to be repaired.\n",
                            reinterpret_cast<const char*>(v->super + EXT_SB_VOLUME_NAME));
                status = api::ERR_WRITEPROTECTED;
            }
        } else {
            if (sbState & 0x2) {
                if (e2fs_test_valid(v)) sb_put<uint16_t>(v, EXT_SB_STATE, uint16_t(sbState & ~0x1));
            } else {
                sb_put<uint16_t>(v, EXT_SB_STATE, 1);
                Log(ctx, 8, 4, "Check success");
            }
            sb_put<uint16_t>(v, EXT_SB_MNT_COUNT, 0);
            sb_put<uint32_t>(v, EXT_SB_LASTCHECK, uint32_t(ctx->now));
            e2fs_set_super_dirty(v);
        }
        // The state is read again, since the block above may have changed it after sbState was
        // taken.
        if (log) log->Print(4, 2, "Check finished s_state %d", int(sb_get<uint16_t>(v, EXT_SB_STATE)));
        FillResult(ctx, res);
        // The order matters: bitmaps first, then the flush, then the close that ends the handle.
        // An earlier error status is kept over a later one from the bitmaps or the close.
        if (CheckWriteBitmaps(ctx) && status == api::OK) status = api::ERR_INCONSISTENT;
        FlushChannel(v);
        // A read-only run frees the handle without e2fs_close, so dirty flags set along the way
        // cause no closing write, and its code is zero.
        const e2fs_code closed = fix ? Close(v) : (e2fs_free_volume(v), 0);
        if (closed && status == api::OK) status = ExtErrorToStatus(closed);
        ctx->volume = nullptr;
    }
    free_check_context(ctx);
    return status;
}

} // namespace VORN
