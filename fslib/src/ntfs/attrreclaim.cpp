// Moving an attribute's clusters out of the tail of a volume being shrunk.
// The moves of one call are undone together when a piece cannot be placed.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/rangelist.h"

namespace VORN {

// Walks the attribute's runs by VCN and moves each part that lies at or past ctx->limit into free
// clusters below it, piece by piece through MoveClusters. Each moved piece is noted in newPlaces
// and oldPlaces, from which giveUp restores the bitmap. A user break is different: the pieces
// moved so far are kept and saved. Everything runs between BeginUpdate and EndUpdate, and the
// attribute is saved before its record is flushed.
api::status_t CAttribute::Reclaim(api::IMessage* sink, NtfsShrinkContext* ctx) {
    api::ILog* log = GetLog();
    if (!m_header || !ctx) return API_ERR(log, api::ERR_INVALIDARG);
    if (IsResident()) return api::OK;
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    if (!bitmap) return API_ERR(log, api::ERR_INVALIDARG);
    (void)m_volume->BeginUpdate();
    const uint32_t type = GetType();
    const uint32_t number = m_record ? m_record->GetNumber() : 0xFFFFFFFF;
    const uint32_t limit = ctx->limit;
    uint32_t units = 0;
    uint16_t name[255];
    NtfsHeaderName(m_header, &units, name);
    char nameText[256] = "";
    CRunList scratch(m_memMgr, CRunList::NO_LIMIT);
    // For other types the walk uses its own list, loaded apart from m_runs, which the moves work
    // on. Type 0x20 walks m_runs itself and is also left out of the Save at the end.
    CRunList* runs = type == 0x20 ? m_runs : &scratch;
    CRangeList newPlaces(m_memMgr), oldPlaces(m_memMgr);
    const uint64_t total = GetAllocatedClusters();
    bool announced = false, broken = false;
    uint64_t hint = 0;
    api::status_t st = api::OK;
    // Frees the new places and marks the old ones used again, then clears the dirty state so that
    // the abandoned layout is not saved later. A piece must be in both lists for this to balance,
    // so they are filled together after a successful move.
    auto giveUp = [&](api::status_t failure) {
        uint32_t at = 0, length = 0;
        for (bool more = newPlaces.First(&at, &length); more; more = newPlaces.Next(&at, &length))
            bitmap->MarkFree(at, length);
        for (bool more = oldPlaces.First(&at, &length); more; more = oldPlaces.Next(&at, &length))
            bitmap->MarkUsed(at, length);
        // The cached runs show the abandoned places: they are dropped.
        ClearDirty();
        if (m_record) m_record->ClearDirty();
        (void)m_volume->EndUpdate();
        return failure;
    };
    uint64_t v = 0;
    while (v < total) {
        uint32_t lcn = 0, length = 0;
        if (!runs->Lookup(static_cast<uint32_t>(v), &lcn, &length, nullptr, nullptr) || length == 0) {
            // The private list is emptied before each load, so it does not pile up runs already
            // passed.
            if (runs == &scratch) scratch.Truncate(0);
            st = LoadRuns(runs, static_cast<uint32_t>(v), &lcn, &length, nullptr);
            if (st == api::OK && length == 0) st = API_ERR(log, api::ERR_INVALIDARG);
            if (st != api::OK) return giveUp(st);
        }
        if (v + length > total) length = static_cast<uint32_t>(total - v);
        if (lcn == CRunList::SPARSE_LCN || uint64_t{lcn} + length <= limit) {
            v += length;
            continue;
        }
        // The part at and past the limit leaves.
        const uint32_t skip = lcn < limit ? limit - lcn : 0;
        uint32_t partVcn = static_cast<uint32_t>(v) + skip, partLcn = lcn + skip, left = length - skip;
        if (!announced) {
            announced = true;
            if (units) m_volume->NameToText(name, units, nameText);
            if (ctx->announce && sink) sink->Print(1, "Reclaiming \"%s\"%s.", ctx->fileName, nameText);
        }
        while (left) {
            uint64_t first = 0;
            const uint64_t bound = limit;
            const uint64_t found = bitmap->FindFree(left, hint, &bound, nullptr, 0, &first);
            if (found == 0) return giveUp(API_ERR(log, api::ERR_FS_NOCLUSTERS));
            if (first >= limit) return giveUp(API_ERR(log, api::ERR_INVALIDARG));
            uint32_t piece = static_cast<uint32_t>(found < left ? found : left);
            // The free range can reach over the limit. With limit 1000 and 15 free clusters at
            // 990, the piece is cut to 10 and the loop looks for room for the rest.
            if (first + piece > limit) piece = static_cast<uint32_t>(limit - first);
            // The first piece of the $MFT must hold more than 15 records. With 4 KiB clusters and
            // 1 KiB records, 3 clusters hold 12 and are refused, while 4 hold 16 and pass. The
            // check comes before the move, so this piece is still in place.
            if (number == 0 && type == 0x80 && partVcn == 0 &&
                (uint64_t{piece} << m_volume->GetClusterShift()) / m_volume->GetRecordSize() <= 15) {
                if (sink) sink->Ask(0, "New $MFT will be too fragmented. Defragment volume and try again.");
                return giveUp(API_ERR(log, api::ERR_FS_BADSTATE));
            }
            // Searching goes on behind the range just found, and starts again from cluster 0 once
            // that would reach the limit.
            hint = first + found < limit ? first + found : 0;
            if (log)
                log->Print(api::LOG_D1, 8, "Reclaim \"%s\" r=%x,%x %s [%x %x), %x => %x", ctx->fileName, number, type,
                           nameText, partVcn, partVcn + piece, partLcn, static_cast<uint32_t>(first));
            st = MoveClusters(partVcn, static_cast<uint32_t>(first), piece, sink, ctx->buffer, ctx->bufferClusters,
                              ctx->remapOnly);
            // The interrupted piece is not noted as moved. Both loops end, the earlier pieces are
            // saved below, and only then is the break reported.
            if (st == api::ERR_USERBREAK) {
                broken = true;
                break;
            }
            // A device error gives up as well: the pieces moved before it
            // go back to their old places, which the record still names.
            if (st != api::OK) return giveUp(st);
            (void)newPlaces.Add(static_cast<uint32_t>(first), piece);
            (void)oldPlaces.Add(partLcn, piece);
            // Counts the runs in m_runs after the move, so pieces placed by this call are
            // included.
            if (type == 0x80 && units == 0 && number == 2 && m_runs->GetCount() >= 100) {
                if (sink) sink->Ask(0, "$LogFile can not be reclaimed. Defragment volume and try again.");
                return giveUp(API_ERR(log, api::ERR_FS_BADSTATE));
            }
            // The volume keeps the first cluster of the $MFT (record 0) and of its mirror (record
            // 1) outside the run lists. It must follow the move of VCN 0, and partVcn is still 0
            // only for the first piece.
            if (type == 0x80 && units == 0 && number <= 1 && partVcn == 0) {
                const bool mirror = number == 1;
                if (log)
                    log->Print(api::LOG_D1, 4, mirror ? "Update MFTCluster2: old: %x => new %x"
                                                      : "Update MFTCluster: old: %x => new %x",
                               partLcn, static_cast<uint32_t>(first));
                m_volume->SetSystemLcn(mirror, static_cast<uint32_t>(first));
                if (api::status_t bs = m_volume->UpdateBootSector()) {
                    (void)m_volume->EndUpdate();
                    return bs;
                }
            }
            ctx->moved += piece;
            partVcn += piece;
            partLcn += piece;
            left -= piece;
        }
        if (broken) break;
        v += length;
    }
    if (type != 0x20) st = Save(nullptr);
    else st = api::OK;
    // The record goes out inside the update, after Save has put the new runs into it. For type
    // 0x20 this flush is the only step.
    if (st == api::OK && m_record) st = m_record->Flush(nullptr, 0);
    (void)m_volume->EndUpdate();
    if (st != api::OK) return st;
    if (broken) return api::ERR_USERBREAK;
    return v >= total ? api::OK : API_ERR(log, api::ERR_INCONSISTENT);
}

} // namespace VORN
