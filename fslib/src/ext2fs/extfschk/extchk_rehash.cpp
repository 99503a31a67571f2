// Directories marked during the check are rebuilt whole: entries read into
// memory, sorted by hash (or by inode when small or unhashed), duplicate
// names dropped or renamed, packed into fresh blocks with a new index root
// (and one interior level when the root cannot hold every leaf). The whole
// output is built before anything is written; surplus blocks are released.
#include <cstdlib>
#include <cstring>
#include "extchk_lostfound.h"
#include "extchk_stores.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/extenum.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
namespace Ext = ExtFS2;

// Rebuilds directories from their live entries. rebuild_directories picks them and calls
// rehash_dir, which reads the blocks into one image, sorts, settles duplicate names until a pass
// changes nothing, packs the entries into new blocks, adds an index unless the compress form is
// chosen, and writes the result over the old blocks. RebuildSource carries the input and
// RebuildOutput the new blocks with one hash each. Entries point into the image, so it must
// outlive packing. With CHK_OPT_NO findings are reported but nothing is packed or written.
constexpr uint32_t kGrowEntries = 500;
constexpr uint32_t kGrowBlocks = 50;
constexpr uint64_t kHoleAllowance = 16;
constexpr e2fs_code kNoMemory = 12;
constexpr e2fs_code kIndexFull = 28;

// ino 0 marks an entry dropped as a duplicate; it stays in the array and Pack passes over it.
struct RebuildEntry {
    uint32_t hash;
    uint32_t minorHash;
    uint32_t ino;
    e2fs_dir_entry* dirent;
};

// compress selects the plain form: no hashes, no index, and "." and ".." collected like other
// entries. The indexed form leaves those two out and keeps the inode of ".." in parent. bytes sums
// the packed record lengths, to judge whether one block would do.
struct RebuildSource {
    uint8_t* image;
    RebuildEntry* entries;
    uint32_t count;
    uint32_t capacity;
    uint64_t bytes;
    bool compress;
    uint32_t parent;
    uint32_t dir;
    uint64_t size;
    uint32_t hashVersion;
    const uint32_t* seed;
    e2fs_code err;
};

struct RebuildOutput {
    uint8_t* blocks;
    uint32_t* hashes;
    uint32_t count;
    uint32_t capacity;
};

uint32_t NameLength(const e2fs_dir_entry* e) { return e->name_len; }

int NameCompare(const RebuildEntry* a, const RebuildEntry* b) {
    const uint32_t la = NameLength(a->dirent), lb = NameLength(b->dirent);
    const int c = std::memcmp(a->dirent->name, b->dirent->name, la < lb ? la : lb);
    if (c) return c;
    if (la != lb) return la < lb ? -1 : 1;
    // This also puts entries dropped with inode 0 behind live ones of the same name, which lets
    // the next FixDuplicates pass compare the live ones.
    if (a->ino != b->ino) return a->ino > b->ino ? -1 : 1; // higher inode first
    return 0;
}

// The index needs hash order. In the compress form the hashes are 0, so the order falls back to
// the name; either way equal names end up side by side.
int HashCompare(const void* x, const void* y) {
    const auto* a = static_cast<const RebuildEntry*>(x);
    const auto* b = static_cast<const RebuildEntry*>(y);
    if (a->hash != b->hash) return a->hash < b->hash ? -1 : 1;
    if (a->minorHash != b->minorHash) return a->minorHash < b->minorHash ? -1 : 1;
    return NameCompare(a, b);
}

int InodeCompare(const void* x, const void* y) {
    const auto* a = static_cast<const RebuildEntry*>(x);
    const auto* b = static_cast<const RebuildEntry*>(y);
    if (a->ino != b->ino) return a->ino < b->ino ? -1 : 1;
    return NameCompare(a, b);
}

uint32_t RecLen(e2fs_volume* v, const e2fs_dir_entry* e) {
    uint32_t length = 0;
    // 0 stands for a length that cannot be decoded; CollectBlock rejects it with the others under
    // 8.
    return e2fs_get_rec_len(v, e, &length) ? 0 : length;
}

struct Collect {
    CheckContext* ctx;
    RebuildSource* src;
};

int CollectBlock(e2fs_volume* v, uint32_t* block, int64_t index, uint32_t, int, void* priv) {
    auto* c = static_cast<Collect*>(priv);
    RebuildSource* s = c->src;
    if (index < 0) return 0;
    const uint32_t bs = v->block_size;
    // The image has room for size bytes only. With size 8192 and 4096-byte blocks, index 2 would
    // need 12288 and is refused before the read.
    if (uint64_t(index + 1) * bs > s->size) {
        s->err = E2FS_DIR_CORRUPTED;
        return E2FS_ITER_ABORT;
    }
    uint8_t* buf = s->image + uint64_t(index) * bs;
    // A hole becomes one empty record spanning the block, which the walk below passes over.
    if (*block == 0 || *block == 0xFFFFFFFFu) {
        std::memset(buf, 0, bs);
        (void)e2fs_set_rec_len(v, bs, reinterpret_cast<e2fs_dir_entry*>(buf));
    } else if (const e2fs_code rc = e2fs_read_dir_block(v, *block, buf)) {
        s->err = rc;
        return E2FS_ITER_ABORT;
    }
    for (uint32_t off = 0; off < bs;) {
        auto* e = reinterpret_cast<e2fs_dir_entry*>(buf + off);
        // The header is read only when its 8 bytes lie inside the block. The record must then be a
        // multiple of 4, end within the block and hold its name; a length of 0 would keep the loop
        // in place.
        const uint32_t rec = off + 8 <= bs ? RecLen(v, e) : 0;
        if (rec < 8 || (rec & 3) || off + rec > bs || rec < 8 + NameLength(e)) {
            s->err = E2FS_DIR_CORRUPTED;
            return E2FS_ITER_ABORT;
        }
        off += rec;
        if (!e->inode) continue;
        const uint32_t length = NameLength(e);
        // The indexed form leaves these two out because BuildIndex writes both into the root
        // block.
        if (!s->compress && length == 1 && e->name[0] == '.') continue;
        if (!s->compress && length == 2 && e->name[0] == '.' && e->name[1] == '.') {
            s->parent = e->inode;
            continue;
        }
        if (s->count == s->capacity) {
            const uint64_t old = uint64_t(s->capacity) * sizeof(RebuildEntry);
            if (e2fs_resize_mem(old, old + kGrowEntries * sizeof(RebuildEntry), &s->entries)) {
                s->err = kNoMemory;
                return E2FS_ITER_ABORT;
            }
            s->capacity += kGrowEntries;
        }
        RebuildEntry& r = s->entries[s->count++];
        r = {0, 0, e->inode, e};
        s->bytes += e2fs_dir_rec_len(length);
        if (!s->compress) {
            if (const e2fs_code rc = e2fs_dirhash(s->hashVersion, e->name, length, s->seed, &r.hash, &r.minorHash)) {
                s->err = rc;
                return E2FS_ITER_ABORT;
            }
        }
    }
    return 0;
}

bool SameName(const e2fs_dir_entry* a, const e2fs_dir_entry* b) {
    return NameLength(a) == NameLength(b) && std::memcmp(a->name, b->name, NameLength(a)) == 0;
}

// One pass over the sorted entries; true when something changed (sort again).
bool FixDuplicates(CheckContext* ctx, RebuildSource* s) {
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = s->dir;
    bool changed = false;
    for (uint32_t i = 1; i < s->count; ++i) {
        RebuildEntry& cur = s->entries[i];
        const RebuildEntry& prev = s->entries[i - 1];
        // Dropped entries are skipped, so three equal ones take more than one pass: inodes 5,5,5
        // become 5,0,5, the sort makes that 5,5,0, and the next pass drops the second.
        if (!cur.ino || !prev.ino || !SameName(cur.dirent, prev.dirent)) continue;
        pctx.entry = reinterpret_cast<const uint8_t*>(cur.dirent);
        if (cur.ino == prev.ino) {
            if (report_problem(ctx, 0x020041, &pctx)) {
                (void)adjust_link_count(ctx, cur.ino, -1);
                cur.ino = 0;
                cur.dirent->inode = 0;
                changed = true;
            }
            continue;
        }
        // A name free among all the others; a name that cannot grow further keeps the duplicate.
        char name[256];
        // The low byte is the length and the high byte the file type; the new length is read back
        // from the low byte.
        uint16_t word = uint16_t(cur.dirent->name_len | (cur.dirent->file_type << 8));
        std::memcpy(name, cur.dirent->name, NameLength(cur.dirent));
        bool unique = false;
        for (int tries = 0; tries < 100000 && !unique; ++tries) {
            if (!mutate_entry_name(name, &word)) break;
            unique = true;
            // The candidate is compared with all live entries, not just the neighbours, since a
            // new name may match one that sorts elsewhere.
            for (uint32_t j = 0; j < s->count && unique; ++j)
                if (j != i && s->entries[j].ino && NameLength(s->entries[j].dirent) == (word & 0xFFu) &&
                    std::memcmp(s->entries[j].dirent->name, name, word & 0xFFu) == 0)
                    unique = false;
        }
        if (!unique) {
            e2fs_unmark_valid(ctx->volume);
            continue;
        }
        pctx.str = nullptr;
        pctx.textLength = 0;
        const uint32_t length = word & 0xFFu;
        char text[256];
        std::memcpy(text, name, length);
        // The message prints str as a terminated string, which name is not. length is at most 255,
        // so the terminator fits.
        text[length] = 0;
        pctx.str = text;
        if (report_problem(ctx, 0x020042, &pctx)) {
            std::memcpy(cur.dirent->name, name, length);
            cur.dirent->name_len = uint8_t(length);
            // The next sort and the index go by the hash, so it has to follow the new name.
            if (!s->compress)
                (void)e2fs_dirhash(s->hashVersion, name, length, s->seed, &cur.hash, &cur.minorHash);
            changed = true;
        }
        pctx.str = nullptr;
    }
    return changed;
}

void Sort(RebuildSource* s) {
    if (s->compress) {
        // The first two entries stay in place so that "." and ".." remain at the start of the
        // first block.
        if (s->count > 2) std::qsort(s->entries + 2, s->count - 2, sizeof(RebuildEntry), HashCompare);
    } else {
        std::qsort(s->entries, s->count, sizeof(RebuildEntry), HashCompare);
    }
}

// Growing may move both arrays, so block pointers taken before a call must not be used after it.
uint8_t* NewBlock(e2fs_volume* v, RebuildOutput* out, uint32_t hash) {
    const uint32_t bs = v->block_size;
    if (out->count == out->capacity) {
        const uint32_t cap = out->capacity + kGrowBlocks;
        if (e2fs_resize_mem(uint64_t(out->capacity) * bs, uint64_t(cap) * bs, &out->blocks) ||
            e2fs_resize_mem(uint64_t(out->capacity) * 4, uint64_t(cap) * 4, &out->hashes))
            return nullptr;
        out->capacity = cap;
    }
    uint8_t* b = out->blocks + uint64_t(out->count) * bs;
    std::memset(b, 0, bs);
    out->hashes[out->count++] = hash;
    return b;
}

e2fs_code Pack(CheckContext* ctx, RebuildSource* s, RebuildOutput* out) {
    e2fs_volume* v = ctx->volume;
    const uint32_t bs = v->block_size;
    // 255 stands for a setting that was not given; 20 percent then applies to later directories
    // too.
    if (ctx->dirFillSlack == 255) ctx->dirFillSlack = 20;
    // A block is closed once less than this is left, which keeps room for later names: 4096 bytes
    // at 20 percent give 819. The compress form uses the floor of 12 and so fills its blocks up.
    uint32_t slack = s->compress ? 12 : bs * ctx->dirFillSlack / 100;
    if (slack < 12) slack = 12;
    if (!s->compress && !NewBlock(v, out, 0)) return kNoMemory; // the index root, filled later
    uint8_t* block = NewBlock(v, out, 0);
    if (!block) return kNoMemory;
    // Index hashes keep bit 0 clear for the mark set below, so 1 matches no first entry.
    uint32_t left = bs, prevHash = 1;
    e2fs_dir_entry* last = nullptr;
    bool first = true;
    for (uint32_t i = 0; i < s->count; ++i) {
        const RebuildEntry& r = s->entries[i];
        if (!r.ino) continue;
        const uint32_t rec = e2fs_dir_rec_len(NameLength(r.dirent));
        if (rec > left) {
            // The last record takes the rest of the block. This has to precede NewBlock, which may
            // move the memory last points into.
            if (last) (void)e2fs_set_rec_len(v, RecLen(v, last) + left, last);
            block = NewBlock(v, out, 0);
            if (!block) return kNoMemory;
            left = bs;
            last = nullptr;
            first = true;
        }
        if (first) {
            // A leaf is indexed by its first hash. Bit 0 tells a lookup that the previous leaf
            // ended with the same hash: if a run of 0x1234 is split, the second leaf gets 0x1235.
            out->hashes[out->count - 1] = r.hash | (r.hash == prevHash ? 1u : 0u);
            first = false;
        }
        prevHash = r.hash;
        auto* e = reinterpret_cast<e2fs_dir_entry*>(block + (bs - left));
        e->inode = r.ino;
        e->name_len = r.dirent->name_len;
        e->file_type = r.dirent->file_type;
        std::memcpy(e->name, r.dirent->name, NameLength(r.dirent));
        (void)e2fs_set_rec_len(v, rec, e);
        left -= rec;
        last = e;
        if (left < slack) {
            (void)e2fs_set_rec_len(v, rec + left, e);
            left = 0;
        }
    }
    // Records must cover a block entirely. If the last block got no entry, one empty record spans
    // it.
    if (last && left)
        (void)e2fs_set_rec_len(v, RecLen(v, last) + left, last);
    else if (!last)
        (void)e2fs_set_rec_len(v, bs, reinterpret_cast<e2fs_dir_entry*>(block));
    return 0;
}

// Index root in block 0; leaves from block 1 on, interior blocks after them.
e2fs_code BuildIndex(CheckContext* ctx, RebuildSource* s, RebuildOutput* out) {
    e2fs_volume* v = ctx->volume;
    const uint32_t bs = v->block_size;
    uint8_t* root = out->blocks;
    const uint8_t type = (sb_incompat(v) & Ext::EXT_INCOMPAT_FILETYPE) ? 2 : 0;
    auto* dot = reinterpret_cast<e2fs_dir_entry*>(root);
    dot->inode = s->dir;
    dot->name_len = 1;
    dot->file_type = type;
    dot->name[0] = '.';
    (void)e2fs_set_rec_len(v, 12, dot);
    // Its record covers the rest of the block, so a reader that walks plain records passes over
    // the index data behind it.
    auto* dotdot = reinterpret_cast<e2fs_dir_entry*>(root + 12);
    dotdot->inode = s->parent;
    dotdot->name_len = 2;
    dotdot->file_type = type;
    dotdot->name[0] = dotdot->name[1] = '.';
    (void)e2fs_set_rec_len(v, bs - 12, dotdot);
    uint8_t* info = root + 24;
    ExtPut<uint32_t>(info, 0, 0);
    // Stored as the superblock has it, without the 3 that rehash_dir may add for unsigned hashing.
    info[4] = v->super[Ext::EXT_SB_DEF_HASH_VERSION];
    info[5] = 8;
    info[6] = 0;
    info[7] = 0;
    // An index entry takes 8 bytes. The root gives up 32 bytes to the dot records and the info, a
    // node 8 to its empty record; 4096-byte blocks hold 508 and 511.
    const uint32_t rootLimit = (bs - 32) / 8, nodeLimit = (bs - 8) / 8;
    const uint32_t leaves = out->count - 1;
    const auto put = [](uint8_t* table, uint32_t i, uint32_t hash, uint32_t block) {
        // Entry 0 stores no hash: those four bytes hold the table's limit and count.
        if (i) ExtPut<uint32_t>(table, i * 8, hash);
        ExtPut<uint32_t>(table, i * 8 + 4, block);
    };
    uint8_t* table = root + 32;
    ExtPut<uint16_t>(table, 0, uint16_t(rootLimit));
    if (leaves <= rootLimit) {
        for (uint32_t i = 0; i < leaves; ++i) put(table, i, out->hashes[i + 1], i + 1);
        ExtPut<uint16_t>(table, 2, uint16_t(leaves));
        return 0;
    }
    info[6] = 1;
    // Rounded up. With a node limit of 511, 600 leaves need 2 nodes, blocks 601 and 602: the first
    // covers leaves 1 to 511, the second the 89 from 512 on.
    const uint32_t interior = (leaves + nodeLimit - 1) / nodeLimit;
    if (interior > rootLimit) return kIndexFull;
    for (uint32_t n = 0; n < interior; ++n) {
        uint8_t* node = NewBlock(v, out, 0);
        if (!node) return kNoMemory;
        root = out->blocks; // the array may have moved
        table = root + 32;
        (void)e2fs_set_rec_len(v, bs, reinterpret_cast<e2fs_dir_entry*>(node));
        const uint32_t firstLeaf = 1 + n * nodeLimit;
        const uint32_t share = leaves - n * nodeLimit < nodeLimit ? leaves - n * nodeLimit : nodeLimit;
        // The table follows the header of an empty record that spans the block, so a later
        // CollectBlock finds no entries here.
        uint8_t* entries = node + 8;
        ExtPut<uint16_t>(entries, 0, uint16_t(nodeLimit));
        ExtPut<uint16_t>(entries, 2, uint16_t(share));
        for (uint32_t i = 0; i < share; ++i) put(entries, i, out->hashes[firstLeaf + i], firstLeaf + i);
        put(table, n, out->hashes[firstLeaf], out->count - 1);
    }
    ExtPut<uint16_t>(table, 2, uint16_t(interior));
    return 0;
}

struct WriteOut {
    CheckContext* ctx;
    RebuildOutput* out;
    uint64_t released;
    e2fs_code err;
};

// Output block n replaces the directory's block n. Data blocks past the output are given back in
// the bitmaps and zeroed in the mapping; E2FS_ITER_CHANGED tells the iterator to store the altered
// number.
int WriteBlock(e2fs_volume* v, uint32_t* block, int64_t index, uint32_t, int, void* priv) {
    auto* w = static_cast<WriteOut*>(priv);
    if (index < 0) return 0;
    if (uint64_t(index) < w->out->count) {
        if (const e2fs_code rc = e2fs_write_dir_block(v, *block, w->out->blocks + uint64_t(index) * v->block_size)) {
            w->err = rc;
            return E2FS_ITER_ABORT;
        }
        return 0;
    }
    if (!*block) return 0;
    if (w->ctx->usedBlocks) (void)e2fs_unmark_bit(w->ctx->usedBlocks, *block);
    ext2fs_block_alloc_stats(v, *block, -1);
    *block = 0;
    ++w->released;
    return E2FS_ITER_CHANGED;
}

e2fs_code WriteDirectory(CheckContext* ctx, uint32_t dir, RebuildOutput* out, bool compress) {
    e2fs_volume* v = ctx->volume;
    // Every allocation first: a failure here leaves the old blocks as they were.
    if (const e2fs_code rc = expand_directory(ctx, dir, -1, out->count)) return rc;
    // Fetched after expand_directory, which may have changed the inode's block mapping.
    e2fs_icache_entry* e = v->icache->handler(dir);
    if (!e) return ExtError(136);
    e2fs_inode_ref ref{v, e, dir};
    WriteOut w{ctx, out, 0, 0};
    e2fs_code rc = e2fs_block_iterate(v, &ref, E2FS_ITER_DEPTH_FIRST, nullptr, WriteBlock, &w);
    if (!rc) rc = w.err;
    uint8_t* inode = e->inode;
    uint32_t flags = ExtGet<uint32_t>(inode, Ext::EXT_I_FLAGS);
    flags = compress ? flags & ~uint32_t(E2FS_INDEX_FL) : flags | E2FS_INDEX_FL;
    ExtPut<uint32_t>(inode, Ext::EXT_I_FLAGS, flags);
    const uint64_t size = uint64_t(out->count) * v->block_size;
    ExtPut<uint32_t>(inode, Ext::EXT_I_SIZE_LO, uint32_t(size));
    ExtPut<uint32_t>(inode, Ext::EXT_I_SIZE_HIGH, uint32_t(size >> 32));
    if (w.released) (void)e2fs_iblk_sub(v, inode, w.released);
    e->dirty = 1;
    const e2fs_code flushed = v->icache->flush(dir);
    (void)v->icache->release(dir);
    // An error from writing the blocks takes precedence over one from the flush.
    return rc ? rc : flushed;
}

} // namespace

e2fs_code rehash_dir(CheckContext* ctx, uint32_t dir) {
    e2fs_volume* v = ctx->volume;
    uint8_t inode[128];
    if (CheckReadInode(ctx, dir, inode, "rehash_dir")) return ExtError(136);
    const uint32_t bs = v->block_size;
    RebuildSource s{};
    s.dir = dir;
    s.size = ExtGet<uint32_t>(inode, Ext::EXT_I_SIZE_LO);
    s.hashVersion = v->super[Ext::EXT_SB_DEF_HASH_VERSION];
    // Versions 0 to 2 have unsigned counterparts 3 higher, so 1 becomes 4.
    if (s.hashVersion <= 2 && (sb_get<uint32_t>(v, Ext::EXT_SB_FLAGS) & Ext::EXT_FLAGS_UNSIGNED_HASH)) s.hashVersion += 3;
    s.seed = reinterpret_cast<const uint32_t*>(v->super + Ext::EXT_SB_HASH_SEED);
    RebuildOutput out{};
    e2fs_code rc = 0;
    // The image is as large as the size says: a size far beyond the blocks
    // the inode holds is damage, not a directory to load whole.
    const uint64_t held = uint64_t(ExtGet<uint32_t>(inode, Ext::EXT_I_BLOCKS_LO)) * 512 / bs;
    // The held count comes from 512-byte units: 24 units with 4096-byte blocks make 3 blocks, so
    // sizes up to 19 blocks pass.
    if (s.size < bs || s.size / bs > held + kHoleAllowance) return E2FS_DIR_CORRUPTED;
    if (e2fs_alloc(s.size, &s.image)) return kNoMemory;
    // Guesses one entry per 32 bytes, at most 500, so 4096 bytes start with 128; CollectBlock
    // grows the array when needed.
    s.capacity = uint32_t(s.size / 32 < kGrowEntries ? s.size / 32 : kGrowEntries);
    if (e2fs_alloc(uint64_t(s.capacity) * sizeof(RebuildEntry), &s.entries)) {
        e2fs_free_mem(&s.image);
        return kNoMemory;
    }
    s.compress = !(sb_get<uint32_t>(v, Ext::EXT_SB_FEATURE_COMPAT) & Ext::EXT_COMPAT_DIR_INDEX) || s.size < 2ull * bs;
    // Runs at most twice. If the hashed pass finds under bs - 24 bytes of records, they fit one
    // block together with "." and "..", 12 bytes each, and no index is needed. The second pass
    // then reads afresh in the compress form, which keeps those two as entries.
    for (;;) {
        e2fs_icache_entry* e = v->icache->handler(dir);
        if (!e) {
            rc = ExtError(136);
            break;
        }
        e2fs_inode_ref ref{v, e, dir};
        Collect c{ctx, &s};
        s.count = 0;
        s.bytes = 0;
        s.err = 0;
        rc = e2fs_block_iterate(v, &ref, E2FS_ITER_READ_ONLY | E2FS_ITER_DATA_ONLY, nullptr, CollectBlock, &c);
        (void)v->icache->release(dir);
        if (!rc) rc = s.err;
        if (rc || s.compress || s.bytes >= bs - 24) break;
        s.compress = true;
    }
    if (!rc) {
        Sort(&s);
        while (FixDuplicates(ctx, &s)) Sort(&s);
        if (!(ctx->options & CHK_OPT_NO)) {
            // Name order was needed only to find duplicates; the plain form is stored in inode
            // order, with the first two entries left in place.
            if (s.compress && s.count > 2) std::qsort(s.entries + 2, s.count - 2, sizeof(RebuildEntry), InodeCompare);
            rc = Pack(ctx, &s, &out);
            if (!rc && !s.compress) rc = BuildIndex(ctx, &s, &out);
            if (!rc) rc = WriteDirectory(ctx, dir, &out, s.compress);
        }
    }
    e2fs_free_mem(&out.blocks);
    e2fs_free_mem(&out.hashes);
    e2fs_free_mem(&s.entries);
    e2fs_free_mem(&s.image);
    return rc;
}

void rebuild_directories(CheckContext* ctx) {
    if (!ctx->rehashDirs && !(ctx->options & CHK_OPT_COMPRESS_DIRS)) return;
    (void)find_lost_and_found(ctx, 0);
    ProblemContext pctx;
    clear_problem_context(&pctx);
    const auto one = [&](uint32_t dir, bool& first) {
        // lost+found is left as it is; it was looked up above so that this test knows its inode.
        if (dir == ctx->lostAndFound) return;
        if (first) {
            report_problem(ctx, 0x031000, &pctx);
            first = false;
        }
        pctx.dir = dir;
        report_problem(ctx, 0x031004, &pctx); // " <dir>" on the group's "Optimizing directories: " line
        if (const e2fs_code rc = rehash_dir(ctx, dir)) {
            // Closing the group ends the progress line before the error is printed. It also clears
            // the group's state, so the next directory starts a new line; a failure does not stop
            // the remaining ones.
            close_latch_group(ctx, 0x90);
            pctx.error = rc;
            report_problem(ctx, 0x031002, &pctx);
        }
    };
    bool first = true;
    // This option takes the directories in the check's own directory table and leaves the marked
    // list unread.
    if (ctx->options & CHK_OPT_COMPRESS_DIRS) {
        DirInfoIter* it = dir_info_iter_begin(ctx);
        while (DirInfo* d = it ? dir_info_iter(ctx, it) : nullptr) one(d->ino, first);
        dir_info_iter_end(ctx, it);
    } else {
        e2fs_block_list_iter* it = nullptr;
        if (const e2fs_code rc = e2fs_block_list_iterate_begin(ctx->rehashDirs, &it)) {
            pctx.error = rc;
            report_problem(ctx, 0x031001, &pctx);
        } else {
            uint32_t dir = 0;
            while (e2fs_block_list_iterate(it, &dir)) one(dir, first);
            e2fs_block_list_iterate_end(it);
        }
    }
    close_latch_group(ctx, 0x90);
    if (ctx->rehashDirs) e2fs_block_list_free(ctx->rehashDirs);
    // Cleared so that a later call does not use the freed list.
    ctx->rehashDirs = nullptr;
}

} // namespace VORN::E2fs
