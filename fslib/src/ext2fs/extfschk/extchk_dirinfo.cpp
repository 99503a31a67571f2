// One record per directory {inode, dot-dot, parent}: in a scratch database
// file in the current directory when one can be made there, else in a
// sorted array in memory. Failures never stop the check: a record that
// cannot be kept reads as not found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <tdb.h>
#include <unistd.h>
#include "extchk.h"
#include "extchk_stores.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {
namespace {

// Room for the path built in Setup: "./" takes 2, the uuid 36, "-dinfo-XXXXXX" 13 and the end mark
// 1, together 52 bytes.
constexpr uint32_t kPathBytes = 65;

// The key points at the caller's variable and copies nothing, so that variable has to live until
// the database call returns.
TDB_DATA Key(uint32_t* ino) { return TDB_DATA{reinterpret_cast<unsigned char*>(ino), sizeof *ino}; }

// Called by add_dir_info for the first directory. It relies on the record starting zeroed, since
// s->db is tested further down even when no path could be allocated.
DirInfoStore* Setup(CheckContext* ctx) {
    auto* s = static_cast<DirInfoStore*>(e2fsck_allocate_memory(ctx, sizeof(DirInfoStore), "directory map db"));
    if (!s) return nullptr;
    uint32_t dirs = 0;
    // The count just sizes the array, so a guess will do when it cannot be read; add_dir_info
    // grows the array when it proves too small.
    if (e2fs_count_directories(ctx->volume, &dirs)) dirs = 1024;
    if (e2fs_alloc(kPathBytes, &s->dbPath) == 0) {
        char uuid[37];
        e2fs_uuid_text(ctx->volume->super + ExtFS2::EXT_SB_UUID, uuid);
        std::snprintf(s->dbPath, kPathBytes, "%s/%s-dinfo-XXXXXX", ".", uuid);
        // mkstemp creates the file and writes the chosen name over the X characters in dbPath. The
        // database then opens it by that name, which is why the descriptor can be closed.
        const int fd = mkstemp(s->dbPath);
        if (fd >= 0) {
            s->db = tdb_open(s->dbPath, 0, TDB_CLEAR_IF_FIRST, O_RDWR | O_CREAT | O_TRUNC, 0600);
            close(fd);
            if (!s->db) unlink(s->dbPath);
        }
    }
    if (!s->db) {
        s->size = dirs + 10;
        s->array = static_cast<DirInfo*>(
            e2fsck_allocate_memory(ctx, uint64_t(s->size) * sizeof(DirInfo), "directory map array"));
        // With a size of zero the first add takes the growing path and tries to allocate again.
        if (!s->array) s->size = 0;
    }
    ctx->dirInfo = s;
    return s;
}

// The record belongs to the store. From the database it sits in s->lookup and lasts until the next
// lookup; from the array it points into the array and may move with the next add. Callers should
// use it at once and not keep it.
DirInfo* Lookup(CheckContext* ctx, uint32_t ino) {
    DirInfoStore* s = ctx->dirInfo;
    if (!s) return nullptr;
    if (s->db) {
        TDB_DATA data = tdb_fetch(s->db, Key(&ino));
        if (!data.dptr) {
            // A missing key is an ordinary answer; other errors are reported, though the caller
            // sees not found in both cases.
            if (tdb_error(s->db) != TDB_ERR_NOEXIST)
                e2fs_report("get_dir_info", E2FS_TDB_ERROR_BASE + tdb_error(s->db), "fetch failed: %s\n",
                            tdb_errorstr(s->db));
            return nullptr;
        }
        uint32_t value[2] = {};
        std::memcpy(value, data.dptr, data.dsize < sizeof value ? data.dsize : sizeof value);
        std::free(data.dptr);
        s->lookup = {ino, value[0], value[1]};
        return &s->lookup;
    }
    if (!s->count) return nullptr;
    // lastFound is set by the iterator. An insertion may have shifted another record into that
    // slot, so the inode is compared before it is trusted.
    if (s->lastFound && s->lastFound->ino == ino) return s->lastFound;
    if (s->array[0].ino == ino) return &s->array[0];
    if (s->array[s->count - 1].ino == ino) return &s->array[s->count - 1];
    // The open interval between the ends: first and last were compared above.
    uint32_t low = 0, high = s->count - 1;
    for (;;) {
        // With inodes 2, 11, 12, 20 a search for 15 tries index 1, then 2, then gets 2 again,
        // which equals low, and ends as not found. A single record gives mid 0 at once and ends
        // the same way.
        const uint32_t mid = (low + high) / 2;
        if (mid == low || mid == high) return nullptr;
        if (s->array[mid].ino == ino) return &s->array[mid];
        if (s->array[mid].ino > ino)
            high = mid;
        else
            low = mid;
    }
}

} // namespace

void add_dir_info(CheckContext* ctx, uint32_t ino, uint32_t parent) {
    DirInfoStore* s = ctx->dirInfo ? ctx->dirInfo : Setup(ctx);
    if (!s) return;
    if (s->count >= s->size) {
        s->size += 10;
        if (e2fs_resize_mem(uint64_t(s->size - 10) * sizeof(DirInfo), uint64_t(s->size) * sizeof(DirInfo), &s->array)) {
            s->size -= 10;
            return;
        }
        // The array may have moved, which would leave this pointer aimed at freed memory.
        s->lastFound = nullptr;
    }
    // Both links start out as the given parent; the setters below change them one at a time.
    const DirInfo record{ino, parent, parent};
    if (s->db) {
        put_dir_info(ctx, &record);
        return;
    }
    // Directories arriving in rising inode order are appended without a search. Anything else goes
    // through the insertion below, because Lookup needs the array sorted and free of duplicates.
    if (!s->count || s->array[s->count - 1].ino < ino) {
        s->array[s->count++] = record;
        return;
    }
    // The last record is not below ino here, so the walk down ends at the first record that is not
    // smaller. Adding 12 to 2, 11, 20 stops at index 2, moves 20 up by one and puts 12 in its
    // place. An equal inode is overwritten and the count stays.
    uint32_t i = s->count - 1;
    while (i > 0 && s->array[i - 1].ino >= ino) --i;
    if (s->array[i].ino == ino) {
        s->array[i] = record;
        return;
    }
    std::memmove(s->array + i + 1, s->array + i, uint64_t(s->count - i) * sizeof(DirInfo));
    s->array[i] = record;
    ++s->count;
}

DirInfo* get_dir_info(CheckContext* ctx, uint32_t ino) { return Lookup(ctx, ino); }

// Does nothing for the array, where the setters have already changed the record in place. The
// value order, dot-dot then parent, must match what Lookup and dir_info_iter read back.
void put_dir_info(CheckContext* ctx, const DirInfo* record) {
    DirInfoStore* s = ctx->dirInfo;
    if (!s || !s->db) return;
    uint32_t ino = record->ino;
    uint32_t value[2] = {record->dotdot, record->parent};
    TDB_DATA data{reinterpret_cast<unsigned char*>(value), sizeof value};
    if (tdb_store(s->db, Key(&ino), data, TDB_REPLACE))
        e2fs_report("put_dir_info", E2FS_TDB_ERROR_BASE + tdb_error(s->db), "store failed: %s\n", tdb_errorstr(s->db));
}

uint32_t dir_info_count(CheckContext* ctx) { return ctx->dirInfo ? ctx->dirInfo->count : 0; }

// The first key is allocated by the database library and belongs to the iterator from here on.
DirInfoIter* dir_info_iter_begin(CheckContext* ctx) {
    auto* it = static_cast<DirInfoIter*>(e2fsck_allocate_memory(ctx, sizeof(DirInfoIter), "dir_info iterator"));
    if (it && ctx->dirInfo && ctx->dirInfo->db) {
        TDB_DATA key = tdb_firstkey(ctx->dirInfo->db);
        it->key = reinterpret_cast<char*>(key.dptr);
        it->keyLength = key.dsize;
    }
    return it;
}

// The array gives records in inode order, the database in its own order, so callers cannot count
// on either. Null means the end or a failed read.
DirInfo* dir_info_iter(CheckContext* ctx, DirInfoIter* it) {
    DirInfoStore* s = ctx->dirInfo;
    if (!s || !it) return nullptr;
    if (!s->db) {
        if (it->position < 0 || uint32_t(it->position) >= s->count) return nullptr;
        // Remembering the record lets a Lookup of the same directory inside the caller's loop
        // answer without a search.
        s->lastFound = &s->array[it->position++];
        return s->lastFound;
    }
    if (!it->key) return nullptr;
    TDB_DATA key{reinterpret_cast<unsigned char*>(it->key), size_t(it->keyLength)};
    TDB_DATA data = tdb_fetch(s->db, key);
    if (!data.dptr) {
        e2fs_report("dir_info_iter", E2FS_TDB_ERROR_BASE + tdb_error(s->db), "iter fetch failed: %s\n",
                    tdb_errorstr(s->db));
        return nullptr;
    }
    uint32_t ino = 0, value[2] = {};
    std::memcpy(&ino, key.dptr, key.dsize < sizeof ino ? key.dsize : sizeof ino);
    std::memcpy(value, data.dptr, data.dsize < sizeof value ? data.dsize : sizeof value);
    // A slot apart from s->lookup, so lookups made during the walk do not overwrite the record the
    // caller is holding.
    s->iterated = {ino, value[0], value[1]};
    // The library finds the next key from the current one, so the old key can be freed only after
    // this call.
    TDB_DATA next = tdb_nextkey(s->db, key);
    std::free(it->key);
    std::free(data.dptr);
    it->key = reinterpret_cast<char*>(next.dptr);
    it->keyLength = next.dsize;
    return &s->iterated;
}

// A walk left early still owns a key, which is freed here; after a full walk the key is null.
void dir_info_iter_end(CheckContext*, DirInfoIter* it) {
    if (!it) return;
    std::free(it->key);
    e2fs_free_mem(&it);
}

// Lookup may have returned a copy, so the change is written back through put_dir_info. Returns 1
// for an unknown inode, as the other three accessors do; the getters then leave their output
// untouched.
int dir_info_set_dotdot(CheckContext* ctx, uint32_t ino, uint32_t value) {
    DirInfo* d = Lookup(ctx, ino);
    if (!d) return 1;
    d->dotdot = value;
    put_dir_info(ctx, d);
    return 0;
}

int dir_info_set_parent(CheckContext* ctx, uint32_t ino, uint32_t value) {
    DirInfo* d = Lookup(ctx, ino);
    if (!d) return 1;
    d->parent = value;
    put_dir_info(ctx, d);
    return 0;
}

int dir_info_get_dotdot(CheckContext* ctx, uint32_t ino, uint32_t* out) {
    const DirInfo* d = Lookup(ctx, ino);
    if (!d) return 1;
    *out = d->dotdot;
    return 0;
}

int dir_info_get_parent(CheckContext* ctx, uint32_t ino, uint32_t* out) {
    const DirInfo* d = Lookup(ctx, ino);
    if (!d) return 1;
    *out = d->parent;
    return 0;
}

void free_dir_info(CheckContext* ctx) {
    DirInfoStore* s = ctx->dirInfo;
    if (!s) return;
    if (s->db) {
        tdb_close(s->db);
        // The scratch file has no use beyond this check and is removed once the database has let
        // go of it.
        unlink(s->dbPath);
    }
    e2fs_free_mem(&s->dbPath);
    e2fs_free_mem(&s->array);
    e2fs_free_mem(&s);
    // A later add then sets up a fresh store, which a restarted check needs.
    ctx->dirInfo = nullptr;
}

} // namespace VORN::E2fs
