// The XFS volume bitmap, built on demand from the free-space-by-block trees:
// XFS keeps no allocation bitmap on disk.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "xfsbtree.h"

namespace VORN::Xfs {

namespace {
void ClearBits(uint8_t* buffer, uint64_t base, uint64_t from, uint64_t to) {
    for (uint64_t b = from; b < to; ++b) buffer[(b - base) / 8] &= uint8_t(~(1u << ((b - base) % 8)));
}
} // namespace

api::status_t ReadFreeSpaceBitmap(CXfsSuperBlock* sb, uint64_t firstByte, uint8_t* buffer, uint64_t count) {
    api::ILog* log = sb->GetLog();
    std::memset(buffer, 0xFF, count);
    if (count == 0 || firstByte > (~0ull >> 3) || count > (~0ull >> 3) - firstByte) return api::OK;
    const uint64_t base = firstByte * 8;
    const uint64_t end = std::min<uint64_t>(base + count * 8, sb->GetTotalBlocks()); // past the end: used
    const uint64_t agb = sb->BlocksPerGroup();
    auto* tree = CXfsBTree::New<CXfsBTree>(sb->GetMemoryManager(), sb, XfsTreeKind::FreeSpaceByBlock);
    if (!tree) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    uint64_t b = base;
    uint64_t openGroup = ~0ull;
    while (b < end) {
        const uint64_t g = b / agb;
        CXfsGroup* group = g < sb->GroupCount() ? sb->GetGroup(uint32_t(g)) : nullptr;
        if (!group) break;
        const uint64_t groupStart = g * agb;
        if (g != openGroup) {
            if ((st = tree->Open(group->FreeSpaceRoot(), uint32_t(g), -1)) != api::OK) break;
            openGroup = g;
        }
        XfsTreeRecord rec{};
        uint64_t next = 0;
        if ((st = tree->Lookup(b - groupStart, &rec, &next)) != api::OK) break;
        if (rec.b && rec.a < agb) {
            const uint64_t from = std::max(b, groupStart + rec.a);
            const uint64_t to = std::min({end, groupStart + std::min<uint64_t>(rec.a + rec.b, agb)});
            if (from < to) ClearBits(buffer, base, from, to);
        }
        // Each step moves forward: a next key that does not goes on with the next group.
        uint64_t p = next ? groupStart + next : groupStart + agb;
        if (p <= b || next >= agb) p = groupStart + agb;
        b = p;
    }
    tree->Destroy();
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN::Xfs
