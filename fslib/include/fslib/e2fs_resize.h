// Size limits of an offline ext resize: how far a volume can shrink and how
// far it can grow with the descriptor room it has.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

// Blocks the volume needs at least (never above its current count).
uint32_t CalculateExtfsMinSize(const e2fs_volume* v);
// The largest block count a grow can reach: 0xFFFFFFFF without flexible
// groups; with meta groups the first meta group as it stands; else what the
// descriptor blocks and their reserve can describe.
uint64_t ExtfsExtendLimit(const e2fs_volume* v);

} // namespace VORN::E2fs
