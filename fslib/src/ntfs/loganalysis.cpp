// The analysis pass of $LogFile recovery: from the checkpoint to the end of
// the log, every client record updates the transaction table (which
// transactions are still open and where their undo chain starts), the dirty
// page table (which pages may miss changes, and since when) and the open
// attribute table. The redo pass starts at the oldest LSN these still need.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogrecovery.h"

namespace VORN {

namespace {

using ull = unsigned long long;

// Rebuilds the recovery tables by replaying the log's bookkeeping rather than its data.
// NtfsAnalysisPass walks the records forward from the checkpoint and hands client records to
// NtfsAnalyseRecord, which updates the transaction entry first and then branches on the redo
// operation to the dirty page, open attribute or name helpers. Tables are flat buffers whose
// entries are addressed by byte offset, and such offsets serve as transaction ids and attribute
// handles in the log. Growing a table can move it, so entry pointers are taken after that. At the
// end NtfsRedoLsn derives the starting point for redo from the tables.
constexpr uint8_t kActive = 1, kPrepared = 2, kCommitted = 3;

uint32_t EntrySize(const NtfsLogBuffer& t) { return NtfsGet16(t.Get() + NTFS_RT_ENTRY_SIZE); }
uint32_t Entries(const NtfsLogBuffer& t) { return NtfsGet16(t.Get() + NTFS_RT_ENTRIES); }
// Offset just past the last entry. With 40-byte entries the third one starts 80 bytes after the
// table header.
uint32_t TableEnd(const NtfsLogBuffer& t) { return NTFS_RT_HEADER + EntrySize(t) * Entries(t); }

// Calls f with the address and the offset of each entry in use. There is no early exit, so a
// callback looking for one match has to ignore later ones itself. An entry size of zero ends the
// loop at once.
template <typename F>
void ForEachInUse(const NtfsLogBuffer& t, F f) {
    if (!t) return;
    for (uint32_t at = NTFS_RT_HEADER; at + EntrySize(t) <= TableEnd(t) && EntrySize(t); at += EntrySize(t)) {
        if (NtfsGet32(t.Get() + at) == NTFS_RT_ENTRY_USED) f(t.Get() + at, at);
    }
}

// A table grown by more entries, within the limit.
api::status_t Grow(NtfsRecoveryTables* t, NtfsLogBuffer* table, uint64_t more) {
    // The entry count is a 16-bit field in the table, hence the cap at 0xFFFF; the sum is formed
    // in 64 bits so that it cannot wrap before the check.
    const uint64_t entries = Entries(*table) + more;
    if (entries > 0xFFFF || NTFS_RT_HEADER + entries * EntrySize(*table) > t->limit) return api::ERR_INCONSISTENT;
    return NtfsRestartTableGrow(t->mm, table, static_cast<uint32_t>(more), t->limit) ? api::OK : api::ERR_NOMEMORY;
}

// The entry at offset taken for use when it is free; the table grown first
// when offset lies beyond it (to the entry plus grace more).
api::status_t EntryAt(NtfsRecoveryTables* t, NtfsLogBuffer* table, uint32_t offset, uint32_t grace, bool* fresh) {
    *fresh = false;
    const uint32_t size = EntrySize(*table);
    // The offset comes from a log record, so it must lie behind the header and exactly on an entry
    // boundary.
    if (offset < NTFS_RT_HEADER || (offset - NTFS_RT_HEADER) % size) return api::ERR_INCONSISTENT;
    if (offset >= TableEnd(*table)) {
        // For a table of 5 entries of 40 bytes, an offset 80 bytes past the end asks for 80 / 40 +
        // 1 = 3 more entries plus grace, which makes the wanted one the eighth.
        if (api::status_t st = Grow(t, table, (offset - TableEnd(*table)) / size + 1 + grace)) return st;
    }
    // An entry already in use is a normal case: the caller sees fresh as false and continues with
    // what is there.
    if (NtfsRestartTableInUse(*table, offset)) return api::OK;
    if (!NtfsRestartTableTake(table, offset)) return api::ERR_INCONSISTENT;
    *fresh = true;
    return api::OK;
}

// The first entry in use that holds the page (0: none); the walk stops there.
uint32_t DirtyPageOf(const NtfsLogBuffer& pages, uint32_t target, uint64_t vcn) {
    if (!pages) return 0;
    const uint32_t size = EntrySize(pages), end = TableEnd(pages);
    if (!size) return 0;
    const uint8_t* base = pages.Get();
    for (uint32_t at = NTFS_RT_HEADER; at + size <= end; at += size) {
        const uint8_t* e = base + at;
        if (NtfsGet32(e) != NTFS_RT_ENTRY_USED || NtfsGet32(e + NTFS_DP_TARGET_ATTR) != target) continue;
        const uint64_t first = NtfsGet64(e + NTFS_DP_VCN);
        // The first comparison keeps the unsigned subtraction from wrapping. Offset 0 lies in the
        // table header, so it can stand for no match.
        if (vcn >= first && vcn - first < NtfsGet32(e + NTFS_DP_LCN_COUNT)) return at;
    }
    return 0;
}

// LCN slots an entry really has: its count, bounded by its size.
uint32_t Slots(const NtfsLogBuffer& pages, const uint8_t* e) {
    // The stored count alone could reach into the next entry, so loops over the LCN slots use this
    // bound.
    return std::min<uint32_t>(NtfsGet32(e + NTFS_DP_LCN_COUNT), (EntrySize(pages) - NTFS_DP_LCNS) / 8);
}

// Notes that a logged change touches a page. An existing entry keeps its oldest LSN and just gets
// the record's LCNs; a new one takes this record's LSN, which is the first change that may be
// missing on disk.
api::status_t DirtyPage(NtfsRecoveryTables* t, const uint8_t* data, uint64_t lsn) {
    const uint32_t target = NtfsGet16(data + NTFS_NLR_TARGET_ATTR), lcns = NtfsGet16(data + NTFS_NLR_LCN_COUNT);
    const uint64_t vcn = NtfsGet64(data + NTFS_NLR_TARGET_VCN);
    NtfsLogBuffer& pages = t->dirtyPages;
    // The slot count per entry is fixed when the table is created. A table that exists already
    // keeps its own, which is why slots is computed from the entry size further down.
    if (!pages && !NtfsRestartTableCreate(t->mm, &pages, NTFS_DP_LCNS + 8 * t->clustersPerPage, 32))
        return api::ERR_NOMEMORY;
    uint32_t at = DirtyPageOf(pages, target, vcn);
    if (!at) {
        at = NtfsRestartTableAllocate(&pages);
        if (!at) {
            if (api::status_t st = Grow(t, &pages, 16)) return st;
            at = NtfsRestartTableAllocate(&pages);
            if (!at) return api::ERR_INCONSISTENT;
        }
        uint8_t* e = pages.Get() + at;
        // With 8 slots, VCN 0x1235 belongs to the page starting at 0x1230.
        const uint32_t slots = (EntrySize(pages) - NTFS_DP_LCNS) / 8;
        NtfsPut32(e + NTFS_DP_TARGET_ATTR, target);
        NtfsPut32(e + NTFS_DP_LENGTH, slots << t->clusterShift);
        NtfsPut32(e + NTFS_DP_LCN_COUNT, slots);
        // Slots are a power of two: the page's first cluster.
        NtfsPut64(e + NTFS_DP_VCN, vcn & ~uint64_t{slots - 1});
        NtfsPut64(e + NTFS_DP_OLDEST_LSN, lsn);
    }
    uint8_t* e = pages.Get() + at;
    // Position of the record's first cluster within the page. For VCN 0x1235 in a page starting at
    // 0x1230 it is 5, so two LCNs fill slots 5 and 6; LCNs past the last slot are ignored.
    const uint64_t from = vcn - NtfsGet64(e + NTFS_DP_VCN);
    const uint32_t slots = Slots(pages, e);
    for (uint32_t i = 0; i < lcns && from + i < slots; ++i)
        NtfsPut64(e + NTFS_DP_LCNS + 8 * (from + i), NtfsGet64(data + NTFS_NLR_LCNS + 8 * i));
    return api::OK;
}

// The redo data is a list of 16-byte pairs, first LCN and count. Slots in use that point into such
// a range are set to zero, while the entry and its oldest LSN stay. A pair of 0x100 and 4 clears
// LCNs 0x100 to 0x103.
void DeleteDirtyClusters(NtfsRecoveryTables* t, const uint8_t* data, uint32_t length, api::ILog* log) {
    const uint8_t* pairs = nullptr;
    uint32_t bytes = 0;
    if (!NtfsLogRecordPayload(data, length, true, &pairs, &bytes)) return;
    for (uint32_t p = 0; p + 16 <= bytes; p += 16) {
        const uint64_t first = NtfsGet64(pairs + p), count = NtfsGet64(pairs + p + 8);
        if (log) log->Print(api::LOG_D1, 8, "Deleting [%llx - %llx]", ull{first}, ull{first + count - 1});
        ForEachInUse(t->dirtyPages, [&](uint8_t* e, uint32_t) {
            for (uint32_t i = 0; i < Slots(t->dirtyPages, e); ++i) {
                const uint64_t lcn = NtfsGet64(e + NTFS_DP_LCNS + 8 * i);
                // Comparing the distance with count avoids computing first + count, which could
                // overflow.
                if (lcn >= first && lcn - first < count) NtfsPut64(e + NTFS_DP_LCNS + 8 * i, 0);
            }
        });
    }
}

// Redirects one cluster of a dirty page to a new LCN. A page that is not in the table needs no
// change.
void HotFix(NtfsRecoveryTables* t, const uint8_t* data) {
    if (!t->dirtyPages || !NtfsGet16(data + NTFS_NLR_LCN_COUNT)) return;
    const uint64_t vcn = NtfsGet64(data + NTFS_NLR_TARGET_VCN);
    const uint32_t at = DirtyPageOf(t->dirtyPages, NtfsGet16(data + NTFS_NLR_TARGET_ATTR), vcn);
    if (!at) return;
    uint8_t* e = t->dirtyPages.Get() + at;
    const uint64_t slot = vcn - NtfsGet64(e + NTFS_DP_VCN);
    // A slot holding zero is left alone, so a cluster dropped by DeleteDirtyClusters is not
    // brought back here.
    if (slot < Slots(t->dirtyPages, e) && NtfsGet64(e + NTFS_DP_LCNS + 8 * slot))
        NtfsPut64(e + NTFS_DP_LCNS + 8 * slot, NtfsGet64(data + NTFS_NLR_LCNS));
}

// Appends a name to the names list (the last name of an entry counts).
api::status_t AddName(NtfsRecoveryTables* t, uint32_t entry, const uint8_t* name, uint32_t bytes) {
    // A record takes the entry offset, the byte count, the name and a zero terminator, so 6 bytes
    // plus the name. The 2 extra bytes are for the end mark of the list: a 10-byte name uses 16
    // bytes and needs 18.
    const uint64_t need = uint64_t{t->namesUsed} + 6 + bytes + 2;
    if (need > t->limit || entry > 0xFFFF || bytes > 0xFFFF) return api::ERR_INCONSISTENT;
    if (need > t->names.Size()) {
        NtfsLogBuffer grown;
        // Doubling keeps repeated appends from copying the list each time, with the limit as the
        // upper bound.
        if (!grown.Allocate(t->mm, static_cast<uint32_t>(std::min<uint64_t>(t->limit, std::max<uint64_t>(need * 2, 256)))))
            return api::ERR_NOMEMORY;
        if (t->namesUsed) std::memcpy(grown.Get(), t->names.Get(), t->namesUsed);
        t->names = std::move(grown);
    }
    uint8_t* at = t->names.Get() + t->namesUsed;
    NtfsPut16(at, static_cast<uint16_t>(entry));
    NtfsPut16(at + 2, static_cast<uint16_t>(bytes));
    if (bytes) std::memcpy(at + 4, name, bytes);
    NtfsPut16(at + 4 + bytes, 0);
    t->namesUsed += 6 + bytes;
    // This end mark is not counted in namesUsed, so the next append writes over it.
    NtfsPut16(t->names.Get() + t->namesUsed, 0);
    return api::OK;
}

// Handles a logged attribute open: the redo data carries the table entry and the undo data the
// attribute's name. The target in the record is the entry's offset, so later records that name the
// same target refer to this entry.
api::status_t OpenAttribute(NtfsRecoveryTables* t, const uint8_t* data, uint32_t length, uint64_t lsn,
                            api::ILog* log) {
    const uint32_t target = NtfsGet16(data + NTFS_NLR_TARGET_ATTR);
    NtfsLogBuffer& table = t->openAttributes;
    if (!table && !NtfsRestartTableCreate(t->mm, &table, t->openEntrySize, 8)) return api::ERR_NOMEMORY;
    bool fresh = false;
    if (api::status_t st = EntryAt(t, &table, target, 9, &fresh)) return st;
    // Taken after EntryAt, which may have replaced the buffer while growing it.
    uint8_t* e = table.Get() + target;
    const uint8_t* redo = nullptr;
    const uint8_t* undo = nullptr;
    uint32_t redoLength = 0, undoLength = 0;
    (void)NtfsLogRecordPayload(data, length, true, &redo, &redoLength);
    (void)NtfsLogRecordPayload(data, length, false, &undo, &undoLength);
    const uint32_t size = EntrySize(table);
    // The first four bytes hold the in-use mark and must survive. The rest is cleared because the
    // offset may have belonged to another attribute before.
    std::memset(e + 4, 0, size - 4);
    // The longer, older entry layout is converted in place, so it also needs room in the table's
    // own entry; otherwise at most NTFS_OA_SIZE bytes are taken as they are.
    if (size >= NTFS_OA_V0_SIZE && redoLength >= NTFS_OA_V0_SIZE) {
        std::memcpy(e + 4, redo + 4, NTFS_OA_V0_SIZE - 4);
        NtfsConvertOpenAttributeV0(e);
    } else if (redoLength > 4) {
        std::memcpy(e + 4, redo + 4, std::min<uint32_t>(redoLength, NTFS_OA_SIZE) - 4);
    }
    // The in-memory fields: no object yet, the name from the names list.
    e[NTFS_OA_KIND] = undoLength ? 1 : 0;
    // The undo length is in bytes, the name length in 16-bit units; an odd last byte is cut off
    // for the names list as well.
    NtfsPut16(e + NTFS_OA_NAME_LENGTH, static_cast<uint16_t>(undoLength / 2));
    NtfsPut64(e + NTFS_OA_POINTER, 0);
    if (api::status_t st = AddName(t, target, undo, undoLength & ~1u)) return st;
    if (log) {
        char name[128];
        NtfsLogNameText(undo, undoLength / 2, name, sizeof(name));
        log->Print(api::LOG_D1, 8, "+ Open Attribite Table %zx: %x:%s r=%x, lsn=%llx", size_t{target},
                   NtfsGet32(e + NTFS_OA_TYPE), name, static_cast<uint32_t>(NtfsGet64(e + NTFS_OA_FILE_REF)), ull{lsn});
    }
    return api::OK;
}

void RecordLine(api::ILog* log, const uint8_t* data, uint64_t lsn, uint32_t transaction) {
    if (!log) return;
    const uint32_t redo = NtfsGet16(data + NTFS_NLR_REDO_OP), undo = NtfsGet16(data + NTFS_NLR_UNDO_OP);
    const char* redoName = NtfsLogOpName(redo);
    const char* undoName = NtfsLogOpName(undo);
    // If either operation has no name, both are printed as numbers.
    if (!redoName || !undoName) log->Print(api::LOG_D1, 8, "%llx: %x/%x, tr=%x", ull{lsn}, redo, undo, transaction);
    else if (redo == undo) log->Print(api::LOG_D1, 8, "%llx: '%s', tr=%x", ull{lsn}, redoName, transaction);
    else log->Print(api::LOG_D1, 8, "%llx: '%s'/'%s', tr=%x", ull{lsn}, redoName, undoName, transaction);
}

} // namespace

api::status_t NtfsAnalyseRecord(NtfsRecoveryTables* t, const uint8_t* header, const uint8_t* data, uint32_t length,
                                api::ILog* log) {
    const uint64_t lsn = NtfsGet64(header + NTFS_LR_LSN);
    const uint32_t id = NtfsGet32(header + NTFS_LR_TRANSACTION);
    // The check comes before any table is touched, so a refused record leaves the tables as they
    // were.
    if (!NtfsCheckLogRecord(data, length, id, t->openEntrySize, log)) return api::ERR_INCONSISTENT;
    RecordLine(log, data, lsn, id);

    // The record's transaction, opened by its first record.
    if (!t->transactions && !NtfsRestartTableCreate(t->mm, &t->transactions, NTFS_TE_SIZE, 5)) return api::ERR_NOMEMORY;
    bool fresh = false;
    // The transaction id is itself the entry's offset in the table, which is why an id that is not
    // on an entry boundary is an error.
    if (api::status_t st = EntryAt(t, &t->transactions, id, 0, &fresh)) return st;
    // This pointer stays good to the end of the function, because the operations below can grow
    // the other tables but not this one.
    uint8_t* tr = t->transactions.Get() + id;
    if (fresh) {
        tr[NTFS_TE_STATE] = kActive;
        NtfsPut64(tr + NTFS_TE_FIRST_LSN, lsn);
    }
    const uint32_t redo = NtfsGet16(data + NTFS_NLR_REDO_OP);
    NtfsPut64(tr + NTFS_TE_PREV_LSN, lsn);
    // A compensation record continues the undo chain where the undone record left it.
    const bool compensation = NtfsGet16(data + NTFS_NLR_UNDO_OP) == NTFS_OP_COMPENSATION || redo == NTFS_OP_END_TOP_LEVEL;
    // With records at LSN 10 and 20 the chain starts at 20. A compensation record for 20 whose
    // undo-next is 10 moves the start to 10, so the change at 20 is not undone a second time.
    NtfsPut64(tr + NTFS_TE_UNDO_NEXT, compensation ? NtfsGet64(header + NTFS_LR_UNDO_NEXT) : lsn);

    switch (redo) {
    // These change nothing beyond the transaction entry updated above.
    case NTFS_OP_NOOP:
    case NTFS_OP_OPEN_ATTRIBUTE_DUMP:
    case NTFS_OP_ATTRIBUTE_NAMES_DUMP:
    case NTFS_OP_DIRTY_PAGE_DUMP:
    case NTFS_OP_TRANSACTION_DUMP:
    case NTFS_OP_END_TOP_LEVEL:
        return api::OK;
    case NTFS_OP_DELETE_DIRTY_CLUSTERS:
        DeleteDirtyClusters(t, data, length, log);
        return api::OK;
    case NTFS_OP_HOT_FIX:
        HotFix(t, data);
        return api::OK;
    case NTFS_OP_PREPARE:
        tr[NTFS_TE_STATE] = kPrepared;
        return api::OK;
    // A committed transaction keeps its entry until a forget record arrives, and until then its
    // first LSN still counts in NtfsRedoLsn.
    case NTFS_OP_COMMIT:
        tr[NTFS_TE_STATE] = kCommitted;
        return api::OK;
    case NTFS_OP_FORGET:
        // Once freed, the same id can appear again and is then treated as a new transaction with
        // its own first LSN.
        NtfsRestartTableFree(&t->transactions, id);
        return api::OK;
    case NTFS_OP_OPEN_NONRESIDENT:
        return OpenAttribute(t, data, length, lsn, log);
    default:
        // Operations in these ranges touch page contents and go to the dirty page table. Another
        // unknown operation is just logged and does not stop the pass.
        if ((redo >= 0x02 && redo <= 0x09) || (redo >= 0x0B && redo <= 0x16) || redo == 0x21 || redo == 0x22 ||
            redo == NTFS_OP_ZERO_END_OF_RECORD)
            return DirtyPage(t, data, lsn);
        if (log) {
            log->Print(api::LOG_D1, 8, "Unexpected Log Record Type: %x", redo);
            log->Print(api::LOG_D1, 8, "Record length: %x", length);
        }
        return api::OK;
    }
}

api::status_t NtfsAnalysisPass(CNtfsLogFile* log, uint64_t checkpoint, NtfsRecoveryTables* tables, uint64_t* redoLsn) {
    api::ILog* out = log->GetLog();
    *redoLsn = checkpoint;
    NtfsLogRecordContext ctx;
    if (api::status_t st = log->OpenRecord(checkpoint, NTFS_WALK_FORWARD, &ctx)) return API_ERR(out, st);
    // ReadNextRecord moves both the context and lsn forward, and an lsn of zero ends the walk. On
    // an error the tables keep what was gathered so far and redoLsn stays at the checkpoint.
    for (uint64_t lsn = checkpoint; lsn;) {
        const uint8_t* header = ctx.header.Get();
        // Records of other types carry no client data for the tables and are passed over.
        if (NtfsGet32(header + NTFS_LR_TYPE) == NTFS_LR_TYPE_CLIENT) {
            if (api::status_t st = NtfsAnalyseRecord(tables, header, ctx.data, ctx.DataLength(), out))
                return API_ERR(out, st);
        }
        if (api::status_t st = log->ReadNextRecord(&ctx, &lsn)) return API_ERR(out, st);
    }
    *redoLsn = NtfsRedoLsn(*tables, checkpoint);
    if (out) {
        out->Print(api::LOG_D1, 8, "=========================");
        out->Print(api::LOG_D1, 8, "Analysis finished. RedoLsn=%llx", ull{*redoLsn});
        out->Print(api::LOG_D1, 8, "=========================");
    }
    return api::OK;
}

uint32_t NtfsDirtyPageOf(const NtfsRecoveryTables& t, uint32_t target, uint64_t vcn) {
    return DirtyPageOf(t.dirtyPages, target, vcn);
}

uint64_t NtfsRedoLsn(const NtfsRecoveryTables& t, uint64_t first) {
    uint64_t redo = first;
    auto lower = [&](uint64_t lsn) {
        // Zero means that no LSN was recorded and must not win the minimum. From a checkpoint at
        // 500, a page dirty since 420 and a transaction begun at 380, redo starts at 380.
        if (lsn && lsn < redo) redo = lsn;
    };
    ForEachInUse(t.dirtyPages, [&](const uint8_t* e, uint32_t) { lower(NtfsGet64(e + NTFS_DP_OLDEST_LSN)); });
    ForEachInUse(t.transactions, [&](const uint8_t* e, uint32_t) { lower(NtfsGet64(e + NTFS_TE_FIRST_LSN)); });
    return redo;
}

// Returns a pointer into the names list, so a later AddName that grows the list makes it stale. An
// unnamed or unknown entry gives null and zero units.
const uint8_t* NtfsOpenAttributeName(const NtfsRecoveryTables& t, uint32_t entry, uint32_t* units) {
    *units = 0;
    const uint8_t* found = nullptr;
    const uint8_t* list = t.names.Get();
    for (uint32_t at = 0; list && at + 4 <= t.namesUsed;) {
        const uint32_t offset = NtfsGet16(list + at), bytes = NtfsGet16(list + at + 2);
        // A zero offset is the end mark, and a name that would run past the used part also ends
        // the walk.
        if (!offset || at + 4 + uint64_t{bytes} > t.namesUsed) break;
        // The walk goes on after a match, because an entry opened again has a newer name further
        // down the list.
        if (offset == entry) {
            found = bytes ? list + at + 4 : nullptr;
            *units = bytes / 2;
        }
        at += 6 + bytes;
    }
    return found;
}

uint32_t NtfsFindOpenAttribute(const NtfsRecoveryTables& t, uint32_t record, uint32_t type, const uint16_t* name,
                               uint32_t nameUnits) {
    uint32_t found = 0;
    ForEachInUse(t.openAttributes, [&](const uint8_t* e, uint32_t at) {
        const uint64_t ref = NtfsGet64(e + NTFS_OA_FILE_REF);
        // The low 48 bits of the reference are the record number: the lower 32 must match and the
        // next 16 must be zero, while the sequence number on top is ignored. Testing found keeps
        // the first match, as the walk cannot be stopped.
        if (found || static_cast<uint32_t>(ref) != record || ((ref >> 32) & 0xFFFF) || NtfsGet32(e + NTFS_OA_TYPE) != type)
            return;
        uint32_t units = 0;
        const uint8_t* own = NtfsOpenAttributeName(t, at, &units);
        // For an unnamed attribute both lengths are zero, so the loop below does not run and the
        // null name is not read.
        if (units != nameUnits) return;
        for (uint32_t i = 0; i < units; ++i) {
            if (NtfsGet16(own + 2 * i) != name[i]) return;
        }
        found = at;
    });
    return found;
}

} // namespace VORN
