// $LogFile recovery from start to end: the choice between a clean, checked,
// never initialised and dirty log, the fresh layout of the first three, and
// for a dirty log the dumps, the analysis, redo and undo passes (applied
// through the host), the mirror and the clean restart pages. Nothing is
// written on a read-only volume, and nothing after a failure: the log keeps
// the unfinished changes until a replay succeeds.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogrecovery.h"

namespace VORN {

namespace {

using ull = unsigned long long;

// Compared with the size after it is rounded down to 4096: a file of 0x32FFF bytes counts as
// 0x32000 and passes, one of 0x31FFF counts as 0x31000 and is refused.
constexpr uint32_t kMinLogSize = 0x32000;
// Both the default and the lower limit of the value handed to FillUnused.
constexpr uint32_t kFreshFill = 0x2000;

// Prints only the client at the head of a list. An empty list has a head that is no valid index,
// so it prints nothing, not even the title. The caller must have checked out.
void DumpClients(api::ILog* out, const uint8_t* ra, uint32_t head, const char* title) {
    const uint32_t clients = NtfsGet16(ra + NTFS_RA_LOG_CLIENTS);
    if (head >= clients) return;
    const uint8_t* c = ra + NtfsGet16(ra + NTFS_RA_CLIENT_OFFSET) + NTFS_LC_SIZE * head;
    out->Print(api::LOG_D1, 8, "%s", title);
    out->Print(api::LOG_D1, 8, "  OldestLsn   : %llx", ull{NtfsGet64(c + NTFS_LC_OLDEST_LSN)});
    out->Print(api::LOG_D1, 8, "  RestartLsn  : %llx", ull{NtfsGet64(c + NTFS_LC_RESTART_LSN)});
    const uint32_t next = NtfsGet16(c + NTFS_LC_NEXT), prev = NtfsGet16(c + NTFS_LC_PREV);
    if (next != NTFS_LOG_NO_CLIENT || prev != NTFS_LOG_NO_CLIENT)
        out->Print(api::LOG_D1, 8, "  Next, Prev  : %x,%x", next, prev);
    out->Print(api::LOG_D1, 8, "  SeqNumber   : %x", NtfsGet16(c + NTFS_LC_SEQ));
}

void DumpRestartPage(api::ILog* out, const NtfsRestartPage& rp) {
    if (!out) return;
    // The offsets followed below come from the page itself, so they are used only once the restart
    // area was found valid.
    if (!rp.validArea) {
        out->Print(api::LOG_D1, 8, "No valid restart pages!");
        return;
    }
    const uint8_t* p = rp.page.Get();
    const uint8_t* ra = p + NtfsGet16(p + NTFS_RP_RESTART_OFF);
    out->Print(api::LOG_D1, 8, "====== Restart page at offset %x =====", rp.offset);
    out->Print(api::LOG_D1, 8, "Signature   : %c%c%c%c", p[0], p[1], p[2], p[3]);
    out->Print(api::LOG_D1, 8, "Lsn         : %llx", ull{NtfsGet64(p + NTFS_RP_LSN)});
    out->Print(api::LOG_D1, 8, "SystemPage  : %x", NtfsGet32(p + NTFS_RP_SYSTEM_PAGE));
    out->Print(api::LOG_D1, 8, "LogPage     : %x", NtfsGet32(p + NTFS_RP_LOG_PAGE));
    out->Print(api::LOG_D1, 8, "RestartOff  : %x", NtfsGet16(p + NTFS_RP_RESTART_OFF));
    out->Print(api::LOG_D1, 8, "Version     : %d.%d", NtfsGet16(p + NTFS_RP_MAJOR), NtfsGet16(p + NTFS_RP_MINOR));
    out->Print(api::LOG_D1, 8, " CurrentLsn    : %llx", ull{NtfsGet64(ra + NTFS_RA_CURRENT_LSN)});
    out->Print(api::LOG_D1, 8, " LogClient     : %x", NtfsGet16(ra + NTFS_RA_LOG_CLIENTS));
    out->Print(api::LOG_D1, 8, " FreeList      : %x", NtfsGet16(ra + NTFS_RA_FREE_LIST));
    out->Print(api::LOG_D1, 8, " UseList       : %x", NtfsGet16(ra + NTFS_RA_USE_LIST));
    out->Print(api::LOG_D1, 8, " Flags         : %x", NtfsGet16(ra + NTFS_RA_FLAGS));
    out->Print(api::LOG_D1, 8, " SeqNumberBits : %x", NtfsGet32(ra + NTFS_RA_SEQ_BITS));
    out->Print(api::LOG_D1, 8, " RestartLength : %x", NtfsGet16(ra + NTFS_RA_RESTART_LENGTH));
    out->Print(api::LOG_D1, 8, " ClientOffset  : %x", NtfsGet16(ra + NTFS_RA_CLIENT_OFFSET));
    out->Print(api::LOG_D1, 8, " FileSize      : %llx", ull{NtfsGet64(ra + NTFS_RA_FILE_SIZE)});
    out->Print(api::LOG_D1, 8, " LastLsnDataLen: %x", NtfsGet32(ra + NTFS_RA_LAST_DATA_LEN));
    out->Print(api::LOG_D1, 8, " RecordHdrLen  : %x", NtfsGet16(ra + NTFS_RA_RECORD_HDR_LEN));
    out->Print(api::LOG_D1, 8, " LogPageDataOff: %x", NtfsGet16(ra + NTFS_RA_DATA_OFF));
    out->Print(api::LOG_D1, 8, " OpenLogCount  : %x", NtfsGet32(ra + NTFS_RA_OPEN_LOG_COUNT));
    DumpClients(out, ra, NtfsGet16(ra + NTFS_RA_FREE_LIST), "  === Free clients: ===");
    DumpClients(out, ra, NtfsGet16(ra + NTFS_RA_USE_LIST), "  === Used clients: ===");
}

// A table that was never created counts as empty.
bool AnyInUse(const NtfsLogBuffer& table) { return table && NtfsGet16(table.Get() + NTFS_RT_IN_USE) != 0; }

// Carries the host and the direction through the void pointer of the apply callback. It lives on
// Replay's stack during one pass, and setDirty points into the caller's result, so the host and
// the pass raise the same flag.
struct PassContext {
    INtfsLogHost* host;
    bool redo;
    bool* setDirty;
};

// The cast holds only for a PassContext, so the passes must get this function and that context
// together. A failure of the host is returned unchanged and stops the pass.
api::status_t ApplyThroughHost(void* context, const NtfsLogStep& step) {
    auto* c = static_cast<PassContext*>(context);
    return c->host->Apply(step, c->redo, c->setDirty);
}

// Steps after the log's geometry is known: the NTFS client, its restart
// area, the dumps, the passes and the clean restart pages.
api::status_t Replay(CNtfsLogFile* log, INtfsLogHost* host, uint8_t clusterShift, NtfsRecoverResult* r) {
    api::ILog* out = log->GetLog();
    if (!log->SelectNtfsClient() && !log->CreateNtfsClient()) return API_ERR(out, api::ERR_INCONSISTENT);
    NtfsLogBuffer area;
    uint64_t restartLsn = 0;
    if (api::status_t st = log->ReadClientRestart(&area, &restartLsn)) return API_ERR(out, st);
    // Without a restart area of the client there is no checkpoint to start from. The result stays
    // as it was and the restart pages are not rewritten.
    if (!area) return api::OK;
    if (out) out->Print(api::LOG_D1, 8, "Lsn: [0x%llx 0x%llx]", ull{log->oldestLsn}, ull{log->currentLsn});
    // A restart area that names no checkpoint makes the analysis start at the LSN of that area
    // itself.
    const uint64_t checkpoint = NtfsGet64(area.Get() + NTFS_NRA_CHECKPOINT) ? NtfsGet64(area.Get() + NTFS_NRA_CHECKPOINT)
                                                                            : restartLsn;
    NtfsRecoveryTables tables;
    tables.mm = log->GetMemoryManager();
    tables.limit = log->logSize;
    tables.clusterShift = clusterShift;
    // At least 1, even when a cluster is larger than a log page. With 4096-byte pages, a shift of
    // 9 gives 8, a shift of 12 gives 1, and a shift of 16 gives 0, which is raised to 1.
    tables.clustersPerPage = log->pageSize >> clusterShift ? log->pageSize >> clusterShift : 1;
    if (api::status_t st = NtfsLoadDumps(log, area.Get(), &tables, log->pageSize < (1u << clusterShift))) return st;
    // The dumps may hold no open attributes, but the redo and undo passes look targets up in this
    // table without first asking whether it exists.
    if (!tables.openAttributes &&
        !NtfsRestartTableCreate(tables.mm, &tables.openAttributes, NTFS_OA_SIZE, 8))
        return API_ERR(out, api::ERR_NOMEMORY);
    if (out) {
        out->Print(api::LOG_D1, 8, "=========================");
        out->Print(api::LOG_D1, 8, "Start analysis from %llx", ull{checkpoint});
        out->Print(api::LOG_D1, 8, "=========================");
    }
    uint64_t redoLsn = 0;
    if (api::status_t st = NtfsAnalysisPass(log, checkpoint, &tables, &redoLsn)) return st;

    // Open attributes alone leave nothing to redo or roll back, so only dirty pages and
    // transactions make the journal count as not empty.
    if (AnyInUse(tables.dirtyPages) || AnyInUse(tables.transactions)) {
        if (out) out->Print(api::LOG_D1, 8, "NTFS journal is not empty!");
        r->empty = false;
        // Leaves before the host is called for the first time. The caller sees a journal that is
        // not empty, yet neither pending nor replayed.
        if (log->IsReadOnly()) {
            if (out) out->Print(api::LOG_D1, 8, "Journal is not empty => Mount in read-only mode");
            return api::OK;
        }
        // Set before the first call that may change the volume and cleared only after the clean
        // restart pages are written, so a failure anywhere between leaves it set.
        r->pending = true;
        if (api::status_t st = host->Prepare(&tables)) return API_ERR(out, st);
        // Redo comes first and covers the unfinished transactions too: their undo steps expect
        // pages on which those changes are present.
        PassContext redo{host, true, &r->setDirty};
        if (api::status_t st = NtfsRedoPass(log, tables, redoLsn, &ApplyThroughHost, &redo, &r->actions, &r->setDirty))
            return st;
        PassContext undo{host, false, &r->setDirty};
        if (api::status_t st = NtfsUndoPass(log, &tables, &ApplyThroughHost, &undo, &r->actions, &r->setDirty))
            return st;
        // Runs after both passes, so that the mirror is made from the final state and not from
        // changes about to be rolled back.
        if (api::status_t st = host->UpdateMirror()) return API_ERR(out, st);
        r->replayed = true;
    }
    // A read-only volume gets here only with an empty journal, since the other case has returned
    // above.
    if (log->IsReadOnly()) return api::OK;
    // From here on the log no longer asks for a replay, so this must stay the last write, after
    // every change has succeeded.
    if (api::status_t st = log->WriteCleanRestartPages()) return st;
    r->pending = false;
    return api::OK;
}

} // namespace

// Resets the result, picks the restart page, and either lays the log out afresh or loads it and
// finds its end. Both ways then pass the version check and Replay. The fields of r are meaningful
// on failure too: setDirty and pending may be set although an error is returned.
api::status_t NtfsRecoverLog(CNtfsLogFile* log, INtfsLogHost* host, uint8_t clusterShift, NtfsRecoverResult* r) {
    *r = NtfsRecoverResult{};
    api::ILog* out = log->GetLog();
    const uint64_t io = log->GetIoSize();
    // Whole 4096-byte pages only: 0x400FFF becomes 0x400000. A file too large for 32 bits is
    // capped at 0xFFFFF000, which is already a multiple of 4096.
    const uint32_t size = static_cast<uint32_t>(io > 0xFFFFFFFFull ? 0xFFFFF000u : io & ~uint64_t{4095});
    if (size < kMinLogSize) {
        if (out) out->Print(api::LOG_D1, 8, "Log file is too small %x", size);
        return API_ERR(out, api::ERR_INCONSISTENT);
    }
    NtfsRestartPage first;
    if (api::status_t st = log->FindRestartPage(size, true, &first)) return API_ERR(out, st);
    NtfsRestartPage* chosen = &first;
    NtfsRestartPage second;
    api::status_t status = api::OK;
    if (!first.found) {
        // Only a log that was never written may be initialised. One with content but no restart
        // area could hold changes that a fresh layout would lose, so it is refused.
        if (first.seenWritten) {
            if (out) out->Print(api::LOG_W, 0, "Log file has no restart area");
            return API_ERR(out, api::ERR_INCONSISTENT);
        }
        if (out) out->Print(api::LOG_I, 4, "Log file is not initialized");
        log->InitGeometry(size, 0, host->OpenLogCount(), false, false);
        // InitGeometry's outcome is judged by the restart area: if there is none, memory ran out.
        if (!log->restartArea) return API_ERR(out, api::ERR_NOMEMORY);
    } else {
        // The second search is needed only if the first one ended at the start of the file, where
        // another copy may be newer.
        if (first.offset == 0) {
            if (api::status_t st = log->FindRestartPage(size, false, &second)) return API_ERR(out, st);
            // The higher LSN wins, and a tie keeps the first page.
            if (second.found && second.lsn > first.lsn) {
                bool keep = false;
                if (first.checkDisk) {
                    NtfsLogBuffer page;
                    // A first page left by a disk checker stays chosen despite its lower LSN if
                    // the page at 4096 carries the same mark. A failed read counts as no mark, and
                    // the buffer is looked at only after a successful one.
                    keep = log->ReadPage(4096, &page, true, nullptr) == api::OK && NtfsGet32(page.Get()) == NTFS_LOG_CHKD;
                }
                if (!keep) chosen = &second;
            }
        }
        DumpRestartPage(out, *chosen);
        const uint8_t* p = chosen->page.Get();
        const uint8_t* ra = chosen->validArea ? p + NtfsGet16(p + NTFS_RP_RESTART_OFF) : nullptr;
        if (!chosen->checkDisk && !ra) {
            if (out) out->Print(api::LOG_W, 0, "Log file has no valid restart area");
            return API_ERR(out, api::ERR_INCONSISTENT);
        }
        // ra can be null only when checkDisk is set, and then the right-hand test is not
        // evaluated. Keep this order.
        if (chosen->checkDisk || NtfsGet16(ra + NTFS_RA_USE_LIST) == NTFS_LOG_NO_CLIENT) {
            // Closed cleanly, or taken over by a disk checker: laid out afresh.
            const uint32_t count = ra ? NtfsGet32(ra + NTFS_RA_OPEN_LOG_COUNT) : host->OpenLogCount();
            uint32_t fill = kFreshFill;
            bool noFill = false, wrapped = false;
            // Compares the recorded file size with the present one. If 0x200000 was recorded and
            // the file now has 0x400000, fill becomes 0x200000. A recorded size of 0x400000 needs
            // no fill, and wrapped then depends on the single-page flag.
            if (ra && NtfsGet32(p + NTFS_RP_SYSTEM_PAGE) == 4096) {
                const uint64_t fileSize = NtfsGet64(ra + NTFS_RA_FILE_SIZE);
                if (fileSize < size) {
                    fill = static_cast<uint32_t>(fileSize < kFreshFill ? kFreshFill : fileSize);
                } else {
                    noFill = true;
                    wrapped = !(NtfsGet16(ra + NTFS_RA_FLAGS) & NTFS_RA_FLAG_SINGLE_PAGE);
                }
            }
            log->InitGeometry(size, chosen->lsn, count, wrapped, wrapped);
            if (!log->restartArea) return API_ERR(out, api::ERR_NOMEMORY);
            // A read-only volume keeps its log as it is; the layout is in memory only.
            if (!noFill && !log->IsReadOnly())
                if (api::status_t st = log->FillUnused(fill)) return API_ERR(out, st);
        } else {
            // Has to come before FindLastLsn and the version fields, which rely on the geometry
            // and versions taken from the chosen page.
            if (api::status_t st = log->LoadRestart(*chosen)) return st;
            r->version = uint32_t{log->minorVersion} | uint32_t{log->majorVersion} << 16;
            // Kept in status and not returned at once, because one of its errors is an accepted
            // outcome on a read-only volume.
            status = log->FindLastLsn();
            if (status == api::ERR_WRITEPROTECTED) {
                // Torn tails that only a write could repair: left for a writable mount.
                r->empty = false;
                if (out) out->Print(api::LOG_I, 4, "End of journal read. Actions 0. ");
                return api::OK;
            }
            if (status) return API_ERR(out, status);
        }
    }
    if (out) out->Print(api::LOG_I, 4, "$LogFile version %d.%d", log->majorVersion, log->minorVersion);
    // Major number in the high half, minor in the low: 1.0, 1.1 and 2.0 pass. With another version
    // the records cannot be relied on to mean the same, so it stops before Replay touches the
    // volume.
    const uint32_t version = uint32_t{log->majorVersion} << 16 | log->minorVersion;
    if (version != 0x10000 && version != 0x10001 && version != 0x20000) {
        r->setDirty = true;
        return API_ERR(out, api::ERR_NOTSUPPORTED);
    }
    status = Replay(log, host, clusterShift, r);
    // Printed for failures as well, which is why Replay's status is held back until after it. The
    // last word stays blank when the journal was not empty and was not replayed, as on a read-only
    // volume or after a failed pass.
    if (out)
        out->Print(api::LOG_I, 4, "End of journal read. Actions %x. %s", r->actions,
                   r->empty ? "empty" : r->replayed ? "replayed" : "");
    return status;
}

} // namespace VORN
