// Blocks claimed by more than one inode, after step 1: which inodes claim
// each such block (1B), a directory of each of them for its path (1C), and
// per inode the files it shares with, then a private copy of the shared
// blocks or, failing that, the file's deletion (1D).
#include <cstring>
#include "extchk_step1.h"
#include "extchk_rbdict.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
using namespace ExtFS2;

// Index passed for an extended attribute block, which has no position in the file. Being negative,
// it keeps clone_file_block from entering the copy in the directory block list.
constexpr int64_t kAttrIndex = -5;
constexpr uint32_t EXT_BAD_INO = 1;
constexpr uint32_t EXT_ROOT_INO = 2;
constexpr e2fs_code kNoCacheEntry = ExtError(70);
constexpr e2fs_code kReadFailed = ExtError(136);

struct InodeEl {
    uint32_t ino;
    InodeEl* next;
};
// numBad is the number of claims still open. It starts equal to the length of the inodes list, and
// release_dup_claim lowers it without unlinking anything, so the list keeps naming inodes that
// have since been given a copy.
struct DupBlockRecord {
    int numBad;
    InodeEl* inodes;
};
struct BlockEl {
    uint32_t block;
    BlockEl* next;
};
// dir stays 0 until step 1C finds an entry naming the inode, except for the root. The inode bytes
// are a copy taken at the first claim; clone_file refreshes the copy of the inode it is cloning
// before writing it.
struct DupInodeRecord {
    uint32_t dir;
    uint32_t numDupBlocks;
    uint8_t inode[128];
    BlockEl* blocks;
};

// The two dictionaries index the same claims from both sides: by block to find who shares it, by
// inode to find what it shares. Records refer to each other by number and lookup, not by pointer,
// so freeing one dictionary leaves the other intact.
struct Dup {
    CheckContext* ctx;
    RbDict blocks; // DupBlockRecord by block
    RbDict inodes; // DupInodeRecord by inode
    e2fs_bitmap* inodeMap;
    uint32_t sharedInodes;
    uint32_t sharedRoot;
};

const void* Key(uint32_t n) { return reinterpret_cast<const void*>(uintptr_t(n)); }
uint32_t KeyOf(const RbNode* n) { return uint32_t(reinterpret_cast<uintptr_t>(rbnode_key(n))); }

// A true three-way order: a wrapped 32-bit difference would not be
// transitive for numbers more than 2^31 apart and would break the tree.
int KeyCompare(const void* a, const void* b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void FreeBlockNode(RbNode* node, void*) {
    auto* r = static_cast<DupBlockRecord*>(rbnode_data(node));
    for (InodeEl* e = r ? r->inodes : nullptr; e;) {
        InodeEl* next = e->next;
        e2fs_free_mem(&e);
        e = next;
    }
    e2fs_free_mem(&r);
    rbnode_free(node);
}

void FreeInodeNode(RbNode* node, void*) {
    auto* r = static_cast<DupInodeRecord*>(rbnode_data(node));
    for (BlockEl* e = r ? r->blocks : nullptr; e;) {
        BlockEl* next = e->next;
        e2fs_free_mem(&e);
        e = next;
    }
    e2fs_free_mem(&r);
    rbnode_free(node);
}

DupBlockRecord* FindBlock(Dup* d, uint32_t block) {
    RbNode* n = rbdict_find(&d->blocks, Key(block));
    return n ? static_cast<DupBlockRecord*>(rbnode_data(n)) : nullptr;
}
DupInodeRecord* FindInode(Dup* d, uint32_t ino) {
    RbNode* n = rbdict_find(&d->inodes, Key(ino));
    return n ? static_cast<DupInodeRecord*>(rbnode_data(n)) : nullptr;
}

// Callers need zeroed memory from this: AddDup increments numBad and links to the old list head
// without first setting either.
template <typename T>
T* Allocate(CheckContext* ctx, const char* label) {
    return static_cast<T*>(e2fsck_allocate_memory(ctx, sizeof(T), label));
}

// Records one claim of `block` by `ino`; false when memory ran out (the run is aborted).
bool AddDup(Dup* d, uint32_t block, uint32_t ino, const uint8_t* inode) {
    CheckContext* ctx = d->ctx;
    DupBlockRecord* br = FindBlock(d, block);
    if (!br) {
        br = Allocate<DupBlockRecord>(ctx, "multiply claimed block header");
        if (!br) return false;
        if (!rbdict_alloc_insert(&d->blocks, Key(block), br)) {
            e2fs_free_mem(&br);
            ctx->runFlags |= CHK_RUN_ABORT;
            return false;
        }
    }
    auto* ie = Allocate<InodeEl>(ctx, "inode element");
    if (!ie) return false;
    ie->ino = ino;
    ie->next = br->inodes;
    br->inodes = ie;
    ++br->numBad;
    DupInodeRecord* ir = FindInode(d, ino);
    if (!ir) {
        ir = Allocate<DupInodeRecord>(ctx, "multiply claimed inode header");
        if (!ir) return false;
        // No entry in another directory names the root, so it is recorded as its own parent and
        // counted in sharedRoot, which Step1C subtracts from the inodes it still has to find.
        if (ino == EXT_ROOT_INO) {
            ir->dir = EXT_ROOT_INO;
            ++d->sharedRoot;
        }
        std::memcpy(ir->inode, inode, sizeof ir->inode);
        if (!rbdict_alloc_insert(&d->inodes, Key(ino), ir)) {
            e2fs_free_mem(&ir);
            ctx->runFlags |= CHK_RUN_ABORT;
            return false;
        }
    }
    auto* be = Allocate<BlockEl>(ctx, "block element");
    if (!be) return false;
    be->block = block;
    be->next = ir->blocks;
    ir->blocks = be;
    ++ir->numDupBlocks;
    return true;
}

// Checks group by group whether the block lies in a superblock and descriptor copy, the inode
// table or a bitmap. With the first group starting at block 1 and desc_blocks at 2, the first test
// covers blocks 1 to 3.
int is_metadata_block(CheckContext* ctx, uint32_t block) {
    e2fs_volume* v = ctx->volume;
    uint64_t first = sb_first_data_block(v);
    for (uint32_t g = 0; g < v->group_count; ++g, first += sb_blocks_per_group(v)) {
        if (e2fs_group_has_super(v, g) && block >= first && block <= first + v->desc_blocks) return 1;
        const e2fs_group_desc* gd = group_desc(v, g);
        if (gd->bg_inode_table && block >= gd->bg_inode_table &&
            uint64_t(block) < uint64_t(gd->bg_inode_table) + v->inode_blocks_per_group)
            return 1;
        if (block == gd->bg_block_bitmap || block == gd->bg_inode_bitmap) return 1;
    }
    return 0;
}

// Once one claim is left, its holder can keep the block and the shared mark goes. With three
// claims, the first release leaves 2 and the mark, the second leaves 1 and clears it. A metadata
// block also belongs to the filesystem, so there the mark stays until no file claims it.
void release_dup_claim(CheckContext* ctx, uint32_t block, DupBlockRecord* r) {
    --r->numBad;
    if (r->numBad <= 0 || (r->numBad == 1 && !is_metadata_block(ctx, block))) e2fs_unmark_bit(ctx->sharedBlocks, block);
}

// Step 1B.
struct ScanWalk {
    Dup* dup;
    uint32_t ino;
    uint32_t dupBlocks;
    const uint8_t* inode;
    ProblemContext* pctx;
};

int step1b_block_callback(e2fs_volume*, uint32_t* slot, int64_t, uint32_t, int, void* priv) {
    auto* w = static_cast<ScanWalk*>(priv);
    CheckContext* ctx = w->dup->ctx;
    const uint32_t block = *slot;
    if (block == 0 || block == 0xFFFFFFFFu || e2fs_test_bit(ctx->sharedBlocks, block) <= 0) return 0;
    if (w->ino != EXT_BAD_INO) {
        w->pctx->blk = block;
        report_problem(ctx, 0x011002, w->pctx);
    }
    ++w->dupBlocks;
    // The map lets step 1C dismiss most directory entries with one bit test before it looks up a
    // record. A failed AddDup aborts the run, which ends the loop in Step1B, so its result isn't
    // needed here.
    e2fs_mark_bit(w->dup->inodeMap, w->ino);
    (void)AddDup(w->dup, block, w->ino, w->inode);
    return 0;
}

// Walks an inode's blocks as the inode cache holds them.
e2fs_code WalkCached(CheckContext* ctx, uint32_t ino, uint32_t flags, uint8_t* blockBuf, e2fs_iterate_fn fn,
                     void* priv) {
    e2fs_volume* v = ctx->volume;
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (!e) return kNoCacheEntry;
    e2fs_inode_ref ref{v, e, ino};
    const e2fs_code rc = e2fs_block_iterate(v, &ref, flags, blockBuf, fn, priv);
    const e2fs_code released = v->icache->release(ino);
    return rc ? rc : released;
}

void Step1B(Dup* d, uint8_t* blockBuf) {
    CheckContext* ctx = d->ctx;
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (!(ctx->options & CHK_OPT_QUIET)) report_problem(ctx, 0x011000, &pctx);
    e2fs_inode_scan* scan = nullptr;
    if (const e2fs_code rc = e2fs_open_inode_scan(v, ctx->inodeBufferBlocks, &scan)) {
        pctx.error = rc;
        report_problem(ctx, 0x011004, &pctx);
        ctx->runFlags |= CHK_RUN_ABORT;
        return;
    }
    uint8_t inode[128];
    // The context points at this function's stack buffer during the scan, so the saved pointer
    // must be restored before returning.
    uint8_t* savedInode = ctx->currentInode;
    ctx->currentInode = inode;
    pctx.str = "pass1b";
    while (!(ctx->runFlags & STOP_FLAGS)) {
        uint32_t ino = 0;
        const e2fs_code rc = e2fs_next_inode(scan, &ino, inode);
        if (rc == E2FS_BAD_BLOCK_IN_INODE_TABLE) continue;
        if (rc) {
            pctx.error = rc;
            report_problem(ctx, 0x011004, &pctx);
            ctx->runFlags |= CHK_RUN_ABORT;
            break;
        }
        if (!ino) break;
        ctx->currentInodeNumber = ino;
        pctx.ino = ino;
        // Inode 1 is walked even if it is not marked used, because its list of bad blocks can also
        // claim blocks that files use.
        if (ino != EXT_BAD_INO && e2fs_test_bit(ctx->usedInodes, ino) <= 0) continue;
        ScanWalk w{d, ino, 0, inode, &pctx};
        if (e2fs_inode_uses_blocks(inode) || ino == EXT_BAD_INO) {
            pctx.error = WalkCached(ctx, ino, E2FS_ITER_READ_ONLY, blockBuf, step1b_block_callback, &w);
            if (pctx.error) {
                report_problem(ctx, 0x011006, &pctx);
                pctx.error = 0;
            }
        }
        // Checked apart from the block walk, since an inode without data blocks can still own an
        // attribute block. The callback gets a local copy and leaves it unchanged.
        if (uint32_t acl = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO))
            (void)step1b_block_callback(v, &acl, kAttrIndex, 0, 0, &w);
        if (w.dupBlocks) {
            close_latch_group(ctx, 0x60);
            // Counts the inodes step 1C can account for: the root, which is its own parent, and
            // ordinary inodes, which directory entries may name. Reserved inodes are left out
            // because find_dup_dir_callback ignores numbers below the first ordinary one.
            if (ino == EXT_ROOT_INO || ino >= sb_first_ino(v)) ++d->sharedInodes;
        }
    }
    ctx->currentInodeNumber = 0;
    ctx->currentInode = savedInode;
    e2fs_close_inode_scan(scan);
    use_scan_shortcuts(ctx, false);
}

// Step 1C.
struct DirSearch {
    Dup* dup;
    uint32_t remaining;
};

int find_dup_dir_callback(uint32_t dir, int kind, e2fs_dir_entry* entry, uint32_t, uint32_t, uint8_t*, void* priv) {
    auto* s = static_cast<DirSearch*>(priv);
    e2fs_volume* v = s->dup->ctx->volume;
    // The entries "." and ".." would give the directory itself or one of its children as the place
    // where an inode lives.
    if (kind <= E2FS_ENTRY_DOTDOT) return 0;
    const uint32_t ino = entry->inode;
    if (ino > sb_inodes_count(v) || ino < sb_first_ino(v) || e2fs_test_bit(s->dup->inodeMap, ino) <= 0) return 0;
    DupInodeRecord* r = FindInode(s->dup, ino);
    // The first entry found wins, so a file with several hard links is counted down once. When
    // nothing remains the walk stops early.
    if (r && !r->dir) {
        r->dir = dir;
        --s->remaining;
    }
    return s->remaining ? 0 : E2FS_WALK_ABORT;
}

void Step1C(Dup* d, uint8_t* blockBuf) {
    CheckContext* ctx = d->ctx;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (!(ctx->options & CHK_OPT_QUIET)) report_problem(ctx, 0x012000, &pctx);
    // The root's parent is already known: with three shared inodes of which one is the root, two
    // are left to find. At zero the walk is skipped.
    DirSearch s{d, d->sharedInodes - d->sharedRoot};
    auto* list = static_cast<e2fs_dir_block_list*>(ctx->volume->dir_block_list);
    if (!s.remaining || !list) return;
    (void)e2fs_iterate_dir_block_list_entries(list, 0, blockBuf, find_dup_dir_callback, &s);
}

// Step 1D.
struct CloneState {
    Dup* dup;
    e2fs_code error;
    uint32_t dir;
    uint8_t* buf;
};

// Gives one file its own copy of a shared block. The steps that can fail come first, so that on an
// error the claim stays open and the slot keeps its old number. Changing the slot and returning
// E2FS_ITER_CHANGED is what tells the walk to store the new number.
int clone_file_block(e2fs_volume* v, uint32_t* slot, int64_t index, uint32_t, int, void* priv) {
    auto* cs = static_cast<CloneState*>(priv);
    CheckContext* ctx = cs->dup->ctx;
    const uint32_t block = *slot;
    if (block == 0 || block == 0xFFFFFFFFu || e2fs_test_bit(ctx->sharedBlocks, block) <= 0) return 0;
    DupBlockRecord* r = FindBlock(cs->dup, block);
    if (!r) {
        e2fs_report("clone_file_block", 0, "internal error: can't find dup_blk for %u\n", block);
        return 0;
    }
    uint32_t fresh = 0;
    e2fs_code rc = e2fs_new_block(v, 0, ctx->usedBlocks, &fresh);
    // A directory's entry in the block list must follow the move, since step 2 reads directories
    // through that list.
    if (!rc && cs->dir && index >= 0)
        rc = e2fs_set_dir_block(static_cast<e2fs_dir_block_list*>(v->dir_block_list), cs->dir, fresh, int32_t(index));
    if (!rc) rc = io_read(v->channel, block, 1, cs->buf);
    if (!rc) rc = io_write(v->channel, fresh, 1, cs->buf);
    if (rc) {
        cs->error = rc;
        return E2FS_ITER_ABORT;
    }
    // If two files claim an ordinary block 500, copying it for the first lowers the claims to 1
    // and clears the shared mark, so the second keeps 500 as it is.
    release_dup_claim(ctx, block, r);
    *slot = fresh;
    // Marked at once so that the next e2fs_new_block search doesn't hand out the same block.
    e2fs_mark_bit(ctx->usedBlocks, fresh);
    // Counted in the descriptors too: the maps stay in step with the counts.
    ext2fs_block_alloc_stats(v, fresh, +1);
    return E2FS_ITER_CHANGED;
}

e2fs_code clone_file(Dup* d, uint32_t ino, DupInodeRecord* rec, uint8_t* blockBuf) {
    CheckContext* ctx = d->ctx;
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    CloneState cs{d, 0, 0, nullptr};
    if (const e2fs_code rc = e2fs_alloc(v->block_size, &cs.buf)) return rc;
    if (e2fs_test_bit(ctx->dirInodes, ino) > 0) cs.dir = ino;
    pctx.ino = ino;
    pctx.str = "clone_file";
    if (e2fs_inode_uses_blocks(rec->inode)) pctx.error = WalkCached(ctx, ino, 0, blockBuf, clone_file_block, &cs);
    // Set before the error checks, because a walk that fails partway may already have allocated
    // blocks.
    e2fs_mark_bb_dirty(v);
    if (pctx.error) {
        report_problem(ctx, 0x011006, &pctx);
        e2fs_free_mem(&cs.buf);
        return pctx.error;
    }
    // The callback can only abort the walk, so its own error travels in cs.error and is tested
    // apart from the walk's result.
    if (cs.error) {
        e2fs_report("clone_file", cs.error, "returned from clone_file_block");
        e2fs_free_mem(&cs.buf);
        return cs.error;
    }
    // The walk may have changed block pointers in the inode. Writing the old copy back with a new
    // attribute block would undo those changes, so it is read again first.
    if (CheckReadInode(ctx, ino, rec->inode, "clone file EA")) {
        e2fs_free_mem(&cs.buf);
        return kReadFailed;
    }
    const uint32_t attr = ExtGet<uint32_t>(rec->inode, EXT_I_FILE_ACL_LO);
    uint32_t fresh = attr;
    if (attr && (clone_file_block(v, &fresh, kAttrIndex, 0, 0, &cs) & E2FS_ITER_CHANGED)) {
        ExtPut<uint32_t>(rec->inode, EXT_I_FILE_ACL_LO, fresh);
        (void)CheckWriteInode(ctx, ino, rec->inode, "clone file EA");
        DupBlockRecord* br = FindBlock(d, attr);
        if (!br) {
            e2fs_report("clone_file", 0, "internal error: couldn't lookup EA block record for %u", attr);
        } else {
            // Inodes may legitimately share an attribute block, so those that use it as such move
            // to the same copy together. If inodes 12 and 13 use it for attributes and 14 as data,
            // cloning for 12 takes the claims from 3 to 2, moving 13 takes them to 1, and 14 keeps
            // the old block.
            for (InodeEl* e = br->inodes; e; e = e->next) {
                if (e->ino == ino) continue;
                DupInodeRecord* other = FindInode(d, e->ino);
                if (!other) {
                    e2fs_report("clone_file", 0, "internal error: couldn't lookup EA inode record for %u", e->ino);
                    break;
                }
                if (ExtGet<uint32_t>(other->inode, EXT_I_FILE_ACL_LO) != attr) continue;
                ExtPut<uint32_t>(other->inode, EXT_I_FILE_ACL_LO, fresh);
                (void)CheckWriteInode(ctx, e->ino, other->inode, "clone file EA");
                release_dup_claim(ctx, attr, br);
            }
        }
    } else if (cs.error) {
        const e2fs_code rc = cs.error;
        e2fs_free_mem(&cs.buf);
        return rc;
    }
    e2fs_free_mem(&cs.buf);
    return 0;
}

struct DeleteWalk {
    Dup* dup;
    uint32_t ino;
};

// A shared block is not freed: this file's claim is dropped and the block stays in use for the
// others. Other blocks inside the volume are freed in the used map and the allocation counts
// together.
int delete_file_block(e2fs_volume* v, uint32_t* slot, int64_t, uint32_t, int, void* priv) {
    auto* w = static_cast<DeleteWalk*>(priv);
    CheckContext* ctx = w->dup->ctx;
    const uint32_t block = *slot;
    if (block == 0 || block == 0xFFFFFFFFu) return 0;
    if (ctx->sharedBlocks && e2fs_test_bit(ctx->sharedBlocks, block) > 0) {
        if (DupBlockRecord* r = FindBlock(w->dup, block))
            release_dup_claim(ctx, block, r);
        else
            e2fs_report("delete_file_block", 0, "internal error: can't find dup_blk for %u\n", block);
        return 0;
    }
    if (block < sb_first_data_block(v) || block >= sb_blocks_count(v)) return 0;
    e2fs_unmark_bit(ctx->usedBlocks, block);
    ext2fs_block_alloc_stats(v, block, -1);
    return 0;
}

void delete_file(Dup* d, uint32_t ino, DupInodeRecord* rec, uint8_t* blockBuf) {
    CheckContext* ctx = d->ctx;
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = ino;
    pctx.str = "delete_file";
    DeleteWalk w{d, ino};
    if (e2fs_inode_uses_blocks(rec->inode)) {
        pctx.error = WalkCached(ctx, ino, E2FS_ITER_READ_ONLY, blockBuf, delete_file_block, &w);
        if (pctx.error) report_problem(ctx, 0x011006, &pctx);
        pctx.error = 0;
    }
    if (ctx->badInodes) e2fs_unmark_bit(ctx->badInodes, ino);
    ext2fs_inode_alloc_stats2(v, ino, -1, e2fs_test_bit(ctx->dirInodes, ino) > 0);
    uint8_t inode[128];
    if (CheckReadInode(ctx, ino, inode, "delete_file")) return;
    // clear_inode keeps the cache from deleting the inode on its own: the
    // blocks were settled above, and shared ones belong to other files.
    clear_inode(ctx, ino, inode, 0, "delete_file");
    uint32_t attr = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    if (!attr || !(sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & COMPAT_EXT_ATTR)) return;
    uint32_t count = 1;
    e2fs_code rc = e2fs_adjust_ea_refcount(v, attr, blockBuf, -1, &count);
    if (rc == E2FS_BAD_EA_BLOCK_NUM) {
        rc = 0;
        count = 1;
    }
    if (rc) {
        pctx.blk = attr;
        pctx.error = rc;
        report_problem(ctx, 0x011007, &pctx);
        pctx.error = 0;
    }
    // An attribute block goes only when its last reference does: a count of 3 becomes 2 and it
    // stays, 1 becomes 0 and it is freed. One marked shared also goes through delete_file_block,
    // to drop this file's claim.
    if (count == 0 || (ctx->sharedBlocks && e2fs_test_bit(ctx->sharedBlocks, attr) > 0))
        (void)delete_file_block(v, &attr, kAttrIndex, 0, 0, &w);
}

void Step1D(Dup* d, uint8_t* blockBuf) {
    CheckContext* ctx = d->ctx;
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (!(ctx->options & CHK_OPT_QUIET)) report_problem(ctx, 0x013000, &pctx);
    if (CheckReadBitmaps(ctx)) return;
    pctx.num = d->sharedInodes;
    report_problem(ctx, 0x013004, &pctx);
    // Each inode listed by a block has a record of its own, so the number of records is enough
    // room for a list of distinct sharers.
    const uint64_t records = rbdict_count(&d->inodes);
    auto* shared = static_cast<uint32_t*>(
        e2fsck_allocate_memory(ctx, (records ? records : 1) * sizeof(uint32_t), "Shared inode list"));
    if (!shared) return;
    for (RbNode* n = rbdict_first(&d->inodes); n && !(ctx->runFlags & STOP_FLAGS); n = rbdict_next(&d->inodes, n)) {
        const uint32_t ino = KeyOf(n);
        auto* rec = static_cast<DupInodeRecord*>(rbnode_data(n));
        if (ino == EXT_BAD_INO || ino == EXT_RESIZE_INO) continue;
        uint64_t count = 0;
        bool fileOk = true, meta = false;
        for (BlockEl* b = rec->blocks; b; b = b->next) {
            DupBlockRecord* br = FindBlock(d, b->block);
            if (!br) continue;
            // Tests the open claims, not the list length, so a file whose partners have already
            // been copied or deleted can pass as settled.
            if (br->numBad > 1) fileOk = false;
            if (is_metadata_block(ctx, b->block)) {
                fileOk = false;
                meta = true;
            }
            for (InodeEl* e = br->inodes; e; e = e->next) {
                if (e->ino == ino) continue;
                uint64_t i = 0;
                while (i < count && shared[i] != e->ino) ++i;
                if (i == count && count < records) shared[count++] = e->ino;
            }
        }
        pctx.inode = rec->inode;
        pctx.ino = ino;
        pctx.dir = rec->dir;
        pctx.blkcount = rec->numDupBlocks;
        pctx.num = meta ? count + 1 : count;
        report_problem(ctx, 0x013001, &pctx);
        pctx.blkcount = 0;
        pctx.num = 0;
        if (meta) report_problem(ctx, 0x013003, &pctx);
        for (uint64_t i = 0; i < count; ++i) {
            DupInodeRecord* other = FindInode(d, shared[i]);
            if (!other) continue;
            pctx.inode = other->inode;
            pctx.ino = shared[i];
            pctx.dir = other->dir;
            report_problem(ctx, 0x013002, &pctx);
        }
        if (fileOk) {
            report_problem(ctx, 0x013005, &pctx);
            continue;
        }
        // Copying is offered first. Deletion is offered when copying is declined or fails, and if
        // that is declined too the volume loses its valid mark.
        if (report_problem(ctx, 0x013006, &pctx)) {
            pctx.error = clone_file(d, ino, rec, blockBuf);
            if (!pctx.error) continue;
            report_problem(ctx, 0x013008, &pctx);
            pctx.error = 0;
        }
        if (report_problem(ctx, 0x013007, &pctx))
            delete_file(d, ino, rec, blockBuf);
        else
            e2fs_unmark_valid(v);
    }
    e2fs_free_mem(&shared);
}

} // namespace

// Runs the three steps over one set of records. Each step builds on the one before, and a stop
// flag skips the rest but still reaches the release at the end.
void pass1b(CheckContext* ctx, uint8_t* blockBuf) {
    Dup d{};
    d.ctx = ctx;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (const e2fs_code rc = e2fs_allocate_inode_bitmap(ctx->volume, "multiply claimed inode map", &d.inodeMap)) {
        pctx.error = rc;
        report_problem(ctx, 0x011005, &pctx);
        ctx->runFlags |= CHK_RUN_ABORT;
        return;
    }
    rbdict_init(&d.blocks, ~0ull, KeyCompare);
    rbdict_init(&d.inodes, ~0ull, KeyCompare);
    rbdict_set_allocator(&d.blocks, nullptr, FreeBlockNode, nullptr);
    rbdict_set_allocator(&d.inodes, nullptr, FreeInodeNode, nullptr);
    Step1B(&d, blockBuf);
    if (!(ctx->runFlags & STOP_FLAGS)) Step1C(&d, blockBuf);
    if (!(ctx->runFlags & STOP_FLAGS)) Step1D(&d, blockBuf);
    rbdict_free_nodes(&d.blocks);
    rbdict_free_nodes(&d.inodes);
    e2fs_free_bitmap(d.inodeMap);
}

} // namespace VORN::E2fs
