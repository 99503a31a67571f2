// Journal recovery for the check: a scan pass finds the committed
// transactions (checking commit checksums where the journal keeps them), a
// revoke pass collects the revoked blocks, a replay pass writes the logged
// blocks into the volume; then the journal is marked empty and the volume
// opened afresh. Every tag's target must lie inside the volume and every
// revoke record inside its block: a log that says otherwise is corrupt and
// nothing of it is replayed.
#include <cstring>
#include "api/byteorder.h"
#include "extchk_journal.h"
#include "fslib/crc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/extjbd.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

constexpr int kEio = -5, kEnomem = -12, kEinval = -22;
// A tag is two big-endian words, the target block at offset 0 and the flags at offset 4.
constexpr uint32_t kTagBytes = 8;
// The header holds the magic at offset 0, the block type at 4 and the transaction number at 8;
// tags start right behind it.
constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kJsbErrno = EXT_JSB_ERRNO;

// The signed difference keeps the order right when transaction numbers wrap: for a = 2 and b =
// 0xFFFFFFFE, a - b is 4, so a counts as the later one.
bool TidGeq(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

// Past the log's last block the log goes on at its first (the load keeps first < last).
uint32_t Wrap(const Journal* j, uint64_t block) {
    // With first = 1 and last = 1024, block 1026 becomes 1 + 2 % 1023 = 3. The modulo also covers
    // jumps over several blocks at once, and the fallback span of 1 keeps it from dividing by
    // zero.
    if (block < j->last) return uint32_t(block);
    const uint64_t span = j->last > j->first ? j->last - j->first : 1;
    return uint32_t(j->first + (block - j->last) % span);
}

CheckContext* CtxOf(const Journal* j) { return j->dev->ctx; }

// The feature words exist only in a version 2 journal superblock, so the version has to be tested
// before they are read.
bool WithChecksums(const Journal* j) {
    return j->version == 2 && (api::GetBe32(j->sb, EXT_JSB_FEATURE_COMPAT) & EXT_JCOMPAT_CHECKSUM);
}

// Walks a descriptor's tags within its block; fn(block, flags) answers false to stop.
template <typename Fn>
uint32_t ForEachTag(const Journal* j, const uint8_t* desc, Fn fn) {
    // The result counts the tags visited, including one at which fn stopped. Each tag stands for
    // one data block behind the descriptor, so the passes use the count to step over that data.
    uint32_t at = kHeaderBytes, n = 0;
    while (at + kTagBytes <= j->blockSize) {
        const uint32_t block = api::GetBe32(desc, at);
        const uint32_t flags = api::GetBe32(desc, at + 4);
        ++n;
        if (!fn(block, flags)) break;
        at += kTagBytes;
        // A tag without the same-UUID flag is followed by a 16-byte UUID, so the next tag starts
        // 24 bytes on instead of 8. If no tag carries the last flag, the loop ends where a whole
        // tag no longer fits in the block.
        if (!(flags & EXT_JTAG_SAME_UUID)) at += 16;
        if (flags & EXT_JTAG_LAST) break;
    }
    return n;
}

// For buffers that were only read from the log: the memory is simply freed. Changed volume buffers
// go through journal_buffer_release instead.
void Release(JournalBuffer* b) { e2fs_free_mem(&b); }

} // namespace

uint32_t journal_crc32(uint32_t seed, const void* data, uint64_t length) { return Crc32Msb(seed, data, length); }

int read_journal_block(JournalBuffer** out, Journal* j, uint32_t logBlock) {
    *out = nullptr;
    // Log block numbers are relative to the journal inode, so its length is the bound to test
    // before the number is mapped to a volume block.
    if (logBlock >= j->maxLen) {
        e2fs_report("JBD", kEio, "corrupted journal superblock\n");
        return kEio;
    }
    uint32_t block = 0;
    if (const e2fs_code rc = journal_map_block(j, logBlock, &block)) {
        e2fs_report("JBD", rc, "bad block at offset2 %u\n", logBlock);
        // Mapping errors may be positive library codes, while recovery works with negative
        // numbers, so the sign is turned here.
        return int(rc > 0 ? -rc : rc);
    }
    JournalBuffer* b = journal_get_buffer(j->dev, block, int(j->blockSize));
    // Callers tell this code from the others: the replay pass gives up on lack of memory but
    // carries on past a block it can't read.
    if (!b) return kEnomem;
    journal_buffers_rw(JBUF_READ, 1, &b);
    if (b->error) {
        e2fs_report("JBD", b->error, "failed to read block at offset %u\n", logBlock);
        Release(b);
        return kEio;
    }
    *out = b;
    return 0;
}

// All three passes walk the log in the same way from the tail and differ in what they do with each
// block. The scan sets info->endTransaction, which the other two need as their limit, so it has to
// run first.
int journal_pass(Journal* j, RecoveryInfo* info, int pass) {
    CheckContext* ctx = CtxOf(j);
    const uint32_t volumeBlocks = sb_blocks_count(ctx->volume);
    uint32_t nextLog = j->tail;
    uint32_t nextCommit = j->transactionSequence;
    uint32_t crc = 0xFFFFFFFFu;
    bool endKnown = false; // the scan met a bad commit
    int result = 0;
    if (pass == JPASS_SCAN) info->startTransaction = nextCommit;
    // Each block read moves the log on by one; no honest pass reads the log
    // more than once round (plus the blocks of the last descriptor).
    const uint64_t limit = 2 * uint64_t(j->last) + 16;
    // Counts log blocks read and, where data is skipped without reading, the skipped ones too, so
    // that a log that loops still reaches the limit.
    uint64_t reads = 0;
    const auto next = [&](JournalBuffer** b) {
        if (++reads > limit) return kEio;
        const int rc = read_journal_block(b, j, nextLog);
        // The position moves on even when the read failed. This lets the replay pass skip an
        // unreadable data block and still pair the next tag with its own block.
        nextLog = Wrap(j, uint64_t(nextLog) + 1);
        return rc;
    };
    for (;;) {
        // The end is exclusive: with a start of 7 and an end of 9, transactions 7 and 8 are
        // handled. If both are equal, nothing is read. The scan has no end yet and runs until the
        // log stops making sense.
        if (pass != JPASS_SCAN && TidGeq(nextCommit, info->endTransaction)) break;
        JournalBuffer* b = nullptr;
        if (const int rc = next(&b)) return rc;
        const uint8_t* d = b->data;
        const uint32_t type = api::GetBe32(d, 4);
        // A wrong magic or transaction number is the normal end of the log, as what follows may be
        // left from an earlier round. It is no error for the scan; the later passes compare where
        // they stopped with the scan's end.
        if (api::GetBe32(d, 0) != EXT_JOURNAL_MAGIC || api::GetBe32(d, 8) != nextCommit) {
            Release(b);
            break;
        }
        if (type == EXT_JBLOCK_DESCRIPTOR) {
            if (pass == JPASS_SCAN) {
                // A tag that names a block outside the volume makes the whole log suspect.
                bool outside = false;
                const uint32_t tags = ForEachTag(j, d, [&](uint32_t block, uint32_t) {
                    outside = outside || block >= volumeBlocks;
                    return true;
                });
                if (outside) {
                    e2fs_report("JBD", kEio, "bad block at offset2 %u\n", nextLog);
                    Release(b);
                    return kEio;
                }
                // The checksum runs over the descriptor and then its data blocks in log order, so
                // the data must be read here. Once a bad commit has fixed the end, no later
                // checksum matters and the data is skipped.
                if (WithChecksums(j) && !endKnown) {
                    crc = journal_crc32(crc, d, j->blockSize);
                    for (uint32_t t = 0; t < tags; ++t) {
                        JournalBuffer* data = nullptr;
                        if (const int rc = next(&data)) {
                            Release(b);
                            return rc;
                        }
                        crc = journal_crc32(crc, data->data, j->blockSize);
                        Release(data);
                    }
                } else {
                    // The position is already past the descriptor, so adding the tag count lands
                    // on the block behind the last data block.
                    nextLog = Wrap(j, uint64_t(nextLog) + tags);
                    reads += tags;
                }
            } else if (pass == JPASS_REVOKE) {
                const uint32_t tags = ForEachTag(j, d, [](uint32_t, uint32_t) { return true; });
                nextLog = Wrap(j, uint64_t(nextLog) + tags);
                reads += tags;
            } else {
                // Two kinds of error are kept apart: failure ends the pass at once, while result
                // remembers a read error and lets the remaining blocks be replayed before it is
                // returned.
                int failure = 0;
                (void)ForEachTag(j, d, [&](uint32_t block, uint32_t flags) {
                    JournalBuffer* data = nullptr;
                    const int rc = next(&data);
                    if (rc == kEnomem) {
                        failure = rc;
                        return false;
                    }
                    if (rc) {
                        e2fs_report("JBD", rc, "IO while recovering block %lu\n", (unsigned long)block);
                        result = rc;
                        return true;
                    }
                    if (block >= volumeBlocks) { // the scan refused such logs; never write past the volume
                        Release(data);
                        failure = kEio;
                        return false;
                    }
                    // The data block has been read by now although it may be dropped; without that
                    // read, the following tags would be paired with the wrong blocks.
                    if (revoke_test(j->revoke, block, int32_t(nextCommit))) {
                        ++info->revokeHits;
                        Release(data);
                        return true;
                    }
                    // The target is a volume block number and is used as it stands, unlike log
                    // blocks, which are mapped through the journal inode.
                    JournalBuffer* target = journal_get_buffer(j->fsDev, block, int(j->blockSize));
                    if (!target) {
                        e2fs_report("JBD", kEnomem, "Out of memory\n");
                        Release(data);
                        failure = kEnomem;
                        return false;
                    }
                    std::memcpy(target->data, data->data, j->blockSize);
                    // A data block that began with the journal magic was logged with those four
                    // bytes altered, so that it couldn't be taken for a log header. They are put
                    // back in the copy that goes to the volume.
                    if (flags & EXT_JTAG_ESCAPED) api::PutBe32(target->data, 0, EXT_JOURNAL_MAGIC);
                    journal_buffer_mark_dirty(target);
                    journal_buffer_set_current(target);
                    journal_buffer_release(target);
                    ++info->replayed;
                    Release(data);
                    return true;
                });
                if (failure) {
                    Release(b);
                    return failure;
                }
            }
            Release(b);
            continue;
        }
        if (type == EXT_JBLOCK_COMMIT) {
            if (pass == JPASS_SCAN && WithChecksums(j)) {
                // A further commit after the bad one shows that the bad one wasn't simply the
                // unfinished tail of the log, so it is recorded as failed.
                if (endKnown) {
                    j->failedCommit = info->endTransaction;
                    Release(b);
                    break;
                }
                const uint8_t ctype = d[12], csize = d[13];
                const uint32_t found = api::GetBe32(d, 16);
                // Two forms are accepted: a 4-byte checksum of type 1 that equals the computed
                // one, or type, size and value all zero, which means the commit carries none.
                const bool good = (ctype == 1 && csize == 4 && found == crc) || (ctype == 0 && csize == 0 && found == 0);
                if (!good) {
                    // As the end is exclusive, the bad transaction itself is left out: if 7 and 8
                    // are good and 9 is bad, the end is 9 and only 7 and 8 are replayed.
                    info->endTransaction = nextCommit;
                    endKnown = true;
                    // Without this feature bit the scan stops at the bad commit and records it.
                    // With it the scan goes on, to see whether another commit follows.
                    if (!(api::GetBe32(j->sb, EXT_JSB_FEATURE_INCOMPAT) & 0x4)) {
                        j->failedCommit = nextCommit;
                        Release(b);
                        break;
                    }
                }
                // Each transaction has its own checksum, so the next one starts again from the
                // seed.
                crc = 0xFFFFFFFFu;
            }
            Release(b);
            ++nextCommit;
            continue;
        }
        if (type == EXT_JBLOCK_REVOKE) {
            if (pass == JPASS_REVOKE) {
                // The count is in bytes and includes the 16 bytes before the first record: a count
                // of 24 means two records, at offsets 16 and 20.
                const uint32_t count = api::GetBe32(d, 12);
                if (count > j->blockSize || count < 16) {
                    Release(b);
                    return kEinval;
                }
                for (uint32_t at = 16; at + 4 <= count; at += 4) {
                    if (revoke_set(j->revoke, api::GetBe32(d, at), int32_t(nextCommit))) {
                        Release(b);
                        return kEnomem;
                    }
                    ++info->revokes;
                }
            }
            Release(b);
            continue;
        }
        Release(b);
        break;
    }
    if (pass == JPASS_SCAN) {
        // After the last good commit nextCommit is already one higher, which is the exclusive end.
        // An empty log leaves it at the start.
        if (!endKnown) info->endTransaction = nextCommit;
    } else if (nextCommit != info->endTransaction) {
        e2fs_report("JBD", kEio, "recovery pass %d ended at transaction %u, expected %u\n", pass, nextCommit,
                    info->endTransaction);
        // An earlier read error is kept, as it says more than the mismatch.
        if (!result) result = kEio;
    }
    return result;
}

int recover_journal(Journal* j) {
    // A tail of 0 marks a journal with nothing to replay; only the transaction number moves on.
    if (j->tail == 0) {
        j->transactionSequence = api::GetBe32(j->sb, EXT_JSB_SEQUENCE) + 1;
        return 0;
    }
    RecoveryInfo info{};
    int rc = journal_pass(j, &info, JPASS_SCAN);
    // Only the replay pass writes to the volume, so an error in the scan or the revoke pass leaves
    // its blocks untouched.
    if (!rc) rc = journal_pass(j, &info, JPASS_REVOKE);
    if (!rc) rc = journal_pass(j, &info, JPASS_REPLAY);
    // Starting one past the end keeps old log blocks from matching the next transaction: with an
    // end of 9, the new number is 10.
    j->transactionSequence = info.endTransaction + 1;
    revoke_clear(j->revoke);
    // The sync is done even after a failed replay, since some blocks may have been written. Its
    // own error counts only when there was none before.
    const e2fs_code synced = journal_sync_device(j->fsDev);
    if (!rc && synced) rc = kEio;
    return rc;
}

// Replaces ctx->volume on the way, so callers must fetch the volume and everything reached through
// it again afterwards. Only the read-only return keeps the old handle.
e2fs_code run_journal(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    CheckPrint(ctx, "recovering journal");
    if (ctx->options & CHK_OPT_READ_ONLY) {
        CheckPrint(ctx, "error recovering while readonly");
        return E2FS_FILE_RO;
    }
    // The old handle is freed below, and superblock changes held only in memory would be lost with
    // it.
    if (v->flags & E2FS_VOL_SUPER_DIRTY) (void)e2fs_flush(v, false);

    e2fs_code result = 0;
    bool errorsState = false; // carried over the re-open
    Journal* j = nullptr;
    e2fs_code rc = open_journal(ctx, &j);
    if (!rc) rc = load_journal(j);
    if (!rc && j->removed) rc = kEinval; // nothing left to replay from
    if (!rc) {
        if (revoke_create(&j->revoke, 1024)) {
            rc = kEnomem;
        } else {
            rc = recover_journal(j);
            if (!rc && j->failedCommit) {
                ProblemContext p;
                clear_problem_context(&p);
                // The problem's inode field carries a transaction number here.
                p.ino = j->failedCommit;
                (void)report_problem(ctx, 0x00003A, &p);
                errorsState = true;
            }
            // An error noted in the journal superblock is moved to the volume's state: it is
            // cleared here and set again on the new handle below.
            if (api::GetBe32(j->sb, kJsbErrno)) {
                errorsState = true;
                api::PutBe32(j->sb, kJsbErrno, 0);
                journal_buffer_mark_dirty(j->sbBuffer);
            }
            revoke_destroy(&j->revoke);
        }
        // Recovery returns negative numbers and this function positive codes, so -5 becomes 5.
        result = -rc;
        release_journal(ctx, j, true, false);
    } else {
        result = rc;
        release_journal(ctx, j, false, true);
    }
    if (v->channel) (void)v->channel->manager->flush(v->channel);

    // What the replay wrote is on disk, the handle's copies are stale: open afresh.
    e2fs_free_volume(v);
    // Cleared at once, so that the fatal exit after a failed re-open doesn't find the freed
    // handle.
    ctx->volume = nullptr;
    e2fs_volume* nv = nullptr;
    rc = e2fs_open("", ctx->ioName, ctx->openFlags, ctx->superblock, ctx->backupBlockSize, &rw_block, &nv, ctx->log);
    if (rc) {
        if (nv) e2fs_free_volume(nv);
        e2fs_report("run_journal", rc, "while trying to re-open %s", ctx->deviceName);
        CheckFatal(ctx, nullptr);
        return ExtError(136);
    }
    ctx->volume = nv;
    // The new handle knows nothing of the check; its context, clock, flags and error handlers have
    // to be set again before it is used.
    nv->context = ctx;
    nv->fixed_time = ctx->now;
    nv->flags |= E2FS_VOL_PRIMARY_ONLY;
    install_error_handlers(nv->channel);
    // This has to follow the re-open, because the superblock has just been read from disk with the
    // flag still in it.
    sb_put<uint32_t>(nv, EXT_SB_FEATURE_INCOMPAT, sb_incompat(nv) & ~EXT_INCOMPAT_RECOVER);
    uint16_t state = sb_get<uint16_t>(nv, EXT_SB_STATE);
    // A failed recovery takes away the clean bit, while noted journal errors set the error bit;
    // both can happen in one run.
    if (result) state = uint16_t(state & ~1u);
    if (errorsState) state |= 0x2;
    sb_put<uint16_t>(nv, EXT_SB_STATE, state);
    // The channel keeps no transfer statistics: the written-kilobytes count stays as it was.
    e2fs_set_super_dirty(nv);
    return result;
}

} // namespace VORN::E2fs
