// The reference-count table: counts of shared clusters in run and array
// rows, and a cache of ranges known to have count 0.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsstatus.h"
#include "rowundo.h"

namespace VORN {

namespace {

// Keeps a count per cluster in two forms of table row: a run row has one count for its whole
// length, an array row has one for each cluster of an aligned block. GetCount asks the zero cache
// m_zero first and then the table through RowAt. ChangeCounts walks a range, fills gaps with
// WriteRun, splits run rows that reach outside the range and rewrites rows that fit. Row writes
// take an undo record first, and savepoints take back a change that fails midway. RowAt keeps
// array entries in the shared buffer m_row, so the next array row read overwrites them.
constexpr uint64_t kLastCluster = ~uint64_t{0};
constexpr uint64_t kBlock = REFS_REFCOUNT_BLOCK;

// Undo record type of a count change; row changes take rowundo.h's.
constexpr uint32_t kUndoCounts = 31;

// The mask rounds down to a block start, which works only while kBlock is a power of two.
uint64_t BlockOf(uint64_t c) { return c & ~(kBlock - 1); }

// The key is the first 16 bytes of the value, start and then length, so key and value cannot
// disagree on insert.
CmsRow RowOfValue(const uint8_t* value, uint32_t length) { return {16, value, length, value}; }

// The flags at offset 20 and the sum at offset 24 stay 0 here; a caller that must keep them writes
// them afterwards.
void RunValue(uint8_t* v, uint64_t start, uint64_t length, uint32_t stamp, uint16_t count) {
    std::memset(v, 0, REFS_REFCOUNT_RUN_BYTES);
    api::PutLe64(v, start);
    api::PutLe64(v + 8, length);
    api::PutLe32(v + 16, stamp);
    api::PutLe16(v + 28, count);
}

uint32_t ImageBytes(const RefsCountRow& row) {
    return row.IsArray() ? REFS_REFCOUNT_ARRAY_BYTES : REFS_REFCOUNT_RUN_BYTES;
}

// The value a row of the table holds, ImageBytes long.
void RowImage(const RefsCountRow& row, uint8_t* out) {
    // The entries start 28 bytes into the value, so stepping back 28 reaches its start. This needs
    // entries to point into a full value, as it does both in a node and in m_row.
    if (row.IsArray()) {
        std::memcpy(out, row.entries - 28, REFS_REFCOUNT_ARRAY_BYTES);
        return;
    }
    RunValue(out, row.start, row.length, row.stamp, row.count);
    api::PutLe32(out + 20, row.flags);
    api::PutLe32(out + 24, row.sum);
}

} // namespace

api::status_t RefsParseCountRow(const CmsRow& row, RefsCountRow* out) {
    if (row.valueLength < REFS_REFCOUNT_RUN_BYTES || row.keyLength < 16) return REFS_DISK_CORRUPT;
    const uint8_t* v = row.value;
    RefsCountRow r{};
    r.start = api::GetLe64(v);
    r.length = api::GetLe64(v + 8);
    r.stamp = api::GetLe32(v + 16);
    r.flags = api::GetLe32(v + 20);
    r.sum = api::GetLe32(v + 24);
    // The key repeats the start and length of the value; a mismatch means damage.
    if (api::GetLe64(row.key) != r.start || api::GetLe64(row.key + 8) != r.length) return REFS_DISK_CORRUPT;
    // The length limit keeps start + length from wrapping, so the end of a parsed row is at most
    // kLastCluster.
    if (!r.length || r.length > kLastCluster - r.start) return REFS_DISK_CORRUPT;
    if (r.IsArray()) {
        if (row.valueLength < REFS_REFCOUNT_ARRAY_BYTES || r.length != kBlock || r.start % kBlock)
            return REFS_DISK_CORRUPT;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < kBlock; ++i) {
            const uint16_t e = api::GetLe16(v + 28 + 2 * i);
            if (e > REFS_REFCOUNT_MAX) return REFS_DISK_CORRUPT;
            sum += e;
        }
        // The stored sum must equal the total of the entries. ReadCount and DropEmptyRows rely on
        // this when they take a sum of 0 to mean that the whole block is 0, so each writer of an
        // array row has to keep it exact.
        if (sum != r.sum) return REFS_DISK_CORRUPT;
        r.entries = v + 28;
    } else {
        r.count = api::GetLe16(v + 28);
        if (r.count > REFS_REFCOUNT_MAX) return REFS_DISK_CORRUPT;
    }
    *out = r;
    return api::OK;
}

CmsRefCountTable::CmsRefCountTable(api::IMemoryManager* mm, CmsTable* table)
    : CmsUndoOwner(mm), m_table(table), m_zero(mm, CmsRangeTable::kConstant) {
    if (m_table) m_table->AddRef();
}

CmsRefCountTable::~CmsRefCountTable() {
    if (m_table) m_table->Release();
}

void CmsRefCountTable::RememberZero(CmsTrCtx* tr, uint64_t start, uint64_t length) {
    // An overfull cache is emptied as a whole. That costs only new table reads, because the cache
    // holds nothing that the table cannot answer.
    if (m_zero.Count() > REFS_REFCOUNT_CACHE_LIMIT) m_zero.Clear();
    // A cache: a range it cannot take is simply not known.
    if (length) (void)m_zero.AddRange(tr, {start, length, 0});
}

api::status_t CmsRefCountTable::PrimeCache(CmsTrCtx* tr) {
    CmsRowBuffer first(GetMemoryManager());
    // Only an empty table tells anything here: every cluster then has count 0, and later reads
    // need no table access. If there is a first row, the cache stays as it is.
    const api::status_t st = m_table->Find(tr, {}, &first, REFS_FIND_FIRST, nullptr);
    if (st == REFS_NOT_FOUND) {
        RememberZero(tr, 0, kLastCluster);
        return api::OK;
    }
    return st;
}

// Finds the row at cluster c. On REFS_NOT_FOUND, next is the start of the following row, or
// kLastCluster if there is none, so c up to next is a gap with count 0. On other results next is
// not set. The entries of an array row stay valid only until another array row is read.
api::status_t CmsRefCountTable::RowAt(CmsTrCtx* tr, uint64_t c, RefsCountRow* row, uint64_t* next) {
    uint8_t key[16];
    api::PutLe64(key, c);
    api::PutLe64(key + 8, 0);
    const CmsRow k{16, key, 0, nullptr};
    CmsRow found{};
    CmsNodeRef ref{};
    api::status_t st = m_table->FindAt(tr, k, 0, &found, &ref, nullptr);
    if (st == api::OK) {
        // An array row's entries are kept in a copy: the node goes back at
        // once.
        st = RefsParseCountRow(found, row);
        if (!st && row->IsArray()) {
            std::memcpy(m_row, found.value, REFS_REFCOUNT_ARRAY_BYTES);
            row->entries = m_row + 28;
        }
        tr->ReleaseNodeRef(&ref);
        return st;
    }
    if (st != REFS_NOT_FOUND) return st;
    *next = kLastCluster;
    st = m_table->GetNextFrom(tr, k, REFS_STEP_FORWARD, &found, &ref, nullptr);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) return REFS_NOT_FOUND;
    if (st) return st;
    RefsCountRow after{};
    st = RefsParseCountRow(found, &after);
    tr->ReleaseNodeRef(&ref);
    if (st) return st;
    // The table's order says the next row starts after c.
    if (after.start <= c) return REFS_DISK_CORRUPT;
    *next = after.start;
    return REFS_NOT_FOUND;
}

api::status_t CmsRefCountTable::GetCount(CmsTrCtx* tr, const RefsRange& range, RefsCountRun* run, bool* found) {
    *found = false;
    RefsRangeRow cached{};
    CmsTablePosition p{};
    // A hit needs no transaction context, unlike a table read. The run goes to the end of the
    // cached range and is not cut to range.length: with 100 to 150 cached, a start of 120 gives 30
    // clusters.
    if (m_zero.FindRow(tr, range.start, &p, &cached) == api::OK) {
        *run = {range.start, cached.start + cached.length - range.start, static_cast<uint16_t>(cached.value)};
        return api::OK;
    }
    if (!tr) return REFS_NEEDS_CONTEXT;
    (void)m_table->Enlist(tr);
    // A read goes on without a savepoint if none could be made; ChangeCounts and DecrementOne fail
    // instead.
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    const api::status_t st = ReadCount(tr, range, run, found);
    if (sp) {
        if (st) (void)tr->RollbackToSavepoint(sp);
        else tr->ReleaseSavepoint(sp);
    }
    return st;
}

api::status_t CmsRefCountTable::ReadCount(CmsTrCtx* tr, const RefsRange& range, RefsCountRun* run, bool* found) {
    const uint64_t c = range.start, want = std::min(range.length, kLastCluster - c);
    *found = false;
    RefsCountRow row{};
    uint64_t next = kLastCluster;
    const api::status_t st = RowAt(tr, c, &row, &next);
    if (st == REFS_NOT_FOUND) {
        *run = {c, std::min(want, next - c), 0};
        // The whole gap is remembered, not just the part asked for. With c 100, 8 clusters wanted
        // and the next row at 500, the run is 8 long but 400 clusters enter the cache.
        RememberZero(tr, c, next - c);
        return api::OK;
    }
    if (st == REFS_NODE_UNREADABLE || st == REFS_DISK_CORRUPT) {
        // A damaged table answers the highest count: nothing shared is freed.
        *run = {c, want, REFS_REFCOUNT_MAX};
        return api::OK;
    }
    if (st) return st;
    *found = true;
    if (row.IsArray()) {
        const uint64_t i = c - row.start;
        if (!row.sum) {
            *run = {c, std::min(want, row.End() - c), 0};
            RememberZero(tr, row.start, row.length);
            return api::OK;
        }
        const uint16_t count = api::GetLe16(row.entries + 2 * i);
        // Extends the run over neighbours with the same count, up to the end of the block or the
        // wanted length. Entries 2, 2, 2, 5 read from the first give a run of 3 with count 2.
        uint64_t j = i + 1;
        while (j < kBlock && j - i < want && api::GetLe16(row.entries + 2 * j) == count) ++j;
        *run = {c, std::min(want, j - i), count};
        return api::OK;
    }
    *run = {c, std::min(want, row.End() - c), row.count};
    if (!row.count) RememberZero(tr, row.start, row.length);
    return api::OK;
}

api::status_t CmsRefCountTable::InsertRowValue(CmsTrCtx* tr, const uint8_t* value, uint32_t length) {
    // The record is taken before the insert and holds the 16 key bytes, which is enough to find
    // the row again and remove it.
    CmsUndoRecord* undo = rowundo::Take(tr, this, m_table, rowundo::kInserted, value, 16);
    if (!undo) return api::ERR_NOMEMORY;
    api::status_t st = m_table->Insert(tr, RowOfValue(value, length), 0x32, 0, nullptr, nullptr);
    if (st == REFS_KEY_EXISTS) st = REFS_OVERLAP;
    return rowundo::Settle(tr, undo, st);
}

api::status_t CmsRefCountTable::DeleteRowAt(CmsTrCtx* tr, const RefsCountRow& row) {
    // The image of the row goes in the record before the row goes.
    CmsUndoRecord* undo = rowundo::Take(tr, this, m_table, rowundo::kDeleted, nullptr, ImageBytes(row));
    if (!undo) return api::ERR_NOMEMORY;
    // The dummy record has no room for an image, so nothing may be written to it.
    if (undo != REFS_UNDO_DUMMY) RowImage(row, undo->data);
    uint8_t key[16];
    api::PutLe64(key, row.start);
    api::PutLe64(key + 8, row.length);
    return rowundo::Settle(tr, undo, m_table->Delete(tr, {16, key, 0, nullptr}, 0));
}

// The new value must keep the start and length of the old row, since they form the key that Update
// looks for. UpdateCount changes only counts and the sum.
api::status_t CmsRefCountTable::RewriteRow(CmsTrCtx* tr, const uint8_t* value, uint32_t length,
                                           const RefsCountRow& old) {
    CmsUndoRecord* undo = rowundo::Take(tr, this, m_table, rowundo::kReplaced, nullptr, ImageBytes(old));
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) RowImage(old, undo->data);
    return rowundo::Settle(tr, undo, m_table->Update(tr, RowOfValue(value, length)));
}

api::status_t CmsRefCountTable::RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* r) {
    // Counts read in the rolled-back change may have entered the cache.
    m_zero.Clear();
    bool rows = false;
    return rowundo::Rollback(tr, m_table, r, 16, 0x32, &rows);
}

bool CmsRefCountTable::BlockIsFree(CmsTrCtx* tr, uint64_t block) {
    RefsCountRow row{};
    uint64_t next = kLastCluster;
    // A block is free when no row holds its first cluster and the next row starts at or after its
    // end. A read error also gives false, and WriteRun then tries a run row instead of an array.
    return RowAt(tr, block, &row, &next) == REFS_NOT_FOUND && next - block >= kBlock;
}

api::status_t CmsRefCountTable::WriteArray(CmsTrCtx* tr, uint64_t block, uint64_t from, uint64_t to,
                                           uint16_t count) {
    uint8_t* v = static_cast<uint8_t*>(GetMemoryManager()->Alloc(REFS_REFCOUNT_ARRAY_BYTES, api::MEM_ZERO));
    if (!v) return api::ERR_NOMEMORY;
    api::PutLe64(v, block);
    api::PutLe64(v + 8, kBlock);
    api::PutLe32(v + 16, stamp);
    api::PutLe32(v + 20, REFS_REFCOUNT_ARRAY);
    // The buffer starts zeroed, so clusters of the block outside from and to get count 0. The
    // caller must keep both within the block.
    for (uint64_t c = from; c < to; ++c) api::PutLe16(v + 28 + 2 * (c - block), count);
    // Entries 3 to 5 with count 2 set two clusters and give a sum of 4, which is what
    // RefsParseCountRow checks.
    api::PutLe32(v + 24, static_cast<uint32_t>(count * (to - from)));
    const api::status_t st = InsertRowValue(tr, v, REFS_REFCOUNT_ARRAY_BYTES);
    GetMemoryManager()->Free(v);
    return st;
}

// Writes counts over a gap that has no rows, cut at block borders. With blocks of B clusters, a
// start of B + 5 and a length of 2B give an array row for the rest of the first block, a run row
// for the block at 2B and an array row for the 5 clusters from 3B. A partial block that another
// row touches gets a run row, because an array row would overlap that row.
api::status_t CmsRefCountTable::WriteRun(CmsTrCtx* tr, uint64_t start, uint64_t length, uint16_t count) {
    while (length) {
        const uint64_t block = BlockOf(start);
        if (start != block || length < kBlock) {
            // A partial block: an array row when no row touches the block.
            // (The last block ends at 2^64, past the cluster numbers.)
            const uint64_t end = start + std::min(length, kBlock - (start - block));
            api::status_t st;
            if (block <= kLastCluster - kBlock && BlockIsFree(tr, block)) {
                st = WriteArray(tr, block, start, end, count);
            } else {
                uint8_t v[REFS_REFCOUNT_RUN_BYTES];
                RunValue(v, start, end - start, stamp, count);
                st = InsertRowValue(tr, v, sizeof v);
            }
            if (st) return st;
            length -= end - start;
            start = end;
            continue;
        }
        // Start is on a block border here, so all whole blocks go into a single run row and only a
        // tail shorter than a block is left.
        const uint64_t whole = length & ~(kBlock - 1);
        uint8_t v[REFS_REFCOUNT_RUN_BYTES];
        RunValue(v, start, whole, stamp, count);
        if (api::status_t st = InsertRowValue(tr, v, sizeof v)) return st;
        start += whole;
        length -= whole;
    }
    return api::OK;
}

api::status_t CmsRefCountTable::SplitRun(CmsTrCtx* tr, const RefsCountRow& row, uint64_t at) {
    const RefsCountRow old = row;
    // The old row goes first, because the pieces cover the same clusters and would collide with
    // it. If a later insert fails, the row is already gone, and the savepoint of ChangeCounts
    // brings it back.
    if (api::status_t st = DeleteRowAt(tr, old)) return st;
    const uint64_t block = BlockOf(at);
    uint8_t v[REFS_REFCOUNT_RUN_BYTES];
    auto run = [&](uint64_t s, uint64_t e) -> api::status_t {
        if (s >= e) return api::OK;
        RunValue(v, s, e - s, old.stamp, old.count);
        return InsertRowValue(tr, v, sizeof v);
    };
    // The block holding the split point becomes an array row when the row
    // holds all of it.
    if (at != block && block >= old.start && old.End() - block >= kBlock) {
        // With blocks of B clusters, a row from 0 to 4B split at B + 7 becomes a run up to B, an
        // array for the block at B and a run from 2B. A piece with no clusters is skipped.
        if (api::status_t st = run(old.start, block)) return st;
        if (api::status_t st = WriteArray(tr, block, block, block + kBlock, old.count)) return st;
        return run(block + kBlock, old.End());
    }
    // Reached when the split point is on a block border or the row holds only part of its block.
    // Two run rows then meet at the split point.
    if (api::status_t st = run(old.start, at)) return st;
    return run(at, old.End());
}

// The range must lie within the row, and for a run row it must be the whole row, since its single
// count is changed for all its clusters. ChangeCounts splits rows until this holds.
api::status_t CmsRefCountTable::UpdateCount(CmsTrCtx* tr, const RefsCountRow& row, const RefsRange& range,
                                            bool increment, uint16_t delta) {
    if (row.IsArray()) {
        const uint64_t from = range.start - row.start, to = from + range.length;
        // All entries are checked before one is changed, so an overflow leaves the row as it was.
        if (increment)
            for (uint64_t i = from; i < to; ++i)
                if (api::GetLe16(row.entries + 2 * i) + uint32_t{delta} > REFS_REFCOUNT_MAX) return REFS_COUNT_OVERFLOW;
        // The 19 bytes are the start, the length, a direction byte (0 up, 1 down) and a 16-bit
        // delta.
        CmsUndoRecord* undo = tr->NewUndoRecord(this, kUndoCounts, 19, 0);
        if (!undo) return api::ERR_NOMEMORY;
        uint8_t note[19];
        api::PutLe64(note, range.start);
        api::PutLe64(note + 8, range.length);
        note[16] = increment ? 0 : 1;
        api::PutLe16(note + 17, delta);
        tr->PushUndoRecord(undo, nullptr, note);
        uint8_t* v = static_cast<uint8_t*>(GetMemoryManager()->Alloc(REFS_REFCOUNT_ARRAY_BYTES, 0));
        if (!v) return api::ERR_NOMEMORY;
        std::memcpy(v, row.entries - 28, REFS_REFCOUNT_ARRAY_BYTES);
        uint32_t sum = row.sum;
        for (uint64_t i = from; i < to; ++i) {
            const uint16_t e = api::GetLe16(v + 28 + 2 * i);
            // A decrement stops at 0, and the sum moves by the real change, not by delta. Entries
            // 3 and 1 lowered by 2 become 1 and 0, and the sum goes from 4 to 1.
            const uint16_t change = increment ? delta : std::min(e, delta);
            api::PutLe16(v + 28 + 2 * i, static_cast<uint16_t>(increment ? e + change : e - change));
            sum = increment ? sum + change : sum - change;
        }
        api::PutLe32(v + 24, sum);
        const api::status_t st = RewriteRow(tr, v, REFS_REFCOUNT_ARRAY_BYTES, row);
        GetMemoryManager()->Free(v);
        return st;
    }
    uint32_t count = row.count;
    if (increment) {
        if (count + uint32_t{delta} > REFS_REFCOUNT_MAX) return REFS_COUNT_OVERFLOW;
        count += delta;
    } else {
        count -= std::min<uint32_t>(count, delta);
    }
    uint8_t v[REFS_REFCOUNT_RUN_BYTES];
    RunValue(v, row.start, row.length, row.stamp, static_cast<uint16_t>(count));
    // RunValue cleared the flags, so those of the old row are put back.
    api::PutLe32(v + 20, row.flags);
    return RewriteRow(tr, v, sizeof v, row);
}

// Raises or lowers each count in the range by delta, all or nothing. Only an increment touches the
// zero cache: a decrement cannot make a known 0 wrong, as counts stop at 0. A range that would run
// past kLastCluster is refused.
api::status_t CmsRefCountTable::ChangeCounts(CmsTrCtx* tr, const RefsRange& range, bool increment, uint16_t delta) {
    if (!tr || range.length > kLastCluster - range.start) return REFS_INVALID_PARAMETER;
    // Clusters whose count may rise are no longer known to be 0.
    if (increment && m_zero.Count() && m_zero.RemoveRange(tr, range)) m_zero.Clear();
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    if (!sp) return api::ERR_NOMEMORY;
    uint64_t c = range.start, left = range.length;
    api::status_t st = api::OK;
    // Each split leaves a row boundary at c or c + left, so a few passes
    // reach rows that fit; rows that overlap each other (damage) could
    // keep splitting, and end the change instead.
    uint32_t splits = 0;
    while (left && !st) {
        RefsCountRow row{};
        uint64_t next = kLastCluster;
        st = RowAt(tr, c, &row, &next);
        if (st == REFS_NOT_FOUND) {
            // Lowering a gap does nothing, as its counts are already 0; raising it creates rows
            // that hold delta.
            const uint64_t part = std::min(left, next - c);
            splits = 0;
            st = increment ? WriteRun(tr, c, part, delta) : api::OK;
            c += part;
            left -= part;
            continue;
        }
        // Unlike ReadCount, which answers damage with the highest count, a change must not write
        // on top of a damaged table.
        if (st == REFS_DISK_CORRUPT) st = api::ERR_INCONSISTENT;
        if (st) break;
        // An array row can change in part, but a run row must fit in the range. For a row from 0
        // to 4B and a range from B to 2B, the first pass splits at B, the second splits the rest
        // at 2B, and the third finds a row that fits.
        if (!row.IsArray() && (c != row.start || left < row.length)) {
            // The next pass finds the pieces.
            st = ++splits > 8 ? api::ERR_INCONSISTENT : SplitRun(tr, row, c != row.start ? c : c + left);
            continue;
        }
        splits = 0;
        const uint64_t part = std::min(left, row.End() - c);
        st = UpdateCount(tr, row, {c, part}, increment, delta);
        c += part;
        left -= part;
    }
    // The rollback also takes back splits and parts already done.
    if (st) (void)tr->RollbackToSavepoint(sp);
    else tr->ReleaseSavepoint(sp);
    return st;
}

// Tells whether the clusters at the start of the range have a count above 0, and for how many that
// answer holds. The length is cut to the range because a cached run can reach past it. Both
// outputs are set before the checks, so a failure reads as shared with length 0.
api::status_t CmsRefCountTable::SharedRun(CmsTrCtx* tr, const RefsRange& range, uint64_t* length, bool* shared) {
    RefsCountRun run{};
    bool found = false;
    *length = 0;
    *shared = true;
    if (!range.length) return REFS_INVALID_PARAMETER;
    if (api::status_t st = GetCount(tr, range, &run, &found)) return st;
    if (!run.length) return api::ERR_INCONSISTENT;
    // A damaged table answers the highest count without a row: shared too.
    *shared = run.count != 0;
    *length = std::min(run.length, range.length);
    return api::OK;
}

// Deletes rows that hold only zeros, including one that reaches past the range. The end of the
// range is not checked for wrapping here; DecrementOne calls this only after ChangeCounts has
// accepted the same range.
api::status_t CmsRefCountTable::DropEmptyRows(CmsTrCtx* tr, const RefsRange& range) {
    const uint64_t end = range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsCountRow row{};
        uint64_t next = kLastCluster;
        api::status_t st = RowAt(tr, c, &row, &next);
        if (st == REFS_NOT_FOUND) {
            c = next;
            continue;
        }
        if (st) return st;
        if (row.IsArray() ? !row.sum : !row.count)
            if ((st = DeleteRowAt(tr, row))) return st;
        // A row that ends at or before c would keep the walk in place for ever.
        if (row.End() <= c) return api::ERR_INCONSISTENT;
        c = row.End();
    }
    return api::OK;
}

api::status_t CmsRefCountTable::DecrementOne(CmsTrCtx* tr, const RefsRange& range) {
    if (!tr) return REFS_INVALID_PARAMETER;
    (void)m_table->Enlist(tr);
    // This savepoint spans the decrement, the removal of empty rows and the final record, so a
    // failure in a later step also undoes the counts that ChangeCounts had already settled.
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    if (!sp) return api::ERR_NOMEMORY;
    api::status_t st = ChangeCounts(tr, range, false, 1);
    // A row left at 0 says what no row says: one owner. It goes, so that a
    // volume whose clones are all gone holds no counts again.
    if (!st) st = DropEmptyRows(tr, range);
    if (!st) {
        CmsUndoRecord* undo = tr->NewUndoRecord(this, kUndoCounts, 19, 0);
        if (!undo) {
            st = api::ERR_NOMEMORY;
        } else {
            uint8_t note[19];
            api::PutLe64(note, range.start);
            api::PutLe64(note + 8, range.length);
            note[16] = 1;
            api::PutLe16(note + 17, 1);
            tr->PushUndoRecord(undo, nullptr, note);
        }
    }
    if (st) (void)tr->RollbackToSavepoint(sp);
    else tr->ReleaseSavepoint(sp);
    return st;
}

} // namespace VORN
