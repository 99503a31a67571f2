// /lost+found: found once per check or made (one block, mode 0700, two
// links), unattached inodes linked into it as "#<inode>", the link counts
// kept in step with the checker's stores, and directories grown block by block.
#include "extchk_lostfound.h"
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include "extchk_stores.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
namespace Ext = ExtFS2;

constexpr char kName[] = "lost+found";
constexpr uint32_t kNameLength = sizeof kName - 1;
// The directory type 0x4000 plus the permission bits 0x1C0, which is 0700 in octal.
constexpr uint16_t kLostFoundMode = 0x41C0;

// A held inode of the volume's cache; released (and written when changed) at scope end.
struct Held {
    // Without a cache, or when the inode can't be had, the entry is null. Test the object before
    // calling inode(), which doesn't check.
    Held(e2fs_volume* v, uint32_t ino) : ref{v, v && v->icache ? v->icache->handler(ino) : nullptr, ino} {}
    ~Held() {
        if (ref.entry) (void)ref.volume->icache->release(ref.ino);
    }
    // A copy would release the same cache entry twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const { return ref.entry != nullptr; }
    uint8_t* inode() const { return ref.entry->inode; }
    e2fs_inode_ref ref;
};

// Undoes the allocations of a lost+found that could not be made whole.
void ReleaseNew(CheckContext* ctx, uint32_t block, uint32_t ino) {
    // A block or inode of 0 means that it was never allocated, so each failure point passes just
    // what it has taken so far.
    e2fs_volume* v = ctx->volume;
    if (block) ext2fs_block_alloc_stats(v, block, -1);
    if (ino) {
        for (e2fs_bitmap* map : {ctx->usedInodes, ctx->dirInodes})
            if (map) (void)e2fs_unmark_bit(map, ino);
        ext2fs_inode_alloc_stats2(v, ino, -1, true);
    }
}

// Returns 0, the "no lost+found" answer, so callers can return its result directly. Whatever block
// and inode they pass are given back.
uint32_t Fail(CheckContext* ctx, ProblemContext* pctx, uint32_t code, e2fs_code rc, const char* text,
              uint32_t block, uint32_t ino) {
    pctx->error = rc;
    pctx->str = text;
    report_problem(ctx, code, pctx);
    ReleaseNew(ctx, block, ino);
    return 0;
}

// The directory block and the inode are written before the root gets an entry for them, so the
// root doesn't name a half-made directory. Every failure after the first allocation goes through
// Fail, which undoes it.
uint32_t CreateLostAndFound(CheckContext* ctx, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    if (!report_problem(ctx, 0x030004, pctx)) return 0;
    if (CheckReadBitmaps(ctx)) return 0;
    uint32_t block = 0, ino = 0;
    if (const e2fs_code rc = e2fs_new_block(v, 0, ctx->usedBlocks, &block))
        return Fail(ctx, pctx, 0x03000A, rc, nullptr, 0, 0);
    // Counted as soon as it is found, so that every later failure can take it back in the same
    // way.
    ext2fs_block_alloc_stats(v, block, +1);
    if (const e2fs_code rc = e2fs_new_inode(v, 2, kLostFoundMode, ctx->usedInodes, &ino))
        return Fail(ctx, pctx, 0x03000B, rc, nullptr, block, 0);
    // The mark in dirInodes also matters later: find_lost_and_found accepts an inode as lost+found
    // only if it is set there.
    for (e2fs_bitmap* map : {ctx->usedInodes, ctx->dirInodes})
        if (map) (void)e2fs_mark_bit(map, ino);
    ext2fs_inode_alloc_stats2(v, ino, +1, true);
    uint8_t* buf = nullptr;
    if (const e2fs_code rc = e2fs_new_dir_block(v, ino, 2, &buf))
        return Fail(ctx, pctx, 0x03000C, rc, nullptr, block, ino);
    const e2fs_code written = e2fs_write_dir_block(v, block, buf);
    // Freed before the write result is looked at, so the error return doesn't leak it.
    e2fs_free_mem(&buf);
    if (written) return Fail(ctx, pctx, 0x03000D, written, nullptr, block, ino);
    e2fs_icache_entry* e = v->icache->create(ino);
    if (!e) return Fail(ctx, pctx, 0x030013, E2FS_NO_MEMORY, "e2fs_write_inode", block, ino);
    uint8_t* inode = e->inode;
    const uint32_t now = uint32_t(ctx->now);
    ExtPut<uint16_t>(inode, Ext::EXT_I_MODE, kLostFoundMode);
    ExtPut<uint32_t>(inode, Ext::EXT_I_SIZE_LO, v->block_size);
    for (uint32_t field : {Ext::EXT_I_ATIME, Ext::EXT_I_CTIME, Ext::EXT_I_MTIME}) ExtPut<uint32_t>(inode, field, now);
    // One link for the entry in the root and one for the directory's own ".".
    ExtPut<uint16_t>(inode, Ext::EXT_I_LINKS_COUNT, 2);
    (void)e2fs_iblk_add(v, inode, 1);
    ExtPut<uint32_t>(inode, Ext::EXT_I_BLOCK, block);
    // Flushed here to get the write error, which a plain release would not show. The entry must
    // not be touched after the release.
    e2fs_code rc = v->icache->flush(ino);
    (void)v->icache->release(ino);
    if (rc) return Fail(ctx, pctx, 0x030013, rc, "e2fs_write_inode", block, ino);
    {
        // The scope ends the hold on the root inode before adjust_link_count takes and changes the
        // same inode.
        Held root(v, 2);
        rc = root ? e2fs_link(v, &root.ref, kName, kNameLength, ino, 2) : E2FS_BAD_INODE_NUM;
    }
    if (rc) return Fail(ctx, pctx, 0x030013, rc, "e2fs_link", block, ino);
    // The checker's stores are brought in line only once the link exists: the root gains a link
    // through the new "..", and the new inode starts with 2 in both counts.
    add_dir_info(ctx, ino, 2);
    (void)adjust_link_count(ctx, 2, +1);
    if (ctx->entryCounts) (void)e2fs_icnt_store(ctx->entryCounts, ino, 2);
    if (ctx->linkCounts) (void)e2fs_icnt_store(ctx->linkCounts, ino, 2);
    ctx->lostAndFound = ino;
    return ino;
}

// State shared between expand_directory and its callback: limits going in, results coming out.
struct Expansion {
    CheckContext* ctx;
    uint8_t* buf;
    int remaining; // directory blocks still to add; -1 never reaches 0
    // Number of directory blocks to stop at; 0 sets no such limit.
    uint32_t guaranteed;
    // Highest block index seen, from which the new directory size is worked out.
    int64_t last;
    uint32_t goal;
    // Every block allocated, including those that don't lower remaining, because the inode's block
    // count needs them all.
    uint64_t added;
    e2fs_code err;
};

// Called for present blocks and for holes. Present ones only move the goal, holes are filled until
// a limit is reached.
int ExpandBlock(e2fs_volume* v, uint32_t* block, int64_t index, uint32_t, int, void* priv) {
    auto* x = static_cast<Expansion*>(priv);
    // With guaranteed at 3, indexes 0 to 2 pass and index 3 ends the walk.
    if (x->guaranteed && index >= int64_t(x->guaranteed)) return E2FS_ITER_ABORT;
    if (index > 0) x->last = index;
    if (*block) {
        // New blocks are looked for near the last one met, which keeps the directory together.
        x->goal = *block;
        return 0;
    }
    if (x->remaining == 0) return E2FS_ITER_ABORT;
    uint32_t fresh = 0;
    if (const e2fs_code rc = e2fs_new_block(v, x->goal, x->ctx->usedBlocks, &fresh)) {
        x->err = rc;
        return E2FS_ITER_ABORT;
    }
    std::memset(x->buf, 0, v->block_size);
    e2fs_code rc = 0;
    if (index > 0) {
        // The zeroed buffer gets one entry with inode 0 that spans the whole block, which is what
        // an empty directory block looks like. Left all zero, its record length would be invalid.
        rc = e2fs_set_rec_len(v, v->block_size, reinterpret_cast<e2fs_dir_entry*>(x->buf));
        if (!rc) rc = e2fs_write_dir_block(v, fresh, x->buf);
        // Only blocks with an index above 0 use up the count; a count of -1 is left alone and so
        // never runs out.
        if (!rc && x->remaining > 0) --x->remaining;
    } else {
        rc = io_write(v->channel, fresh, 1, x->buf);
    }
    // The block hasn't been counted as allocated yet, so there is nothing to undo.
    if (rc) {
        x->err = rc;
        return E2FS_ITER_ABORT;
    }
    *block = fresh;
    x->goal = fresh;
    ext2fs_block_alloc_stats(v, fresh, +1);
    ++x->added;
    // The changed flag makes the iterator store the new block number, so it is returned even when
    // the walk ends here.
    return x->remaining == 0 ? E2FS_ITER_CHANGED | E2FS_ITER_ABORT : E2FS_ITER_CHANGED;
}

} // namespace

// Only the sign of delta matters: anything above 0 adds one, anything else takes one away.
e2fs_code adjust_link_count(CheckContext* ctx, uint32_t ino, int delta) {
    if (!ino) return 0;
    e2fs_volume* v = ctx->volume;
    e2fs_icache_entry* e = v && v->icache ? v->icache->handler(ino) : nullptr;
    if (!e) return E2FS_NO_MEMORY;
    uint16_t links = ExtGet<uint16_t>(e->inode, Ext::EXT_I_LINKS_COUNT);
    uint16_t ignored = 0;
    if (delta > 0) {
        if (ctx->entryCounts) (void)e2fs_icnt_increment(ctx->entryCounts, ino, &ignored);
        // At the 16-bit limit the entry count still rises, but the link count and the inode stay
        // at 65535 together, so those two don't drift apart. The same holds at 0 on the way down.
        if (links < 65535) {
            if (ctx->linkCounts) (void)e2fs_icnt_increment(ctx->linkCounts, ino, &ignored);
            ++links;
        }
    } else {
        if (ctx->entryCounts) (void)e2fs_icnt_decrement(ctx->entryCounts, ino, &ignored);
        if (links > 0) {
            if (ctx->linkCounts) (void)e2fs_icnt_decrement(ctx->linkCounts, ino, &ignored);
            --links;
        }
    }
    ExtPut<uint16_t>(e->inode, Ext::EXT_I_LINKS_COUNT, links);
    e->dirty = 1;
    const e2fs_code rc = v->icache->flush(ino);
    // A count reaching 0 here is not a deletion: step 4 decides what becomes of the inode.
    e->had_links = 0;
    (void)v->icache->release(ino);
    return rc;
}

uint32_t find_lost_and_found(CheckContext* ctx, int fix) {
    // The answer is kept for the whole check, so the search and any questions come up only once
    // after a success.
    if (ctx->lostAndFound) return ctx->lostAndFound;
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    uint32_t ino = 0;
    e2fs_code rc = 0;
    {
        Held root(v, 2);
        rc = root ? e2fs_lookup(v, &root.ref, kName, kNameLength, nullptr, &ino) : E2FS_BAD_INODE_NUM;
    }
    if (!fix) {
        // A failed look-up and a name that isn't a directory both give 0 here, without a report.
        if (rc || !ctx->dirInodes || !e2fs_test_bit(ctx->dirInodes, ino)) return 0;
        ctx->lostAndFound = ino;
        return ino;
    }
    // The name exists. If it isn't a known directory, its entry is removed after asking, the inode
    // loses that link, and a new directory is made below.
    if (!rc) {
        if (ctx->dirInodes && e2fs_test_bit(ctx->dirInodes, ino)) {
            ctx->lostAndFound = ino;
            return ino;
        }
        pctx.ino = ino;
        if (!report_problem(ctx, 0x030017, &pctx)) return 0;
        {
            Held root(v, 2);
            rc = root ? e2fs_unlink(v, &root.ref, kName, kNameLength, 0) : E2FS_BAD_INODE_NUM;
        }
        if (rc) {
            pctx.error = rc;
            pctx.str = "e2fs_unlink";
            report_problem(ctx, 0x030013, &pctx);
            return 0;
        }
        (void)dir_info_set_parent(ctx, ino, 0);
        (void)adjust_link_count(ctx, ino, -1);
        // The same problem context goes on to the creation, whose reports must not carry the old
        // inode.
        pctx.ino = 0;
    } else if (rc != E2FS_NAME_NOT_FOUND) {
        // The look-up error is reported, but creation is tried all the same.
        pctx.error = rc;
        report_problem(ctx, 0x030009, &pctx);
        pctx.error = 0;
    }
    return CreateLostAndFound(ctx, &pctx);
}

int reconnect_inode(CheckContext* ctx, uint32_t ino) {
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = ino;
    // One failed attempt is remembered, so later unattached inodes are refused at once and the
    // creation isn't tried again for each of them.
    if (!ctx->lostAndFound && !ctx->lostAndFoundBad && !find_lost_and_found(ctx, 1)) ++ctx->lostAndFoundBad;
    if (ctx->lostAndFoundBad) {
        report_problem(ctx, 0x030006, &pctx);
        return 1;
    }
    // The longest name, "#4294967295", takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char name[16];
    const int length = std::snprintf(name, sizeof name, "#%u", ino);
    // Stays 0, the unknown type, when the inode can't be held.
    uint32_t type = 0;
    {
        Held target(v, ino);
        if (target) type = ModeToDirEntryType(ExtGet<uint16_t>(target.inode(), Ext::EXT_I_MODE));
    }
    // Holds lost+found for the one call only, so expand_directory can take and change the inode
    // between the two attempts.
    const auto link = [&] {
        Held lf(v, ctx->lostAndFound);
        return lf ? e2fs_link(v, &lf.ref, name, uint32_t(length), ino, type) : E2FS_BAD_INODE_NUM;
    };
    e2fs_code rc = link();
    if (rc == E2FS_DIR_NO_SPACE) {
        if (!report_problem(ctx, 0x030002, &pctx)) return 1;
        // Grows by a single block and tries the link just once more.
        if (const e2fs_code grown = expand_directory(ctx, ctx->lostAndFound, 1, 0)) {
            pctx.error = grown;
            report_problem(ctx, 0x030007, &pctx);
            return 1;
        }
        rc = link();
    }
    if (rc) {
        pctx.error = rc;
        report_problem(ctx, 0x030008, &pctx);
        return 1;
    }
    (void)adjust_link_count(ctx, ino, +1);
    return 0;
}

e2fs_code expand_directory(CheckContext* ctx, uint32_t dir, int count, uint32_t guaranteed) {
    e2fs_volume* v = ctx->volume;
    if (!(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    if (CheckReadBitmaps(ctx)) return ExtError(136);
    Held d(v, dir);
    if (!d) return E2FS_NO_MEMORY;
    if ((ExtGet<uint16_t>(d.inode(), Ext::EXT_I_MODE) & 0xF000) != 0x4000) return E2FS_NOT_DIRECTORY;
    Expansion x{ctx, nullptr, count, guaranteed, 0, 0, 0, 0};
    if (e2fs_alloc(v->block_size, &x.buf)) return E2FS_NO_MEMORY;
    e2fs_code rc = e2fs_block_iterate(v, &d.ref, E2FS_ITER_HOLES, nullptr, ExpandBlock, &x);
    e2fs_free_mem(&x.buf);
    // An aborted walk isn't an error for the iterator, so the callback's own error has to be
    // picked up here.
    if (!rc) rc = x.err;
    uint8_t* inode = d.inode();
    // Done after an error as well, since blocks added before it already belong to the directory.
    if (x.added) (void)e2fs_iblk_add(v, inode, x.added);
    if (!rc) {
        // The highest index plus one: with last = 3 and 4096-byte blocks, the size is 16384.
        const uint64_t size = uint64_t(x.last + 1) * v->block_size;
        ExtPut<uint32_t>(inode, Ext::EXT_I_SIZE_LO, uint32_t(size));
        ExtPut<uint32_t>(inode, Ext::EXT_I_SIZE_HIGH, uint32_t(size >> 32));
    }
    d.ref.entry->dirty = 1;
    // The first error wins; a failed flush is returned only when the growth itself went well.
    if (v->icache->flush(dir)) return rc ? rc : ExtError(66);
    return rc;
}

bool mutate_entry_name(char* name, uint16_t* lengthWord) {
    const uint32_t length = *lengthWord & 0xFF;
    uint32_t digits = 0;
    while (digits < length && name[length - 1 - digits] >= '0' && name[length - 1 - digits] <= '9') ++digits;
    // A name counts as numbered only if a "~" stands directly before its last digits; "a12"
    // doesn't.
    const bool numbered = length > 1 && digits > 0 && digits < length && name[length - 1 - digits] == '~';
    if (!numbered) {
        if (length == 0) return false;
        // The new length stays within the old one rounded up to 4, so the directory record needn't
        // grow. Length 1 gives 3 and "x" becomes "x~0"; length 3 gives 4 and "abc" becomes "ab~0",
        // losing its last letter.
        const uint32_t fresh = ((length - 1) % 4 <= 1) ? length + 2 : (length + 3) & ~3u;
        if (fresh > 255) return false; // the 8-bit name length cannot hold it
        name[fresh - 2] = '~';
        name[fresh - 1] = '0';
        *lengthWord = uint16_t((*lengthWord & 0xFF00) | fresh);
        return true;
    }
    // Adds one from the right, carrying over each 9. The "~" found above is sure to stop the loop
    // before i passes 0. The length stays the same.
    for (uint32_t i = length - 1;; --i) {
        if (name[i] >= '0' && name[i] <= '8') {
            ++name[i];
            return true;
        }
        if (name[i] == '9') {
            name[i] = '0';
            continue;
        }
        // The carry reached the "~" at i.
        if (i > 1) {
            // The number grows by a digit at the cost of the letter before the "~", so "ab~9"
            // becomes "a~10".
            name[i] = '1';
            name[i - 1] = '~';
        } else if (i == 1) {
            // With one letter left there is no room for another digit, so the letter changes
            // instead: "a~9" becomes "b~0", "z~9" becomes "A~0", and "Z~9" becomes "~00".
            if (name[0] == 'z')
                name[0] = 'A';
            else if (name[0] == 'Z') {
                name[0] = '~';
                name[1] = '0';
            } else
                ++name[0];
        } else {
            // The "~" was the first character: "~99" becomes "a00", which no longer counts as
            // numbered, so the next call makes "a0~0" of it.
            name[0] = 'a';
        }
        return true;
    }
}

} // namespace VORN::E2fs
