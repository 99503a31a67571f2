// The tables the NTFS client dumped into the log at its last checkpoint,
// loaded as the analysis pass's starting point. Each dump is a log record
// whose redo data is the table; it is checked before anything of it is used.
#include <algorithm>
#include <cstring>
#include <tuple>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogrecovery.h"

namespace VORN {

namespace {

using ull = unsigned long long;

// The redo data of the dump record at lsn, checked, copied into out (table:
// the restart table check too; out holds only the table's own bytes).
api::status_t ReadDump(CNtfsLogFile* log, uint64_t lsn, uint32_t entrySize, bool table, NtfsLogBuffer* out) {
    // The length check inside NtfsCheckLogRecord has to come before the redo offset is read, since
    // it proves that the record's fixed fields lie within the data.
    api::ILog* trace = log->GetLog();
    NtfsLogRecordContext ctx;
    if (api::status_t st = log->OpenRecord(lsn, NTFS_WALK_PREVIOUS, &ctx)) return API_ERR(trace, st);
    const uint32_t length = ctx.DataLength();
    // Dumps belong to no transaction: their id may be 0.
    const uint32_t id = NtfsGet32(ctx.header.Get() + NTFS_LR_TRANSACTION);
    // An id of 0 is swapped for NTFS_RT_HEADER, the smallest id the check accepts, so the rest of
    // the record is still tested. An id that is not 0 must pass as it stands.
    if (!NtfsCheckLogRecord(ctx.data, length, id ? id : NTFS_RT_HEADER, entrySize, trace))
        return API_ERR(trace, api::ERR_INCONSISTENT);
    // The dump runs from the redo offset to the end of the record data; the record's redo length
    // field is not consulted. An offset equal to the length gives an empty dump, which the table
    // check refuses but a names list may have.
    const uint32_t redo = NtfsGet16(ctx.data + NTFS_NLR_REDO_OFFSET);
    if (redo > length) return API_ERR(trace, api::ERR_INCONSISTENT);
    const uint8_t* bytes = ctx.data + redo;
    uint32_t size = length - redo;
    if (table) {
        if (!NtfsCheckRestartTable(bytes, size, trace)) return API_ERR(trace, api::ERR_INCONSISTENT);
        // NtfsCheckRestartTable has shown that header plus entries fit in the old size, so this
        // can only shrink it and drop the bytes after the last entry.
        size = NTFS_RT_HEADER + NtfsGet16(bytes + NTFS_RT_ENTRY_SIZE) * NtfsGet16(bytes + NTFS_RT_ENTRIES);
    }
    // Allocate zeroes the block, so the two extra bytes form a 16-bit zero after the data. A names
    // list of 40 bytes gets a 42-byte buffer, which leaves room for an ending entry at offset 40.
    if (!out->Allocate(log->GetMemoryManager(), size + 2)) return API_ERR(trace, api::ERR_NOMEMORY);
    std::memcpy(out->Get(), bytes, size);
    return api::OK;
}

// Hands f both the entry and its byte offset, the form in which log records refer to table
// entries. The table must have passed NtfsCheckRestartTable, because nothing is bounds-checked
// here.
template <typename F>
void ForEachInUse(uint8_t* t, F f) {
    const uint32_t size = NtfsGet16(t + NTFS_RT_ENTRY_SIZE), count = NtfsGet16(t + NTFS_RT_ENTRIES);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = NTFS_RT_HEADER + i * size;
        if (NtfsGet32(t + at) == NTFS_RT_ENTRY_USED) f(t + at, at);
    }
}

// Entries of the same target attribute and VCN become one: the earlier keeps
// the smaller oldest LSN, the later is freed. Sorted by (target, VCN, offset)
// so a table of any size merges in n log n.
bool MergeDirtyPages(api::IMemoryManager* mm, NtfsLogBuffer* table) {
    uint8_t* t = table->Get();
    const uint32_t count = NtfsGet16(t + NTFS_RT_IN_USE) ? NtfsGet16(t + NTFS_RT_ENTRIES) : 0;
    NtfsLogBuffer order;
    if (!order.Allocate(mm, 4 * count)) return false;
    auto* at = reinterpret_cast<uint32_t*>(order.Get());
    uint32_t n = 0;
    ForEachInUse(t, [&](uint8_t*, uint32_t offset) { at[n++] = offset; });
    // The offset as last part makes each key unique, so among equal pages the entry lowest in the
    // table sorts first and becomes the one kept.
    auto key = [t](uint32_t o) {
        return std::tuple(NtfsGet32(t + o + NTFS_DP_TARGET_ATTR), NtfsGet64(t + o + NTFS_DP_VCN), o);
    };
    std::sort(at, at + n, [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    // keep indexes the first entry of the current run of equal keys. If two entries share target
    // and VCN with oldest LSNs 900 and 700, the first ends up with 700 and the second is freed; a
    // third with another VCN then becomes the new keep.
    for (uint32_t i = 0, keep = 0; i < n; ++i) {
        uint8_t* e = t + at[i];
        if (i && std::get<0>(key(at[keep])) == NtfsGet32(e + NTFS_DP_TARGET_ATTR) &&
            std::get<1>(key(at[keep])) == NtfsGet64(e + NTFS_DP_VCN)) {
            uint8_t* first = t + at[keep];
            // The smaller LSN must survive, as redo has to start at the earliest change that may
            // not have reached the disk. It is copied before the entry is given up.
            if (NtfsGet64(e + NTFS_DP_OLDEST_LSN) < NtfsGet64(first + NTFS_DP_OLDEST_LSN))
                NtfsPut64(first + NTFS_DP_OLDEST_LSN, NtfsGet64(e + NTFS_DP_OLDEST_LSN));
            NtfsRestartTableFree(table, at[i]);
        } else {
            keep = i;
        }
    }
    return true;
}

// The names list of a dump: its used length up to the ending entry, walked
// within the bytes there are.
uint32_t NamesUsed(const NtfsLogBuffer& names) {
    const uint8_t* list = names.Get();
    // Leaves out the two spare bytes ReadDump added, so the result is at most the dump's own size
    // and a 16-bit zero still fits there.
    const uint32_t size = names.Size() - 2;
    uint32_t at = 0;
    // An entry is two 16-bit words, the name and two more bytes, so a name of 8 bytes takes 14. A
    // zero first word ends the list, and an entry that would run past the end is dropped with all
    // that follows it, without an error.
    while (at + 4 <= size && NtfsGet16(list + at)) {
        const uint32_t next = at + 6 + NtfsGet16(list + at + 2);
        if (next > size) break;
        at = next;
    }
    return at;
}

} // namespace

// A dump whose length in the area is 0 is skipped and its buffer left as it was. An error returns
// at once, with the tables loaded before it still in t.
api::status_t NtfsLoadDumps(CNtfsLogFile* log, const uint8_t* area, NtfsRecoveryTables* t, bool pageBelowCluster) {
    api::ILog* out = log->GetLog();
    const bool v0 = NtfsGet32(area + NTFS_NRA_MAJOR) == 0;
    // Must be set before the first ReadDump: the record check uses it for every dump, to test that
    // a target attribute is a whole number of entries into the open attribute table.
    t->openEntrySize = v0 ? NTFS_OA_V0_SIZE : NTFS_OA_SIZE;
    const uint64_t transactions = NtfsGet64(area + NTFS_NRA_TRANSACTIONS);
    if (NtfsGet32(area + NTFS_NRA_TRANSACTIONS_LEN)) {
        if (out) out->Print(api::LOG_D1, 8, "Read Transaction Table at %llx", ull{transactions});
        if (api::status_t st = ReadDump(log, transactions, t->openEntrySize, true, &t->transactions)) return st;
        // The restart table check accepts any entry size of at least 4, so each table needs its
        // own minimum here before its fields are read.
        if (NtfsGet16(t->transactions.Get() + NTFS_RT_ENTRY_SIZE) < NTFS_TE_SIZE) return API_ERR(out, api::ERR_INCONSISTENT);
        ForEachInUse(t->transactions.Get(), [&](uint8_t* e, uint32_t) {
            if (out)
                out->Print(api::LOG_D1, 8, "%x, %llx, %llx, undo=%llx, r=%x b=%x", e[NTFS_TE_STATE],
                           ull{NtfsGet64(e + NTFS_TE_FIRST_LSN)}, ull{NtfsGet64(e + NTFS_TE_PREV_LSN)},
                           ull{NtfsGet64(e + NTFS_TE_UNDO_NEXT)}, NtfsGet32(e + NTFS_TE_UNDO_RECORDS),
                           NtfsGet32(e + NTFS_TE_UNDO_BYTES));
        });
    }
    const uint64_t pages = NtfsGet64(area + NTFS_NRA_DIRTY_PAGES);
    if (NtfsGet32(area + NTFS_NRA_DIRTY_PAGES_LEN)) {
        if (out) out->Print(api::LOG_D1, 8, "Read Dirty Page Table at %llx", ull{pages});
        if (api::status_t st = ReadDump(log, pages, t->openEntrySize, true, &t->dirtyPages)) return st;
        // Version 0 entries carry extra bytes ahead of the VCN, so they need that much more room
        // to reach the LCN array.
        if (NtfsGet16(t->dirtyPages.Get() + NTFS_RT_ENTRY_SIZE) < NTFS_DP_LCNS + (v0 ? NTFS_DP_V0_GAP : 0))
            return API_ERR(out, api::ERR_INCONSISTENT);
        // Converting comes first because the merge and the printing below read the VCN and LCNs at
        // their newer offsets.
        if (v0) NtfsConvertDirtyPagesV0(t->dirtyPages.Get());
        // When a page is smaller than a cluster, several dirty pages can fall in one cluster and
        // so bring several entries with the same VCN.
        if (pageBelowCluster && !MergeDirtyPages(log->GetMemoryManager(), &t->dirtyPages))
            return API_ERR(out, api::ERR_NOMEMORY);
        // The number of 8-byte LCNs an entry has room for. The entry's own count may be larger, so
        // the loop below stops at whichever is smaller: a count of 8 with 5 slots prints five.
        const uint32_t slots = (NtfsGet16(t->dirtyPages.Get() + NTFS_RT_ENTRY_SIZE) - NTFS_DP_LCNS) / 8;
        ForEachInUse(t->dirtyPages.Get(), [&](uint8_t* e, uint32_t at) {
            const uint32_t count = NtfsGet32(e + NTFS_DP_LCN_COUNT);
            if (!out) return;
            if (!count || !slots) {
                out->Print(api::LOG_D1, 8, "!!!%zx: %x, %llx, vcn=%llx", size_t{at}, NtfsGet32(e + NTFS_DP_TARGET_ATTR),
                           ull{NtfsGet64(e + NTFS_DP_OLDEST_LSN)}, ull{NtfsGet64(e + NTFS_DP_VCN)});
                return;
            }
            out->Print(api::LOG_D1, 8, "%zx: %x, %llx, vcn=%llx (%x), Lcn[0]=%llx", size_t{at},
                       NtfsGet32(e + NTFS_DP_TARGET_ATTR), ull{NtfsGet64(e + NTFS_DP_OLDEST_LSN)},
                       ull{NtfsGet64(e + NTFS_DP_VCN)}, count, ull{NtfsGet64(e + NTFS_DP_LCNS)});
            for (uint32_t i = 1; i < count && i < slots; ++i)
                out->Print(api::LOG_D1, 8, "  Lcn[%u]=%llx", i, ull{NtfsGet64(e + NTFS_DP_LCNS + 8 * i)});
        });
    }
    const uint64_t names = NtfsGet64(area + NTFS_NRA_ATTRIBUTE_NAMES);
    if (NtfsGet32(area + NTFS_NRA_ATTRIBUTE_NAMES_LEN)) {
        if (out) out->Print(api::LOG_D1, 8, "Read Attribute Names at %llx", ull{names});
        if (api::status_t st = ReadDump(log, names, t->openEntrySize, false, &t->names)) return st;
        t->namesUsed = NamesUsed(t->names);
        // Ends the list after its last whole entry, so a list cut short by NamesUsed is still
        // properly terminated.
        NtfsPut16(t->names.Get() + t->namesUsed, 0);
    }
    const uint64_t open = NtfsGet64(area + NTFS_NRA_OPEN_ATTRIBUTES);
    if (NtfsGet32(area + NTFS_NRA_OPEN_ATTRIBUTES_LEN)) {
        if (out) out->Print(api::LOG_D1, 8, "Read Open Attribute Table at %llx", ull{open});
        if (api::status_t st = ReadDump(log, open, t->openEntrySize, true, &t->openAttributes)) return st;
        if (NtfsGet16(t->openAttributes.Get() + NTFS_RT_ENTRY_SIZE) < t->openEntrySize)
            return API_ERR(out, api::ERR_INCONSISTENT);
        if (v0) NtfsConvertOpenAttributesV0(t->openAttributes.Get());
        ForEachInUse(t->openAttributes.Get(), [&](uint8_t* e, uint32_t at) {
            uint32_t units = 0;
            (void)NtfsOpenAttributeName(*t, at, &units);
            // The kind, name length and pointer are set afresh rather than taken from the dump,
            // since a pointer saved in the log means nothing in this process. The names list is
            // loaded ahead of this table so that names can be looked up here.
            e[NTFS_OA_KIND] = units ? 2 : 0;
            NtfsPut16(e + NTFS_OA_NAME_LENGTH, static_cast<uint16_t>(units));
            NtfsPut64(e + NTFS_OA_POINTER, 0);
            if (out)
                out->Print(api::LOG_D1, 8, "%zx: %x r=%x, lsn=%llx", size_t{at}, NtfsGet32(e + NTFS_OA_TYPE),
                           static_cast<uint32_t>(NtfsGet64(e + NTFS_OA_FILE_REF)), ull{NtfsGet64(e + NTFS_OA_LSN)});
        });
    }
    return api::OK;
}

} // namespace VORN
