// Names in linear directories: lookup, link and unlink through the walk.
#include <cstring>
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Finds, adds and removes names by walking a directory's records with a callback. Each public
// function fills a small state struct, hands it to e2fs_walk_dir_simple and reads the outcome from
// it; the callback's return flags tell the walk that the block changed or that it can stop. Adding
// a name may take two visits: LinkProc first splits the slack off a used record, then fills the
// unused record this makes. Encoding failures travel in err, because a callback can return only
// flags.
bool NameIs(const e2fs_dir_entry* e, const char* name, uint32_t length) {
    return e->name_len == (length & 0xFF) && length <= 0xFF && std::memcmp(e->name, name, length) == 0;
}

struct Lookup {
    const char* name;
    uint32_t length;
    uint32_t* out;
    int found;
};

int LookupProc(e2fs_dir_entry* e, uint32_t, uint32_t, uint8_t*, void* priv) {
    Lookup* l = static_cast<Lookup*>(priv);
    if (!NameIs(e, l->name, l->length)) return 0;
    *l->out = e->inode;
    ++l->found;
    return E2FS_WALK_ABORT;
}

struct Link {
    const char* name;
    uint32_t length;
    uint32_t ino;
    uint32_t fileType;
    int done;
    uint32_t bs;
    bool fileTypes;
    e2fs_code err;
};

// Suppose a 40-byte record holds a 5-byte name and needs 16, and the new name needs 20. It is
// split into 16 and 24 bytes, and the next visit finds the unused 24-byte record and fills it.
int LinkProc(e2fs_dir_entry* e, uint32_t offset, uint32_t bs, uint8_t* block, void* priv) {
    Link* l = static_cast<Link*>(priv);
    uint32_t len = 0;
    e2fs_rec_len_decode(bs, e->rec_len, &len);
    int ret = 0;
    // The next record's header is read only if its 8 bytes lie inside the block.
    if (offset + len < bs - 8) {
        auto* next = reinterpret_cast<const e2fs_dir_entry*>(block + offset + len);
        uint32_t nextLen = 0;
        e2fs_rec_len_decode(bs, next->rec_len, &nextLen);
        // An unused follower is absorbed first, so that two gaps too small alone can serve
        // together. ret then carries the change even when the name does not fit here.
        if (next->inode == 0 && offset + len + nextLen <= bs) {
            len += nextLen;
            uint16_t field = 0;
            if ((l->err = e2fs_rec_len_encode(bs, len, &field))) return E2FS_WALK_ABORT;
            e->rec_len = field;
            ret = E2FS_WALK_CHANGED;
        }
    }
    const uint32_t need = e2fs_dir_rec_len(l->length);
    if (e->inode == 0) {
        // An unused record is taken whole and keeps its length, so the chain of records still
        // reaches the end of the block.
        if (len < need) return ret;
        e->inode = l->ino;
        e->name_len = uint8_t(l->length);
        // Without the file type feature this byte is the high half of the name length, so it must
        // be zero.
        e->file_type = l->fileTypes ? uint8_t(l->fileType & 7) : 0;
        std::memcpy(e->name, l->name, l->length);
        ++l->done;
        return E2FS_WALK_CHANGED | E2FS_WALK_ABORT;
    }
    const uint32_t own = e2fs_dir_rec_len(e->name_len);
    if (len < own + need) return ret;
    uint16_t ownField = 0, restField = 0;
    // Both lengths are encoded before either is stored, so a failure cannot leave a half-split
    // record.
    if ((l->err = e2fs_rec_len_encode(bs, own, &ownField)) || (l->err = e2fs_rec_len_encode(bs, len - own, &restField)))
        return ret | E2FS_WALK_ABORT;
    e->rec_len = ownField;
    auto* fresh = reinterpret_cast<e2fs_dir_entry*>(block + offset + own);
    fresh->inode = 0;
    fresh->rec_len = restField;
    fresh->name_len = 0;
    fresh->file_type = 0;
    // No abort and no done here: the walk has to go on to the fresh record, where the name is
    // placed.
    return E2FS_WALK_CHANGED;
}

struct Unlink {
    const char* name;
    uint32_t length;
    uint32_t ino;
    e2fs_dir_entry* prev;
    int done;
    e2fs_code err;
};

// The previous record is remembered on every visit, matching or not, so the walk must include
// unused records; otherwise prev would not be the direct neighbour.
int UnlinkProc(e2fs_dir_entry* e, uint32_t offset, uint32_t bs, uint8_t*, void* priv) {
    Unlink* u = static_cast<Unlink*>(priv);
    // Offset 0 begins a new block, and a record in another block cannot absorb this one.
    e2fs_dir_entry* prev = offset ? u->prev : nullptr;
    u->prev = e;
    if (u->name && !NameIs(e, u->name, u->length)) return 0;
    // Without an inode number any used record passes; with both name and number given, both must
    // match.
    if (u->ino ? e->inode != u->ino : e->inode == 0) return 0;
    if (!prev) {
        // The first record of a block has no neighbour to grow, so it stays and is marked unused.
        // Elsewhere a 12-byte prev and a 20-byte record become one of 32.
        e->inode = 0;
    } else {
        // Decoded, summed and coded again: the raw fields do not add up on 64 KiB+ blocks.
        uint32_t a = 0, b = 0;
        e2fs_rec_len_decode(bs, prev->rec_len, &a);
        e2fs_rec_len_decode(bs, e->rec_len, &b);
        uint16_t field = 0;
        if ((u->err = e2fs_rec_len_encode(bs, a + b, &field))) return E2FS_WALK_ABORT;
        prev->rec_len = field;
    }
    ++u->done;
    return E2FS_WALK_CHANGED | E2FS_WALK_ABORT;
}

} // namespace

// *out is written only on a match. A walk error takes precedence over the not-found code.
e2fs_code e2fs_lookup(e2fs_volume* v, e2fs_inode_ref* dir, const char* name, uint32_t nameLength, uint8_t* buffer,
                      uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    Lookup l{name, nameLength, out, 0};
    const e2fs_code rc = e2fs_walk_dir_simple(v, dir, 0, buffer, LookupProc, &l);
    if (rc) {
        if (v->log) v->log->Print(16, 6, "lookup_proc FOUND name='%.*s'", int(nameLength & 0xFF), name);
        return rc;
    }
    return l.found ? 0 : E2FS_NAME_NOT_FOUND;
}

// Puts the name into existing slack only: a directory without room gives E2FS_DIR_NO_SPACE and is
// not extended. No link count is changed here, so that is left to the caller.
e2fs_code e2fs_link(e2fs_volume* v, e2fs_inode_ref* dir, const char* name, uint32_t nameLength, uint32_t ino,
                    uint32_t fileType) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    if (nameLength > 255) return E2FS_INVALID_ARGUMENT;
    if (e2fs_icache_entry* cached = v->icache->find(ino)) cached->dirty = 1;
    Link l{name, nameLength, ino, fileType, 0, v->block_size, (sb_incompat(v) & EXT_INCOMPAT_FILETYPE) != 0, 0};
    if (const e2fs_code rc = e2fs_walk_dir_simple(v, dir, E2FS_WALK_EMPTY, nullptr, LinkProc, &l)) return rc;
    if (l.err) return l.err;
    if (!l.done) return E2FS_DIR_NO_SPACE;
    uint8_t* inode = dir->entry->inode;
    const uint32_t flags = ExtGet<uint32_t>(inode, EXT_I_FLAGS);
    // A linear insert does not update the hash index, so the flag is dropped to make readers fall
    // back to scanning.
    if (flags & E2FS_INDEX_FL) ExtPut<uint32_t>(inode, EXT_I_FLAGS, flags & ~uint32_t(E2FS_INDEX_FL));
    dir->entry->dirty = 1;
    return 0;
}

// Needs a name, an inode number or both, and removes the first match only. When nothing matches,
// the result is E2FS_DIR_NO_SPACE.
e2fs_code e2fs_unlink(e2fs_volume* v, e2fs_inode_ref* dir, const char* name, uint32_t nameLength, uint32_t ino) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!name && !ino) return E2FS_INVALID_ARGUMENT;
    if (!(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    Unlink u{name, nameLength, ino, nullptr, 0, 0};
    if (const e2fs_code rc = e2fs_walk_dir_simple(v, dir, E2FS_WALK_EMPTY, nullptr, UnlinkProc, &u)) return rc;
    if (u.err) return u.err;
    if (!u.done) return E2FS_DIR_NO_SPACE;
    dir->entry->dirty = 1;
    return 0;
}

} // namespace VORN::E2fs
