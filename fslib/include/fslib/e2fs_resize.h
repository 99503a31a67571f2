// The offline ext resizer: grows or shrinks an unmounted volume in place
// on two handles (the old layout as on disk and a duplicate carrying the new
// geometry), and the size limits of such a resize.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

struct e2fs_bitmap;
struct RelocMap;
struct ResizeContext;

// Progress phases.
inline constexpr int kResizePhaseExtendTable = 1;
inline constexpr int kResizePhaseMoveBlocks = 2;
inline constexpr int kResizePhaseScanInodes = 3;
inline constexpr int kResizePhaseFixEntries = 4;
inline constexpr int kResizePhaseMoveTables = 5;

// Called with current 0 when a phase starts, then with the growing position;
// a nonzero answer stops the resize with that value.
using ResizeProgressFn = e2fs_code (*)(ResizeContext* ctx, int phase, uint64_t current, uint64_t maximum);

struct ResizeContext {
    e2fs_volume* old_fs;
    e2fs_volume* new_fs;
    e2fs_bitmap* reserved; // blocks the allocator must not hand out
    e2fs_bitmap* move;     // blocks to be moved
    RelocMap* block_map;
    RelocMap* inode_map;
    int64_t needed;
    uint32_t flags; // the caller's, kept as given
    uint8_t* table_buffer;
    uint32_t next_block;
    int alloc_state; // 1: avoid blocks the old volume uses; 2: any free block
    ResizeProgressFn progress;
    void* progress_data;
    // Set once data has been copied: from then a stop would leave a
    // half-moved volume, so the progress hook must not offer one.
    bool past_return;
};

// Resizes to *blocks; the count reached is written back. On success the old
// handle is freed unwritten and the new one closed (written); on failure the
// old handle stays open and the volume keeps its error mark.
e2fs_code ResizeExtfs(e2fs_volume* v, uint32_t* blocks, uint32_t flags, ResizeProgressFn progress, void* data);

// Blocks the volume needs at least (never above its current count).
uint32_t CalculateExtfsMinSize(const e2fs_volume* v);
// The largest block count a grow can reach: 0xFFFFFFFF without flexible
// groups; with meta groups the first meta group as it stands; else what the
// descriptor blocks and their reserve can describe.
uint64_t ExtfsExtendLimit(const e2fs_volume* v);

} // namespace VORN::E2fs
