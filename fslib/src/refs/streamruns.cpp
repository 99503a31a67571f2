// Every volume cluster a stream's extent rows hold, row by row: what a
// cluster count must see whatever the stream's sizes say.
#include "api/trace.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"
#include "streamrows.h"

namespace VORN {

api::status_t CmsStream::ForEachVolumeRun(CmsTrCtx* tr, VolumeRunVisitor visit, void* context) {
    if (!m_table || !m_volume || !visit) return REFS_UNSUCCESSFUL;
    if (!tr) return REFS_NO_CONTEXT;
    if (WholeVolume()) return REFS_NOT_SUPPORTED;
    if (m_pending) return api::OK;   // no table yet: no rows
    uint8_t row[streamrows::kMaxRow];
    uint32_t length = 0;
    api::status_t st = RowFrom(tr, 0, row, &length);
    while (!st) {
        const uint16_t flags = streamrows::Flags(row);
        if (!(flags & (REFS_EXTENT_RESERVED | REFS_EXTENT_TAIL))) {
            // A row may cross containers: each piece is translated apart.
            uint64_t at = streamrows::Volume(row), left = streamrows::Count(row);
            while (left) {
                uint64_t cluster = at, count = left;
                if ((st = m_volume->Translate(tr, &cluster, &count, 0))) return st;
                const uint64_t clusters = m_volume->clusterCount;
                if (!count || count > left || cluster >= clusters || count > clusters - cluster)
                    return REFS_DISK_CORRUPT;
                visit(context, cluster, count);
                at += count;
                left -= count;
            }
        }
        st = NextRow(tr, streamrows::First(row), row, &length);
    }
    return st == REFS_NOT_FOUND ? api::OK : st;
}

} // namespace VORN
