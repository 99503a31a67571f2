// Step 5: the maps steps 1 to 4 found in use against the volume's bitmaps.
// Differences are printed as runs of numbers under one question; the
// per-group and volume counts are recounted and fixed, and the padding past
// the last block and inode is set.
#include <algorithm>
#include "extchk.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

constexpr uint32_t PR_5_PASS_HEADER = 0x050000;
constexpr uint32_t PR_5_INODE_BMAP_PADDING = 0x050001;
constexpr uint32_t PR_5_BLOCK_BMAP_PADDING = 0x050002;
constexpr uint32_t PR_5_BLOCK_UNUSED = 0x050004;
constexpr uint32_t PR_5_BLOCK_USED = 0x050005;
constexpr uint32_t PR_5_INODE_UNUSED = 0x050008;
constexpr uint32_t PR_5_INODE_USED = 0x050009;
constexpr uint32_t PR_5_FREE_INODE_COUNT_GROUP = 0x05000B;
constexpr uint32_t PR_5_FREE_DIR_COUNT_GROUP = 0x05000C;
constexpr uint32_t PR_5_FREE_INODE_COUNT = 0x05000D;
constexpr uint32_t PR_5_FREE_BLOCK_COUNT_GROUP = 0x05000E;
constexpr uint32_t PR_5_FREE_BLOCK_COUNT = 0x05000F;
constexpr uint32_t PR_5_BMAP_ENDPOINTS = 0x050010;
constexpr uint32_t PR_5_FUDGE_BITMAP_ERROR = 0x050011;
constexpr uint32_t PR_5_COPY_IBITMAP_ERROR = 0x050012;
constexpr uint32_t PR_5_COPY_BBITMAP_ERROR = 0x050013;
constexpr uint32_t PR_5_BLOCK_RANGE_UNUSED = 0x050014;
constexpr uint32_t PR_5_BLOCK_RANGE_USED = 0x050015;
constexpr uint32_t PR_5_INODE_RANGE_UNUSED = 0x050016;
constexpr uint32_t PR_5_INODE_RANGE_USED = 0x050017;
constexpr uint32_t PR_5_BLOCK_UNINIT = 0x050018;
constexpr uint32_t PR_5_INODE_UNINIT = 0x050019;
constexpr uint32_t PR_LATCH_IBITMAP = 0x30;

bool Stopped(const CheckContext* ctx) { return ctx->runFlags & CHK_RUN_STOP; }

// Non-zero answers end the step.
bool Progress(CheckContext* ctx, uint64_t done, uint64_t total) {
    return ctx->progress && ctx->progress(ctx, 5, done, total) != 0;
}

// The pending run of differences: one problem over consecutive numbers.
struct Run {
    uint32_t problem = 0;
    uint64_t first = 0, last = 0;
    bool open = false;
};

// A run of one prints the single form with the second number 0, a longer
// run the range form; afterwards the run is empty.
void PrintRun(CheckContext* ctx, Run* run, bool blocks) {
    if (!run->open) return;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    const bool single = run->first == run->last;
    uint32_t problem = run->problem;
    if (blocks) {
        pctx.blk = run->first;
        pctx.blk2 = single ? 0 : run->last;
        if (!single) problem = problem == PR_5_BLOCK_UNUSED ? PR_5_BLOCK_RANGE_UNUSED : PR_5_BLOCK_RANGE_USED;
    } else {
        pctx.ino = uint32_t(run->first);
        pctx.ino2 = single ? 0 : uint32_t(run->last);
        if (!single) problem = problem == PR_5_INODE_UNUSED ? PR_5_INODE_RANGE_UNUSED : PR_5_INODE_RANGE_USED;
    }
    (void)report_problem(ctx, problem, &pctx);
    run->open = false;
}

// Extends the run by n, or prints it and starts a new one at n.
void AddToRun(CheckContext* ctx, Run* run, uint32_t problem, uint64_t n, bool blocks) {
    if (run->open && problem == run->problem && run->last + 1 == n) {
        run->last = n;
        return;
    }
    PrintRun(ctx, run, blocks);
    *run = {problem, n, n, true};
}

// The bitmap must cover [first, last]; otherwise the endpoint finding with
// its number, and the check aborts.
bool EndpointsMatch(CheckContext* ctx, const e2fs_bitmap* map, uint32_t number, uint64_t first, uint64_t last) {
    if (map && map->start == first && map->end == last) return true;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.num = number;
    pctx.blk = first;
    pctx.blk2 = last;
    pctx.ino = map ? map->start : 0;
    pctx.ino2 = map ? map->end : 0;
    (void)report_problem(ctx, PR_5_BMAP_ENDPOINTS, &pctx);
    ctx->runFlags |= CHK_RUN_ABORT;
    return false;
}

// The blocks a group with uninitialised blocks holds: superblock copy,
// descriptor copies, its bitmaps and inode table.
struct GroupMeta {
    uint64_t first[5], count[5];
    int n = 0;
    void add(uint64_t at, uint64_t length) {
        if (at && length && n < 5) {
            first[n] = at;
            count[n++] = length;
        }
    }
    bool holds(uint64_t block) const {
        for (int k = 0; k < n; ++k)
            if (block >= first[k] && block - first[k] < count[k]) return true;
        return false;
    }
};

GroupMeta MetaOf(const e2fs_volume* v, uint32_t group) {
    GroupMeta m;
    uint32_t superAt = 0, oldAt = 0, metaAt = 0;
    (void)e2fs_group_layout(v, group, &superAt, &oldAt, &metaAt, nullptr);
    m.add(superAt, 1);
    const uint64_t oldBlocks = has_meta_bg(v) ? e2fs_old_desc_blocks(v)
                                              : v->desc_blocks + sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
    m.add(oldAt, oldBlocks);
    m.add(metaAt, 1);
    const e2fs_group_desc* gd = group_desc(v, group);
    m.add(gd->bg_block_bitmap, 1);
    m.add(gd->bg_inode_bitmap, 1);
    m.add(gd->bg_inode_table, v->inode_blocks_per_group);
    return m;
}

bool GroupFlag(const e2fs_volume* v, uint32_t group, uint16_t flag) {
    return has_gdt_csum(v) && (group_desc(v, group)->bg_flags & flag);
}

// Closes a difference list: 1 replaces the volume's map by the found one
// (true: count again), 0 marks the volume not valid.
// A group flagged as never initialised holds what the found map says it
// uses: asks, and on a yes clears the flag so the group is compared in full.
bool ClearedUninit(CheckContext* ctx, uint32_t group, uint32_t problem, uint16_t flag, uint64_t block, uint32_t ino) {
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.blk = block;
    pctx.ino = ino;
    pctx.group = int32_t(group);
    if (!report_problem(ctx, problem, &pctx)) return false;
    group_desc(ctx->volume, group)->bg_flags &= uint16_t(~flag);
    e2fs_set_super_dirty(ctx->volume);
    return true;
}

bool CloseDifferences(CheckContext* ctx, uint32_t latch, bool problems, e2fs_bitmap** volumeMap,
                      const e2fs_bitmap* found, uint32_t copyError, uint32_t dirtyFlags) {
    bool again = false;
    if (problems) {
        const int fix = close_latch_group(ctx, latch);
        if (fix == 1) {
            e2fs_bitmap* copy = nullptr;
            const e2fs_code rc = e2fs_copy_bitmap(found, &copy);
            if (rc) {
                ProblemContext pctx;
                clear_problem_context(&pctx);
                pctx.error = rc;
                (void)report_problem(ctx, copyError, &pctx);
                ctx->runFlags |= CHK_RUN_ABORT;
            } else {
                e2fs_free_bitmap(*volumeMap);
                *volumeMap = copy;
                e2fs_fill_bitmap_padding(copy);
                ctx->volume->flags |= dirtyFlags;
                again = true;
            }
        } else if (fix == 0) {
            e2fs_unmark_valid(ctx->volume);
        }
    }
    ctx->runFlags &= ~CHK_RUN_PRINTING_DIFFS;
    return again;
}

// A stored count against the counted one: yes stores the count.
template <typename T>
void FixCount(CheckContext* ctx, uint32_t code, int32_t group, bool blocks, T* stored, uint64_t counted) {
    if (*stored == counted) return;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.group = group;
    if (blocks) {
        pctx.blk = *stored;
        pctx.blk2 = counted;
    } else {
        pctx.ino = uint32_t(*stored);
        pctx.ino2 = uint32_t(counted);
    }
    if (report_problem(ctx, code, &pctx)) {
        *stored = T(counted);
        e2fs_set_super_dirty(ctx->volume);
    } else {
        e2fs_unmark_valid(ctx->volume);
    }
}

void CheckBlockBitmaps(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    const uint32_t groups = v->group_count;
    const uint64_t first = sb_first_data_block(v), last = uint64_t(sb_blocks_count(v)) - 1;
    const uint32_t bpg = sb_blocks_per_group(v);
    const bool csum = has_gdt_csum(v);
    if (!EndpointsMatch(ctx, ctx->usedBlocks, 1, first, last)) return;
    if (!EndpointsMatch(ctx, v->block_map, 2, first, last)) return;
    auto* freeArray =
        static_cast<uint32_t*>(e2fsck_allocate_memory(ctx, uint64_t(groups) * sizeof(uint32_t), "free block count array"));
    if (!freeArray) {
        ctx->runFlags |= CHK_RUN_ABORT;
        return;
    }
    uint64_t totalFree = 0;
    bool replaced = false;
    for (;;) {
        Run run;
        bool problems = false, stop = false;
        uint32_t group = 0, inGroup = 0, groupFree = 0;
        totalFree = 0;
        bool skip = GroupFlag(v, 0, EXT_BG_BLOCK_UNINIT);
        GroupMeta meta;
        if (skip) meta = MetaOf(v, 0);
        for (uint64_t i = first; i <= last && !stop; ++i) {
            int actual = e2fs_test_bit(ctx->usedBlocks, uint32_t(i)) > 0;
            int expected;
            if (skip) {
                expected = meta.holds(i) ? 1 : 0;
                actual = actual ? 1 : 0;
            } else {
                expected = e2fs_test_bit(v->block_map, uint32_t(i)) > 0;
            }
            if (actual != expected) {
                uint32_t problem = PR_5_BLOCK_UNUSED;
                if (actual) {
                    problem = PR_5_BLOCK_USED;
                    if (skip && ClearedUninit(ctx, group, PR_5_BLOCK_UNINIT, EXT_BG_BLOCK_UNINIT, i, 0)) skip = false;
                }
                AddToRun(ctx, &run, problem, i, true);
                ctx->runFlags |= CHK_RUN_PRINTING_DIFFS;
                problems = true;
            }
            if (!expected && (!skip || csum)) {
                ++groupFree;
                ++totalFree;
            }
            if (++inGroup == bpg || i == last) {
                freeArray[group] = groupFree;
                ++group;
                inGroup = 0;
                groupFree = 0;
                if (Progress(ctx, group, 2ull * groups)) stop = true;
                skip = i != last && GroupFlag(v, group, EXT_BG_BLOCK_UNINIT);
                if (skip) meta = MetaOf(v, group);
            }
            if (Stopped(ctx)) stop = true;
        }
        PrintRun(ctx, &run, true);
        if (stop) {
            ctx->runFlags &= ~CHK_RUN_PRINTING_DIFFS;
            e2fs_free_mem(&freeArray);
            return;
        }
        // One replacement: a count that still differs afterwards (a group
        // whose flags keep it out of the map) must not ask again forever.
        const bool again = CloseDifferences(ctx, PR_LATCH_BBITMAP, problems, &v->block_map, ctx->usedBlocks,
                                            PR_5_COPY_BBITMAP_ERROR, E2FS_VOL_BMAP_DIRTY | E2FS_VOL_CHANGED);
        if (Stopped(ctx)) {
            e2fs_free_mem(&freeArray);
            return;
        }
        if (!again || replaced) break;
        replaced = true;
        std::fill(freeArray, freeArray + groups, 0u);
    }
    for (uint32_t g = 0; g < groups; ++g)
        FixCount(ctx, PR_5_FREE_BLOCK_COUNT_GROUP, int32_t(g), true, &group_desc(v, g)->bg_free_blocks_count,
                 freeArray[g]);
    uint32_t stored = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO);
    const uint32_t before = stored;
    FixCount(ctx, PR_5_FREE_BLOCK_COUNT, 0, true, &stored, totalFree);
    if (stored != before) sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, stored);
    e2fs_free_mem(&freeArray);
}

void CheckInodeBitmaps(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    const uint32_t groups = v->group_count;
    const uint64_t count = sb_inodes_count(v);
    const uint32_t ipg = sb_inodes_per_group(v);
    const bool csum = has_gdt_csum(v);
    if (!EndpointsMatch(ctx, ctx->usedInodes, 3, 1, count)) return;
    if (!EndpointsMatch(ctx, v->inode_map, 4, 1, count)) return;
    auto* freeArray =
        static_cast<uint32_t*>(e2fsck_allocate_memory(ctx, uint64_t(groups) * sizeof(uint32_t), "free inode count array"));
    auto* dirArray = static_cast<uint32_t*>(
        e2fsck_allocate_memory(ctx, uint64_t(groups) * sizeof(uint32_t), "directory count array"));
    if (!freeArray || !dirArray) {
        e2fs_free_mem(&freeArray);
        e2fs_free_mem(&dirArray);
        ctx->runFlags |= CHK_RUN_ABORT;
        return;
    }
    uint64_t totalFree = 0;
    bool replaced = false;
    for (;;) {
        Run run;
        bool problems = false, stop = false;
        uint32_t group = 0, inGroup = 0, groupFree = 0, groupDirs = 0;
        totalFree = 0;
        bool skip = GroupFlag(v, 0, EXT_BG_INODE_UNINIT);
        for (uint64_t i = 1; i <= count && !stop; ++i) {
            const int actual = e2fs_test_bit(ctx->usedInodes, uint32_t(i)) > 0;
            const int expected = skip ? 0 : e2fs_test_bit(v->inode_map, uint32_t(i)) > 0;
            if (actual != expected) {
                uint32_t problem = PR_5_INODE_UNUSED;
                if (actual) {
                    problem = PR_5_INODE_USED;
                    if (skip && ClearedUninit(ctx, group, PR_5_INODE_UNINIT, EXT_BG_INODE_UNINIT, 0, uint32_t(i)))
                        skip = false;
                }
                AddToRun(ctx, &run, problem, i, false);
                ctx->runFlags |= CHK_RUN_PRINTING_DIFFS;
                problems = true;
            }
            if (expected) {
                if (ctx->dirInodes && e2fs_test_bit(ctx->dirInodes, uint32_t(i)) > 0) ++groupDirs;
            } else if (!skip || csum) {
                ++groupFree;
                ++totalFree;
            }
            if (++inGroup == ipg || i == count) {
                freeArray[group] = groupFree;
                dirArray[group] = groupDirs;
                ++group;
                inGroup = 0;
                groupFree = groupDirs = 0;
                if (Progress(ctx, uint64_t(groups) + group, 2ull * groups)) stop = true;
                skip = i != count && group < groups && GroupFlag(v, group, EXT_BG_INODE_UNINIT);
            }
            if (Stopped(ctx)) stop = true;
        }
        PrintRun(ctx, &run, false);
        if (stop) {
            ctx->runFlags &= ~CHK_RUN_PRINTING_DIFFS;
            e2fs_free_mem(&freeArray);
            e2fs_free_mem(&dirArray);
            return;
        }
        const bool again = CloseDifferences(ctx, PR_LATCH_IBITMAP, problems, &v->inode_map, ctx->usedInodes,
                                            PR_5_COPY_IBITMAP_ERROR, E2FS_VOL_IMAP_DIRTY | E2FS_VOL_CHANGED);
        if (Stopped(ctx)) {
            e2fs_free_mem(&freeArray);
            e2fs_free_mem(&dirArray);
            return;
        }
        if (!again || replaced) break;
        replaced = true;
        std::fill(freeArray, freeArray + groups, 0u);
        std::fill(dirArray, dirArray + groups, 0u);
    }
    for (uint32_t g = 0; g < groups; ++g) {
        FixCount(ctx, PR_5_FREE_INODE_COUNT_GROUP, int32_t(g), false, &group_desc(v, g)->bg_free_inodes_count,
                 freeArray[g]);
        FixCount(ctx, PR_5_FREE_DIR_COUNT_GROUP, int32_t(g), false, &group_desc(v, g)->bg_used_dirs_count,
                 dirArray[g]);
    }
    uint32_t stored = sb_get<uint32_t>(v, EXT_SB_FREE_INODES);
    const uint32_t before = stored;
    FixCount(ctx, PR_5_FREE_INODE_COUNT, -1, false, &stored, totalFree);
    if (stored != before) sb_put<uint32_t>(v, EXT_SB_FREE_INODES, stored);
    e2fs_free_mem(&freeArray);
    e2fs_free_mem(&dirArray);
}

// The bits between the map's last number and the end of its last group
// must be set; `fudge` is the first of the two numbers of the internal
// error (moving the end out, then back).
void CheckPadding(CheckContext* ctx, e2fs_bitmap* map, uint64_t end, uint32_t problem, uint32_t dirtyFlags,
                  uint64_t fudge) {
    ProblemContext pctx;
    clear_problem_context(&pctx);
    uint32_t saved = 0;
    auto fudged = [&](uint64_t number) {
        pctx.num = number;
        (void)report_problem(ctx, PR_5_FUDGE_BITMAP_ERROR, &pctx);
        ctx->runFlags |= CHK_RUN_ABORT;
    };
    if (end > 0xFFFFFFFFull || e2fs_set_bitmap_end(map, uint32_t(end), &saved)) return fudged(fudge);
    if (saved != end) {
        for (uint64_t i = uint64_t(saved) + 1; i <= end; ++i) {
            if (e2fs_test_bit(map, uint32_t(i)) > 0) continue;
            if (report_problem(ctx, problem, &pctx)) {
                for (uint64_t k = uint64_t(saved) + 1; k <= end; ++k) (void)e2fs_mark_bit(map, uint32_t(k));
                ctx->volume->flags |= dirtyFlags;
            } else {
                e2fs_unmark_valid(ctx->volume);
            }
            break;
        }
    }
    if (e2fs_set_bitmap_end(map, saved, nullptr)) fudged(fudge + 1);
}

void FreeMap(e2fs_bitmap** map) {
    e2fs_free_bitmap(*map);
    *map = nullptr;
}

} // namespace

void check_step5(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (!v) return;
    if (!(ctx->options & CHK_OPT_QUIET)) {
        ProblemContext pctx;
        clear_problem_context(&pctx);
        (void)report_problem(ctx, PR_5_PASS_HEADER, &pctx);
    }
    if (Progress(ctx, 0, 2ull * v->group_count)) return;
    if (CheckReadBitmaps(ctx)) return;
    CheckBlockBitmaps(ctx);
    if (Stopped(ctx)) return;
    CheckInodeBitmaps(ctx);
    if (Stopped(ctx)) return;
    CheckPadding(ctx, v->inode_map, uint64_t(v->group_count) * sb_inodes_per_group(v), PR_5_INODE_BMAP_PADDING,
                 E2FS_VOL_IMAP_DIRTY | E2FS_VOL_CHANGED, 1);
    if (Stopped(ctx)) return;
    CheckPadding(ctx, v->block_map,
                 uint64_t(v->block_map->start) + uint64_t(v->group_count) * sb_blocks_per_group(v) - 1,
                 PR_5_BLOCK_BMAP_PADDING, E2FS_VOL_BMAP_DIRTY | E2FS_VOL_CHANGED, 3);
    if (Stopped(ctx)) return;
    FreeMap(&ctx->usedInodes);
    FreeMap(&ctx->dirInodes);
    FreeMap(&ctx->usedBlocks);
}

} // namespace VORN::E2fs
