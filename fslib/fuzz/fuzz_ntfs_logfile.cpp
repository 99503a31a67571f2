// $LogFile: restart pages, record pages and log records of a log taken from
// the input from its first 4096-aligned "RSTR" page on (so whole images seed
// it), at most 4 MiB: the restart-page scan, the geometry of the restart
// area, the client restart area, the dumped tables, the three record walks,
// the loading of the dumps, the analysis, redo and undo passes (each
// operation applied to a scratch record or page) and the end-of-log scan with
// its repairs; and the whole recovery as the mount runs it.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"
#include "fslib/ntfslogrecovery.h"

using namespace VORN;

namespace {

// Visits at most limit records of a chain, checking each one.
void Walk(CNtfsLogFile& log, uint64_t lsn, uint32_t mode, uint32_t limit) {
    NtfsLogRecordContext ctx;
    if (log.OpenRecord(lsn, mode, &ctx) != api::OK) return;
    for (uint32_t i = 0; i < limit && lsn; ++i) {
        const uint8_t* h = ctx.header.Get();
        if (NtfsCheckLogRecord(ctx.data, ctx.DataLength(), NtfsGet32(h + NTFS_LR_TRANSACTION), NTFS_OA_SIZE, nullptr)) {
            const uint8_t* payload = nullptr;
            uint32_t length = 0;
            if (NtfsLogRecordPayload(ctx.data, ctx.DataLength(), true, &payload, &length) && length) {
                (void)NtfsLogOpName(NtfsGet16(ctx.data));
                volatile uint8_t sink = payload[length - 1];
                (void)sink;
            }
        }
        if (log.ReadNextRecord(&ctx, &lsn) != api::OK) return;
    }
}

// Every operation of the passes applied to a scratch MFT record or page.
api::status_t ApplyToScratch(void*, const NtfsLogStep& step) {
    std::vector<uint8_t> target(NtfsLogOpOnPage(step.action.op) ? 4096 : 1024, 0);
    const NtfsLogGeometry geometry{1024, 12, 0x4000};
    if (NtfsLogOpOnPage(step.action.op)) {
        (void)NtfsApplyToPage(target.data(), static_cast<uint32_t>(target.size()), step.action, {0xA0, 0}, geometry,
                              nullptr);
    } else {
        NtfsApplyEffect effect;
        (void)NtfsApplyToFileRecord(target.data(), step.action, geometry, nullptr, &effect);
    }
    return api::OK;
}

// The dumps, the analysis from the checkpoint and the redo and undo passes.
void Recover(CNtfsLogFile& log, core::TMemMgr* mm, const uint8_t* area, uint64_t checkpoint, uint32_t logSize) {
    NtfsRecoveryTables tables;
    tables.mm = mm;
    tables.limit = logSize;
    if (NtfsLoadDumps(&log, area, &tables, true) != api::OK) return;
    uint64_t redo = 0;
    if (NtfsAnalysisPass(&log, checkpoint, &tables, &redo) != api::OK) return;
    uint32_t actions = 0;
    bool dirty = false;
    if (NtfsRedoPass(&log, tables, redo, &ApplyToScratch, nullptr, &actions, &dirty) != api::OK) return;
    (void)NtfsUndoPass(&log, &tables, &ApplyToScratch, nullptr, &actions, &dirty);
}

// The whole recovery as the mount runs it, each operation applied to scratch.
class ScratchHost final : public INtfsLogHost {
public:
    uint32_t OpenLogCount() override { return 7; }
    api::status_t Prepare(NtfsRecoveryTables*) override { return api::OK; }
    api::status_t Apply(const NtfsLogStep& step, bool, bool*) override { return ApplyToScratch(nullptr, step); }
    api::status_t UpdateMirror() override { return api::OK; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t start = 0;
    for (size_t at = 0; at + 4 <= size; at += 4096) {
        if (!std::memcmp(data + at, "RSTR", 4)) {
            start = at;
            break;
        }
    }
    std::vector<uint8_t> bytes(data + start, data + start + std::min<size_t>(size - start, 4u << 20));
    if (bytes.size() < 0x40000) bytes.resize(0x40000, 0xFF);
    core::TMemMgr mm(nullptr, 0);
    {
        std::vector<uint8_t> copy = bytes;
        CNtfsLogMemIo whole(copy.data(), copy.size());
        CNtfsLogFile recovering(&mm, nullptr, &whole, copy.size(), false);
        ScratchHost host;
        NtfsRecoverResult result;
        (void)NtfsRecoverLog(&recovering, &host, 12, &result);
    }
    CNtfsLogMemIo io(bytes.data(), bytes.size());
    CNtfsLogFile log(&mm, nullptr, &io, bytes.size(), false);
    NtfsRestartPage first, second;
    const uint32_t logSize = static_cast<uint32_t>(bytes.size());
    if (log.FindRestartPage(logSize, true, &first) != api::OK || !first.found) return 0;
    (void)log.FindRestartPage(logSize, false, &second);
    NtfsRestartPage& chosen = second.found && second.lsn > first.lsn ? second : first;
    if (log.LoadRestart(chosen) != api::OK) return 0;
    (void)log.SelectNtfsClient();

    NtfsLogBuffer area;
    uint64_t restartLsn = 0;
    if (log.ReadClientRestart(&area, &restartLsn) == api::OK && area) {
        const uint8_t* a = area.Get();
        const bool v0 = NtfsGet32(a + NTFS_NRA_MAJOR) == 0;
        for (uint32_t at : {NTFS_NRA_OPEN_ATTRIBUTES, NTFS_NRA_DIRTY_PAGES, NTFS_NRA_TRANSACTIONS}) {
            NtfsLogRecordContext dump;
            if (log.OpenRecord(NtfsGet64(a + at), NTFS_WALK_PREVIOUS, &dump) != api::OK) continue;
            const uint32_t length = dump.DataLength();
            const uint32_t transaction = NtfsGet32(dump.header.Get() + NTFS_LR_TRANSACTION);
            if (!NtfsCheckLogRecord(dump.data, length, transaction, v0 ? NTFS_OA_V0_SIZE : NTFS_OA_SIZE, nullptr)) continue;
            const uint32_t redo = NtfsGet16(dump.data + NTFS_NLR_REDO_OFFSET);
            if (redo > length || !NtfsCheckRestartTable(dump.data + redo, length - redo, nullptr)) continue;
            NtfsLogBuffer table;
            if (!table.Allocate(&mm, length - redo)) continue;
            std::memcpy(table.Get(), dump.data + redo, length - redo);
            if (v0 && at == NTFS_NRA_DIRTY_PAGES) NtfsConvertDirtyPagesV0(table.Get());
            if (v0 && at == NTFS_NRA_OPEN_ATTRIBUTES) NtfsConvertOpenAttributesV0(table.Get());
            // The table as recovery changes it.
            const uint32_t entry = NtfsRestartTableAllocate(&table);
            (void)NtfsRestartTableTake(&table, NtfsGet32(table.Get() + NTFS_RT_LAST_FREE));
            if (entry) NtfsRestartTableFree(&table, entry);
            (void)NtfsRestartTableGrow(&mm, &table, 5, logSize);
            (void)NtfsRestartTableAllocate(&table);
        }
        const uint64_t checkpoint = NtfsGet64(a + NTFS_NRA_CHECKPOINT);
        Walk(log, checkpoint ? checkpoint : restartLsn, NTFS_WALK_FORWARD, 4096);
        Recover(log, &mm, a, checkpoint ? checkpoint : restartLsn, logSize);
    }
    Walk(log, log.currentLsn, NTFS_WALK_UNDO_NEXT, 4096);
    Walk(log, log.currentLsn, NTFS_WALK_PREVIOUS, 4096);
    (void)log.FindLastLsn();
    return 0;
}
