// Replay of the redo log at mount: an analysis pass finds the complete redo
// groups, a redo pass applies those whose effects the checkpointed tables
// do not hold yet, and the log is restarted a lap ahead. A log that cannot be
// replayed whole is kept as found and the volume stays read-only: restarting
// it would throw committed metadata away.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "api/log.h"
#include "api/trace.h"
#include "fslib/hashtable.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refslogdata.h"
#include "fslib/refslogrefs.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

constexpr uint32_t kTopKeyBytes = 28;   // a first key holds the object id at 12..27
constexpr uint32_t kExpectedIds = 4096;  // sizes the id table's buckets; longer chains past it
constexpr api::status_t kNoDisk = api::status_t(0xC00000A1), kQuota = api::status_t(0xC000009A);

// Operation types the redo pass knows what to do with; a complete group
// holding any other is not replayed.
bool Applied(uint32_t type) {
    switch (type) {
    case 0: case 1: case 4: case 6: case 7: case 8: case 9: case 14: case 16: case 18: case 19: case 20:
    case 22: case 23: case 24:
        return true;
    default:
        return false;
    }
}

// Types that act on a table: one named by their path, else the previous operation's.
bool NeedsTable(uint32_t type) { return (type >= 1 && type <= 16) || type >= 23; }

bool StreamChange(uint32_t type) { return type == 7 || type == 8 || type == 9 || type == 23; }

struct Table {
    Table* next;
    CmsTable* table;
    CmsBPlusTable* bplus;
    CmsStream* stream;   // bound when a stream operation first needs it
    bool top;
    uint32_t pathLength;
    uint8_t path[1];   // keys, each behind its u32 length
};

// An object id's LSN as the replay learnt it (the key is the id's second half).
struct Hashed {
    HashEntry link;
    uint64_t lsn;
};

} // namespace

struct RefsReplayContext {
    CLogRefs* log;
    CRefsLogHost* host;
    CLogAreaRefs* area;
    CmsTrCtx* tr;
    api::IMemoryManager* mm;
    api::ILog* trace;
    uint64_t checkpointGeneration = 0;
    uint64_t start = 0;   // where the scan began: end equals it when nothing was read
    uint64_t end = 0;
    bool groupOpen = false;
    bool damagedAfterComplete = false;   // damaged sizes met after a complete group
    uint32_t unsupportedType = 0;
    uint64_t groupBegin = 0;
    uint32_t groupBeginBlock = 0;
    uint64_t complete = 0, firstBegin = 0, lastEnd = 0;
    uint32_t firstBlock = 0, lastBlock = 0;
    CmsRangeTable* ranges = nullptr;
    CHashTable ids{mm};
    Table* tables = nullptr;
    Table* previous = nullptr;
    bool redoCurrent = false;
    // The redo decisions, one per group in log order, taken before any group
    // is applied; the check pass also tracks whether a previous table exists.
    uint8_t* decisions = nullptr;
    uint64_t decided = 0, used = 0;
    bool checkedTable = false;
    uint64_t redone = 0, skipped = 0;
    bool committed = false;   // the redo's work is committed (only the checkpoint request is left)
    api::status_t firstError = api::OK;
    uint64_t highWater[2] = {};
    CmsUndoRecord* mark = nullptr;

    ~RefsReplayContext() {
        CmsRangeTable::Destroy(ranges);
        if (decisions) mm->Free(decisions);
        ids.ForEach(nullptr, nullptr);
        while (tables) {
            Table* t = tables;
            tables = t->next;
            if (t->stream) {
                t->stream->~CmsStream();
                mm->Free(t->stream);
            }
            host->ReleaseTable(tr, t->table);
            mm->Free(t);
        }
    }

    Hashed* Find(uint64_t key) { return reinterpret_cast<Hashed*>(ids.Find(&key)); }
    api::status_t Add(uint64_t key, uint64_t lsn) {
        if (!ids.GetBucketCount() && ids.Init(kExpectedIds)) return API_ERR(trace, api::ERR_NOMEMORY);
        auto* entry = static_cast<Hashed*>(mm->Alloc(sizeof(Hashed), 0));
        if (!entry) return API_ERR(trace, api::ERR_NOMEMORY);
        *entry = Hashed{{nullptr, key}, lsn};
        if (!ids.Insert(&entry->link)) {
            mm->Free(entry);
            return REFS_KEY_EXISTS;
        }
        return api::OK;
    }

    api::status_t Range(uint64_t start, uint64_t length) {
        if (!length) return api::OK;
        const api::status_t st = ranges->AddRange(nullptr, {start, length, 0});
        return st == REFS_INVALID_PARAMETER ? REFS_DISK_CORRUPT : st;
    }
    api::status_t Collect(const RefsLogOp& op);
    api::status_t Analyse(uint64_t lsn, const uint8_t* data, uint32_t length);
    api::status_t Decide(uint64_t lsn, const RefsLogOp& op, bool* redo);
    bool InRedoRange(uint64_t lsn, const RefsLogBlock& block) const;
    bool FirstRedoOp(uint64_t lsn, const RefsLogBlock& block, RefsLogOp* op) const;
    api::status_t Check(uint64_t lsn, const uint8_t* data, uint32_t length);
    api::status_t CheckRun(const RefsLogOp& op, bool decides);
    api::status_t Redo(uint64_t lsn, const uint8_t* data, uint32_t length);
    api::status_t RunBlock(const RefsLogBlock& block);
    api::status_t Apply(const RefsLogOp& op);
    api::status_t OpenByPath(const RefsLogOp& op, bool create, Table** out);
    api::status_t StreamOf(Table* t, CmsStream** out);
    api::status_t ApplyToStream(const RefsLogOp& op, Table* t);
    static uint32_t PathKeys(const RefsLogOp& op, const Table* t, uint32_t limit);
    api::status_t Finish();
    void CleanUp(bool refused);
};

namespace {

// A path's first key names a top-level table by its object id, whose first
// half is 0 for every table the object table registers: another would be
// opened as the table of the second half alone, the wrong one. The replay
// raises the id pair past every id it opens, so the last id would wrap it.
bool TopKeySound(const uint8_t* key, uint32_t length) {
    return length >= kTopKeyBytes && api::GetLe64(key + 12) == 0 && api::GetLe64(key + 20) != UINT64_MAX;
}

api::status_t Field(const RefsLogOp& op, uint32_t index, uint32_t least, const uint8_t** at, uint32_t* length) {
    if (api::status_t st = RefsLogOpField(op, index, at, length)) return st;
    return *length < least ? REFS_DISK_CORRUPT : api::OK;
}

// What applying the operation would find wrong in its own bytes: its path
// keys and the fields its type reads. The check pass asks it of every
// operation the redo pass will run, so damage refuses the log before any
// group is applied, not after the groups ahead of it were committed.
api::status_t CheckOperation(const RefsLogOp& op, bool decides) {
    // Keys may name the same bytes again and again; the path that opening
    // them builds must still fit its u32 length.
    uint64_t pathBytes = 0;
    for (uint32_t i = 0; i < op.keyCount; ++i) {
        const uint8_t* key;
        uint32_t length;
        if (api::status_t st = RefsLogOpKey(op, i, &key, &length)) return st;
        if (length <= 11 || (i == 0 && !TopKeySound(key, length))) return REFS_DISK_CORRUPT;
        pathBytes += 4 + uint64_t(length);
    }
    if (pathBytes > UINT32_MAX) return REFS_DISK_CORRUPT;
    // The group's first operation names the object the redo decision reads.
    if (decides && !op.keyCount) return REFS_DISK_CORRUPT;
    if (op.type == 0 && !op.keyCount) return REFS_DISK_CORRUPT;
    const uint8_t *f0, *f1, *f2;
    uint32_t l0, l1, l2;
    api::status_t st = api::OK;
    switch (op.type) {
    case 4:
        if ((st = Field(op, 0, 0, &f0, &l0))) return st;
        return op.fieldCount > 1 ? Field(op, 1, 4, &f1, &l1) : api::OK;
    case 14:
        if ((st = Field(op, 0, 16, &f0, &l0))) return st;
        return op.fieldCount > 1 ? Field(op, 1, 16, &f1, &l1) : api::OK;
    case 16:
        return Field(op, 0, 0, &f0, &l0);
    case 22:
        return Field(op, 0, 16, &f0, &l0);
    case 7:
    case 8:
    case 9:
    case 23: {
        if ((st = Field(op, 0, 16, &f0, &l0))) return st;
        uint64_t first = api::GetLe64(f0);
        if (op.type == 7) {
            if ((st = Field(op, 1, 4, &f1, &l1))) return st;
            if (op.fieldCount > 2) {
                if ((st = Field(op, 2, 8, &f2, &l2))) return st;
                first = api::GetLe64(f2);
            }
        } else if (op.type == 23) {
            if ((st = Field(op, 1, 1, &f1, &l1)) || (st = Field(op, 2, 4, &f2, &l2))) return st;
            if (f1[0] != 1 && f1[0] != 2) return REFS_DISK_CORRUPT;
        }
        return first + api::GetLe64(f0 + 8) < first ? REFS_DISK_CORRUPT : api::OK;
    }
    default:
        return api::OK;
    }
}

api::status_t AnalyseRecord(void* c, uint64_t lsn, const uint8_t* data, uint32_t length) {
    return static_cast<RefsReplayContext*>(c)->Analyse(lsn, data, length);
}

api::status_t CheckRecord(void* c, uint64_t lsn, const uint8_t* data, uint32_t length) {
    return static_cast<RefsReplayContext*>(c)->Check(lsn, data, length);
}

api::status_t RedoRecord(void* c, uint64_t lsn, const uint8_t* data, uint32_t length) {
    return static_cast<RefsReplayContext*>(c)->Redo(lsn, data, length);
}

} // namespace

api::status_t RefsReplayContext::Collect(const RefsLogOp& op) {
    if (op.generation < checkpointGeneration) return api::OK;
    const uint8_t *f0, *f1;
    uint32_t l0, l1;
    api::status_t st = api::OK;
    switch (op.type) {
    case 20:
        for (uint32_t i : {2u, 3u}) {
            if ((st = Field(op, i, 16, &f0, &l0)) || (st = Range(api::GetLe64(f0), api::GetLe64(f0 + 8)))) return st;
        }
        return api::OK;
    case 24: {
        if ((st = Field(op, 0, 0, &f0, &l0)) || (st = Field(op, 2, 8, &f1, &l1))) return st;
        for (uint32_t at = 0; at + 16 <= l0; at += 16) {
            const uint64_t length = api::GetLe64(f0 + at + 8);
            if (!length) break;
            if ((st = Range(api::GetLe64(f0 + at), length))) return st;
        }
        RefsRange physical{};
        uint32_t flags = 0;
        if (host->ContainerRange(api::GetLe64(f1), &physical, &flags) && !(flags & 4))
            return Range(physical.start, physical.length);
        return api::OK;
    }
    case 6:
    case 19: {
        const bool six = op.type == 6;
        if ((st = Field(op, 0, six ? 12 : 16, &f0, &l0)) || (st = Field(op, 1, 4, &f1, &l1))) return st;
        RefsRange r{api::GetLe64(f0), six ? api::GetLe32(f0 + 8) : api::GetLe64(f0 + 8)};
        if (six && !(f1[0] & 0x20)) {
            RefsRange physical{};
            uint32_t flags = 0;
            if (host->ContainerRange(r.start, &physical, &flags)) r.start = physical.start;
        }
        if (!r.length || (host->LogRanges() && host->LogRanges()->Intersects(nullptr, r))) return api::OK;
        return Range(r.start, r.length);
    }
    default:
        return api::OK;
    }
}

// Sizes that do not fit, met while a group is open or with complete groups
// both before and after them, refuse the log: a group must not be redone
// without some of its operations, nor groups after a gap. Past the last
// complete group they end the walk of the record, as the end of the data.
api::status_t RefsReplayContext::Analyse(uint64_t lsn, const uint8_t* data, uint32_t length) {
    if (length < 8) return REFS_DISK_CORRUPT;
    uint32_t offset = 0, number = 0;
    RefsLogBlock block;
    bool damaged = false;
    while (RefsNextLogBlock(data, length, &offset, &number, &block, &damaged)) {
        uint32_t at = 0;
        RefsLogOp op;
        while (RefsNextLogOp(block, &at, &op, &damaged)) {
            api::status_t st;
            if (op.type == 18) {
                if (op.generation < checkpointGeneration) {
                    const uint8_t* id;
                    uint32_t idLength;
                    if ((st = RefsLogOpField(op, 0, &id, &idLength))) return st;
                    if (idLength != 16) return REFS_DISK_CORRUPT;
                    if (Find(api::GetLe64(id + 8))) return REFS_KEY_EXISTS;
                    if ((st = Add(api::GetLe64(id + 8), lsn))) return st;
                }
                continue;
            }
            if (op.flags & REFS_LOGOP_BEGINS) {
                if (groupOpen) return REFS_DISK_CORRUPT;
                groupOpen = true;
                groupBegin = lsn;
                groupBeginBlock = block.number;
            }
            if (!groupOpen) continue;
            if ((st = Collect(op))) return st;
            if (op.flags & REFS_LOGOP_ENDS) {
                if (damagedAfterComplete) return REFS_DISK_CORRUPT;
                RefsRangeRow row;
                CmsTablePosition position{};
                for (bool more = ranges->FirstRow(&row, &position); more; more = ranges->NextRow(&row, &position))
                    if (host->LogRanges() && (st = host->LogRanges()->RemoveRange(nullptr, {row.start, row.length})))
                        return st;
                ranges->Clear();
                if (!complete) {
                    firstBegin = groupBegin;
                    firstBlock = groupBeginBlock;
                }
                ++complete;
                lastEnd = lsn;
                lastBlock = block.number;
                groupOpen = false;
            }
        }
        if (damaged) break;
    }
    if (damaged) {
        if (groupOpen) return REFS_DISK_CORRUPT;
        if (complete) damagedAfterComplete = true;
    }
    return api::OK;
}

api::status_t RefsReplayContext::Decide(uint64_t lsn, const RefsLogOp& op, bool* redo) {
    const uint8_t* key;
    uint32_t length;
    if (api::status_t st = RefsLogOpKey(op, 0, &key, &length)) return st;
    if (length < kTopKeyBytes) return REFS_DISK_CORRUPT;
    const uint64_t first = api::GetLe64(key + 12), second = api::GetLe64(key + 20);
    if (first == 0) {
        if (second == 2) return *redo = false, api::OK;
        if (second == 1 || second == 11 || second == 14) return *redo = op.generation >= checkpointGeneration, api::OK;
        if (second == 256) return *redo = true, api::OK;
    }
    uint64_t objectLsn = 0;
    if (const Hashed* h = Find(second)) {
        objectLsn = h->lsn;
    } else {
        bool found = false;
        if (api::status_t st = host->ObjectLsn(tr, first, second, &found, &objectLsn)) return st;
        if (!found) {
            objectLsn = 0;
            if (op.type != 0 || op.keyCount != 1) return *redo = false, Add(second, 0);
        }
        if (api::status_t st = Add(second, objectLsn)) return st;
    }
    *redo = lsn >= objectLsn;
    return api::OK;
}

// Only blocks from the first complete group's beginning to the last one's end.
bool RefsReplayContext::InRedoRange(uint64_t lsn, const RefsLogBlock& block) const {
    if (lsn < firstBegin || (lsn == firstBegin && block.number < firstBlock)) return false;
    return lsn < lastEnd || (lsn == lastEnd && block.number <= lastBlock);
}

// The first operation of a block both passes walk, the one that may begin a
// group: none for a block outside the range, an empty one, or one led by an
// object-id record (those belong to no group).
bool RefsReplayContext::FirstRedoOp(uint64_t lsn, const RefsLogBlock& block, RefsLogOp* op) const {
    if (!InRedoRange(lsn, block)) return false;
    uint32_t at = 0;
    return RefsNextLogOp(block, &at, op) && op->type != 18;
}

// The check pass: walks the blocks as the redo pass will, decides each group
// and checks every operation of the blocks it will run, whether inside a
// group or not. A group left alone is not read past its first key; a log the
// redo pass could not run whole is refused here, before anything is applied.
api::status_t RefsReplayContext::Check(uint64_t lsn, const uint8_t* data, uint32_t length) {
    if (length < 8) return REFS_DISK_CORRUPT;
    uint32_t offset = 0, number = 0;
    RefsLogBlock block;
    while (RefsNextLogBlock(data, length, &offset, &number, &block)) {
        RefsLogOp op;
        if (!FirstRedoOp(lsn, block, &op)) continue;
        const bool begins = op.flags & REFS_LOGOP_BEGINS;
        if (begins) {
            if (decided >= complete) return API_ERR(trace, REFS_DISK_CORRUPT);
            bool redo = false;
            if (api::status_t st = Decide(lsn, op, &redo)) return st;
            decisions[decided++] = redo;
            redoCurrent = redo;
        }
        if (!redoCurrent) continue;
        uint32_t at = 0;
        for (bool first = true; RefsNextLogOp(block, &at, &op); first = false) {
            if (op.type == 18) continue;
            if (api::status_t st = CheckRun(op, first && begins)) return st;
        }
    }
    log->m_replayLast = lsn;
    return api::OK;
}

api::status_t RefsReplayContext::CheckRun(const RefsLogOp& op, bool decides) {
    // Stream changes need the volume's stream services; root attributes a
    // host does not store would be redone in memory only.
    if (!Applied(op.type) || (StreamChange(op.type) && !host->StreamVolume()) ||
        (op.type == 14 && !host->StoresRootAttributes())) {
        unsupportedType = op.type;
        return REFS_NOT_SUPPORTED;
    }
    if (CheckOperation(op, decides)) return API_ERR(trace, REFS_DISK_CORRUPT);
    if (op.keyCount) {
        const uint8_t* key;
        uint32_t length;
        if (api::status_t st = RefsLogOpKey(op, 0, &key, &length)) return st;
        const api::status_t st =
            host->CheckTopTable(api::GetLe32(key + 4), api::GetLe64(key + 20), op.type == 0 && op.keyCount == 1);
        if (st == REFS_NOT_SUPPORTED) unsupportedType = op.type;
        if (st) return st;
    }
    // An object this group creates has a row when later groups are decided
    // in the redo; the decision now must find it too, as created (LSN 0).
    if (op.type == 0 && op.keyCount == 1) {
        const uint8_t* key;
        uint32_t length;
        if (api::status_t st = RefsLogOpKey(op, 0, &key, &length)) return st;
        const uint64_t first = api::GetLe64(key + 12), second = api::GetLe64(key + 20);
        if (!Find(second)) {
            bool found = false;
            uint64_t objectLsn = 0;
            if (api::status_t st = host->ObjectLsn(tr, first, second, &found, &objectLsn)) return st;
            if (api::status_t st = Add(second, found ? objectLsn : 0)) return st;
        }
    }
    // Without a path the operation works on the previous one's table.
    if (op.keyCount) checkedTable = true;
    else if (NeedsTable(op.type) && !checkedTable) return API_ERR(trace, REFS_DISK_CORRUPT);
    return api::OK;
}

api::status_t RefsReplayContext::Redo(uint64_t lsn, const uint8_t* data, uint32_t length) {
    if (firstError) return firstError;
    if (length < 8) return REFS_DISK_CORRUPT;
    uint32_t offset = 0, number = 0;
    RefsLogBlock block;
    while (RefsNextLogBlock(data, length, &offset, &number, &block)) {
        RefsLogOp op;
        if (!FirstRedoOp(lsn, block, &op)) continue;
        const bool begins = op.flags & REFS_LOGOP_BEGINS;
        if (begins) {
            // The check pass met the same blocks in the same order.
            if (used >= decided) return firstError = API_ERR(trace, REFS_DISK_CORRUPT);
            redoCurrent = decisions[used++] != 0;
            if (!redoCurrent) ++skipped;
        }
        if (redoCurrent) {
            if (api::status_t st = RunBlock(block)) return st;
        }
    }
    log->m_replayLast = lsn;
    return api::OK;
}

// The operations of a block, in order. A group's work stays open across
// blocks until its ending operation commits it; a failure rolls it back.
api::status_t RefsReplayContext::RunBlock(const RefsLogBlock& block) {
    uint32_t at = 0;
    RefsLogOp op;
    while (RefsNextLogOp(block, &at, &op)) {
        if (op.type == 18) continue;
        if (op.flags & REFS_LOGOP_BEGINS) mark = tr->UndoHead();
        if (api::status_t st = Apply(op)) {
            (void)tr->Rollback(mark);
            groupOpen = false;
            if (st == REFS_NOT_SUPPORTED) unsupportedType = op.type;
            return firstError = st;
        }
    }
    return api::OK;
}

// How many of the operation's first keys a table's path holds, at most
// `limit`; 0 unless the path is exactly that many keys.
uint32_t RefsReplayContext::PathKeys(const RefsLogOp& op, const Table* t, uint32_t limit) {
    uint32_t used = 0, i = 0;
    for (; i < limit && used < t->pathLength; ++i) {
        const uint8_t* key;
        uint32_t length;
        if (RefsLogOpKey(op, i, &key, &length) || t->pathLength - used < 4 + uint64_t(length) ||
            api::GetLe32(t->path + used) != length || std::memcmp(t->path + used + 4, key, length))
            return 0;
        used += 4 + length;
    }
    return used == t->pathLength ? i : 0;
}

api::status_t RefsReplayContext::OpenByPath(const RefsLogOp& op, bool create, Table** out) {
    const uint32_t keys = op.keyCount;
    // The longest prefix opened before; type 0 leaves its last key out.
    const uint32_t limit = create ? keys - 1 : keys;
    Table* parent = nullptr;
    uint32_t level = 0;
    for (Table* t = tables; t && level < limit; t = t->next) {
        const uint32_t held = PathKeys(op, t, limit);
        if (held > level) {
            parent = t;
            level = held;
        }
    }
    if (parent && level == keys) return *out = parent, api::OK;
    // The keys still to open, checked before any is opened.
    uint64_t bytes = parent ? parent->pathLength : 0;
    for (uint32_t i = level; i < keys; ++i) {
        const uint8_t* key;
        uint32_t length;
        if (api::status_t st = RefsLogOpKey(op, i, &key, &length)) return st;
        if (length <= 11 || (i == 0 && !TopKeySound(key, length))) return REFS_DISK_CORRUPT;
        bytes += 4 + uint64_t(length);
    }
    if (bytes > UINT32_MAX) return REFS_DISK_CORRUPT;
    api::status_t st = api::OK;
    for (uint32_t i = level; i < keys && !st; ++i) {
        const uint8_t* key;
        uint32_t length;
        (void)RefsLogOpKey(op, i, &key, &length);
        const bool make = create && i + 1 == keys;
        CmsTable* table = nullptr;
        CmsBPlusTable* bplus = nullptr;
        if (i == 0) {
            st = host->OpenTopTable(tr, api::GetLe32(key + 4), api::GetLe64(key + 20), make, &table, &bplus);
            const uint64_t a = api::GetLe64(key + 12), b = api::GetLe64(key + 20);
            if (!st && !(highWater[0] >= a && highWater[1] >= b)) {
                highWater[0] = a;
                highWater[1] = b + 1;
            }
        } else {
            st = host->OpenChildTable(tr, parent->table, api::GetLe32(key + 4), key + 12, length - 12, make, &table,
                                      &bplus);
        }
        if (st) break;
        // The entry's path is its parent's and this key behind its length.
        const uint32_t before = parent ? parent->pathLength : 0, pathLength = before + 4 + length;
        auto* entry = static_cast<Table*>(mm->Alloc(sizeof(Table) + pathLength, 0));
        if (!entry) {
            host->ReleaseTable(tr, table);
            st = API_ERR(trace, api::ERR_NOMEMORY);
            break;
        }
        *entry = Table{tables, table, bplus, nullptr, i == 0, pathLength, {0}};
        if (before) std::memcpy(entry->path, parent->path, before);
        api::PutLe32(entry->path + before, length);
        std::memcpy(entry->path + before + 4, key, length);
        tables = entry;
        parent = entry;
    }
    if (!st) *out = parent;
    return st;
}

// The data stream over an extent table, bound when an operation first
// needs it: only a B+ table whose schema binds a stream (flag 4) has one.
api::status_t RefsReplayContext::StreamOf(Table* t, CmsStream** out) {
    if (!t->stream) {
        if (!t->bplus || CmsStream::CheckSchema(t->table->schema) || t->bplus->DataChecksum() > 2)
            return REFS_DISK_CORRUPT;
        CmsStreamVolume* volume = host->StreamVolume();
        if (!volume) return REFS_NOT_SUPPORTED;
        void* p = mm->Alloc(sizeof(CmsStream), 0);
        if (!p) return API_ERR(trace, api::ERR_NOMEMORY);
        t->stream = new (p) CmsStream(mm, t->table, volume, true, uint8_t(t->bplus->DataChecksum()), false);
    }
    *out = t->stream;
    return api::OK;
}

// Types 7 (free a range), 8 and 9 (set or clear data present) and 23
// (check the extents over a range) on the table's data stream. The range is
// field 0's two u64: first stream cluster, count.
api::status_t RefsReplayContext::ApplyToStream(const RefsLogOp& op, Table* t) {
    const uint8_t *f0, *f1, *f2;
    uint32_t l0, l1, l2;
    api::status_t st = Field(op, 0, 16, &f0, &l0);
    if (st) return st;
    RefsRun range{api::GetLe64(f0), api::GetLe64(f0 + 8)};
    if (op.type == 7) {
        if ((st = Field(op, 1, 4, &f1, &l1))) return st;
        if (op.fieldCount > 2) {
            if ((st = Field(op, 2, 8, &f2, &l2))) return st;
            range.first = api::GetLe64(f2);
        }
    } else if (op.type == 23) {
        if ((st = Field(op, 1, 1, &f1, &l1)) || (st = Field(op, 2, 4, &f2, &l2))) return st;
        if (f1[0] != 1 && f1[0] != 2) return REFS_DISK_CORRUPT;
    }
    const uint64_t end = range.first + range.count;
    if (end < range.first) return REFS_DISK_CORRUPT;
    CmsStream* stream = nullptr;
    if ((st = StreamOf(t, &stream))) return st;
    switch (op.type) {
    case 7: {
        uint64_t freed = 0;
        st = stream->FreeRange(tr, range, 0, &freed);
        break;
    }
    case 8:
    case 9:
        st = stream->SetRangeState(tr, range, op.type == 8);
        break;
    default:
        // Checks only: every extent over the range must be found.
        for (uint64_t c = range.first; c < end && !st;) {
            RefsExtentInfo x{};
            if ((st = stream->LookupExtent(tr, c, false, &x))) break;
            if (!x.length) st = REFS_DISK_CORRUPT;
            c += std::min(x.length, end - c);
        }
        break;
    }
    // A range the stream cannot hold (past its highest cluster) is damage.
    return st == api::ERR_INVALIDARG ? REFS_DISK_CORRUPT : st;
}

api::status_t RefsReplayContext::Apply(const RefsLogOp& op) {
    if (op.flags & REFS_LOGOP_BEGINS) groupOpen = true;
    if (!Applied(op.type)) return REFS_NOT_SUPPORTED;
    const bool needsTable = NeedsTable(op.type);
    Table* table = previous;
    api::status_t st = api::OK;
    if (op.keyCount) {
        if ((st = OpenByPath(op, op.type == 0, &table))) return st;
    } else if (op.type == 0) {
        return REFS_DISK_CORRUPT;
    }
    if (needsTable && !table) return REFS_DISK_CORRUPT;
    const uint8_t *f0, *f1;
    uint32_t l0, l1;
    switch (op.type) {
    case 4: {
        if ((st = Field(op, 0, 0, &f0, &l0))) return st;
        uint32_t extra = 0;
        if (op.fieldCount > 1) {
            if ((st = Field(op, 1, 4, &f1, &l1))) return st;
            extra = api::GetLe32(f1);
        }
        st = table->table->WriteRootData(tr, f0, l0, extra);
        break;
    }
    case 14: {
        if ((st = Field(op, 0, 16, &f0, &l0))) return st;
        if (op.fieldCount > 1 && (st = Field(op, 1, 16, &f1, &l1))) return st;
        if (!table->bplus) return REFS_NOT_SUPPORTED;
        // An operation of one field sets the value as a restore would; a
        // restore keeps no undo, so the group's rollback needs one recorded.
        // A second field is the value the change replaced, as the table kept
        // it the first time it changed after its last write-back. A table
        // opened for the replay knows only zeros there, so the logged value
        // is kept instead, once: a table already keeping one keeps its own.
        const bool keep = op.fieldCount > 1 && !table->bplus->HasSavedRootAttributes();
        if ((op.fieldCount == 1 || keep) && (st = table->bplus->RecordRootAttributesUndo(tr))) return st;
        st = table->bplus->SetRootAttributes(tr, f0, op.fieldCount == 1 ? 1 : 0);
        if (!st && keep) st = table->bplus->SetSavedRootAttributes(tr, f1);
        break;
    }
    case 16:
        if ((st = Field(op, 0, 0, &f0, &l0))) return st;
        if (table->bplus) {
            // Kept in a row, the bytes reach the disk only with the parent
            // row: a host that never writes them there would drop the
            // change once the log restarts.
            if ((table->bplus->flags & REFS_BTABLE_ROOT_IN_ROW) && !host->StoresExternalRootData())
                return REFS_NOT_SUPPORTED;
            st = table->bplus->SetRootData(tr, f0, l0);
        } else if (auto* copies = dynamic_cast<CmsFailoverBPlusTable*>(table->table)) {
            st = copies->SetRootData(tr, f0, l0);
        } else {
            return REFS_NOT_SUPPORTED;
        }
        break;
    case 7:
    case 8:
    case 9:
    case 23:
        st = ApplyToStream(op, table);
        break;
    case 22:
        st = Field(op, 0, 16, &f0, &l0);
        break;
    default:
        break;
    }
    if (st) return st;
    previous = table;
    if (op.flags & REFS_LOGOP_ENDS) {
        // The group stays undoable until the redo pass is through: a later
        // group refused takes it back with the rest (root attributes, root
        // data outside the node, stream rows, runs not yet handed on), where
        // throwing the nodes away would keep what tables hold in memory.
        tr->ResetOperation();
        ++redone;
        groupOpen = false;
        mark = tr->UndoHead();
    }
    return api::OK;
}

// Nothing is kept before every step that can refuse the replay is through:
// the log's end is checked and the log restarted (in memory) before the
// commit. A host whose tables reach the disk only with its checkpoint has
// nothing to flush here (the volume's tables go with the checkpoint request
// after the commit); a flush that fails ends the context, taking back the
// groups and what the flushes before it changed in memory.
api::status_t RefsReplayContext::Finish() {
    log->m_replayLast = end;
    uint64_t restart = 0;
    if (end) {
        const CLogAreaRefs::State state = CLogAreaRefs::State(area->state());
        if (RefsLsnPage(end) >= area->areaPages()) return API_ERR(trace, REFS_INVALID_PARAMETER);
        if (state != CLogAreaRefs::kMustScan && state != CLogAreaRefs::kScanning && state != CLogAreaRefs::kClean)
            return API_ERR(trace, REFS_WRONG_STATE);
        const uint64_t tail = area->control().tail;
        if (end < tail) return API_ERR(trace, REFS_INVALID_PARAMETER);
        restart = RefsLsn(uint64_t(RefsLsnLap(tail)) + 1, RefsLsnPage(tail));
        // Records the writer left past its tail's next lap (it moves the
        // tail with its own checkpoints, this volume never does) would lie
        // ahead of that restart and be replayed again at every mount: the
        // restart goes a lap past the end of what was read. When nothing was
        // read the log stays where the checkpoint put it; a lap more would
        // move it at every mount.
        if (restart < end)
            restart = end == start ? end : RefsLsn(uint64_t(RefsLsnLap(end)) + 1, RefsLsnPage(tail));
    }
    for (Table* t = tables; t; t = t->next) {
        if (!t->top || host->IsCachedTable(t->table) || host->KeepsTable(t->table)) continue;
        if (api::status_t st = host->FlushTable(tr, t->table, 1)) return st;
    }
    if (api::status_t st = host->TablesReplayed(tr)) return st;
    if (end) {
        const api::status_t st = area->Start(restart);
        if (st && st != REFS_NOT_FOUND) return st;
        log->m_replayLast = restart;
    }
    if (api::status_t st = tr->Commit()) return st;
    committed = true;
    const api::status_t st = host->RequestCheckpoint(REFS_CHECKPOINT_AFTER_LOG);
    return st == REFS_NOT_FOUND ? REFS_CHECKPOINT_REFUSED : st;
}

// A refused replay keeps nothing of the groups it redid before the failure:
// ending the context rolls all of them back, and throwing away the unwritten
// nodes of every table it opened leaves them as the last checkpoint has
// them (the mount changed no table before the replay). A failure while
// finishing takes them back too, unless it is the checkpoint request, which
// comes after the commit: the flushed tables then already lead to their
// replayed nodes, so every table keeps the replay in memory (the cached
// ones stay cached rather than going back to the checkpoint's state), the
// read-only volume shows one state throughout, and the log on disk is
// replayed again at the next mount. What the groups listed as dirty stays
// listed but never reaches the disk: the volume refuses writes from here
// on, its write-backs included, and the log area writes no control copy.
void RefsReplayContext::CleanUp(bool refused) {
    const bool takeBack = refused && !committed;
    // Taken back before the volume's request: its checkpoint writer writes
    // nothing on a volume refusing writes but still commits the context it
    // is given, which would keep the refused groups' work in memory.
    if (refused) (void)tr->End();
    if (takeBack) {
        host->TablesTakenBack(tr);
        (void)tr->End();
    }
    if (host->RefusesWrites()) (void)host->RequestCheckpoint(REFS_CHECKPOINT_CLEANUP_READONLY);
    for (Table* t = tables; t; t = t->next) {
        if (host->KeepsTable(t->table)) continue;
        if (takeBack && redone && t->bplus) (void)t->bplus->DiscardNodes(tr);
        if (host->IsCachedTable(t->table)) {
            if (!refused || takeBack) host->DropCachedTable(t->table);
        } else if (!refused) {
            (void)host->FlushTable(tr, t->table, 2);
        }
    }
    if (!refused) {
        (void)tr->Commit();
        (void)host->RequestCheckpoint(REFS_CHECKPOINT_AFTER_LOG);
    }
}

api::status_t CLogRefs::Replay(CmsTrCtx* tr, uint64_t checkpointLsn) {
    CmsVolumeIo* io = m_volume->Io();
    RefsReplayContext c{.log = this, .host = m_volume, .area = m_area, .tr = tr, .mm = m_memMgr, .trace = io->log};
    c.checkpointGeneration = m_volume->CheckpointAllocationGeneration();
    c.start = c.end = checkpointLsn;
    const uint64_t* pair = m_volume->ObjectIdPair();
    c.highWater[0] = pair[0];
    c.highWater[1] = pair[1];
    m_counts = RefsReplayCounts{};
    m_replaying = true;
    m_replayLast = checkpointLsn;

    api::status_t st = api::OK;
    c.ranges = CmsRangeTable::Create(m_memMgr, CmsRangeTable::kConstant);
    if (!c.ranges) st = API_ERR(io->log, api::ERR_NOMEMORY);
    if (!st) st = m_area->ScanLog(checkpointLsn, AnalyseRecord, &c, &c.end);
    if (!st && c.complete) {
        m_volume->ClearStateFlags(REFS_VOLUME_MOUNTING);
        uint64_t ignored = 0;
        c.decisions = static_cast<uint8_t*>(m_memMgr->Alloc(size_t(c.complete), 0));
        if (!c.decisions) st = API_ERR(io->log, api::ERR_NOMEMORY);
        if (!st) st = m_area->ScanLog(c.firstBegin, CheckRecord, &c, &ignored);
        c.redoCurrent = false;
        m_replayLast = checkpointLsn;
        if (!st) st = m_area->ScanLog(c.firstBegin, RedoRecord, &c, &ignored);
        if (!st && c.groupOpen) (void)tr->Rollback(c.mark);
        if (!st && c.firstError) st = c.firstError;
        if (!st && c.redone + c.skipped != c.complete) st = API_ERR(io->log, REFS_DISK_CORRUPT);
    }
    m_volume->ClearStateFlags(REFS_VOLUME_MOUNTING);
    if (CmsRangeTable* logRanges = m_volume->LogRanges()) logRanges->Clear();
    m_counts.complete = c.complete;
    m_counts.redone = c.redone;
    m_counts.skipped = c.skipped;
    if (!st) {
        st = RefsAdvanceLsn(m_volume->ObjectIdPair(), c.highWater);
        if (st == REFS_INVALID_PARAMETER) st = api::OK;
        if (!st) st = c.Finish();
    }
    if (st) {
        m_counts.status = st;
        m_counts.refused = true;
        m_volume->SetStateFlags(REFS_VOLUME_REFUSES_WRITES);
        // The log stays as the disk has it, for the next mount to replay:
        // a restart made in memory is taken back and nothing writes it.
        const bool restarted = m_area->started();
        m_area->Withdraw();
        if (restarted) m_replayLast = c.end;
        if (io->log) {
            if (st == REFS_NOT_SUPPORTED)
                (void)io->log->Print(1, 0, "ReFS log: a complete redo group holds an operation of type %u this "
                                           "replay does not apply (or not to the table it names); the log is "
                                           "kept and the volume stays read-only",
                                     c.unsupportedType);
            else
                (void)io->log->Print(1, 0, "ReFS log: replay failed (0x%08X); the log is kept and the volume "
                                           "stays read-only", unsigned(st));
        }
    }
    c.CleanUp(st != api::OK);
    m_replaying = false;
    // The mount goes on read-only unless the volume itself gave out.
    return st == kNoDisk || st == kQuota || st == api::ERR_NOMEMORY ? st : api::OK;
}

} // namespace VORN
