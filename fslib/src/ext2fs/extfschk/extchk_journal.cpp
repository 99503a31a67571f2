// The journal as the check finds it before its steps: the journal inode
// (rebuilt from the superblock's backup of its block map when it is bad),
// the journal superblock, and the superblock's journal flags, repaired
// through the findings; and the move of a journal visible as a root file to
// the reserved inode.
#include <cstring>
#include "api/byteorder.h"
#include "extchk_journal.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/extjbd.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

constexpr uint32_t kJsbUsers = EXT_JSB_NR_USERS;
constexpr uint32_t kMinJournalBlocks = 1024;

// check_journal sorts on these codes. Coming from open_journal, the inode codes lead to removing
// the journal; kNoJournalSuper from load_journal leads to an offer to rebuild the journal
// superblock instead.
constexpr e2fs_code kNoJournalInode = E2FS_BAD_INODE_NUM;        // 41
constexpr e2fs_code kJournalNotBlock = ExtError(42);             // 42
constexpr e2fs_code kJournalTooSmall = E2FS_JOURNAL_TOO_SMALL;   // 85
constexpr e2fs_code kUnsupportedJournal = ExtError(86);
constexpr e2fs_code kNoJournalSuper = E2FS_CORRUPT_SUPERBLOCK; // 60
constexpr e2fs_code kBadJournalInode = ExtError(88);

uint32_t Compat(const e2fs_volume* v) { return sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT); }
void SetCompat(e2fs_volume* v, uint32_t bits, bool on) {
    sb_put<uint32_t>(v, EXT_SB_FEATURE_COMPAT, on ? Compat(v) | bits : Compat(v) & ~bits);
}
void SetIncompat(e2fs_volume* v, uint32_t bits, bool on) {
    sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, on ? sb_incompat(v) | bits : sb_incompat(v) & ~bits);
}
// Drops bit 0 of the state and keeps the rest, so 0x0003 becomes 0x0002 and the volume no longer
// counts as cleanly unmounted.
void ClearValidState(e2fs_volume* v) {
    sb_put<uint16_t>(v, EXT_SB_STATE, uint16_t(sb_get<uint16_t>(v, EXT_SB_STATE) & ~1u));
}
bool NullUuid(const uint8_t* id) {
    for (int i = 0; i < 16; ++i)
        if (id[i]) return false;
    return true;
}
bool ReadOnly(const CheckContext* ctx) { return ctx->options & CHK_OPT_READ_ONLY; }

// The size is split over two 32-bit fields: high 1 and low 0 give 4 GiB.
uint64_t InodeSize(const uint8_t* inode) {
    return uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32 | ExtGet<uint32_t>(inode, EXT_I_SIZE_LO);
}

// Physical blocks must lie in [first, count). last is the logical index reached, and starting at
// -1 makes an empty walk cover zero bytes.
struct WalkState {
    uint32_t first, count;
    int64_t last = -1;
};

// An out-of-range block stops the walk, which leaves last short and lets the caller's size test
// fail. Negative indexes do not move last.
int LastBlock(e2fs_volume*, uint32_t* block, int64_t index, uint32_t, int, void* priv) {
    auto* w = static_cast<WalkState*>(priv);
    if (*block < w->first || *block >= w->count) return E2FS_ITER_ABORT;
    if (index >= 0) w->last = index;
    return 0;
}

// 0 when the inode can carry the journal, else why not.
e2fs_code ValidateJournalInode(CheckContext* ctx, JournalInode* ji) {
    e2fs_volume* v = ctx->volume;
    const uint8_t* in = ji->inode;
    // The inode must be in use and a regular file (type bits 0x8000).
    if (!ExtGet<uint16_t>(in, EXT_I_LINKS_COUNT) || (ExtGet<uint16_t>(in, EXT_I_MODE) & 0xF000) != 0x8000)
        return kBadJournalInode;
    const uint64_t size = InodeSize(in);
    // With 4096-byte blocks, anything under 1024 * 4096 = 4 MiB is refused.
    if (size / v->block_size < kMinJournalBlocks) return kJournalTooSmall;
    // The walk reads the bytes given here, not the cached inode.
    alignas(8) uint8_t raw[sizeof(e2fs_icache_entry) + sizeof ji->inode] = {};
    auto* entry = reinterpret_cast<e2fs_icache_entry*>(raw);
    // The entry lives on the stack and stands in for a cached one with one holder, so the walk
    // needs no cache slot.
    entry->refcount = 1;
    std::memcpy(entry->inode, in, sizeof ji->inode);
    e2fs_inode_ref ref{v, entry, ji->ino};
    WalkState w{sb_first_data_block(v), sb_blocks_count(v)};
    (void)e2fs_block_iterate(v, &ref, E2FS_ITER_READ_ONLY | E2FS_ITER_DATA_ONLY, nullptr, LastBlock, &w);
    // The walk's own result can be ignored because an early stop shows here. For a 4 MiB journal
    // of 4096-byte blocks last must reach 1023; at 1022 only 4190208 bytes are covered and the
    // inode is refused.
    if (uint64_t(w.last + 1) * v->block_size < size) return kJournalTooSmall;
    return 0;
}

// Frees a journal at whatever stage of construction it is. The superblock buffer is freed without
// being written, so pending changes must go through journal_buffer_release first.
void FreeJournal(CheckContext* ctx, Journal* j) {
    if (!j) return;
    // The context may still point at this journal's inode copy. The shortcuts, hooks and pointer
    // must be gone before that memory is freed, or later lookups would read freed bytes.
    if (j->inode && ctx->currentInode == j->inode->inode) {
        use_scan_shortcuts(ctx, false);
        e2fs_set_alloc_block_hook(ctx->volume, nullptr, nullptr);
        e2fs_set_alloc_stats_hook(ctx->volume, nullptr, nullptr);
        ctx->currentInode = nullptr;
        ctx->currentInodeNumber = 0;
    }
    if (j->sbBuffer) e2fs_free_mem(&j->sbBuffer);
    e2fs_free_mem(&j->inode);
    e2fs_free_mem(&j->dev); // the pair: journal, then volume
    e2fs_free_mem(&j);
}

} // namespace

// Takes the journal out of the superblock after a yes. Returns 0 when that is done or there was
// nothing to take out, and an error when the question is declined, in which case the superblock is
// left as it was.
e2fs_code fix_bad_journal_inode(CheckContext* ctx, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    const uint32_t jinum = sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM);
    const bool hasJournal = Compat(v) & EXT_COMPAT_HAS_JOURNAL;
    const bool recover = sb_incompat(v) & EXT_INCOMPAT_RECOVER;
    if (jinum || hasJournal) {
        pctx->ino = jinum;
        if (!report_problem(ctx, 0x00000F, pctx)) return kNoJournalInode;
        if (jinum && hasJournal) CheckPrint(ctx, "ext3 journal has been removed");
        SetCompat(v, EXT_COMPAT_HAS_JOURNAL, false);
        sb_put<uint32_t>(v, EXT_SB_JOURNAL_INUM, 0);
        // Only this branch flags the journal for recreation; a recover flag with no journal behind
        // it is just cleared below.
        ctx->runFlags |= CHK_RUN_JOURNAL_RECREATE;
        // The recover flag must go with the journal, since it would otherwise demand a replay from
        // a log that no longer exists.
        SetIncompat(v, EXT_INCOMPAT_RECOVER, false);
        ClearValidState(v);
        e2fs_set_super_dirty(v);
    } else if (recover) {
        if (!report_problem(ctx, 0x000017, pctx)) return E2FS_UNSUPP_FEATURE;
        SetIncompat(v, EXT_INCOMPAT_RECOVER, false);
        ClearValidState(v);
        e2fs_set_super_dirty(v);
    }
    return 0;
}

// Builds the journal in memory but does not read its superblock; load_journal does that. On
// failure everything built so far is freed and *out stays null.
e2fs_code open_journal(CheckContext* ctx, Journal** out) {
    *out = nullptr;
    e2fs_volume* v = ctx->volume;
    auto* j = static_cast<Journal*>(e2fsck_allocate_memory(ctx, sizeof(Journal), "journal"));
    if (!j) return E2FS_NO_MEMORY;
    auto* pair = static_cast<JournalDevice*>(e2fsck_allocate_memory(ctx, 2 * sizeof(JournalDevice), "kdev"));
    if (!pair) {
        FreeJournal(ctx, j);
        return E2FS_NO_MEMORY;
    }
    pair[0] = {ctx, JDEV_JOURNAL};
    pair[1] = {ctx, JDEV_VOLUME};
    // Both devices sit in one allocation, and dev must keep pointing at its start because
    // FreeJournal frees the pair through it.
    j->dev = &pair[0];
    j->fsDev = &pair[1];
    j->blockSize = v->block_size;
    if (!NullUuid(v->super + EXT_SB_JOURNAL_UUID)) {
        // A journal on another device: no channel is opened, so reading its superblock fails.
        j->sbBuffer = journal_get_buffer(j->dev, 0, 1024);
        if (!j->sbBuffer) {
            FreeJournal(ctx, j);
            return E2FS_NO_MEMORY;
        }
        j->sb = j->sbBuffer->data;
        *out = j;
        return 0;
    }
    const uint32_t jinum = sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM);
    if (!jinum) {
        FreeJournal(ctx, j);
        return kNoJournalInode;
    }
    j->inode = static_cast<JournalInode*>(e2fsck_allocate_memory(ctx, sizeof(JournalInode), "journal inode"));
    if (!j->inode) {
        FreeJournal(ctx, j);
        return E2FS_NO_MEMORY;
    }
    JournalInode* ji = j->inode;
    ji->ctx = ctx;
    ji->ino = jinum;
    // The number comes from the superblock and may be garbage, so it is checked against the inode
    // count before the cache is asked.
    e2fs_icache_entry* e = jinum <= sb_inodes_count(v) && v->icache ? v->icache->handler(jinum) : nullptr;
    if (!e) {
        FreeJournal(ctx, j);
        return kNoJournalInode;
    }
    // The smaller of the two sizes is copied: 128-byte inodes fill only part of the copy, and
    // larger ones are cut to fit it.
    const uint64_t isize = v->icache->inode_size < sizeof ji->inode ? v->icache->inode_size : sizeof ji->inode;
    std::memcpy(ji->inode, e->inode, isize);
    (void)v->icache->release(jinum);

    e2fs_code rc = ValidateJournalInode(ctx, ji);
    if (rc && v->super[EXT_SB_JNL_BACKUP_TYPE] == 1) {
        // Rebuild from the superblock's copy of the block map and serve it as the inode in hand.
        std::memset(ji->inode, 0, sizeof ji->inode);
        // The backup holds 17 little words: 0 to 14 are the block map, 15 the high half of the
        // size and 16 the low half. move_journal writes the same layout.
        std::memcpy(ji->inode + EXT_I_BLOCK, v->super + EXT_SB_JNL_BLOCKS, 15 * 4);
        ExtPut<uint32_t>(ji->inode, EXT_I_SIZE_HIGH, sb_get<uint32_t>(v, EXT_SB_JNL_BLOCKS + 15 * 4));
        ExtPut<uint32_t>(ji->inode, EXT_I_SIZE_LO, sb_get<uint32_t>(v, EXT_SB_JNL_BLOCKS + 16 * 4));
        // Mode 0x8180 is a regular file with permissions 0600. Together with one link it satisfies
        // the first test of ValidateJournalInode, which the zeroed inode would fail.
        ExtPut<uint16_t>(ji->inode, EXT_I_MODE, 0x8180);
        ExtPut<uint16_t>(ji->inode, EXT_I_LINKS_COUNT, 1);
        ctx->currentInodeNumber = jinum;
        ctx->currentInode = ji->inode;
        use_scan_shortcuts(ctx, true);
        ctx->currentInodeNumber = jinum; // the shortcuts start with none
        rc = ValidateJournalInode(ctx, ji);
        // The rebuilt inode goes to disk only after it has passed validation, and not in a
        // read-only run, which carries on with the copy in memory.
        if (!rc && !ReadOnly(ctx)) {
            if (e2fs_icache_entry* w = v->icache->handler(jinum)) {
                std::memcpy(w->inode, ji->inode, isize);
                w->dirty = 1;
                rc = v->icache->flush(jinum);
                // The entry is released even when the flush failed, and the first error is the one
                // kept.
                const e2fs_code released = v->icache->release(jinum);
                if (!rc) rc = released;
            }
        }
    }
    if (rc) {
        FreeJournal(ctx, j);
        return rc;
    }
    const uint64_t blocks = InodeSize(ji->inode) / v->block_size;
    j->maxLen = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(blocks);
    // This has to come before journal_get_buffer, which stores the channel in the buffer; set
    // later, the buffer would have none and its read would fail.
    ctx->journalChannel = v->channel;
    uint32_t start = 0;
    // Log block 0 holds the journal superblock, and start receives its place on the volume.
    rc = journal_map_block(j, 0, &start);
    if (!rc) {
        j->sbBuffer = journal_get_buffer(j->dev, start, int(v->block_size));
        if (!j->sbBuffer) rc = E2FS_NO_MEMORY;
    }
    if (rc) {
        FreeJournal(ctx, j);
        return rc;
    }
    // sb points into the buffer's data, so edits made through it reach the disk only once the
    // buffer is marked dirty and written.
    j->sb = j->sbBuffer->data;
    *out = j;
    return 0;
}

// Reads and checks the journal superblock, then copies its log position into the journal. A 0
// result does not always mean a usable journal: the caller must look at removed first.
e2fs_code load_journal(Journal* j) {
    CheckContext* ctx = j->sbBuffer->ctx;
    e2fs_volume* v = ctx->volume;
    if (!journal_buffer_is_current(j->sbBuffer)) {
        journal_buffer_wait(j->sbBuffer);
        if (j->sbBuffer->error) return j->sbBuffer->error;
    }
    uint8_t* sb = j->sb;
    ProblemContext p;
    clear_problem_context(&p);
    // Without the magic nothing else in the block can be trusted, so the choice is to remove the
    // journal or give up.
    if (api::GetBe32(sb, 0) != EXT_JOURNAL_MAGIC) {
        const e2fs_code rc = fix_bad_journal_inode(ctx, &p);
        if (!rc) j->removed = 1;
        return rc;
    }
    const uint32_t type = api::GetBe32(sb, EXT_JSB_BLOCKTYPE);
    // A yes zeroes the block from the feature words to its end, so later tests in this function
    // read zeros there. A no leaves the fields alone and those tests judge them as they are.
    const auto clearV2Fields = [&] {
        if (!report_problem(ctx, 0x00002A, &p)) return;
        std::memset(sb + EXT_JSB_FEATURE_COMPAT, 0, j->blockSize - EXT_JSB_FEATURE_COMPAT);
        journal_buffer_mark_dirty(j->sbBuffer);
    };
    switch (type) {
    case EXT_JBLOCK_SUPER_V1:
        j->version = 1;
        if (api::GetBe32(sb, EXT_JSB_FEATURE_COMPAT) || api::GetBe32(sb, EXT_JSB_FEATURE_INCOMPAT) ||
            api::GetBe32(sb, EXT_JSB_FEATURE_RO_COMPAT) || api::GetBe32(sb, kJsbUsers))
            clearV2Fields();
        break;
    case EXT_JBLOCK_SUPER_V2:
        j->version = 2;
        // A journal inside the volume cannot have several users, so a count above 1 is offered for
        // clearing. The count is then read again: 0 after a yes goes on, while a refusal or a
        // journal on another device ends as unsupported.
        if (api::GetBe32(sb, kJsbUsers) > 1 && NullUuid(v->super + EXT_SB_JOURNAL_UUID)) clearV2Fields();
        if (api::GetBe32(sb, kJsbUsers) > 1) {
            (void)report_problem(ctx, 0x000010, &p);
            return kUnsupportedJournal;
        }
        break;
    // These are valid log blocks sitting where the superblock belongs, so rebuilding it is the way
    // out. Types not known here may come from a newer format and count as unsupported.
    case EXT_JBLOCK_DESCRIPTOR:
    case EXT_JBLOCK_COMMIT:
    case EXT_JBLOCK_REVOKE: return kNoJournalSuper;
    default: return kUnsupportedJournal;
    }
    if (j->version == 2) {
        // Incompatible bits 0x1 and 0x4 are accepted, so a value of 0x5 passes and 0x2 is refused.
        // For the read-only compatible word any set bit is refused.
        if (api::GetBe32(sb, EXT_JSB_FEATURE_INCOMPAT) & ~uint32_t(0x1 | 0x4)) return E2FS_UNSUPP_FEATURE;
        if (api::GetBe32(sb, EXT_JSB_FEATURE_RO_COMPAT)) return E2FS_RO_UNSUPP_FEATURE;
    }
    if (api::GetBe32(sb, EXT_JSB_BLOCKSIZE) != j->blockSize) return kNoJournalSuper;
    const uint32_t maxLen = api::GetBe32(sb, EXT_JSB_MAXLEN);
    // The superblock may claim less than the inode holds but not more: with 1024 blocks in the
    // inode, a claim of 1000 is taken over and 2048 is rejected.
    if (maxLen > j->maxLen) return kNoJournalSuper; // journal too short
    j->maxLen = maxLen;
    const uint32_t first = api::GetBe32(sb, EXT_JSB_FIRST);
    // A log that starts at or past its end has nothing a pass could walk.
    if (first == 0 || first >= maxLen) return kNoJournalSuper;
    j->tailSequence = j->transactionSequence = api::GetBe32(sb, EXT_JSB_SEQUENCE);
    // A start of 0 means the log is empty. last is one past the final log block.
    j->tail = api::GetBe32(sb, EXT_JSB_START);
    j->first = first;
    j->last = maxLen;
    return 0;
}

// With drop set, changes still in the buffer are thrown away. Otherwise a writable run stores the
// next sequence number, and with reset also marks the log empty.
void release_journal(CheckContext* ctx, Journal* j, bool reset, bool drop) {
    if (!j) return;
    if (j->sbBuffer) {
        if (drop) {
            j->sbBuffer->dirty = 0;
        } else if (!ReadOnly(ctx)) {
            api::PutBe32(j->sb, EXT_JSB_SEQUENCE, j->transactionSequence);
            if (reset) api::PutBe32(j->sb, EXT_JSB_START, 0);
            journal_buffer_mark_dirty(j->sbBuffer);
        }
        // The buffer is written here, so this must come before the channel is closed. Clearing the
        // pointer keeps FreeJournal from freeing it a second time.
        journal_buffer_release(j->sbBuffer);
        j->sbBuffer = nullptr;
    }
    // A journal inside the volume borrows the volume's channel, which has to stay open; only a
    // separate channel is closed.
    if (ctx->journalChannel && (!ctx->volume || ctx->journalChannel != ctx->volume->channel))
        (void)ctx->journalChannel->manager->close(ctx->journalChannel);
    ctx->journalChannel = nullptr;
    FreeJournal(ctx, j);
}

// Opens and loads the journal, then settles any disagreement between it and the superblock flags.
// Returns 0 when the check can go on, with or without a journal, and an error when it was left
// unrepaired. Once open_journal has succeeded, each way out passes through release_journal.
e2fs_code check_journal(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    const bool hasJournal = Compat(v) & EXT_COMPAT_HAS_JOURNAL;
    const bool recover = sb_incompat(v) & EXT_INCOMPAT_RECOVER;
    const uint32_t jinum = sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM);
    // Any single trace of a journal, even a stray device number, is enough to go on and look.
    if (!hasJournal && !recover && !jinum && !sb_get<uint32_t>(v, EXT_SB_JOURNAL_DEV) && NullUuid(v->super + EXT_SB_JOURNAL_UUID))
        return 0;
    ProblemContext p;
    clear_problem_context(&p);
    p.num = jinum;
    Journal* j = nullptr;
    e2fs_code rc = open_journal(ctx, &j);
    if (rc) {
        if (rc == kNoJournalInode || rc == kJournalNotBlock || rc == kJournalTooSmall || rc == kBadJournalInode)
            return fix_bad_journal_inode(ctx, &p);
        return rc;
    }
    rc = load_journal(j);
    if (rc == 0 && j->removed) {
        // The block was not a journal superblock, so it is dropped rather than stamped with a
        // sequence number.
        release_journal(ctx, j, false, true);
        return 0;
    }
    if (rc == 0) {
        bool reset = false;
        if (!hasJournal) {
            p.str = "inode";
            // The journal loads but the superblock does not announce it. A no keeps the journal
            // and sets the missing flag. A yes wipes the journal fields, though a pending recover
            // flag needs a second yes first.
            if (!report_problem(ctx, 0x000016, &p)) {
                if (!ReadOnly(ctx)) {
                    SetCompat(v, EXT_COMPAT_HAS_JOURNAL, true);
                    e2fs_set_super_dirty(v);
                    v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
                }
            } else if (!recover || report_problem(ctx, 0x000017, &p)) {
                sb_put<uint32_t>(v, EXT_SB_JOURNAL_INUM, 0);
                sb_put<uint32_t>(v, EXT_SB_JOURNAL_DEV, 0);
                std::memset(v->super + EXT_SB_JOURNAL_UUID, 0, 16);
                SetIncompat(v, EXT_INCOMPAT_RECOVER, false);
                // Valid state goes when a replay was pending or the inode is a reserved one. With
                // a first ordinary inode of 11, journal inode 8 clears it, while inode 20 without
                // recover does not.
                if (recover || jinum < sb_first_ino(v)) ClearValidState(v);
                e2fs_set_super_dirty(v);
            }
        }
        // A nonzero start means the log holds transactions, yet the superblock asks for no replay.
        // The flags are read again because the block above may have changed them.
        if ((Compat(v) & EXT_COMPAT_HAS_JOURNAL) && !(sb_incompat(v) & EXT_INCOMPAT_RECOVER) &&
            api::GetBe32(j->sb, EXT_JSB_START) != 0) {
            (void)report_problem(ctx, 0x000018, &p);
            // A yes sets the recover flag so that the log gets replayed. After a no, a yes to the
            // next question discards the log instead: reset makes release_journal write a start of
            // 0.
            if (report_problem(ctx, ctx->superblock ? 0x00002C : 0x00002B, &p)) {
                ctx->options |= CHK_OPT_JOURNAL_ANYWAY;
                SetIncompat(v, EXT_INCOMPAT_RECOVER, true);
                e2fs_set_super_dirty(v);
            } else if (report_problem(ctx, 0x000019, &p)) {
                ClearValidState(v);
                e2fs_set_super_dirty(v);
                reset = true;
            }
        }
        release_journal(ctx, j, reset, false);
        return 0;
    }
    if (rc == E2FS_UNSUPP_FEATURE || rc == E2FS_RO_UNSUPP_FEATURE || rc == kUnsupportedJournal) {
        const uint32_t code = rc == E2FS_UNSUPP_FEATURE ? 0x000026 : rc == E2FS_RO_UNSUPP_FEATURE ? 0x000025 : 0x000027;
        (void)report_problem(ctx, code, &p);
        // On abort the journal is dropped unwritten, leaving a format this code does not know as
        // it was. Without an abort the case goes on as a bad superblock, and rebuilding is
        // offered.
        if (ctx->runFlags & CHK_RUN_ABORT) { // a yes to "Abort"
            release_journal(ctx, j, false, true);
            return rc;
        }
        rc = kNoJournalSuper;
    }
    if (rc == kNoJournalSuper) {
        if (Compat(v) & EXT_COMPAT_HAS_JOURNAL) {
            if (report_problem(ctx, 0x000015, &p)) {
                uint8_t* sb = j->sb;
                if (api::GetBe32(sb, 0) != EXT_JOURNAL_MAGIC || api::GetBe32(sb, EXT_JSB_BLOCKTYPE) != EXT_JBLOCK_SUPER_V2) {
                    api::PutBe32(sb, 0, EXT_JOURNAL_MAGIC);
                    api::PutBe32(sb, EXT_JSB_BLOCKTYPE, EXT_JBLOCK_SUPER_V2);
                }
                // Magic and block type are kept and all from byte 12 on is zeroed. That also sets
                // the start to 0, which marks the new log as empty.
                std::memset(sb + 12, 0, j->blockSize - 12);
                api::PutBe32(sb, EXT_JSB_BLOCKSIZE, j->blockSize);
                api::PutBe32(sb, EXT_JSB_MAXLEN, j->maxLen);
                // Block 0 is the superblock itself, so the log begins at block 1.
                api::PutBe32(sb, EXT_JSB_FIRST, 1);
                uint8_t id[16];
                CheckRandomId(id);
                // Four random words folded into one give a sequence number that old transactions
                // still lying in the log are unlikely to match, so a replay would not take them
                // for new ones.
                api::PutBe32(sb, EXT_JSB_SEQUENCE,
                             api::GetBe32(id, 0) ^ api::GetBe32(id, 4) ^ api::GetBe32(id, 8) ^ api::GetBe32(id, 12));
                journal_buffer_mark_dirty(j->sbBuffer);
                // Written now because the release at the end drops the buffer. The error is also
                // read before that release frees it.
                journal_buffers_rw(JBUF_WRITE, 1, &j->sbBuffer);
                j->transactionSequence = 1;
                const bool wasRecover = sb_incompat(v) & EXT_INCOMPAT_RECOVER;
                SetIncompat(v, EXT_INCOMPAT_RECOVER, false);
                // A journal rebuilt this way may have lost transactions, so a volume marked valid
                // or awaiting replay loses its valid mark.
                if (wasRecover || (sb_get<uint16_t>(v, EXT_SB_STATE) & 1)) ClearValidState(v);
                e2fs_set_super_dirty(v);
                rc = j->sbBuffer->error;
            }
        } else {
            // With no journal flag there is nothing worth rebuilding, so the leftover fields are
            // offered for removal, and a refusal keeps the error.
            rc = fix_bad_journal_inode(ctx, &p) ? kNoJournalSuper : 0;
        }
    }
    release_journal(ctx, j, false, true);
    return rc;
}

// First brings the superblock's backup of the journal inode up to date, then moves a journal that
// is a visible root file to inode 8. The blocks stay where they are; only the inode that owns them
// changes.
void move_journal(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (ReadOnly(ctx) || !(Compat(v) & EXT_COMPAT_HAS_JOURNAL)) return;
    const uint32_t jinum = sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM);
    if (!jinum || jinum > sb_inodes_count(v)) return;
    uint8_t inode[256] = {};
    const uint64_t isize = v->icache->inode_size < sizeof inode ? v->icache->inode_size : sizeof inode;
    {
        e2fs_icache_entry* e = v->icache->handler(jinum);
        if (!e) return;
        std::memcpy(inode, e->inode, isize);
        (void)v->icache->release(jinum);
    }
    ProblemContext p;
    clear_problem_context(&p);
    uint8_t* backup = v->super + EXT_SB_JNL_BLOCKS;
    // The backup is written when there is none (type 0) or when its block map differs from the
    // inode's. Any other type is left alone.
    if (v->super[EXT_SB_JNL_BACKUP_TYPE] == 0 ||
        (v->super[EXT_SB_JNL_BACKUP_TYPE] == 1 && std::memcmp(backup, inode + EXT_I_BLOCK, 15 * 4) != 0)) {
        if (report_problem(ctx, 0x00002D, &p)) {
            std::memcpy(backup, inode + EXT_I_BLOCK, 15 * 4);
            ExtPut<uint32_t>(backup, 15 * 4, ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH));
            ExtPut<uint32_t>(backup, 16 * 4, ExtGet<uint32_t>(inode, EXT_I_SIZE_LO));
            v->super[EXT_SB_JNL_BACKUP_TYPE] = 1;
            e2fs_set_super_dirty(v);
        }
    }
    // Nothing to move when the journal is already in inode 8. With a link count other than 1,
    // removing one name could leave others pointing at a cleared inode.
    if (jinum == 8 || ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT) != 1) return;
    static const char* const kNames[] = {".journal", "journal", ".journal.dat", "journal.dat"};
    const char* name = nullptr;
    e2fs_icache_entry* root = v->icache->handler(2);
    if (!root) return;
    e2fs_inode_ref rootRef{v, root, 2};
    for (const char* n : kNames) {
        uint32_t found = 0;
        // The name alone is not enough: it must lead to the journal's inode number, or an
        // unrelated file called journal would be unlinked.
        if (e2fs_lookup(v, &rootRef, n, uint32_t(std::strlen(n)), nullptr, &found) == 0 && found == jinum) {
            name = n;
            break;
        }
    }
    // The inode bitmap is changed in the last step, so it is loaded before anything is touched and
    // a failure here costs nothing.
    if (!name || e2fs_read_bitmaps(v)) {
        (void)v->icache->release(2);
        return;
    }
    p.str = name;
    if (!report_problem(ctx, 0x000028, &p)) {
        (void)v->icache->release(2);
        return;
    }
    // From here each step runs only if the one before succeeded: remove the name, fill inode 8,
    // point the superblock at it, retire the old inode, then correct the counts.
    e2fs_code rc = e2fs_unlink(v, &rootRef, name, uint32_t(std::strlen(name)), 0);
    const e2fs_code released = v->icache->release(2);
    if (!rc) rc = released;
    if (!rc) {
        if (e2fs_icache_entry* moved = v->icache->create(8)) {
            // The copy taken at the start is used, complete with its block map and link count of
            // 1.
            std::memcpy(moved->inode, inode, isize);
            moved->dirty = 1;
            moved->had_links = 1;
            rc = v->icache->flush(8);
            const e2fs_code r2 = v->icache->release(8);
            if (!rc) rc = r2;
        } else {
            rc = E2FS_NO_MEMORY;
        }
    }
    if (!rc) {
        // The superblock is switched only after inode 8 has been flushed, so it does not name an
        // inode that was never written.
        sb_put<uint32_t>(v, EXT_SB_JOURNAL_INUM, 8);
        e2fs_set_super_dirty(v);
        if (e2fs_icache_entry* old = v->icache->handler(jinum)) {
            ExtPut<uint16_t>(old->inode, EXT_I_LINKS_COUNT, 0);
            ExtPut<uint32_t>(old->inode, 0x14, uint32_t(ctx->now)); // i_dtime
            old->dirty = 1;
            old->had_links = 0; // its blocks now belong to inode 8: nothing is freed on release
            rc = v->icache->flush(jinum);
            const e2fs_code r2 = v->icache->release(jinum);
            if (!rc) rc = r2;
        } else {
            rc = E2FS_BAD_INODE_NUM;
        }
    }
    if (!rc) {
        (void)e2fs_unmark_bit(v->inode_map, jinum);
        v->flags |= E2FS_VOL_IMAP_DIRTY | E2FS_VOL_CHANGED;
        uint32_t group = 0;
        e2fs_group_of_inode(v, jinum, &group, nullptr);
        // The cleared bitmap bit must be matched by one more free inode in both the group and the
        // superblock. The checksum covers the descriptor, so it is updated after the count.
        e2fs_group_desc* gd = group_desc(v, group);
        gd->bg_free_inodes_count = uint16_t(gd->bg_free_inodes_count + 1);
        e2fs_update_group_checksum(v, group);
        sb_put<uint32_t>(v, EXT_SB_FREE_INODES, sb_get<uint32_t>(v, EXT_SB_FREE_INODES) + 1);
        return;
    }
    // Reached when a step failed after the yes, perhaps with the name already gone. Clearing the
    // valid state keeps a half-done move from passing as a clean volume.
    p.error = rc;
    (void)report_problem(ctx, 0x000029, &p);
    ClearValidState(v);
    e2fs_set_super_dirty(v);
}

} // namespace VORN::E2fs
