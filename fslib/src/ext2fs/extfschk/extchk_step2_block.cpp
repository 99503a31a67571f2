// The check of one directory block in step 2: the entry chain with its
// salvage, "." and "..", every entry's inode, name and file type, the
// parents of subdirectories, duplicate names, the hash ranges and index
// nodes of hashed directories; the block is written back when changed.
#include <cstring>
#include "extchk_rbdict.h"
#include "extchk_step2.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/extenum.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
using namespace ExtFS2;

// Checks one directory block from front to back: an entry must first have a length that fits, then
// its inode, name, file type and parent are tested, and accepted repairs change it in the buffer.
// The helpers return whether they changed something; check_directory_block adds this up and writes
// the block once after the walk, or not at all when the step stops. In hashed directories the walk
// also gathers the lowest and highest name hash into the directory's record, and index nodes are
// parsed afterwards. DirCheckState carries the buffer and the problem context between the helpers.
constexpr uint32_t kRootIno = 2;
constexpr uint32_t SB_HASH_SEED = 0xEC;
constexpr uint16_t BG_INODE_UNINIT = 0x1;
constexpr uint32_t DX_ROOT = 1, DX_LEAF = 2, DX_NODE = 3;
// ParseIndexNode sets these on the blocks an index node points to: the first reference sets
// DX_REFERENCED, a further one DX_TWICE, while DX_FIRST and DX_LAST mark the outermost children of
// a node.
constexpr uint32_t DX_REFERENCED = 0x1, DX_TWICE = 0x2, DX_FIRST = 0x4, DX_LAST = 0x8;

e2fs_dir_entry* At(uint8_t* buf, uint32_t offset) { return reinterpret_cast<e2fs_dir_entry*>(buf + offset); }
uint32_t NameLength(const e2fs_dir_entry* e) { return e->name_len; }
// The length field has 16 bits on disk, so 65536 needs an encoding of its own; reading the field
// directly would go wrong with 64 KiB blocks.
uint32_t RecLen(const e2fs_volume* v, const e2fs_dir_entry* e) {
    uint32_t len = 0;
    (void)e2fs_get_rec_len(v, e, &len);
    return len;
}
void SetRecLen(const e2fs_volume* v, e2fs_dir_entry* e, uint32_t len) { (void)e2fs_set_rec_len(v, len, e); }

// Makes a corrupt entry at *offset whole again; the walk looks at *offset next.
void Salvage(const e2fs_volume* v, uint8_t* buf, e2fs_dir_entry* prev, uint32_t* offset) {
    const uint32_t bs = v->block_size;
    e2fs_dir_entry* e = At(buf, *offset);
    const uint32_t r = RecLen(v, e);
    // Signed, because a length that runs past the block makes it negative: block size 1024, offset
    // 1000 and length 40 give -16, and 40 - 16 = 24 bytes are really there.
    const int64_t left = int64_t(bs) - *offset - r;
    const uint32_t nameLength = NameLength(e);
    // A bare 8-byte header without a name: what follows slides down over it and the last 8 bytes
    // are zeroed. The offset stays, so the walk looks next at the entry that moved in.
    if (r == 8 && left >= 12) {
        std::memmove(buf + *offset, buf + *offset + 8, uint64_t(left));
        std::memset(buf + *offset + left, 0, 8);
        return;
    }
    // Only the length overruns the block, while name and inode number are plausible, so the entry
    // is cut to end with the block and keeps its name.
    if (left < 0 && int64_t(r) + left > 8 && int64_t(nameLength) + 8 <= int64_t(r) + left &&
        e->inode <= sb_inodes_count(v) && CheckStrnLen(e->name, nameLength) == nameLength) {
        SetRecLen(v, e, uint32_t(int64_t(r) + left));
        return;
    }
    // The length is aligned and inside the block, so the entry before absorbs just this one and
    // the entries behind it survive.
    if (prev && r && !(r & 3) && *offset + uint64_t(r) <= bs) {
        SetRecLen(v, prev, RecLen(v, prev) + r);
        *offset += r;
        return;
    }
    if (prev) {
        // Nothing tells where the next entry starts, so the entry before takes the rest of the
        // block and the walk ends.
        SetRecLen(v, prev, RecLen(v, prev) + bs - *offset);
        *offset = bs;
    } else {
        // Without an entry before it the offset is still 0, so the whole block becomes a single
        // unused entry.
        SetRecLen(v, e, bs - *offset);
        e->name_len = 0;
        e->file_type = 0;
        e->inode = 0;
    }
}

// The first entry of block 0; 1 when it changed.
int CheckDot(CheckContext* ctx, e2fs_dir_entry* e, uint32_t ino, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    int status = 0;
    bool created = false;
    uint32_t problem = 0;
    if (!e->inode)
        problem = 0x020009;
    else if (NameLength(e) != 1 || e->name[0] != '.')
        problem = 0x02000B;
    else if (e->name[1] != 0)
        problem = 0x020016;
    if (problem && report_problem(ctx, problem, pctx)) {
        if (RecLen(v, e) < 12) SetRecLen(v, e, 12);
        e->inode = ino;
        e->name_len = 1;
        e->file_type = 0;
        e->name[0] = '.';
        e->name[1] = 0;
        status = 1;
        created = true;
    }
    // Asked apart from the shape of the entry: a well-formed "." may still name another directory,
    // and a refused repair above comes through here too.
    if (e->inode != ino && report_problem(ctx, 0x020001, pctx)) {
        e->inode = ino;
        status = 1;
    }
    const uint32_t len = RecLen(v, e);
    // The surplus becomes an unused entry, which the walk then meets in the place of "..". A
    // length of 1024 splits into 12 and 1012; up to 24 the entry stays whole. A "." just created
    // is split without a question.
    if (len > 24 && (created || report_problem(ctx, 0x020024, pctx))) {
        SetRecLen(v, e, 12);
        e2fs_dir_entry* next = reinterpret_cast<e2fs_dir_entry*>(reinterpret_cast<uint8_t*>(e) + 12);
        next->inode = 0;
        next->name_len = 0;
        next->file_type = 0;
        SetRecLen(v, next, len - 12);
        status = 1;
    }
    return status;
}

// The second entry of block 0; 1 when it changed, -1 to stop (no record of the directory).
int CheckDotDot(CheckContext* ctx, e2fs_dir_entry* e, uint32_t ino, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    uint32_t problem = 0;
    if (!e->inode)
        problem = 0x02000A;
    else if (NameLength(e) != 2 || e->name[0] != '.' || e->name[1] != '.')
        problem = 0x02000C;
    else if (e->name[2] != 0)
        problem = 0x020017;
    if (problem) {
        if (!report_problem(ctx, problem, pctx)) return 0;
        if (RecLen(v, e) < 12) SetRecLen(v, e, 12);
        // The root for now: step 3 puts the right parent in.
        e->inode = kRootIno;
        e->name_len = 2;
        e->file_type = 0;
        e->name[0] = e->name[1] = '.';
        e->name[2] = 0;
        return 1;
    }
    // Reached only by a ".." that needed no repair; a rewritten one returned above, so the
    // provisional root is not recorded. Step 3 compares this record with the parent found through
    // the entries.
    if (dir_info_set_dotdot(ctx, ino, e->inode)) {
        report_problem(ctx, 0x02001C, pctx);
        return -1;
    }
    return 0;
}

// Slashes and NULs in a name become dots; one question per entry.
int CheckName(CheckContext* ctx, e2fs_dir_entry* e, ProblemContext* pctx) {
    // -1 means not asked yet, 0 refused, 1 accepted. The question comes at the first bad
    // character, so a refusal leaves the whole name untouched.
    int fix = -1, changed = 0;
    for (uint32_t i = 0; i < NameLength(e); ++i) {
        if (e->name[i] != '/' && e->name[i] != 0) continue;
        if (fix < 0) fix = report_problem(ctx, 0x020008, pctx) ? 1 : 0;
        if (!fix) return 0;
        e->name[i] = '.';
        changed = 1;
    }
    return changed;
}

// Compares the type byte with what the inode is. The inode maps are asked first and the inode is
// read only when none of them lists it; an inode still in badInodes is expected to have type 0,
// since its mode is in doubt. Without the filetype feature the byte must be 0 for every entry.
// Returns 1 when the byte changed.
int CheckFileType(CheckContext* ctx, e2fs_dir_entry* e, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    const uint32_t type = e->file_type;
    if (!(sb_incompat(v) & EXT_INCOMPAT_FILETYPE)) {
        if (!type || !report_problem(ctx, 0x020029, pctx)) return 0;
        e->file_type = 0;
        return 1;
    }
    uint32_t should = 0;
    if (e2fs_test_bit(ctx->dirInodes, e->inode) > 0) {
        should = 2;
    } else if (e2fs_test_bit(ctx->regularInodes, e->inode) > 0) {
        should = 1;
    } else if (ctx->badInodes && e2fs_test_bit(ctx->badInodes, e->inode) > 0) {
        should = 0;
    } else {
        uint8_t inode[128];
        if (CheckReadInode(ctx, e->inode, inode, "check_filetype")) return 0;
        should = ModeToDirEntryType(InodeMode(inode));
    }
    if (type == should) return 0;
    pctx->num = should;
    const int answer = report_problem(ctx, type ? 0x020028 : 0x020027, pctx);
    pctx->num = 0;
    if (!answer) return 0;
    e->file_type = uint8_t(should);
    return 1;
}

// A hole in a directory gets a fresh block; false skips the block.
bool AllocateDirBlock(CheckContext* ctx, e2fs_dir_block* db, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    if (!report_problem(ctx, 0x020015, pctx)) return false;
    if (CheckReadBitmaps(ctx)) return false;
    const auto fail = [&](e2fs_code rc, const char* what) {
        pctx->error = rc;
        pctx->str = what;
        report_problem(ctx, 0x020022, pctx);
        pctx->error = 0;
        pctx->str = nullptr;
        return false;
    };
    uint32_t block = 0;
    if (const e2fs_code rc = e2fs_new_block(v, 0, ctx->usedBlocks, &block)) return fail(rc, "e2fs_new_block");
    e2fs_mark_bit(ctx->usedBlocks, block);
    // Counted in the descriptors too: the maps stay in step with the counts.
    ext2fs_block_alloc_stats(v, block, +1);
    uint8_t* fresh = nullptr;
    // Only block 0 starts with "." and ".."; for later blocks inode 0 asks for a block with one
    // unused entry. The root is a provisional parent.
    if (const e2fs_code rc = e2fs_new_dir_block(v, db->position == 0 ? db->inode : 0, kRootIno, &fresh))
        return fail(rc, "e2fs_new_dir_block");
    // Written before the inode refers to it, so a failed write leaves the directory's inode as it
    // was.
    const e2fs_code wrote = e2fs_write_dir_block(v, block, fresh);
    e2fs_free_mem(&fresh);
    if (wrote) return fail(wrote, "e2fs_write_dir_block");
    uint8_t inode[128];
    if (CheckReadInode(ctx, db->inode, inode, "allocate_dir_block")) return false;
    (void)e2fs_iblk_add(v, inode, 1);
    // The size must reach past the filled hole: position 2 with 1024-byte blocks needs 3072. A
    // larger size is kept, as later blocks may exist.
    const uint64_t size = (uint64_t(db->position) + 1) * v->block_size;
    if (ExtGet<uint32_t>(inode, EXT_I_SIZE_LO) < size) ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(size));
    if (CheckWriteInode(ctx, db->inode, inode, "allocate_dir_block")) return false;
    e2fs_icache_entry* e = v->icache->handler(db->inode);
    e2fs_code rc = e ? 0 : E2FS_BAD_INODE_NUM;
    if (e) {
        uint64_t physical = block;
        rc = e2fs_bmap(v, db->inode, e->inode, nullptr, E2FS_BMAP_SET, uint64_t(db->position), nullptr, &physical);
        const e2fs_code released = v->icache->release(db->inode);
        if (!rc) rc = released;
    }
    if (rc) return fail(rc, "e2fs_block_iterate");
    // Set only once the mapping is in place; the caller reads the block through this number next.
    db->block = block;
    return true;
}

// The count and limit of an index node and its entries.
void ParseIndexNode(CheckContext* ctx, e2fs_dir_block* db, DirCheckState* cd, DxDirInfo* dx, const uint8_t* buf) {
    e2fs_volume* v = ctx->volume;
    const uint32_t bs = v->block_size;
    // In the root the limit and count follow 24 bytes for "." and ".." and an info area whose
    // length is in buf[29]; in other nodes they follow one 8-byte unused entry. With 1024-byte
    // blocks and an info length of 8, the root holds (1024 - 32) / 8 = 124 entries, other nodes
    // 127.
    const uint32_t header = db->position == 0 ? 24 + buf[29] : 8;
    const uint32_t expect = (bs - header) / 8;
    const uint16_t limit = ExtGet<uint16_t>(buf, header);
    uint32_t count = ExtGet<uint16_t>(buf, header + 2);
    const auto clear = [&] {
        clear_htree(ctx, db->inode);
        // Zero blocks marks the directory as no longer hashed: TypeIndexBlock then returns without
        // a record for its remaining blocks.
        dx->numBlocks = 0;
    };
    if (limit != expect) {
        cd->pctx.num = limit;
        if (report_problem(ctx, 0x02003D, &cd->pctx)) return clear();
    }
    if (count > expect) {
        cd->pctx.num = count;
        if (report_problem(ctx, 0x02003E, &cd->pctx)) return clear();
        // When the question is refused the count is still cut to what fits, or the loop would read
        // past the block.
        count = expect;
    }
    uint32_t hash = 0, minHash = 0xFFFFFFFFu, maxHash = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t previous = hash;
        const uint8_t* entry = buf + header + 8 * i;
        // The hash slot of the first entry holds limit and count, so its hash counts as 0. The low
        // bit of the others flags a collision carried over from the block before and is no part of
        // the hash.
        hash = i ? ExtGet<uint32_t>(entry, 0) & ~1u : 0;
        const uint32_t block = ExtGet<uint32_t>(entry, 4) & 0x0FFFFFFu;
        // Index entries hold block positions within the directory, not disk blocks, and the number
        // indexes dx->blocks below.
        if (block >= dx->numBlocks) {
            cd->pctx.blk = block;
            if (report_problem(ctx, 0x02003A, &cd->pctx)) return clear();
            continue;
        }
        if (hash < previous && report_problem(ctx, 0x02003F, &cd->pctx)) return clear();
        DxBlockInfo& target = dx->blocks[block];
        if (target.flags & DX_REFERENCED) {
            // The first node to refer to a block stays its parent; a second reference only leaves
            // a mark.
            target.flags |= DX_TWICE;
        } else {
            target.flags |= DX_REFERENCED;
            target.parent = uint32_t(db->position);
        }
        if (hash < minHash) minHash = hash;
        if (hash > maxHash) maxHash = hash;
        target.nodeMinHash = hash;
        // A child's range ends where the next entry begins. Entries at 0, 0x2000 and 0x5000 give 0
        // to 0x2000, 0x2000 to 0x5000, and 0x5000 to 0xFFFFFFFE, the highest hash with a clear low
        // bit.
        if (i + 1 < count) {
            target.nodeMaxHash = ExtGet<uint32_t>(entry + 8, 0) & ~1u;
        } else {
            target.nodeMaxHash = 0xFFFFFFFEu;
            target.flags |= DX_LAST;
        }
        if (i == 0) target.flags |= DX_FIRST;
    }
    // Replaces the range the walk gathered from names, since an index node is described by the
    // hashes of its children. With no usable entry the minimum stays above the maximum.
    DxBlockInfo& self = dx->blocks[db->position];
    self.minHash = minHash;
    self.maxHash = maxHash;
}

// Sets up the hashed-directory record of this block; false stops the step.
bool TypeIndexBlock(CheckContext* ctx, e2fs_dir_block* db, DirCheckState* cd, DxDirInfo** dxOut,
                    DxBlockInfo** dbOut) {
    e2fs_volume* v = ctx->volume;
    DxDirInfo* dx = find_dx_dir(ctx, db->inode);
    *dxOut = nullptr;
    *dbOut = nullptr;
    // Not a hashed directory, or one already given up: the check goes on with both outputs null.
    if (!dx || !dx->numBlocks || !dx->blocks) return true;
    const uint8_t* buf = cd->buf;
    // The record has no slot for this position, so going on without dropping the index would write
    // past dx->blocks.
    if (uint32_t(db->position) >= dx->numBlocks) {
        cd->pctx.dir = db->inode;
        if (!report_problem(ctx, 0x020045, &cd->pctx)) {
            CheckFatal(ctx, "Can not continue.");
            return false;
        }
        clear_htree(ctx, db->inode);
        dx->numBlocks = 0;
        return true;
    }
    DxBlockInfo* b = &dx->blocks[db->position];
    // A leaf until the contents show otherwise; the minimum starts at the top and the maximum at 0
    // so that the first hash sets both.
    b->type = DX_LEAF;
    b->block = db->block;
    b->minHash = 0xFFFFFFFFu;
    b->maxHash = 0;
    const uint32_t bs = v->block_size;
    if (db->position == 0) {
        b->type = DX_ROOT;
        b->flags |= DX_FIRST | DX_LAST;
        // After "." and ".." the root holds a reserved word that must be 0, the hash version, the
        // info length of at least 8 and the number of indirect levels, here at most 1.
        if (ExtGet<uint32_t>(buf, 24) != 0 || buf[29] < 8 || buf[30] > 1) {
            cd->pctx.dir = db->inode;
            if (report_problem(ctx, 0x02003C, &cd->pctx)) {
                clear_htree(ctx, db->inode);
                dx->numBlocks = 0;
                // Keeps the caller from gathering hashes for the dropped index or parsing this
                // block as its root.
                b = nullptr;
            }
        }
        dx->hashVersion = buf[28];
        // Versions 0 to 2 have twins at 3 to 5 that treat name bytes as unsigned; with the
        // superblock flag set, version 1 becomes 4.
        if (dx->hashVersion <= 2 && (sb_get<uint32_t>(v, EXT_SB_FLAGS) & EXT_FLAGS_UNSIGNED_HASH)) dx->hashVersion += 3;
        dx->depth = int16_t(buf[30] + 1);
    } else {
        const e2fs_dir_entry* e = reinterpret_cast<const e2fs_dir_entry*>(buf);
        // An index node looks like an empty directory block, one unused entry over its full
        // length. What tells it from an empty leaf is the limit at offset 8, which must be 127
        // with 1024-byte blocks.
        if (e->inode == 0 && RecLen(v, e) == bs && ExtGet<uint16_t>(buf, 6) == 0 &&
            ExtGet<uint16_t>(buf, 8) == (bs - 8) / 8)
            b->type = DX_NODE;
    }
    *dxOut = dx;
    *dbOut = b;
    return true;
}

// Rules e-h for one entry's inode: 1 when the entry was cleared, -1 to stop.
int CheckEntryInode(CheckContext* ctx, DirCheckState* cd, e2fs_dir_entry* e, uint32_t dotState, uint32_t problem) {
    e2fs_volume* v = ctx->volume;
    ProblemContext* pctx = &cd->pctx;
    const uint32_t ino = e->inode;
    // The range comes first in the chain, so the bitmap tests after it are not asked about a
    // number beyond the volume. Reserved inodes other than the root may not appear in a directory.
    if ((ino != kRootIno && ino < sb_first_ino(v)) || ino > sb_inodes_count(v))
        problem = 0x020002;
    else if (ctx->badBlockInodes && e2fs_test_bit(ctx->badBlockInodes, ino) > 0)
        problem = 0x020005;
    else if (dotState > 1 && NameLength(e) == 1 && e->name[0] == '.')
        problem = 0x02001A;
    else if (dotState > 1 && NameLength(e) == 2 && e->name[0] == '.' && e->name[1] == '.')
        problem = 0x02001B;
    else if (dotState > 1 && ino == kRootIno)
        problem = 0x020007;
    else if (dotState > 1 && NameLength(e) == 0)
        problem = 0x020030;
    const auto settle = [&](uint32_t code) {
        if (report_problem(ctx, code, pctx)) {
            e->inode = 0;
            return 1;
        }
        e2fs_unmark_valid(v);
        // A refused out-of-range number gives 2: the entry stays as it is, but the caller skips
        // it, because its number cannot index the maps or the group descriptors.
        return code == 0x020002 ? 2 : 0;
    };
    if (problem) {
        const int r = settle(problem);
        if (r) return r == 1 ? 1 : 2;
    }
    if (ctx->badInodes && e2fs_test_bit(ctx->badInodes, ino) > 0) {
        // The second block of the walk buffer is the scratch space; the first holds the entries
        // being checked.
        const e2fs_code rc = process_bad_inode(ctx, cd->pctx.ino, ino, cd->buf + v->block_size);
        if (rc == E2FS_INODE_READ_FAILED) return -1;
        if (rc == 1) {
            e->inode = 0;
            return 1;
        }
        if (ctx->runFlags & STOP_FLAGS) return -1;
    }
    const uint32_t ipg = sb_inodes_per_group(v);
    // Inode numbers start at 1: with 2000 per group, inode 2000 is in group 0 and 2001 in group 1.
    const uint32_t group = (ino - 1) / ipg;
    e2fs_group_desc* gd = group_desc(v, group);
    pctx->group = int32_t(group);
    // The descriptor claims that the group has no inodes in use, yet an entry names one.
    // Correcting it asks for a restart after this step, since the group's inodes have to be looked
    // at again.
    if (gd->bg_flags & BG_INODE_UNINIT) {
        if (report_problem(ctx, 0x020046, pctx)) {
            gd->bg_flags &= uint16_t(~BG_INODE_UNINIT);
            e2fs_set_super_dirty(v);
            ctx->runFlags |= CHK_RUN_RESTART_AFTER_2;
        } else {
            e2fs_unmark_valid(v);
        }
    } else if (uint64_t(ino) >= uint64_t(group) * ipg + 1 + ipg - gd->bg_itable_unused) {
        // The inode lies in the tail the descriptor calls unused. In group 1 with 2000 inodes per
        // group and 500 unused, the tail runs from 3501 to 4000.
        if (report_problem(ctx, 0x020047, pctx)) {
            gd->bg_itable_unused = 0;
            e2fs_set_super_dirty(v);
            ctx->runFlags |= CHK_RUN_RESTART_AFTER_2;
        } else {
            e2fs_unmark_valid(v);
        }
    }
    // Once a restart is due the map may lack inodes of the corrected groups, so entries are not
    // condemned as pointing to unused inodes before the rerun.
    if (!(ctx->runFlags & CHK_RUN_RESTART_AFTER_2) && e2fs_test_bit(ctx->usedInodes, ino) <= 0) {
        const int r = settle(0x020003);
        if (r == 1) return 1;
    }
    return 0;
}

} // namespace

// Binary search, so dxDirs must be sorted by ascending inode number. An empty table gives null;
// otherwise the result points into the table itself.
DxDirInfo* find_dx_dir(CheckContext* ctx, uint32_t ino) {
    int low = 0, high = ctx->dxDirCount - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        if (ctx->dxDirs[mid].ino == ino) return &ctx->dxDirs[mid];
        if (ctx->dxDirs[mid].ino < ino)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return nullptr;
}

// Takes away only the index flag, so the directory is read linearly from then on; its blocks stay
// as they are. The directory is queued for rebuilding if the list exists, and dropping the
// in-memory record is left to the caller.
void clear_htree(CheckContext* ctx, uint32_t ino) {
    uint8_t inode[128];
    if (CheckReadInode(ctx, ino, inode, "clear_htree")) return;
    ExtPut<uint32_t>(inode, EXT_I_FLAGS, InodeFlags(inode) & ~uint32_t(E2FS_INDEX_FL));
    (void)CheckWriteInode(ctx, ino, inode, "clear_htree");
    if (ctx->rehashDirs) (void)e2fs_block_list_add(ctx->rehashDirs, ino);
}

int check_directory_block(e2fs_volume* v, e2fs_dir_block* db, void* priv) {
    auto* cd = static_cast<DirCheckState*>(priv);
    CheckContext* ctx = cd->ctx;
    uint8_t* buf = cd->buf;
    const uint32_t bs = v->block_size;
    if (ctx->runFlags & (CHK_RUN_STOP | CHK_RUN_RESTART)) return 2;
    if (ctx->progress && ctx->progress(ctx, 2, cd->count++, cd->max)) return 2;
    const uint32_t ino = db->inode;
    if (e2fs_test_bit(ctx->usedInodes, ino) <= 0) return 0;
    ProblemContext* pctx = &cd->pctx;
    pctx->ino = ino;
    pctx->blk = db->block;
    pctx->blkcount = db->position;
    pctx->ino2 = 0;
    pctx->entry = nullptr;
    pctx->num = 0;
    if (db->block == 0 && !AllocateDirBlock(ctx, db, pctx)) return 0;
    pctx->blk = db->block;
    const bool marked = ctx->rehashDirs && e2fs_block_list_test(ctx->rehashDirs, ino);
    const char* previous = set_io_operation("reading directory block");
    pctx->error = e2fs_read_dir_block(v, db->block, buf);
    set_io_operation(previous);
    // A malformed block was still read, and the walk below finds and salvages the bad entries
    // itself.
    if (pctx->error == E2FS_DIR_CORRUPTED) pctx->error = 0;
    if (pctx->error) {
        if (!report_problem(ctx, 0x020020, pctx)) {
            ctx->runFlags |= CHK_RUN_ABORT;
            return 2;
        }
        // Zeros are enough to go on with: the first length reads as 0, Salvage turns the block
        // into one unused entry, and in block 0 "." and ".." are then rebuilt from it.
        std::memset(buf, 0, bs);
    }
    pctx->error = 0;
    DxDirInfo* dx = nullptr;
    DxBlockInfo* dxb = nullptr;
    if (!TypeIndexBlock(ctx, db, cd, &dx, &dxb)) return 2;
    const uint32_t* seed = reinterpret_cast<const uint32_t*>(v->super + SB_HASH_SEED);
    // The names are gathered per block, so the lookup finds a duplicate only within the same
    // block.
    RbDict names;
    rbdict_init(&names, ~0ull, entry_name_compare);
    bool dups = marked;
    int modified = 0;
    // 0 expects ".", 1 expects "..", higher values an ordinary entry; blocks after the first start
    // at 2 because they hold neither.
    uint32_t offset = 0, dotState = db->position == 0 ? 0 : 2;
    e2fs_dir_entry* prev = nullptr;
    int stop = 0; // 1: stop without writing
    while (offset < bs) {
        e2fs_dir_entry* e = At(buf, offset);
        uint32_t len = RecLen(v, e);
        pctx->entry = reinterpret_cast<const uint8_t*>(e);
        pctx->num = offset;
        // An entry must end inside the block, have at least 12 bytes, be a multiple of 4 and hold
        // its name: 5 characters need 13 bytes, so 16.
        if (offset + uint64_t(len) > bs || len < 12 || (len & 3) || NameLength(e) + 8 > len) {
            if (!report_problem(ctx, 0x020013, pctx)) {
                ctx->runFlags |= CHK_RUN_ABORT;
                stop = 1;
                break;
            }
            Salvage(v, buf, prev, &offset);
            ++modified;
            // The same state is kept and the entry now at the offset is tested afresh, as a
            // salvaged one may still fail.
            continue;
        }
        uint32_t problem = 0;
        bool skip = false;
        if (dotState == 0) {
            modified += CheckDot(ctx, e, ino, pctx);
        } else if (dotState == 1) {
            const int r = CheckDotDot(ctx, e, ino, pctx);
            if (r < 0) {
                stop = 1;
                break;
            }
            modified += r;
        } else if (e->inode == ino) {
            problem = 0x020004;
            if (report_problem(ctx, problem, pctx)) {
                e->inode = 0;
                ++modified;
                skip = true;
            }
        }
        if (!skip && e->inode) {
            const int r = CheckEntryInode(ctx, cd, e, dotState, problem);
            if (r < 0) {
                stop = 1;
                break;
            }
            if (r == 1) ++modified;
            skip = r != 0;
        }
        if (!skip && e->inode) {
            modified += CheckName(ctx, e, pctx);
            modified += CheckFileType(ctx, e, pctx);
            // Hashed after CheckName, so the range reflects the name as it will be written.
            if (dxb) {
                uint32_t hash = 0;
                if (!e2fs_dirhash(dx->hashVersion, e->name, NameLength(e), seed, &hash, nullptr)) {
                    if (hash < dxb->minHash) dxb->minHash = hash;
                    if (hash > dxb->maxHash) dxb->maxHash = hash;
                }
            }
            if (dotState > 1 && e2fs_test_bit(ctx->dirInodes, e->inode) > 0) {
                uint32_t parent = 0;
                if (dir_info_get_parent(ctx, e->inode, &parent)) {
                    pctx->ino = e->inode;
                    report_problem(ctx, 0x02001C, pctx);
                    stop = 1;
                    break;
                }
                // A directory may have one parent only. The first entry naming it sets the record;
                // a later one is offered for removal, and when that is refused the first parent
                // stays.
                if (parent) {
                    pctx->ino2 = parent;
                    if (report_problem(ctx, 0x020006, pctx)) {
                        e->inode = 0;
                        ++modified;
                        skip = true;
                    }
                    pctx->ino2 = 0;
                } else {
                    (void)dir_info_set_parent(ctx, e->inode, ino);
                }
            }
        }
        if (!skip && e->inode) {
            if (!dups && rbdict_find(&names, e)) {
                ProblemContext dup;
                clear_problem_context(&dup);
                dup.ino = ino;
                dup.entry = reinterpret_cast<const uint8_t*>(e);
                report_problem(ctx, 0x020043, &dup);
                if (!ctx->rehashDirs && e2fs_block_list_create(50, &ctx->rehashDirs)) ctx->rehashDirs = nullptr;
                if (ctx->rehashDirs) (void)e2fs_block_list_add(ctx->rehashDirs, ino);
                // One duplicate is enough to queue the directory for rebuilding, so the search
                // ends for this block, and later blocks start with it off because the directory is
                // on the list.
                dups = true;
            } else if (!dups && !rbdict_alloc_insert(&names, e, e)) {
                dups = true; // without memory for the names, duplicates go unseen
            }
            uint16_t count = 0;
            if (ctx->entryCounts && !e2fs_icnt_increment(ctx->entryCounts, e->inode, &count) && count > 1)
                ++ctx->stats.entriesRepeated;
            ++ctx->stats.entries;
        }
        prev = e;
        // A repair may have shortened the entry, as CheckDot does when it splits off the surplus;
        // the old length would jump over the new entry.
        if (modified) len = RecLen(v, e);
        offset += len;
        ++dotState;
    }
    rbdict_free_nodes(&names);
    if (stop) return 2;
    // Comes after the entries, because parsing replaces the hash range they left, and is skipped
    // when the index was dropped on the way.
    if (dx && dxb && (dxb->type == DX_ROOT || dxb->type == DX_NODE) && dx->numBlocks) {
        cd->pctx.dir = ino;
        ParseIndexNode(ctx, db, cd, dx, buf);
    }
    if (!modified) return 0;
    pctx->error = e2fs_write_dir_block(v, db->block, buf);
    if (pctx->error) {
        const int go = report_problem(ctx, 0x020021, pctx);
        pctx->error = 0;
        if (!go) {
            ctx->runFlags |= CHK_RUN_ABORT;
            return 2;
        }
    }
    e2fs_mark_changed(v);
    return 0;
}

} // namespace VORN::E2fs
