// The checker's scratch stores: per-inode small counts (bits for 0 and 1,
// a sorted array or a scratch database for the rest), the per-directory
// records {inode, dot-dot, parent}, the per-block reference counts of
// attribute blocks, and the byte-range list that finds overlaps inside one
// attribute block.
#pragma once
#include <cstdint>
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_volume.h"

struct tdb_context;

namespace VORN::E2fs {

struct CheckContext;

// Inode counts.
inline constexpr e2fs_code E2FS_MAGIC_ICOUNT = ExtError(13);
inline constexpr e2fs_code E2FS_TDB_ERROR_BASE = ExtError(96);
inline constexpr uint32_t ICOUNT_OPT_INCREMENT = 0x1;
inline constexpr uint16_t ICOUNT_MAX = 65500;

struct e2fs_icnt_el {
    uint32_t ino;
    uint32_t count;
};

struct e2fs_icnt {
    e2fs_code magic;
    e2fs_bitmap* single;
    e2fs_bitmap* multiple;
    uint32_t count;
    uint32_t capacity;
    uint32_t inodes;
    uint32_t cursor;
    e2fs_icnt_el* list;
    e2fs_icnt_el* last;
    char* dbPath;
    tdb_context* db;
};

e2fs_code e2fs_create_icnt(e2fs_volume* v, uint32_t flags, uint32_t capacity, const e2fs_icnt* hint, e2fs_icnt** out);
e2fs_code e2fs_create_icnt_simple(e2fs_volume* v, uint32_t flags, uint32_t capacity, e2fs_icnt** out);
e2fs_code e2fs_create_icnt_db(e2fs_volume* v, const char* directory, uint32_t flags, e2fs_icnt** out);
void e2fs_free_icnt(e2fs_icnt* store);
e2fs_code e2fs_icnt_fetch(e2fs_icnt* store, uint32_t ino, uint16_t* out);
e2fs_code e2fs_icnt_increment(e2fs_icnt* store, uint32_t ino, uint16_t* out);
e2fs_code e2fs_icnt_decrement(e2fs_icnt* store, uint32_t ino, uint16_t* out);
// Counts above 65500 are kept and read back as 65500.
e2fs_code e2fs_icnt_store(e2fs_icnt* store, uint32_t ino, uint32_t count);
// 16 UUID bytes as "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" (37 bytes with the NUL).
void e2fs_uuid_text(const uint8_t* uuid, char* out);

// Directory information.
struct DirInfo {
    uint32_t ino;
    uint32_t dotdot;
    uint32_t parent;
};

struct DirInfoStore {
    uint32_t count;
    uint32_t size;
    DirInfo* array;
    DirInfo* lastFound;
    char* dbPath;
    tdb_context* db;
    DirInfo lookup; // database mode: what get_dir_info hands back
    DirInfo iterated; // database mode: what dir_info_iter hands back
};

struct DirInfoIter {
    int position;
    char* key;
    uint64_t keyLength;
};

void add_dir_info(CheckContext* ctx, uint32_t ino, uint32_t parent);
DirInfo* get_dir_info(CheckContext* ctx, uint32_t ino);
void put_dir_info(CheckContext* ctx, const DirInfo* record);
uint32_t dir_info_count(CheckContext* ctx);
DirInfoIter* dir_info_iter_begin(CheckContext* ctx);
DirInfo* dir_info_iter(CheckContext* ctx, DirInfoIter* iter);
void dir_info_iter_end(CheckContext* ctx, DirInfoIter* iter);
int dir_info_set_dotdot(CheckContext* ctx, uint32_t ino, uint32_t value);
int dir_info_set_parent(CheckContext* ctx, uint32_t ino, uint32_t value);
int dir_info_get_dotdot(CheckContext* ctx, uint32_t ino, uint32_t* out);
int dir_info_get_parent(CheckContext* ctx, uint32_t ino, uint32_t* out);
void free_dir_info(CheckContext* ctx);

// Reference counts per block.
struct RefCountEl {
    uint32_t block;
    uint32_t count;
};

struct RefCountList {
    uint32_t count;
    uint32_t capacity;
    uint32_t cursor;
    RefCountEl* list;
};

e2fs_code refcount_create(uint32_t capacity, RefCountList** out);
void refcount_free(RefCountList* list);
e2fs_code refcount_fetch(RefCountList* list, uint32_t block, uint32_t* out);
e2fs_code refcount_increment(RefCountList* list, uint32_t block, uint32_t* out);
e2fs_code refcount_decrement(RefCountList* list, uint32_t block, uint32_t* out);
e2fs_code refcount_store(RefCountList* list, uint32_t block, uint32_t count);
uint32_t refcount_capacity(const RefCountList* list);
void refcount_iterate_start(RefCountList* list);
uint32_t refcount_next(RefCountList* list, uint32_t* count);
// The entry of a block, made when asked and missing; null when there is none.
RefCountEl* refcount_find(RefCountList* list, uint32_t block, bool create);

// Byte ranges inside [minimum, maximum].
struct RegionEl {
    uint32_t start;
    uint32_t end;
    RegionEl* next;
};

struct RegionList {
    uint32_t minimum;
    uint32_t maximum;
    RegionEl* head;
};

RegionList* region_create(uint32_t minimum, uint32_t maximum);
void region_free(RegionList* list);
// -1 outside the bounds or without memory, 1 on an overlap (or length 0), 0 when entered.
int region_allocate(RegionList* list, uint32_t start, uint32_t length);

} // namespace VORN::E2fs
