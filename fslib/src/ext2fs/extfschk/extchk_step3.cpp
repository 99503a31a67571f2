// Step 3: the root exists and is a directory, every directory reaches the
// root through the parents steps 1 and 2 recorded, unreachable ones go to
// /lost+found, and ".." entries that disagree with the recorded parent are
// rewritten. Then /lost+found is made sure of.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>
#include "extchk_lostfound.h"
#include "extchk_stores.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtPut;
namespace Ext = ExtFS2;

constexpr uint32_t kLoopCut = 2048;

struct Step3 {
    CheckContext* ctx;
    e2fs_bitmap* done = nullptr;
    e2fs_bitmap* loop = nullptr;
    ~Step3() {
        for (e2fs_bitmap* map : {done, loop})
            if (map) e2fs_free_bitmap(map);
        free_dir_info(ctx);
    }
};

bool Abort(CheckContext* ctx, uint32_t code, ProblemContext* pctx) {
    report_problem(ctx, code, pctx);
    ctx->runFlags |= CHK_RUN_ABORT;
    return false;
}

// The root as a one-block directory naming itself as parent; false ends the step.
bool CreateRoot(CheckContext* ctx, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    if (CheckReadBitmaps(ctx)) return false;
    uint32_t block = 0;
    uint8_t* buf = nullptr;
    const auto fail = [&](e2fs_code rc, const char* text) {
        e2fs_free_mem(&buf);
        pctx->error = rc;
        pctx->str = text;
        return Abort(ctx, 0x030012, pctx);
    };
    if (const e2fs_code rc = e2fs_new_block(v, 0, ctx->usedBlocks, &block)) return fail(rc, "e2fs_new_block");
    // Counted like every other allocation of the checker: the free counts stay true.
    ext2fs_block_alloc_stats(v, block, +1);
    if (const e2fs_code rc = e2fs_new_dir_block(v, 2, 2, &buf)) return fail(rc, "e2fs_new_dir_block");
    if (const e2fs_code rc = e2fs_write_dir_block(v, block, buf)) return fail(rc, "e2fs_write_dir_block");
    e2fs_free_mem(&buf);
    e2fs_icache_entry* e = v->icache->create(2);
    if (!e) return fail(E2FS_NO_MEMORY, "e2fs_write_inode");
    ExtPut<uint16_t>(e->inode, Ext::EXT_I_MODE, 0x41ED);
    ExtPut<uint32_t>(e->inode, Ext::EXT_I_SIZE_LO, v->block_size);
    ExtPut<uint16_t>(e->inode, Ext::EXT_I_LINKS_COUNT, 2);
    (void)e2fs_iblk_add(v, e->inode, 1);
    ExtPut<uint32_t>(e->inode, Ext::EXT_I_BLOCK, block);
    const e2fs_code rc = v->icache->flush(2);
    (void)v->icache->release(2);
    if (rc) return fail(rc, "e2fs_write_inode");
    add_dir_info(ctx, 2, 2);
    for (e2fs_icnt* store : {ctx->entryCounts, ctx->linkCounts})
        if (store) (void)e2fs_icnt_store(store, 2, 2);
    for (e2fs_bitmap* map : {ctx->usedInodes, ctx->dirInodes})
        if (map) (void)e2fs_mark_bit(map, 2);
    ext2fs_inode_alloc_stats2(v, 2, +1, true);
    return true;
}

bool CheckRoot(CheckContext* ctx) {
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (ctx->usedInodes && e2fs_test_bit(ctx->usedInodes, 2) > 0) {
        if (!ctx->dirInodes || e2fs_test_bit(ctx->dirInodes, 2) <= 0) return Abort(ctx, 0x030014, &pctx);
        return true;
    }
    if (!report_problem(ctx, 0x030001, &pctx)) return Abort(ctx, 0x030015, &pctx);
    return CreateRoot(ctx, &pctx);
}

struct DotDotFix {
    CheckContext* ctx;
    uint32_t parent;
    int done;
};

int FixDotDotEntry(e2fs_dir_entry* entry, uint32_t, uint32_t, uint8_t*, void* priv) {
    auto* f = static_cast<DotDotFix*>(priv);
    if (entry->name_len != 2 || entry->name[0] != '.' || entry->name[1] != '.') return 0;
    CheckContext* ctx = f->ctx;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    for (const auto& [ino, delta] : {std::pair{entry->inode, -1}, std::pair{f->parent, +1}}) {
        if (const e2fs_code rc = adjust_link_count(ctx, ino, delta)) {
            pctx.error = rc;
            pctx.ino = ino;
            report_problem(ctx, 0x03000E, &pctx);
        }
    }
    entry->inode = f->parent;
    entry->file_type = (sb_incompat(ctx->volume) & Ext::EXT_INCOMPAT_FILETYPE) ? 2 : 0;
    ++f->done;
    return E2FS_WALK_CHANGED | E2FS_WALK_ABORT;
}

// Rewrites a directory's ".." to name `parent`.
void fix_dotdot(CheckContext* ctx, uint32_t ino, uint32_t parent) {
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = ino;
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (!e) return;
    e2fs_inode_ref ref{v, e, ino};
    DotDotFix f{ctx, parent, 0};
    const e2fs_code rc = e2fs_walk_dir_simple(v, &ref, E2FS_WALK_EMPTY, nullptr, FixDotDotEntry, &f);
    (void)v->icache->release(ino);
    if (rc || !f.done) {
        pctx.error = rc;
        report_problem(ctx, rc ? 0x03000F : 0x030010, &pctx);
        e2fs_unmark_valid(v);
    }
    (void)dir_info_set_dotdot(ctx, ino, parent);
    if (dir_info_set_parent(ctx, ino, ctx->lostAndFound)) report_problem(ctx, 0x030016, &pctx);
}

struct NamedEntry {
    uint32_t ino;
    char name[256];
    uint32_t length;
};

// The first name of `ino` in a directory, "." and ".." left out: unlinked by
// number alone, a holder whose ".." names the directory would lose its "..".
int FindNameOf(e2fs_dir_entry* e, uint32_t, uint32_t, uint8_t*, void* priv) {
    auto* n = static_cast<NamedEntry*>(priv);
    const uint32_t length = e->name_len;
    if (e->inode != n->ino || (e->name[0] == '.' && (length == 1 || (length == 2 && e->name[1] == '.')))) return 0;
    std::memcpy(n->name, e->name, length);
    n->length = length;
    return E2FS_WALK_ABORT;
}

// A directory whose parents lead back to itself, never to the root: its
// entry in the loop is removed and it goes to /lost+found like any other
// unconnected directory. Left as it was, the loop stays out of reach of the
// root, and linking it to /lost+found alone would leave a loop of names.
void ReconnectFromLoop(CheckContext* ctx, uint32_t ino, uint32_t holder, ProblemContext* pctx) {
    e2fs_volume* v = ctx->volume;
    pctx->ino = ino;
    if (!report_problem(ctx, 0x030003, pctx)) {
        e2fs_unmark_valid(v);
        return;
    }
    e2fs_code rc = E2FS_NO_MEMORY;
    if (e2fs_icache_entry* e = v->icache->handler(holder)) {
        e2fs_inode_ref ref{v, e, holder};
        NamedEntry named{ino, {}, 0};
        rc = e2fs_walk_dir_simple(v, &ref, 0, nullptr, FindNameOf, &named);
        if (!rc) rc = named.length ? e2fs_unlink(v, &ref, named.name, named.length, ino) : E2FS_DIR_NO_SPACE;
        (void)v->icache->release(holder);
    }
    if (rc) {
        pctx->error = rc;
        report_problem(ctx, 0x030008, pctx);
        e2fs_unmark_valid(v);
        return;
    }
    (void)adjust_link_count(ctx, ino, -1);
    if (reconnect_inode(ctx, ino))
        e2fs_unmark_valid(v);
    else
        fix_dotdot(ctx, ino, ctx->lostAndFound);
}

// Through the record's progress routine, as every other step.
bool Progress(CheckContext* ctx, uint64_t n, uint64_t total) {
    return ctx->progress && ctx->progress(ctx, 3, n, total);
}

// 1 when the step must end.
int CheckDirectory(Step3* s, uint32_t dir) {
    CheckContext* ctx = s->ctx;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (e2fs_test_bit(s->done, dir) <= 0) {
        (void)e2fs_mark_bit(s->done, dir);
        uint32_t current = dir, walked = 0;
        std::vector<uint32_t> path{dir};
        bool loopPass = false; // past the cut the walk's members are in the loop map, not in `path`
        for (;;) {
            uint32_t parent = 0;
            if (dir_info_get_parent(ctx, current, &parent)) {
                pctx.ino = current;
                report_problem(ctx, 0x030016, &pctx);
                return 0;
            }
            if (!parent) {
                pctx.ino = current;
                if (report_problem(ctx, 0x030003, &pctx)) {
                    if (reconnect_inode(ctx, current))
                        e2fs_unmark_valid(ctx->volume);
                    else
                        fix_dotdot(ctx, current, ctx->lostAndFound);
                }
                break;
            }
            if (!loopPass && walked > kLoopCut) {
                // Stopping here would leave a loop longer than the cut
                // unreported for good: its members are all done by now. The
                // walk goes on with its members in a fresh loop map instead.
                if (s->loop)
                    e2fs_clear_bitmap(s->loop);
                else if (const e2fs_code rc = e2fs_allocate_inode_bitmap(ctx->volume, "inode loop detection bitmap",
                                                                         &s->loop)) {
                    pctx.error = rc;
                    pctx.num = 1;
                    Abort(ctx, 0x030011, &pctx);
                    return 1;
                }
                for (const uint32_t member : path) (void)e2fs_mark_bit(s->loop, member);
                path.clear();
                loopPass = true;
            }
            ++walked;
            if (e2fs_test_bit(s->done, parent) > 0) {
                const bool inWalk = loopPass ? e2fs_test_bit(s->loop, parent) > 0
                                             : std::find(path.begin(), path.end(), parent) != path.end();
                if (inWalk) ReconnectFromLoop(ctx, current, parent, &pctx);
                break;
            }
            (void)e2fs_mark_bit(s->done, parent);
            if (loopPass)
                (void)e2fs_mark_bit(s->loop, parent);
            else
                path.push_back(parent);
            current = parent;
        }
    }
    clear_problem_context(&pctx);
    pctx.ino = dir;
    uint32_t dotdot = 0, parent = 0;
    if (dir_info_get_dotdot(ctx, dir, &pctx.ino2) || dir_info_get_parent(ctx, dir, &pctx.dir)) {
        report_problem(ctx, 0x030016, &pctx);
        return 0;
    }
    dotdot = pctx.ino2;
    parent = pctx.dir;
    if (dotdot != parent && report_problem(ctx, 0x030005, &pctx)) fix_dotdot(ctx, dir, parent);
    return 0;
}

} // namespace

void check_step3(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (!v) return;
    Step3 s{ctx};
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (!(ctx->options & CHK_OPT_QUIET)) report_problem(ctx, 0x030000, &pctx);
    if (const e2fs_code rc = e2fs_allocate_inode_bitmap(v, "inode done bitmap", &s.done)) {
        pctx.error = rc;
        pctx.num = 2;
        Abort(ctx, 0x030011, &pctx);
        return;
    }
    if (!CheckRoot(ctx)) return;
    if (ctx->runFlags & CHK_RUN_STOP) return;
    (void)e2fs_mark_bit(s.done, 2);
    const uint32_t total = dir_info_count(ctx);
    if (Progress(ctx, 0, total)) return;
    DirInfoIter* it = dir_info_iter_begin(ctx);
    if (!it) return;
    uint64_t n = 0;
    while (DirInfo* d = dir_info_iter(ctx, it)) {
        if (ctx->runFlags & CHK_RUN_STOP) break;
        if (Progress(ctx, ++n, total)) break;
        const uint32_t ino = d->ino;
        if (!ctx->dirInodes || e2fs_test_bit(ctx->dirInodes, ino) <= 0) continue;
        if (CheckDirectory(&s, ino)) break;
    }
    dir_info_iter_end(ctx, it);
    if (ctx->runFlags & CHK_RUN_STOP) return;
    if (!(ctx->options & CHK_OPT_READ_ONLY)) (void)find_lost_and_found(ctx, 1);
    rebuild_directories(ctx);
}

} // namespace VORN::E2fs
