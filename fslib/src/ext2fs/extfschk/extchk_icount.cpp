// Small per-inode counts: 0 and 1 live in bitmaps, larger counts in a
// sorted array (tuned for lookups in inode order) or, for big volumes, in a
// scratch database file that is deleted when the store is freed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <tdb.h>
#include <unistd.h>
#include "extchk_stores.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {
namespace {

// Both creators start here. The record is zeroed before anything can fail, so that e2fs_free_icnt
// can take it half built. The second bitmap exists only with ICOUNT_OPT_INCREMENT; without it,
// counts that are not in the single map have to be looked up in the list or database.
e2fs_code MakeMaps(e2fs_volume* v, uint32_t flags, e2fs_icnt** out) {
    e2fs_icnt* s = nullptr;
    if (e2fs_alloc(sizeof *s, &s)) return E2FS_NO_MEMORY;
    std::memset(s, 0, sizeof *s);
    s->magic = E2FS_MAGIC_ICOUNT;
    e2fs_code rc = e2fs_allocate_inode_bitmap(v, nullptr, &s->single);
    if (!rc && (flags & ICOUNT_OPT_INCREMENT)) rc = e2fs_allocate_inode_bitmap(v, nullptr, &s->multiple);
    if (rc) {
        e2fs_free_icnt(s);
        return rc;
    }
    s->inodes = sb_inodes_count(v);
    *out = s;
    return 0;
}

// pos must be the place that keeps the list sorted; FindEl works it out. The new element starts
// with count 0, and the returned pointer is valid until the next insertion.
e2fs_icnt_el* InsertAt(e2fs_icnt* s, uint32_t ino, uint32_t pos) {
    if (s->last && s->last->ino == ino) return s->last;
    if (s->count >= s->capacity) {
        uint64_t grown = uint64_t(s->capacity) + 100;
        if (s->count && s->list[s->count - 1].ino) {
            // Assumes that the rest of the inodes fill the list as densely as those so far. With
            // 10,000 inodes, 200 entries and a last inode of 1,000 the estimate is 2,000 entries,
            // which beats the minimum growth of 100.
            const double estimate = double(s->inodes) / double(s->list[s->count - 1].ino) * double(s->count);
            if (estimate > double(grown)) grown = estimate < double(UINT32_MAX / sizeof(e2fs_icnt_el)) ? uint64_t(estimate) : UINT32_MAX / sizeof(e2fs_icnt_el);
        }
        // Keeps the byte size within 32 bits; the caller sees the refusal as out of memory.
        if (grown > UINT32_MAX / sizeof(e2fs_icnt_el)) return nullptr;
        if (e2fs_resize_mem(uint64_t(s->capacity) * sizeof(e2fs_icnt_el), grown * sizeof(e2fs_icnt_el), &s->list))
            return nullptr;
        s->capacity = uint32_t(grown);
        // The list may have moved, so the remembered element can no longer be used.
        s->last = nullptr;
    }
    if (pos > s->count) return nullptr;
    std::memmove(s->list + pos + 1, s->list + pos, uint64_t(s->count - pos) * sizeof(e2fs_icnt_el));
    ++s->count;
    s->list[pos] = {ino, 0};
    s->last = &s->list[pos];
    return s->last;
}

// Looks up an inode in the sorted list and can insert it. Empty lists and inodes beyond the last
// entry are settled first, without a search.
e2fs_icnt_el* FindEl(e2fs_icnt* s, uint32_t ino, bool create) {
    if (!s->count) return create ? InsertAt(s, ino, 0) : nullptr;
    if (create && ino > s->list[s->count - 1].ino) return InsertAt(s, ino, s->count);
    // The cursor stands one past the previous hit, so a caller going through the inodes in order
    // is answered with one comparison. After the last entry it wraps to the start.
    if (s->cursor >= s->count) s->cursor = 0;
    if (s->list[s->cursor].ino == ino) return &s->list[s->cursor++];
    // Signed, because high becomes -1 when ino is smaller than the first entry.
    int64_t low = 0, high = int64_t(s->count) - 1;
    while (low <= high) {
        int64_t mid = low;
        if (low != high) {
            const uint32_t lowIno = s->list[low].ino, highIno = s->list[high].ino;
            float range;
            if (ino < lowIno)
                range = 0;
            else if (ino > highIno)
                range = 1;
            else {
                // Guesses the position from the inode's place between the two ends. Among 11
                // entries with inodes 10 to 110, inode 60 gives 0.5 and index 5. The clamp keeps
                // uneven numbering from shaving off just a sliver at each turn. The ends differ
                // here because inodes in the list are unique.
                range = float(ino - lowIno) / float(highIno - lowIno);
                range = std::clamp(range, 0.1f, 0.9f);
            }
            mid = low + int64_t(float(high - low) * range);
        }
        if (s->list[mid].ino == ino) {
            s->cursor = uint32_t(mid + 1);
            return &s->list[mid];
        }
        if (ino < s->list[mid].ino)
            high = mid - 1;
        else
            low = mid + 1;
    }
    // When the search runs out, everything before low is smaller and everything from low on is
    // larger, so low is where the new element belongs.
    return create ? InsertAt(s, ino, uint32_t(low)) : nullptr;
}

e2fs_code SetValue(e2fs_icnt* s, uint32_t ino, uint32_t count) {
    if (s->db) {
        TDB_DATA key{reinterpret_cast<unsigned char*>(&ino), sizeof ino};
        // In the database a zero is kept as an absent key, which GetValue reads as 0, so deleting
        // a key that was not there is no error.
        if (!count) {
            (void)tdb_delete(s->db, key);
            return 0;
        }
        TDB_DATA data{reinterpret_cast<unsigned char*>(&count), sizeof count};
        if (tdb_store(s->db, key, data, TDB_REPLACE)) return E2FS_TDB_ERROR_BASE + tdb_error(s->db);
        return 0;
    }
    e2fs_icnt_el* el = FindEl(s, ino, true);
    if (!el) return E2FS_NO_MEMORY;
    el->count = count;
    return 0;
}

uint32_t GetValue(e2fs_icnt* s, uint32_t ino) {
    if (s->db) {
        TDB_DATA key{reinterpret_cast<unsigned char*>(&ino), sizeof ino};
        TDB_DATA data = tdb_fetch(s->db, key);
        if (!data.dptr) return 0;
        uint32_t count = 0;
        std::memcpy(&count, data.dptr, std::min<size_t>(data.dsize, sizeof count));
        std::free(data.dptr);
        return count;
    }
    const e2fs_icnt_el* el = FindEl(s, ino, false);
    return el ? el->count : 0;
}

e2fs_code CheckStore(const e2fs_icnt* s) { return s && s->magic == E2FS_MAGIC_ICOUNT ? 0 : E2FS_MAGIC_ICOUNT; }
// Inode numbers start at 1, so 0 is refused and the inode count itself is still valid.
e2fs_code CheckRange(const e2fs_icnt* s, uint32_t ino) {
    return ino == 0 || ino > s->inodes ? E2FS_INVALID_ARGUMENT : 0;
}
// The store keeps 32 bits and only the answer is capped, so counts above ICOUNT_MAX still go up
// and down exactly.
uint16_t Capped(uint32_t count) { return uint16_t(std::min<uint32_t>(count, ICOUNT_MAX)); }

} // namespace

// out needs 37 bytes: 32 digits, 4 dashes and the end mark.
void e2fs_uuid_text(const uint8_t* u, char* out) {
    std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  unsigned(u[0]) << 24 | unsigned(u[1]) << 16 | unsigned(u[2]) << 8 | u[3], unsigned(u[4]) << 8 | u[5],
                  unsigned(u[6]) << 8 | u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

e2fs_code e2fs_create_icnt(e2fs_volume* v, uint32_t flags, uint32_t capacity, const e2fs_icnt* hint, e2fs_icnt** out) {
    *out = nullptr;
    // The hint is an existing store whose inodes are entered beforehand with count 0, so that a
    // second count over much the same inodes finds its entries ready instead of moving the list
    // for each insertion.
    if (hint) {
        if (hint->magic != E2FS_MAGIC_ICOUNT) return E2FS_MAGIC_ICOUNT;
        capacity = std::max(capacity, hint->capacity);
    }
    e2fs_icnt* s = nullptr;
    if (const e2fs_code rc = MakeMaps(v, flags, &s)) return rc;
    if (!capacity) {
        uint32_t dirs = 0;
        if (e2fs_count_directories(v, &dirs)) dirs = 0;
        // With 100,000 inodes and 3,000 directories this gives 3,000 + 2,000 = 5,000 entries. It
        // is a starting size, and InsertAt grows it when needed.
        capacity = std::min(s->inodes, dirs) + s->inodes / 50;
    }
    // The extra byte keeps the request above zero when the capacity comes out as 0.
    if (capacity > UINT32_MAX / sizeof(e2fs_icnt_el) || e2fs_alloc(uint64_t(capacity) * sizeof(e2fs_icnt_el) + 1, &s->list)) {
        e2fs_free_icnt(s);
        return E2FS_NO_MEMORY;
    }
    std::memset(s->list, 0, uint64_t(capacity) * sizeof(e2fs_icnt_el));
    s->capacity = capacity;
    if (hint) {
        const uint32_t n = std::min(hint->count, capacity);
        for (uint32_t i = 0; i < n; ++i) s->list[i] = {hint->list[i].ino, 0};
        s->count = n;
    }
    *out = s;
    return 0;
}

e2fs_code e2fs_create_icnt_simple(e2fs_volume* v, uint32_t flags, uint32_t capacity, e2fs_icnt** out) {
    return e2fs_create_icnt(v, flags, capacity, nullptr, out);
}

e2fs_code e2fs_create_icnt_db(e2fs_volume* v, const char* directory, uint32_t flags, e2fs_icnt** out) {
    *out = nullptr;
    e2fs_icnt* s = nullptr;
    if (const e2fs_code rc = MakeMaps(v, flags, &s)) return rc;
    char uuid[37];
    e2fs_uuid_text(v->super + ExtFS2::EXT_SB_UUID, uuid);
    // The directory, a slash, 36 for the uuid, 13 for the suffix, which takes 12, and the end
    // mark.
    const uint64_t length = std::strlen(directory) + 1 + 36 + 13 + 1;
    if (e2fs_alloc(length, &s->dbPath)) {
        e2fs_free_icnt(s);
        return E2FS_NO_MEMORY;
    }
    std::snprintf(s->dbPath, length, "%s/%s-icnt-XXXXXX", directory, uuid);
    const int fd = mkstemp(s->dbPath);
    if (fd < 0) {
        const e2fs_code rc = errno;
        // The path is dropped first, because e2fs_free_icnt would delete whatever file it names
        // and none was created.
        e2fs_free_mem(&s->dbPath);
        e2fs_free_icnt(s);
        return rc;
    }
    s->db = tdb_open(s->dbPath, 0, TDB_CLEAR_IF_FIRST, O_RDWR | O_CREAT | O_TRUNC, 0600);
    // Saved before close, which may change errno.
    const e2fs_code openError = errno;
    close(fd);
    if (!s->db) {
        e2fs_free_icnt(s); // deletes the file
        return openError ? openError : E2FS_NO_MEMORY;
    }
    *out = s;
    return 0;
}

// Also takes stores that were only partly built. The file is removed whenever a path is set, even
// without an open database, as after a failed tdb_open.
void e2fs_free_icnt(e2fs_icnt* s) {
    if (!s) return;
    s->magic = 0;
    e2fs_free_mem(&s->list);
    e2fs_free_bitmap(s->single);
    e2fs_free_bitmap(s->multiple);
    if (s->db) tdb_close(s->db);
    if (s->dbPath) unlink(s->dbPath);
    e2fs_free_mem(&s->dbPath);
    e2fs_free_mem(&s);
}

// The single map is asked first because an entry in the list may be out of date once that bit is
// set. With a second map, both bits clear means 0, whatever the list still holds.
e2fs_code e2fs_icnt_fetch(e2fs_icnt* s, uint32_t ino, uint16_t* out) {
    if (const e2fs_code rc = CheckStore(s)) return rc;
    if (const e2fs_code rc = CheckRange(s, ino)) return rc;
    if (e2fs_test_bit(s->single, ino) > 0)
        *out = 1;
    else if (s->multiple && e2fs_test_bit(s->multiple, ino) <= 0)
        *out = 0;
    else
        *out = Capped(GetValue(s, ino));
    return 0;
}

e2fs_code e2fs_icnt_increment(e2fs_icnt* s, uint32_t ino, uint16_t* out) {
    if (const e2fs_code rc = CheckStore(s)) return rc;
    if (const e2fs_code rc = CheckRange(s, ino)) return rc;
    uint32_t count;
    if (e2fs_test_bit(s->single, ino) > 0) {
        // Stored before the bit is cleared, so a failure leaves the count at 1. With both maps an
        // inode goes from no bit, to the single bit, to a stored 2 with the multiple bit, then to
        // 3 in storage.
        if (const e2fs_code rc = SetValue(s, ino, 2)) return rc;
        e2fs_unmark_bit(s->single, ino);
        count = 2;
    } else if (s->multiple && e2fs_test_bit(s->multiple, ino) <= 0) {
        e2fs_mark_bit(s->single, ino);
        if (out) *out = 1;
        return 0;
    } else {
        count = GetValue(s, ino) + 1;
        if (const e2fs_code rc = SetValue(s, ino, count)) return rc;
    }
    if (s->multiple) e2fs_mark_bit(s->multiple, ino);
    if (out) *out = Capped(count);
    return 0;
}

// The null test comes first because CheckRange reads the store before CheckStore has looked at it.
e2fs_code e2fs_icnt_decrement(e2fs_icnt* s, uint32_t ino, uint16_t* out) {
    if (!s) return E2FS_MAGIC_ICOUNT;
    if (const e2fs_code rc = CheckRange(s, ino)) return rc;
    if (const e2fs_code rc = CheckStore(s)) return rc;
    if (e2fs_test_bit(s->single, ino) > 0) {
        e2fs_unmark_bit(s->single, ino);
        if (s->multiple)
            e2fs_unmark_bit(s->multiple, ino);
        else
            (void)SetValue(s, ino, 0);
        if (out) *out = 0;
        return 0;
    }
    // A count already at 0 cannot go lower; the call is refused and nothing changes.
    if (s->multiple && e2fs_test_bit(s->multiple, ino) <= 0) return E2FS_INVALID_ARGUMENT;
    const uint32_t count = GetValue(s, ino);
    if (!count) return E2FS_INVALID_ARGUMENT;
    if (const e2fs_code rc = SetValue(s, ino, count - 1)) return rc;
    if (count == 1 && s->multiple) e2fs_unmark_bit(s->multiple, ino);
    // Going from 2 to 1 hands the inode back to the single map. The multiple bit may stay set,
    // since the single map is asked first and the next decrement clears both.
    if (count == 2) e2fs_mark_bit(s->single, ino);
    if (out) *out = Capped(count - 1);
    return 0;
}

// Brings maps and storage in line for all three ranges of count. For 0 and 1 the bits decide; from
// 2 on the value is stored first, so that a failure leaves the maps as they were.
e2fs_code e2fs_icnt_store(e2fs_icnt* s, uint32_t ino, uint32_t count) {
    if (!s) return E2FS_MAGIC_ICOUNT;
    if (const e2fs_code rc = CheckRange(s, ino)) return rc;
    if (const e2fs_code rc = CheckStore(s)) return rc;
    if (count == 0) {
        e2fs_unmark_bit(s->single, ino);
        if (s->multiple)
            e2fs_unmark_bit(s->multiple, ino);
        else
            (void)SetValue(s, ino, 0);
        return 0;
    }
    if (count == 1) {
        e2fs_mark_bit(s->single, ino);
        if (s->multiple) e2fs_unmark_bit(s->multiple, ino);
        return 0;
    }
    if (const e2fs_code rc = SetValue(s, ino, count)) return rc;
    e2fs_unmark_bit(s->single, ino);
    if (s->multiple) e2fs_mark_bit(s->multiple, ino);
    return 0;
}

} // namespace VORN::E2fs
