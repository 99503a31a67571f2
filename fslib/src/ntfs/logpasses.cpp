// The redo and undo passes of $LogFile recovery over the tables the analysis
// built: which records still have to be redone (their page is dirty and not
// newer than the record), how much of their data lands on clusters still
// dirty, and which transactions are rolled back. Applying an operation is
// the caller's, through a callback, so the passes run on the log alone.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogrecovery.h"

namespace VORN {

namespace {

using ull = unsigned long long;

// Operations with nothing to apply to a page.
bool NothingToApply(uint32_t op) { return op <= 0x01 || op == 0x0A || (op >= 0x17 && op <= 0x20); }

// Falls back to "?" for an operation without a name, because the result goes straight to a %s.
const char* Name(uint32_t op) {
    const char* name = NtfsLogOpName(op);
    return name ? name : "?";
}

// The operation codes are read from the record's data without a length check, so call it only
// after NtfsCheckLogRecord has accepted the record. RedoRecord keeps that order.
void SkipLine(api::ILog* log, const char* what, uint64_t lsn, const uint8_t* data, const char* tail = "") {
    if (!log) return;
    const uint32_t redo = NtfsGet16(data + NTFS_NLR_REDO_OP), undo = NtfsGet16(data + NTFS_NLR_UNDO_OP);
    if (redo == undo) log->Print(api::LOG_D1, 8, "%llx: %s '%s'%s", ull{lsn}, what, Name(redo), tail);
    else log->Print(api::LOG_D1, 8, "%llx: %s '%s'/'%s'%s", ull{lsn}, what, Name(redo), Name(undo), tail);
}

// Gives the LCN the dirty page table holds for one cluster, and 0 both when no entry covers it and
// when the entry has no slot for it. Callers read 0 as "not dirty". The subtraction is unsigned,
// so a vcn below the entry's first one wraps to a huge slot number and also ends as 0.
uint64_t Slot(const NtfsRecoveryTables& t, uint32_t target, uint64_t vcn) {
    const uint32_t at = NtfsDirtyPageOf(t, target, vcn);
    if (!at) return 0;
    const uint8_t* e = t.dirtyPages.Get() + at;
    const uint64_t slot = vcn - NtfsGet64(e + NTFS_DP_VCN);
    const uint32_t slots = (NtfsGet16(t.dirtyPages.Get() + NTFS_RT_ENTRY_SIZE) - NTFS_DP_LCNS) / 8;
    return slot < slots ? NtfsGet64(e + NTFS_DP_LCNS + 8 * slot) : 0;
}

// One record of the redo walk: handed over, passed over, or a failure.
api::status_t RedoRecord(const NtfsRecoveryTables& t, const uint8_t* header, const uint8_t* data, uint32_t length,
                         NtfsLogApplyFn apply, void* context, uint32_t* actions, bool* setDirty, api::ILog* log) {
    const uint64_t lsn = NtfsGet64(header + NTFS_LR_LSN);
    if (!NtfsCheckLogRecord(data, length, NtfsGet32(header + NTFS_LR_TRANSACTION), t.openEntrySize, log))
        return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t target = NtfsGet16(data + NTFS_NLR_TARGET_ATTR), lcns = NtfsGet16(data + NTFS_NLR_LCN_COUNT);
    const uint64_t vcn = NtfsGet64(data + NTFS_NLR_TARGET_VCN);
    if (!lcns) {
        SkipLine(log, "Skipping (no update)", lsn, data);
        return api::OK;
    }
    const uint32_t page = NtfsDirtyPageOf(t, target, vcn);
    if (!page) {
        SkipLine(log, "Skipping (not dirty)", lsn, data);
        return api::OK;
    }
    // A change older than the page's oldest unwritten one already reached the disk. With an oldest
    // LSN of 0x500, a record at 0x4F0 is skipped and one at 0x500 goes on.
    if (NtfsGet64(t.dirtyPages.Get() + page + NTFS_DP_OLDEST_LSN) > lsn) {
        SkipLine(log, "Skipping", lsn, data, " <");
        return api::OK;
    }
    // Tested only after the skips above: a record whose attribute is no longer open does no harm
    // while its page is clean, but a dirty page with no open attribute contradicts the tables and
    // stops recovery.
    if (!NtfsRestartTableInUse(t.openAttributes, target)) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t op = NtfsGet16(data + NTFS_NLR_REDO_OP);
    if (NothingToApply(op)) {
        if (log) log->Print(api::LOG_D1, 8, "%llx: Skip '%s'", ull{lsn}, Name(op));
        return api::OK;
    }
    NtfsLogStep step;
    step.header = header;
    step.target = target;
    // A record that yields no action does not stop the walk. It is neither applied nor counted,
    // and the caller learns of it only through setDirty.
    if (!NtfsLogActionOf(data, length, true, lsn, &step.action)) {
        *setDirty = true;
        return api::OK;
    }
    // Data that would land on clusters no longer dirty is cut off there.
    const uint64_t start = uint64_t{NtfsGet16(data + NTFS_NLR_BLOCK_OFFSET)} * 512 +
                           NtfsGet16(data + NTFS_NLR_ATTR_OFFSET) + NtfsGet16(data + NTFS_NLR_RECORD_OFFSET);
    uint64_t d = step.action.length;
    bool lost = false;
    // Runs from the last cluster down and stops at the first one still dirty, so only a clean tail
    // is cut and a clean cluster before a dirty one stays covered. With 4096-byte clusters, lcns
    // 2, start 0xF00 and length 0x200, a clean cluster 1 begins at 0x1000 and leaves d = 0x100. If
    // cluster 0 is clean too, its p of 0 is not above start and d becomes 0.
    for (uint32_t i = lcns; i-- > 0 && !Slot(t, target, vcn + i);) {
        lost = true;
        const uint64_t p = uint64_t{i} << t.clusterShift;
        if (p < start + d) d = p > start ? p - start : 0;
    }
    // An action that had no data from the start still goes to the callback, provided no cluster
    // was lost. One whose data was cut away entirely is dropped without being counted.
    if (!d && (step.action.length || lost)) return api::OK;
    step.action.length = static_cast<uint32_t>(d);
    ++*actions;
    if (api::status_t st = apply(context, step)) return API_ERR(log, st);
    return api::OK;
}

} // namespace

// Hands the records from redoLsn to the end of the log to RedoRecord, oldest first, so that later
// changes land on top of earlier ones. The tables are only read here. The first failure ends the
// pass, with the earlier actions already applied.
api::status_t NtfsRedoPass(CNtfsLogFile* log, const NtfsRecoveryTables& tables, uint64_t redoLsn, NtfsLogApplyFn apply,
                           void* context, uint32_t* actions, bool* setDirty) {
    api::ILog* out = log->GetLog();
    // With no dirty page every record would be skipped anyway. Leaving early also avoids opening
    // redoLsn, which OpenRecord would refuse if it were 0.
    if (!tables.dirtyPages || !NtfsGet16(tables.dirtyPages.Get() + NTFS_RT_IN_USE)) return api::OK;
    NtfsLogRecordContext ctx;
    if (api::status_t st = log->OpenRecord(redoLsn, NTFS_WALK_FORWARD, &ctx)) return API_ERR(out, st);
    for (uint64_t lsn = redoLsn; lsn;) {
        const uint8_t* header = ctx.header.Get();
        // Matters for the first record only: OpenRecord takes a record of any type, while the
        // forward walk stops only at client records.
        if (NtfsGet32(header + NTFS_LR_TYPE) == NTFS_LR_TYPE_CLIENT) {
            if (api::status_t st =
                    RedoRecord(tables, header, ctx.data, ctx.DataLength(), apply, context, actions, setDirty, out))
                return st;
        }
        // A read that fails here fails the recovery: the pages after it would
        // stay without their changes.
        if (api::status_t st = log->ReadNextRecord(&ctx, &lsn)) return API_ERR(out, st);
    }
    return api::OK;
}

// Rolls back the unfinished transactions one after another in table order, each from its newest
// record to be undone towards older ones. It must follow the redo pass, so that each undo meets
// the page as the log last left it.
api::status_t NtfsUndoPass(CNtfsLogFile* log, NtfsRecoveryTables* tables, NtfsLogApplyFn apply, void* context,
                           uint32_t* actions, bool* setDirty) {
    api::ILog* out = log->GetLog();
    NtfsLogBuffer& trs = tables->transactions;
    if (!trs) return api::OK;
    const uint32_t size = NtfsGet16(trs.Get() + NTFS_RT_ENTRY_SIZE), count = NtfsGet16(trs.Get() + NTFS_RT_ENTRIES);
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are addressed by byte offset from the start of the table, not by index, and this
        // offset is also the number printed for the transaction. With entries of 0x28 bytes, the
        // third one lies at NTFS_RT_HEADER + 0x50.
        const uint32_t at = NTFS_RT_HEADER + i * size;
        if (!NtfsRestartTableInUse(trs, at)) continue;
        const uint8_t* tr = trs.Get() + at;
        const uint64_t undoNext = NtfsGet64(tr + NTFS_TE_UNDO_NEXT);
        // Entries in another state, or with nothing left to undo, have no chain to walk and are
        // just freed below.
        if (tr[NTFS_TE_STATE] == 1 && undoNext) {
            if (out) out->Print(api::LOG_D1, 8, "Abort transaction %x", at);
            NtfsLogRecordContext ctx;
            if (api::status_t st = log->OpenRecord(undoNext, NTFS_WALK_UNDO_NEXT, &ctx)) return API_ERR(out, st);
            for (uint64_t lsn = undoNext; lsn;) {
                const uint8_t* header = ctx.header.Get();
                const uint8_t* data = ctx.data;
                const uint32_t length = ctx.DataLength();
                if (!NtfsCheckLogRecord(data, length, NtfsGet32(header + NTFS_LR_TRANSACTION), tables->openEntrySize, out))
                    return API_ERR(out, api::ERR_INCONSISTENT);
                if (out)
                    out->Print(api::LOG_D1, 8, "Undo of Log Record at: %llx", ull{NtfsGet64(header + NTFS_LR_UNDO_NEXT)});
                const uint32_t op = NtfsGet16(data + NTFS_NLR_UNDO_OP), target = NtfsGet16(data + NTFS_NLR_TARGET_ATTR);
                // Unlike in the redo pass, a target that is not open does not fail recovery. The
                // step is passed over and the chain goes on to its next record.
                if (op != NTFS_OP_NOOP && NtfsRestartTableInUse(tables->openAttributes, target)) {
                    NtfsLogStep step;
                    step.header = header;
                    step.target = target;
                    if (NothingToApply(op)) {
                        if (out) out->Print(api::LOG_D1, 8, "Skip undo '%s'", Name(op));
                    } else if (!NtfsLogActionOf(data, length, false, 0, &step.action)) {
                        *setDirty = true;
                    } else {
                        ++*actions;
                        if (api::status_t st = apply(context, step)) return API_ERR(out, st);
                    }
                }
                // Sets lsn to 0, which ends the rollback, once the record's undo-next link is 0 or
                // lies outside the range of valid LSNs.
                if (api::status_t st = log->ReadNextRecord(&ctx, &lsn)) return API_ERR(out, st);
            }
        }
        // Freed only after the whole chain has been handled. An error on the way returns earlier
        // and leaves the transaction in the table.
        NtfsRestartTableFree(&trs, at);
    }
    return api::OK;
}

} // namespace VORN
