// The list of a volume's directory blocks: growth, update, disk-order sort
// and the walks over its entries and over the directory entries they hold.
#include <cstdlib>
#include <cstring>
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {

namespace {

bool IsList(const e2fs_dir_block_list* l) { return l && l->magic == E2FS_MAGIC_DIR_BLOCK_LIST; }

// Orders by disk block so that a walk reads forward across the volume, with inode and position
// breaking ties. The fields are compared rather than subtracted, since a difference of unsigned
// block numbers could wrap.
int DefaultOrder(const void* a, const void* b) {
    const auto* x = static_cast<const e2fs_dir_block*>(a);
    const auto* y = static_cast<const e2fs_dir_block*>(b);
    if (x->block != y->block) return x->block < y->block ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    if (x->position != y->position) return x->position < y->position ? -1 : 1;
    return 0;
}

} // namespace

// Creates a list and returns it through out, or attaches it to the volume when out is null. If the
// volume already has one, the null form succeeds without touching it.
e2fs_code make_dir_block_list(e2fs_volume* v, uint32_t capacity, uint32_t count, const e2fs_dir_block* entries,
                              e2fs_dir_block_list** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!out && v->dir_block_list) return 0;
    if (!capacity) {
        uint32_t dirs = 0;
        if (e2fs_code rc = e2fs_count_directories(v, &dirs)) return rc;
        const uint32_t inodes = sb_inodes_count(v);
        // Allows two blocks per directory plus 12, so 10 directories give room for 32 entries. The
        // directory count is capped by the inode count, which limits the size if the group
        // counters are too high.
        capacity = uint32_t((uint64_t(dirs < inodes ? dirs : inodes) * 2 + 12) & 0xFFFFFFFFu);
    }
    if (count > capacity) return E2FS_INVALID_ARGUMENT;
    e2fs_dir_block_list* l = nullptr;
    if (e2fs_alloc(sizeof *l, &l)) return E2FS_NO_MEMORY;
    std::memset(l, 0, sizeof *l);
    // At least one element is allocated, so a capacity that comes out as 0 still gets a real
    // array. The resize in e2fs_add_dir_block assumes the same minimum.
    if (e2fs_alloc_array(capacity ? capacity : 1, sizeof(e2fs_dir_block), &l->entries)) {
        e2fs_free_mem(&l);
        return E2FS_NO_MEMORY;
    }
    std::memset(l->entries, 0, uint64_t(capacity ? capacity : 1) * sizeof(e2fs_dir_block));
    // With a count but no entries, the list starts with that many zeroed records.
    if (entries && count) std::memcpy(l->entries, entries, uint64_t(count) * sizeof(e2fs_dir_block));
    l->magic = E2FS_MAGIC_DIR_BLOCK_LIST;
    l->volume = v;
    l->capacity = capacity;
    l->count = count;
    if (out) *out = l;
    else v->dir_block_list = l;
    return 0;
}

// Makes an empty list with the estimated capacity, either for the caller or attached to the
// volume.
e2fs_code e2fs_init_dir_block_list(e2fs_volume* v, e2fs_dir_block_list** out) {
    e2fs_dir_block_list* l = nullptr;
    // This has to be noted before the call, because afterwards an old attached list and a new one
    // look the same. An old list keeps its sorted flag, since its entries may be out of order.
    const bool attached = !out && v && v->dir_block_list;
    if (e2fs_code rc = make_dir_block_list(v, 0, 0, nullptr, out ? &l : nullptr)) return rc;
    if (attached) return 0;
    if (!out) l = static_cast<e2fs_dir_block_list*>(v->dir_block_list);
    else *out = l;
    // An empty list counts as sorted; the first add clears this.
    l->sorted = 1;
    return 0;
}

// The copy refers to the same volume but is not attached to it, so the caller must free it.
e2fs_code e2fs_copy_dir_block_list(const e2fs_dir_block_list* list, e2fs_dir_block_list** out) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    e2fs_dir_block_list* l = nullptr;
    if (e2fs_code rc = make_dir_block_list(list->volume, list->capacity, list->count, list->entries, &l)) return rc;
    l->sorted = list->sorted;
    *out = l;
    return 0;
}

void e2fs_free_dir_block_list(e2fs_dir_block_list* list) {
    if (!IsList(list)) return;
    // Clears the volume's pointer if this is the attached list, so that the volume is not left
    // pointing at freed memory. A separate copy leaves the attached list alone.
    if (list->volume && list->volume->dir_block_list == list) list->volume->dir_block_list = nullptr;
    e2fs_free_mem(&list->entries);
    list->magic = 0;
    e2fs_free_mem(&list);
}

// Appends without looking for duplicates and leaves the sorting to the next walk.
e2fs_code e2fs_add_dir_block(e2fs_dir_block_list* list, uint32_t inode, uint32_t block, int32_t position) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    if (list->count >= list->capacity) {
        // Small lists grow by 100 and those above 200 by half, so 200 becomes 300 and 300 becomes
        // 450. This keeps the number of reallocations low for large lists.
        const uint64_t grown = uint64_t(list->capacity) + (list->capacity > 200 ? list->capacity / 2 : 100);
        if (grown > 0xFFFFFFFFu) return E2FS_NO_MEMORY;
        if (e2fs_resize_mem(uint64_t(list->capacity ? list->capacity : 1) * sizeof(e2fs_dir_block),
                            grown * sizeof(e2fs_dir_block), &list->entries))
            return E2FS_NO_MEMORY;
        list->capacity = uint32_t(grown);
    }
    list->entries[list->count++] = {inode, block, position};
    list->sorted = 0;
    return 0;
}

// Finds the first entry with the same inode and position by a linear scan and replaces its block.
// The block is the leading sort key, hence the cleared flag.
e2fs_code e2fs_set_dir_block(e2fs_dir_block_list* list, uint32_t inode, uint32_t block, int32_t position) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    for (uint32_t i = 0; i < list->count; ++i) {
        e2fs_dir_block& e = list->entries[i];
        if (e.inode == inode && e.position == position) {
            e.block = block;
            list->sorted = 0;
            return 0;
        }
    }
    return E2FS_DIR_BLOCK_NOT_FOUND;
}

// A null cmp means disk order. The flag is set for a custom order too, so later walks keep that
// order until an add or set clears it.
void e2fs_sort_dir_block_list(e2fs_dir_block_list* list, e2fs_dir_block_cmp cmp) {
    if (list->count) std::qsort(list->entries, list->count, sizeof(e2fs_dir_block), cmp ? cmp : DefaultOrder);
    list->sorted = 1;
}

// Visits the entries in order, sorting first if needed, until the callback returns a value with
// bit 0 set. Stopping early still counts as success.
e2fs_code e2fs_iterate_dir_block_list(e2fs_dir_block_list* list,
                                      int (*fn)(e2fs_volume* v, e2fs_dir_block* entry, void* priv), void* priv) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    if (!list->sorted) e2fs_sort_dir_block_list(list, nullptr);
    for (uint32_t i = 0; i < list->count; ++i)
        if (fn(list->volume, &list->entries[i], priv) & 1) break;
    return 0;
}

// The last entry depends on the current order, which is insertion order until something sorts the
// list. The pointer leads into the array and must not be kept across an add, a sort or a walk that
// may sort.
e2fs_code e2fs_last_dir_block(e2fs_dir_block_list* list, e2fs_dir_block** out) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    if (!list->count) return E2FS_DIR_BLOCK_LIST_EMPTY;
    *out = &list->entries[list->count - 1];
    return 0;
}

// Removing the tail cannot disturb the order, so the sorted flag stays as it is.
e2fs_code e2fs_drop_last_dir_block(e2fs_dir_block_list* list) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    if (!list->count) return E2FS_DIR_BLOCK_LIST_EMPTY;
    --list->count;
    return 0;
}

// Runs the directory-entry visitor over each listed block in list order. The buffer must hold one
// block; with null, one is allocated and reused for every block.
e2fs_code e2fs_iterate_dir_block_list_entries(e2fs_dir_block_list* list, uint32_t flags, uint8_t* buffer,
                                              e2fs_walk_fn fn, void* priv) {
    if (!IsList(list)) return E2FS_MAGIC_DIR_BLOCK_LIST;
    uint8_t* own = nullptr;
    if (!buffer) {
        if (e2fs_alloc(list->volume->block_size, &own)) return E2FS_NO_MEMORY;
        buffer = own;
    }
    if (!list->sorted) e2fs_sort_dir_block_list(list, nullptr);
    e2fs_code err = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        const e2fs_dir_block& e = list->entries[i];
        bool stop = false;
        err = e2fs_walk_dir_block(list->volume, e.inode, e.block, e.position, flags, buffer, fn, priv, &stop);
        // The stop flag is raised both by a visitor's abort and by a block that failed, and err
        // tells them apart: only the abort ends the loop.
        if (stop && !err) break;
    }
    e2fs_free_mem(&own);
    return err;
}

} // namespace VORN::E2fs
