// Extent rows of a ReFS v3 stream: allocated, cut, freed, switched between
// data and no data, and joined. Every change goes through the table, whose
// undo the caller's transaction holds: a failure is rolled back by the
// caller (a savepoint released here would commit its undo records).
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "streamrows.h"

namespace VORN {

namespace {

// Stands in for a volume cluster where a row or extent has none. Code that offsets a volume
// cluster tests for this value first, because adding to it wraps: kHole + 1 is 0, which would read
// as a real address.
constexpr uint64_t kHole = ~uint64_t{0};
// The flags a rebuilt row may take over from its source. The other bits, such as the checksum kind
// and the tail flag, are set afresh by BuildRow, so a row rebuilt with another kind does not keep
// the old kind's bits.
constexpr uint16_t kKept = REFS_EXTENT_HAS_DATA | REFS_EXTENT_RESERVED | REFS_EXTENT_CARRIED;
// Checksum bytes one row may carry.
constexpr uint64_t kRowValueBytes = 3584;

// Gives null for a kind it has no methods for. InsertExtentRows tests for that, while BuildRow
// uses the result directly, so a kind must be known to be valid before it gets there.
const RefsChecksumMethods* Methods(uint8_t kind) { return RefsDataChecksumMethods(kind); }

} // namespace

// Fills a whole row in the caller's buffer without touching the table. The checksum bytes are left
// zero, so callers that keep old checksums copy them in afterwards, at REFS_EXTENT_ROW_HEADER. The
// buffer must hold the header, the checksum bytes for count clusters and, if tail is given, the
// tail. The tail must not lie inside the buffer being built.
void CmsStream::BuildRow(uint8_t* row, uint64_t volumeCluster, uint64_t first, uint64_t count, uint8_t kind,
                         uint16_t flags, const uint8_t* tail) const {
    std::memset(row, 0, REFS_EXTENT_ROW_HEADER);
    api::PutLe64(row, volumeCluster);
    api::PutLe64(row + 12, first);
    api::PutLe32(row + 20, static_cast<uint32_t>(count));
    const uint32_t values = static_cast<uint32_t>(RefsExtentValueBytes(&m_volume->checksum, kind, count));
    // Has to run before Length and Flags are read below: the header was just zeroed, so whatever
    // they return is what this call put there.
    Methods(kind)->markExtentRow(&m_volume->checksum, row, values);
    std::memset(row + REFS_EXTENT_ROW_HEADER, 0, values);
    uint32_t length = streamrows::Length(row);
    uint16_t f = static_cast<uint16_t>(streamrows::Flags(row) | (flags & kKept));
    if (tail) {
        std::memcpy(row + length, tail, REFS_EXTENT_TAIL_BYTES);
        // The copied tail does not keep its source's eight bytes at offset 16; they are set to
        // kHole in each row built with a tail.
        api::PutLe64(row + length + 16, kHole);
        length += REFS_EXTENT_TAIL_BYTES;
        f |= REFS_EXTENT_TAIL;
    }
    api::PutLe16(row + 8, f);
    api::PutLe16(row + 10, static_cast<uint16_t>(length));
}

// Finds the row holding the cluster or, if it lies in a gap, the first row after it.
// REFS_NOT_FOUND therefore means no row holds the cluster or follows it, which the walks here
// treat as their end and not as a failure.
api::status_t CmsStream::RowFrom(CmsTrCtx* tr, uint64_t cluster, uint8_t* row, uint32_t* length) {
    api::status_t st = FindRow(tr, cluster, row, length, false);
    if (st == REFS_NOT_FOUND) st = NextRow(tr, cluster, row, length);
    return st;
}

// The key is the 12 bytes at row + 12, the first cluster and the count, and the value is the whole
// row, so the key is stored inside the value as well. Both must agree, which is why callers build
// a new row when a range changes and do not patch the count.
api::status_t CmsStream::PutRow(CmsTrCtx* tr, const uint8_t* row) {
    const uint32_t length = streamrows::Length(row);
    api::status_t st = m_table->Insert(tr, {12, row + 12, length, row}, 0, 0, nullptr, nullptr);
    if (st == REFS_KEY_EXISTS) return REFS_NAME_COLLISION;
    if (st) return st;
    ++rowCount;
    DropCachedRange(tr, {streamrows::First(row), streamrows::Count(row)});
    // A rollback takes the row away again: what the cache learns of it goes too.
    CmsUndoRecord* undo = NewStateRecord(tr);
    // The row is already in the table at this point, so an error here leaves it for the caller's
    // rollback to remove.
    if (!undo) return api::ERR_NOMEMORY;
    // REFS_UNDO_DUMMY is a marker and not a record: it has no data to fill and must be neither
    // pushed nor freed.
    if (undo != REFS_UNDO_DUMMY) {
        api::PutLe64(undo->data, streamrows::First(row));
        api::PutLe64(undo->data + 8, streamrows::Count(row));
        tr->PushUndoRecord(undo, nullptr, nullptr);
    }
    return api::OK;
}

// Needs only the key part of the row to find it, but reads first and count again for the cache, so
// the caller's copy must still describe the row as stored. That copy stays usable afterwards, and
// callers build the replacement rows from it.
api::status_t CmsStream::DeleteRow(CmsTrCtx* tr, const uint8_t* row) {
    uint8_t key[12];
    std::memcpy(key, row + 12, sizeof key);
    api::status_t st = m_table->Delete(tr, {12, key, 0, nullptr}, 0);
    if (!st) {
        if (rowCount) --rowCount;
        DropCachedRange(tr, {streamrows::First(row), streamrows::Count(row)});
    }
    return st;
}

// Maps a run of stream clusters to consecutive volume clusters, using as many rows as the limits
// on one row demand. With kHole as volumeCluster, each row gets kHole. An error may come after
// some rows are in, and those are left to the caller's rollback. A run of zero clusters passes the
// checks and inserts nothing.
api::status_t CmsStream::InsertExtentRows(CmsTrCtx* tr, RefsRun run, uint64_t volumeCluster, uint8_t kind,
                                          bool data, bool reserved, bool markUnset, const uint8_t* tail) {
    const RefsChecksumMethods* methods = Methods(kind);
    if (!methods) return api::ERR_INVALIDARG;
    if (api::status_t st = NoteChange(tr)) return st;
    if (api::status_t st = EnsureTableOpen(tr)) return st;
    // Written as a subtraction so that first + count cannot wrap: the count is known to be at most
    // Highest() before it is taken away from it.
    if (run.count > Highest() || run.first > Highest() - run.count) return api::ERR_INVALIDARG;
    uint8_t row[streamrows::kMaxRow], other[streamrows::kMaxRow];
    while (run.count) {
        // The count field of a row is 32 bits wide, so longer runs go into several rows.
        uint64_t n = std::min<uint64_t>(run.count, 0xFFFFFFFF);
        // Keeps the checksums of one row within kRowValueBytes. If a checksum took 4 bytes and
        // covered one cluster, 3584 bytes would allow 896 clusters, and a run of 2000 would become
        // rows of 896, 896 and 208.
        if (kind) n = std::min(n, methods->coveredBytes(&m_volume->checksum, kRowValueBytes) >> m_volume->clusterShift);
        if (reserved || tail) n = std::min<uint64_t>(n, 0x7FFFFFFF);
        // Without this a limit smaller than one cluster would leave the run unchanged and the loop
        // would never end.
        if (n == 0) return api::ERR_INVALIDARG;
        // The table keys rows by the cluster they hold: a row starting in
        // another is a collision, one running into the next is cut there.
        uint32_t length = 0;
        api::status_t st = FindRow(tr, run.first, other, &length, false);
        if (!st) return REFS_NAME_COLLISION;
        if (st != REFS_NOT_FOUND) return st;
        st = NextRow(tr, run.first, other, &length);
        // Cutting does not let a run pass over an existing row. For run {100, 50} with a row
        // starting at 120, the first round inserts 100 to 119, and the second finds cluster 120
        // taken and returns REFS_NAME_COLLISION.
        if (!st && streamrows::First(other) < run.first + n) n = streamrows::First(other) - run.first;
        else if (st && st != REFS_NOT_FOUND) return st;
        uint16_t flags = 0;
        if (data || markUnset) flags |= REFS_EXTENT_HAS_DATA;
        if (reserved) flags |= REFS_EXTENT_RESERVED;
        BuildRow(row, volumeCluster, run.first, n, kind, flags, tail);
        // Without this call the row would keep the zero bytes from BuildRow as if they were
        // checksums of its data.
        if (markUnset && kind) (void)methods->fillUnsetRecord(&m_volume->checksum, row, n << m_volume->clusterShift);
        if ((st = PutRow(tr, row))) return st;
        run.first += n, run.count -= n;
        if (volumeCluster != kHole) volumeCluster += n;
    }
    return api::OK;
}

// Cuts the row around c in two and puts back the halves asked for; a dropped half is added to
// freedBytes. The row [10, 30) at volume cluster 500, cut at 18, becomes [10, 18) at 500 and [18,
// 30) at 508. Volume clusters of a dropped half are not released here; FreeRange does that. If c
// is a row boundary or lies in a gap, nothing changes and the result is OK.
api::status_t CmsStream::SplitExtentAt(CmsTrCtx* tr, uint64_t c, bool side, bool keepLeft, bool keepRight,
                                       uint64_t* freedBytes) {
    uint8_t row[streamrows::kMaxRow], part[streamrows::kMaxRow];
    uint32_t length = 0;
    // With side false the row is looked up through c - 1, which would wrap for cluster 0.
    if (!side && c == 0) return api::OK;
    if (api::status_t st = NoteChange(tr)) return st;
    api::status_t st = FindRow(tr, side ? c : c - 1, row, &length, false);
    if (st == REFS_NOT_FOUND) return api::OK;
    if (st) return st;
    const uint64_t f = streamrows::First(row), g = streamrows::End(row);
    if (!(f < c && c < g)) return api::OK;
    const uint16_t flags = streamrows::Flags(row);
    const uint8_t kind = RefsExtentKind(flags);
    const uint8_t* tail = (flags & REFS_EXTENT_TAIL) ? row + length - REFS_EXTENT_TAIL_BYTES : nullptr;
    const uint64_t leftValues = RefsExtentValueBytes(&m_volume->checksum, kind, c - f);
    const uint64_t vc = streamrows::Volume(row);
    // The old row goes first because the left half begins at the same cluster, and two rows must
    // not cover the same clusters. From here on the parts come from the local copy in row.
    if ((st = DeleteRow(tr, row))) return st;
    const uint32_t shift = m_volume->clusterShift;
    if (keepLeft) {
        BuildRow(part, vc, f, c - f, kind, flags, tail);
        std::memcpy(part + REFS_EXTENT_ROW_HEADER, row + REFS_EXTENT_ROW_HEADER, leftValues);
        if ((st = PutRow(tr, part))) return st;
    } else if (freedBytes) {
        *freedBytes += (c - f) << shift;
    }
    if (keepRight) {
        BuildRow(part, vc == kHole ? kHole : vc + (c - f), c, g - c, kind, flags, tail);
        // The right half's checksums begin where the left half's end, so leftValues is both the
        // length of the first copy and the offset of this one.
        std::memcpy(part + REFS_EXTENT_ROW_HEADER, row + REFS_EXTENT_ROW_HEADER + leftValues,
                    RefsExtentValueBytes(&m_volume->checksum, kind, g - c));
        if ((st = PutRow(tr, part))) return st;
    } else if (freedBytes) {
        *freedBytes += (g - c) << shift;
    }
    return api::OK;
}

// Takes the rows of a range out of the stream, cutting those that cross its ends, and hands their
// volume clusters to DeferRelease. Gaps are skipped, so freeing a range without rows succeeds.
// freedBytes counts reserved and tail rows too, and also clusters kept back by REFS_FREE_KEEP_RUN.
// While m_pending is set the call does nothing and returns OK.
api::status_t CmsStream::FreeRange(CmsTrCtx* tr, RefsRun range, uint32_t freeFlags, uint64_t* freedBytes) {
    if (!range.count || m_pending) return api::OK;
    const uint64_t s = range.first, e = range.first + range.count;
    if (e < s) return api::ERR_INVALIDARG;
    if (api::status_t st = NoteChange(tr)) return st;
    const uint32_t shift = m_volume->clusterShift;
    uint8_t row[streamrows::kMaxRow], part[streamrows::kMaxRow];
    uint64_t c = s;
    bool any = false;
    api::status_t st = api::OK;
    while (c < e) {
        uint32_t length = 0;
        st = RowFrom(tr, c, row, &length);
        if (st == REFS_NOT_FOUND || (!st && streamrows::First(row) >= e)) {
            st = api::OK;
            break;
        }
        if (st) break;
        const uint64_t f = streamrows::First(row), g = streamrows::End(row);
        const uint16_t flags = streamrows::Flags(row);
        const uint64_t from = std::max(f, c), to = std::min(g, e);
        // The range lies strictly inside one row, so both ends survive. Freeing [15, 20) from the
        // row [10, 30) at 500 leaves [10, 15) at 500 and [20, 30) at 510. SplitExtentAt makes only
        // one cut, so this case is done by hand.
        if (f < from && g > to) {
            const uint8_t kind = RefsExtentKind(flags);
            const uint8_t* tail = (flags & REFS_EXTENT_TAIL) ? row + length - REFS_EXTENT_TAIL_BYTES : nullptr;
            const uint64_t vc = streamrows::Volume(row);
            if ((st = DeleteRow(tr, row))) break;
            BuildRow(part, vc, f, from - f, kind, flags, tail);
            std::memcpy(part + REFS_EXTENT_ROW_HEADER, row + REFS_EXTENT_ROW_HEADER,
                        RefsExtentValueBytes(&m_volume->checksum, kind, from - f));
            if ((st = PutRow(tr, part))) break;
            BuildRow(part, vc == kHole ? kHole : vc + (to - f), to, g - to, kind, flags, tail);
            std::memcpy(part + REFS_EXTENT_ROW_HEADER,
                        row + REFS_EXTENT_ROW_HEADER + RefsExtentValueBytes(&m_volume->checksum, kind, to - f),
                        RefsExtentValueBytes(&m_volume->checksum, kind, g - to));
            if ((st = PutRow(tr, part))) break;
            if (freedBytes) *freedBytes += (to - from) << shift;
        } else if (f < from) {
            // Only the front of the row survives. Since the case above is ruled out, the row ends
            // at to, and the dropped right half is exactly the freed part.
            if ((st = SplitExtentAt(tr, from, true, true, false, freedBytes))) break;
        } else if (g > to) {
            // Here the row starts at from, so the dropped left half is the freed part. The lookup
            // goes through to - 1, which lies in this row.
            if ((st = SplitExtentAt(tr, to, false, false, true, freedBytes))) break;
        } else {
            if ((st = DeleteRow(tr, row))) break;
            if (freedBytes) *freedBytes += (g - f) << shift;
        }
        const bool reserved = (flags & REFS_EXTENT_RESERVED) != 0;
        if (!(freeFlags & REFS_FREE_KEEP_RUN) && !(flags & REFS_EXTENT_TAIL)) {
            // Uses the local copy, which still has the old start although the row is gone from the
            // table. For the row [10, 30) at 500 with from at 15 and to at 20, the run is {505,
            // 5}. A reserved row has no clusters to name, so only its count is passed.
            const RefsRun run{reserved ? kHole : streamrows::Volume(row) + (from - f), to - from};
            if ((st = m_volume->DeferRelease(tr, run, reserved))) break;
        }
        any = true;
        c = to;
    }
    // Done on the error path too, since rows before the failing one have already been changed.
    if (any) DropCachedRange(tr, range);
    return st;
}

// Fills the holes of a range with clusters from the volume and leaves alone what is already
// allocated or reserved. allocatedBytes is increased only on success. With REFS_ALLOC_BOUNDED it
// can return OK before the end of the range, and m_allocEnd then holds the first cluster not yet
// handled.
api::status_t CmsStream::AllocateRange(CmsTrCtx* tr, RefsRun range, uint64_t* allocatedBytes, uint32_t allocFlags,
                                       bool data) {
    if (api::status_t st = NoteChange(tr)) return st;
    if (api::status_t st = EnsureTableOpen(tr)) return st;
    const uint64_t end = range.first + range.count;
    if (end < range.first || end > Highest()) return api::ERR_INVALIDARG;
    const uint32_t shift = m_volume->clusterShift;
    uint64_t c = range.first, total = 0;
    uint32_t passes = 0;
    api::status_t st = api::OK;
    while (c < end) {
        RefsExtentInfo e{};
        if ((st = LookupExtent(tr, c, true, &e))) break;
        // A stretch of length zero would not move c forward, so it is refused to keep the loop
        // from spinning.
        if (e.length == 0) {
            st = api::ERR_INVALIDARG;
            break;
        }
        const uint64_t n = std::min(e.length, end - c);
        if (e.flags & REFS_EXTENT_TAIL) {
            uint64_t freed = 0;
            // The tail row is removed and c stays put, so the next round looks the same cluster up
            // again and can allocate it as a hole.
            if ((st = FreeRange(tr, {c, n}, 0, &freed))) break;
            // The total is unsigned and may be smaller than what was freed, so the subtraction
            // stops at zero.
            total -= std::min(total, freed);
            continue;
        }
        if (e.start != kHole || (e.flags & REFS_EXTENT_RESERVED)) {
            c += n;
            continue;
        }
        RefsRun runs[4] = {};
        uint32_t count = 0;
        st = m_volume->Allocate(tr, &allocationHint, n, m_kind ? REFS_ALLOC_CHECKSUMMED : 0, m_volume->tier, runs,
                                &count);
        if (st) break;
        uint64_t got = 0;
        for (uint32_t i = 0; i < count && i < 4; ++i) got += runs[i].count;
        // The allocator may return less than was asked, and the loop then asks again for the rest,
        // but never more: rows beyond n would run into clusters that are not part of this hole.
        if (count == 0 || count > 4 || got == 0 || got > n) {
            st = api::ERR_INCONSISTENT;
            break;
        }
        for (uint32_t i = 0; i < count && !st; ++i) {
            const uint64_t limit = m_volume->AddressLimit();
            // Compares against what is left below the limit, so a huge count cannot wrap the sum
            // and pass.
            if (runs[i].first >= limit || runs[i].count > limit - runs[i].first) {
                st = api::ERR_INCONSISTENT;
                break;
            }
            st = InsertExtentRows(tr, {c, runs[i].count}, runs[i].first, m_kind, data, false, data && m_kind,
                                  nullptr);
            c += runs[i].count;
            total += runs[i].count << shift;
        }
        if (st) break;
        // Counts only rounds that called the allocator; stretches skipped above are free.
        if ((allocFlags & REFS_ALLOC_BOUNDED) && ++passes >= m_volume->allocationPasses) break;
    }
    m_allocEnd = c;
    if (st) return st;
    *allocatedBytes += total;
    return api::OK;
}

// Changes the data state of one whole row, in one of three ways. Turning data on in a checksummed
// stream rebuilds the row with m_kind and unset checksums. In a stream without checksums, a row
// that still carries some is rebuilt without them. Otherwise only the flag changes, in place, so a
// row that loses its data state keeps its checksum bytes.
api::status_t CmsStream::SwitchRow(CmsTrCtx* tr, uint8_t* row, uint32_t length, bool data) {
    const uint64_t c = streamrows::First(row), n = streamrows::Count(row);
    const uint16_t flags = streamrows::Flags(row);
    const uint8_t kind = RefsExtentKind(flags);
    const uint8_t* tail = (flags & REFS_EXTENT_TAIL) ? row + length - REFS_EXTENT_TAIL_BYTES : nullptr;
    if (data && m_kind) {
        // The checksums of the old contents no longer hold.
        if (api::status_t st = DeleteRow(tr, row)) return st;
        // The delete above must come first, or InsertExtentRows would find the old row at c and
        // report a collision. The new kind may allow fewer clusters per row, so one row can come
        // back as several.
        return InsertExtentRows(tr, {c, n}, streamrows::Volume(row), m_kind, true, false, true, tail);
    }
    if (data && kind) {
        uint8_t plain[streamrows::kMaxRow];
        BuildRow(plain, streamrows::Volume(row), c, n, 0, flags | REFS_EXTENT_HAS_DATA, tail);
        if (api::status_t st = DeleteRow(tr, row)) return st;
        return PutRow(tr, plain);
    }
    api::PutLe16(row + 8, static_cast<uint16_t>(data ? flags | REFS_EXTENT_HAS_DATA : flags & ~REFS_EXTENT_HAS_DATA));
    // Update is enough here because neither the key nor the length changes.
    return m_table->Update(tr, {12, row + 12, length, row});
}

// Walks the range stretch by stretch and switches those whose state differs. Rows reaching past
// the range are cut first, so clusters outside it keep their state.
api::status_t CmsStream::SetRangeState(CmsTrCtx* tr, RefsRun range, bool data) {
    const uint64_t e = range.first + range.count;
    if (e < range.first) return api::ERR_INVALIDARG;
    if (api::status_t st = NoteChange(tr)) return st;
    uint8_t row[streamrows::kMaxRow];
    uint64_t c = range.first;
    while (c < e) {
        RefsExtentInfo x{};
        if (api::status_t st = LookupExtent(tr, c, data, &x)) return st;
        if (x.length == 0) return api::ERR_INVALIDARG;
        const uint64_t n = std::min(x.length, e - c);
        // Holes, reserved and tail rows hold no clusters to switch.
        const bool has = (x.flags & REFS_EXTENT_HAS_DATA) != 0;
        if (x.start == kHole || has == data) {
            c += n;
            continue;
        }
        // Both cuts make row boundaries match the stretch. For the range 8 to 15 over rows [4, 12)
        // and [12, 20), they leave [4, 8), [8, 12), [12, 16) and [16, 20), and the loop below
        // switches the middle two.
        if (api::status_t st = SplitExtentAt(tr, c, true, true, true, nullptr)) return st;
        if (api::status_t st = SplitExtentAt(tr, c + n, false, true, true, nullptr)) return st;
        // The stretch may span rows (the cache joins rows that continue).
        for (uint64_t at = c; at < c + n;) {
            uint32_t length = 0;
            if (api::status_t st = FindRow(tr, at, row, &length, false)) return st;
            if (streamrows::First(row) != at || streamrows::End(row) > c + n) return api::ERR_INCONSISTENT;
            const uint64_t count = streamrows::Count(row);
            // The table undoes the row itself; the record makes a rollback
            // drop what the cache learnt of the row's new state.
            CmsUndoRecord* undo = NewStateRecord(tr);
            // The record is obtained before the row is switched, so running out of memory here
            // leaves this row as it was.
            if (!undo) return api::ERR_NOMEMORY;
            if (api::status_t st = SwitchRow(tr, row, length, data)) {
                // The record was not pushed yet, so it still belongs to this function.
                if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
                return st;
            }
            if (undo != REFS_UNDO_DUMMY) {
                api::PutLe64(undo->data, at);
                api::PutLe64(undo->data + 8, count);
                tr->PushUndoRecord(undo, nullptr, nullptr);
            }
            at += count;
        }
        DropCachedRange(tr, {c, n});
        c += n;
    }
    return api::OK;
}

// Goes through the whole stream once and joins neighbours where RefsExtentRowsMergeable allows it.
// A joined row becomes the left side of the next comparison, so a chain of mergeable rows
// collapses into one.
api::status_t CmsStream::MergeExtentRows(CmsTrCtx* tr) {
    if (m_pending) return api::OK;
    uint8_t row[streamrows::kMaxRow], next[streamrows::kMaxRow], joined[streamrows::kMaxRow];
    uint32_t length = 0, nextLength = 0;
    api::status_t st = RowFrom(tr, 0, row, &length);
    while (!st) {
        st = FindRow(tr, streamrows::End(row), next, &nextLength, false);
        if (st == REFS_NOT_FOUND) {
            // No row begins right after this one, so there is nothing to join across the gap, and
            // the walk resumes at the next row. If there is none, the status ends the loop and is
            // turned into OK at the return.
            st = NextRow(tr, streamrows::End(row), row, &length);
            continue;
        }
        if (st) break;
        if (!RefsExtentRowsMergeable(row, length, &m_volume->checksum, next, nextLength)) {
            std::memcpy(row, next, nextLength);
            length = nextLength;
            continue;
        }
        const uint16_t flags = streamrows::Flags(row);
        const uint8_t kind = RefsExtentKind(flags);
        const uint64_t a = streamrows::Count(row), b = streamrows::Count(next);
        const uint64_t av = RefsExtentValueBytes(&m_volume->checksum, kind, a);
        BuildRow(joined, streamrows::Volume(row), streamrows::First(row), a + b, kind, flags, nullptr);
        std::memcpy(joined + REFS_EXTENT_ROW_HEADER, row + REFS_EXTENT_ROW_HEADER, av);
        std::memcpy(joined + REFS_EXTENT_ROW_HEADER + av, next + REFS_EXTENT_ROW_HEADER,
                    RefsExtentValueBytes(&m_volume->checksum, kind, b));
        // Both old rows must be gone before the joined one goes in, since it covers the clusters
        // of both. rowCount drops by two and rises by one.
        if ((st = DeleteRow(tr, next)) || (st = DeleteRow(tr, row)) || (st = PutRow(tr, joined))) break;
        // The stored copy, flags as the table keeps them, is compared next.
        if ((st = FindRow(tr, streamrows::First(joined), row, &length, false))) break;
        ++mergedRows;
    }
    return st == REFS_NOT_FOUND ? api::OK : st;
}

// Decides whether two rows of a leaf may become one. It only reads, and a row that fails its check
// makes the answer false and not an error, so such rows stay as they are.
bool CmsStream::Adjoin(const CmsRow& before, const CmsRow& after) const {
    if (!before.value || !after.value) return false;
    // A join copies as many checksum bytes as the counts say: a row whose
    // length disagrees with its count for this volume is never joined.
    const uint64_t highest = RefsHighestStreamCluster(m_volume->clusterShift), limit = m_volume->AddressLimit();
    if (RefsCheckExtentRow(before.value, before.valueLength, &m_volume->checksum, highest, limit) ||
        RefsCheckExtentRow(after.value, after.valueLength, &m_volume->checksum, highest, limit))
        return false;
    if (!RefsExtentRowsMergeable(before.value, before.valueLength, &m_volume->checksum, after.value,
                                 after.valueLength))
        return false;
    const uint8_t kind = RefsExtentKind(streamrows::Flags(before.value));
    if (kind == 0) return true;
    // The second row's checksums keep their clusters only when the first row
    // ends on a checksum boundary.
    const RefsChecksumMethods* methods = RefsDataChecksumMethods(kind);
    const uint64_t count = streamrows::Count(before.value);
    // Turns the first row's checksum bytes back into clusters and compares them with its count. If
    // one checksum covered 16 clusters, a row of 20 with two checksums would give 32 and be
    // refused, while a row of 32 would pass.
    return methods && (methods->coveredBytes(&m_volume->checksum, RefsExtentValueBytes(&m_volume->checksum, kind,
                                                                                       count)) >>
                       m_volume->clusterShift) == count;
}

// Does for the rows of one leaf what MergeExtentRows does for the stream, but replaces each pair
// directly in the node without a separate delete and insert. The position only advances when a
// pair cannot be joined.
api::status_t CmsStream::MergeNodeExtents(CmsTrCtx* tr, CmsBPlusTable* table, CmsNodeRef* leaf) {
    if (!table || !leaf) return REFS_INVALID_PARAMETER;
    if (api::status_t st = NoteChange(tr)) return st;
    uint8_t joined[streamrows::kMaxRow];
    uint32_t at = 0;
    for (;;) {
        // The pair at `at`: after a join the joined row is compared with the
        // row that now follows it.
        uint32_t index = at;
        CmsRow a{}, b{};
        api::status_t st = table->NextNodeRow(tr, leaf, &a, &index);
        if (!st) st = table->NextNodeRow(tr, leaf, &b, &index);
        // Reached when fewer than two rows remain from this position, so an empty leaf or one with
        // a single row is a success with nothing done.
        if (st == REFS_END_OF_WALK) return api::OK;
        if (st) return st;
        if (!Adjoin(a, b)) {
            ++at;
            continue;
        }
        if (a.valueLength > streamrows::kMaxRow || b.valueLength > streamrows::kMaxRow) return REFS_DISK_CORRUPT;
        const uint16_t flags = streamrows::Flags(a.value);
        const uint8_t kind = RefsExtentKind(flags);
        const uint64_t first = streamrows::Count(a.value), second = streamrows::Count(b.value);
        const uint64_t av = RefsExtentValueBytes(&m_volume->checksum, kind, first);
        BuildRow(joined, streamrows::Volume(a.value), streamrows::First(a.value), first + second, kind, flags,
                 nullptr);
        // The checksum space of the joined row as built; both copies are bounded by it, and the
        // second also by what the second row really holds.
        const uint64_t room = streamrows::Length(joined) - REFS_EXTENT_ROW_HEADER;
        // The checksums of both rows, one after the other.
        std::memcpy(joined + REFS_EXTENT_ROW_HEADER, a.value + REFS_EXTENT_ROW_HEADER, std::min(av, room));
        if (room > av)
            std::memcpy(joined + REFS_EXTENT_ROW_HEADER + av, b.value + REFS_EXTENT_ROW_HEADER,
                        std::min<uint64_t>(room - av, b.valueLength - REFS_EXTENT_ROW_HEADER));
        const uint32_t length = streamrows::Length(joined);
        if ((st = table->ReplaceRowPair(tr, leaf, at, {12, joined + 12, length, joined}, 0))) return st;
        // Two rows became one, so the count falls by one. PutRow and DeleteRow are not involved
        // here and do not adjust it.
        if (rowCount) --rowCount;
        ++mergedRows;
    }
}

} // namespace VORN
