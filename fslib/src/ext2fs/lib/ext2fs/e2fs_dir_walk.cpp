// The directory walk: every entry of every block to a visitor, removed
// entries in the slack of live ones included when asked.
#include <cstring>
#include "fslib/e2fs_dir.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Carries the walk's arguments through the block iterator's single priv pointer. Errors come back
// in err, because WalkBlock's return value can say only whether to go on.
struct WalkState {
    uint32_t dir;
    uint32_t flags;
    uint8_t* buf;
    e2fs_walk_fn fn;
    void* priv;
    e2fs_code err;
};

e2fs_dir_entry* At(uint8_t* block, uint32_t offset) { return reinterpret_cast<e2fs_dir_entry*>(block + offset); }

// A record length that keeps the entry inside the block and its name inside the record.
bool Valid(uint32_t bs, uint32_t offset, uint32_t len, uint32_t nameLength) {
    return len >= 8 && !(len & 3) && offset + len <= bs && nameLength + 8 <= len;
}

// Whether a chain of valid entries from `from`, none starting past bs - 12,
// ends exactly at `end`.
bool ChainEndsAt(uint8_t* block, uint32_t bs, uint32_t from, uint32_t end) {
    uint32_t at = from;
    while (at < end) {
        // The comparison also keeps the record header read below within the block.
        if (at > bs - 12) return false;
        const e2fs_dir_entry* e = At(block, at);
        uint32_t len = 0;
        e2fs_rec_len_decode(bs, e->rec_len, &len);
        // A length under 8 is refused first, so each pass moves forward and the loop ends even on
        // arbitrary bytes.
        if (len < 8 || (len & 3) || e->name_len + 8u > len || at + len > end) return false;
        at += len;
    }
    return at == end;
}

// Visits one directory block. The entries are edited in the buffer, and the block is written back
// at the end if a visitor reported a change.
int WalkBlock(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    // Negative counts do not stand for directory data blocks, so they are skipped.
    if (count < 0) return 0;
    WalkState* w = static_cast<WalkState*>(priv);
    const uint32_t bs = v->block_size;
    if (const e2fs_code rc = e2fs_read_dir_block(v, *block, w->buf)) {
        w->err = rc;
        return E2FS_ITER_ABORT;
    }
    uint32_t offset = 0;
    uint32_t slackEnd = 0; // entries starting before it lie in a live entry's slack
    int seen = 0;
    bool changed = false, abort = false;
    while (offset < bs) {
        // The fixed 8-byte header must fit before any of its fields are read; steps of 4 can leave
        // the offset at bs - 4.
        if (offset + 8 > bs) {
            w->err = E2FS_DIR_CORRUPTED;
            return E2FS_ITER_ABORT;
        }
        e2fs_dir_entry* e = At(w->buf, offset);
        uint32_t len = 0;
        e2fs_rec_len_decode(bs, e->rec_len, &len);
        if (!Valid(bs, offset, len, e->name_len)) {
            w->err = E2FS_DIR_CORRUPTED;
            return E2FS_ITER_ABORT;
        }
        int kind = E2FS_ENTRY_OTHER;
        // The first two live entries of block 0 are taken as the dot entries by place, not by
        // name. Removed entries are not counted, so one found in the slack of the first does not
        // take the second's role.
        if (offset < slackEnd)
            kind = E2FS_ENTRY_REMOVED;
        else if (count == 0 && seen < 2)
            kind = seen == 0 ? E2FS_ENTRY_DOT : E2FS_ENTRY_DOTDOT;
        if (kind != E2FS_ENTRY_REMOVED) ++seen;
        // Inode 0 marks an unused record, which is passed to the visitor only on request.
        if (e->inode || (w->flags & E2FS_WALK_EMPTY)) {
            const int r = w->fn(w->dir, kind, e, offset, bs, w->buf, w->priv);
            if (r & E2FS_WALK_CHANGED) {
                changed = true;
                // The visitor may have changed the record length, which decides where the next
                // entry starts, so it is read and checked again. A bad value returns before the
                // write, leaving the block on disk as it was.
                e2fs_rec_len_decode(bs, e->rec_len, &len);
                if (!Valid(bs, offset, len, e->name_len)) {
                    w->err = E2FS_DIR_CORRUPTED;
                    return E2FS_ITER_ABORT;
                }
            }
            if (r & E2FS_WALK_ABORT) {
                abort = true;
                // Leaving the loop rather than returning lets changes made so far still be
                // written.
                break;
            }
        }
        uint32_t next = offset + len;
        const uint32_t need = e2fs_dir_rec_len(e->name_len);
        if ((w->flags & E2FS_WALK_REMOVED) && len > need) {
            // Looks for leftover records between the space the entry needs and its recorded end.
            // If an entry at 24 has length 40 and needs 16, starts from 40 are tried in steps of 4
            // until a chain ends exactly at 64; the walk then continues inside the slack.
            for (uint32_t at = offset + need; at < offset + len; at += 4) {
                if (ChainEndsAt(w->buf, bs, at, offset + len)) {
                    next = at;
                    // Removed entries can have slack of their own, so the end is only ever raised.
                    // Once the walk passes it, entries count as live again.
                    if (offset + len > slackEnd) slackEnd = offset + len;
                    break;
                }
            }
        }
        offset = next;
    }
    if (changed) {
        if (const e2fs_code rc = e2fs_write_dir_block(v, *block, w->buf)) {
            w->err = rc;
            return E2FS_ITER_ABORT;
        }
    }
    return abort ? E2FS_ITER_ABORT : 0;
}

struct Simple {
    e2fs_walk_simple_fn fn;
    void* priv;
};

int SimpleVisit(uint32_t, int, e2fs_dir_entry* entry, uint32_t offset, uint32_t blockSize, uint8_t* block,
                void* priv) {
    const Simple* s = static_cast<const Simple*>(priv);
    return s->fn(entry, offset, blockSize, block, s->priv);
}

} // namespace

// The inode must have the directory type in its mode. A supplied buffer must hold one block, and
// it is the same memory the visitor sees.
e2fs_code e2fs_walk_dir(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t flags, uint8_t* buffer, e2fs_walk_fn fn,
                        void* priv) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!dir || !dir->entry || (ExtGet<uint16_t>(dir->entry->inode, EXT_I_MODE) & 0xF000) != 0x4000)
        return E2FS_NOT_DIRECTORY;
    uint8_t* own = nullptr;
    if (!buffer) {
        if (e2fs_alloc(v->block_size, &own)) return E2FS_NO_MEMORY;
        buffer = own;
    }
    WalkState w{dir->ino, flags, buffer, fn, priv, 0};
    // WalkBlock never alters the block number it is given, so the mapping can be iterated
    // read-only even when entry contents are rewritten.
    e2fs_code rc = e2fs_block_iterate(v, dir, E2FS_ITER_READ_ONLY, nullptr, WalkBlock, &w);
    e2fs_free_mem(&own);
    // An abort caused by a bad block shows up only in w.err, so it is used when the iterator
    // itself reports no error.
    if (!rc) rc = w.err;
    return rc;
}

// Walks a single block whose position in the directory is already known. Position 0 enables the
// dot entries, and a negative one visits nothing. The buffer is required here, unlike in
// e2fs_walk_dir.
e2fs_code e2fs_walk_dir_block(e2fs_volume* v, uint32_t dir, uint32_t block, int32_t position, uint32_t flags,
                              uint8_t* buffer, e2fs_walk_fn fn, void* priv, bool* stop) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    WalkState w{dir, flags, buffer, fn, priv, 0};
    uint32_t at = block;
    *stop = WalkBlock(v, &at, position, 0, 0, &w) & E2FS_ITER_ABORT;
    return w.err;
}

e2fs_code e2fs_walk_dir_simple(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t flags, uint8_t* buffer,
                               e2fs_walk_simple_fn fn, void* priv) {
    // The adapter can live on the stack because the walk finishes before this function returns.
    Simple s{fn, priv};
    return e2fs_walk_dir(v, dir, flags, buffer, SimpleVisit, &s);
}

} // namespace VORN::E2fs
