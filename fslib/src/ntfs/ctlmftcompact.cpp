// MFT compaction: every file with a record at or above the smallest record
// count that holds all records in use moves below it (a dry run first),
// then the free tail of $MFT and of its bitmap is cut off.
//
// The input may carry a message sink as a raw address, as the control
// interface defines: control requests come only from code in the same
// process, never from file or peer data (the fuzz target leaves that field
// at zero).
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

uint64_t Bits(IBitmap* b) { return b->GetUsedCount() + b->GetFreeCount(); }

// Free records among records 24 and up.
uint64_t FreeAbove24(IBitmap* b) {
    const uint64_t count = Bits(b);
    if (count < NTFS_FIRST_HINT_RECORD + 1) return 0;
    uint64_t used = 0;
    if (b->GetUsedCountFrom(NTFS_FIRST_HINT_RECORD, &used) != api::OK) {
        used = 0;
        for (uint64_t i = NTFS_FIRST_HINT_RECORD; i < count; ++i) used += b->IsUsed(i, 1) ? 1 : 0;
    }
    return count - NTFS_FIRST_HINT_RECORD - used;
}

const char* Hex(char (&text)[24], uint64_t value) {
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

api::status_t CFileSystemNtfs::CheckNothingOpen(api::IMessage* sink) {
    // The root directory may stay open; nothing else may hold records that move.
    if (GetOpenCount(kOpenDirs) <= 1 && GetOpenCount(kOpenFiles) == 0 && GetOpenCount(kOpenEnums) == 0)
        return api::OK;
    if (sink) sink->Print(1, "This operation requires no opened files and/or direcrories.");
    return API_ERR(m_log, api::ERR_FS_BADSTATE);
}

api::status_t CFileSystemNtfs::OnMFTCompact() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnMFTCompact");
    api::IMessage* sink = nullptr;
    uint8_t options = 3;
    uint64_t identifier = 0;
    if (m_ctl.input && m_ctl.inputSize >= 24) {
        const auto* in = static_cast<const uint8_t*>(m_ctl.input);
        // An in-process address (see the head of this file).
        sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(NtfsGet64(in)));
        options = in[8];
        identifier = NtfsGet64(in + 16);
    }
    if (api::status_t st = CheckNothingOpen(sink)) return st;
    uint64_t stats[5] = {};
    const uint64_t count = Bits(m_mftBitmap);
    stats[0] = count;
    stats[1] = FreeAbove24(m_mftBitmap);
    if (sink && identifier && sink->Reserved11() == 0) return api::ERR_USERBREAK;
    char a[24], b[24];

    if ((options & 1) && count > NTFS_FIRST_HINT_RECORD) {
        if (stats[1] <= 1) {
            if (sink) sink->Print(1, "MFT is already compacted!");
        } else {
            const auto target = static_cast<uint32_t>(count - stats[1]);
            uint64_t toMove = 0;
            for (uint64_t i = target; i < count; ++i) toMove += m_mftBitmap->IsUsed(i, 1) ? 1 : 0;
            if (sink) {
                sink->Print(1, "Total MFT Records : 0x%s.", Hex(a, count));
                sink->Print(1, "Records to compact: 0x%s.", Hex(a, toMove));
                sink->SetTotal(1, &toMove, "Compacting MFT...");
            }
            SetRecordHint(NTFS_FIRST_HINT_RECORD);
            // Pending changes reach the records first: the moves read and rewrite them.
            if (api::status_t st = Flush(false)) return API_ERR(m_log, st);
            if (m_log) m_log->Print(api::LOG_D1, 4, "Compacting MFT: %x => %x", static_cast<uint32_t>(count), target);
            for (uint64_t i = target; i < count; ++i) {
                if (!m_mftBitmap->IsUsed(i, 1)) continue;
                if (sink && sink->IsBreak(0)) return api::ERR_USERBREAK;
                const auto number = static_cast<uint32_t>(i);
                CFileRecord* record = GetFileRecord(number);
                if (!record) return API_ERR(m_log, api::ERR_NOMEMORY);
                // A record already loaded (held, or kept for its unwritten changes) is taken as it is.
                if (!record->GetBase()->GetBuffer()) {
                    api::status_t st = record->Load(number);
                    const uint8_t* buffer = record->GetBase()->GetBuffer();
                    const uint64_t base = buffer ? NtfsGet64(buffer + NTFS_REC_BASE) & 0xFFFFFFFFFFFFull : 0;
                    if (st == api::ERR_INCONSISTENT && base) {
                        // A subrecord: its file moves it.
                        record->Release();
                        record = TakeRecord(static_cast<uint32_t>(base), &st);
                    }
                    if (st) {
                        if (record) record->Release();
                        return API_ERR(m_log, st);
                    }
                }
                uint64_t moved = 0;
                m_state |= NTFS_STATE_DROP_WRITES;
                api::status_t st = record->MoveRecord(sink, target, true, &moved);
                m_state &= ~NTFS_STATE_DROP_WRITES;
                if (st) {
                    if (sink) sink->Print(1, "Can't move up record 0x%s.", Hex(a, i));
                    record->ClearDirty();
                    record->Release();
                    return st;
                }
                st = NtfsInUpdate(this, [&]() -> api::status_t {
                    if (api::status_t s = record->MoveRecord(sink, target, false, &moved)) return s;
                    return record->Flush(nullptr, 0);
                });
                record->Release();
                if (st) return API_ERR(m_log, st);
                stats[2] += moved;
            }
            // The record zone was set aside while records moved: the next allocation finds a new one.
            m_mftBitmap->SetZone(0, 0);
        }
    }

    if (options & 2) {
        uint64_t r = count;
        while (r > NTFS_FIRST_HINT_RECORD && m_mftBitmap->IsFree(r - 1, 1)) --r;
        // Whole clusters of records, so that the data size stays the allocated size.
        const uint64_t perCluster = m_clusterSize > m_recordSize ? m_clusterSize >> m_recordShift : 1;
        r = (r + perCluster - 1) / perCluster * perCluster;
        if (r >= count) {
            if (sink) sink->Print(1, "No MFT space to truncate.");
        } else {
            if (sink) sink->Print(1, "Truncating MFT: 0x%s => 0x%s.", Hex(a, count), Hex(b, r));
            if (api::status_t st = TruncateMft(static_cast<uint32_t>(r))) return st;
        }
    }

    if (api::status_t st = Flush(false)) return API_ERR(m_log, st);
    stats[3] = Bits(m_mftBitmap);
    stats[4] = FreeAbove24(m_mftBitmap);
    if (sink && identifier && sink->Reserved11() == 0) return api::ERR_USERBREAK;
    if (m_ctl.output && m_ctl.outputSize >= 40) {
        auto* out = static_cast<uint8_t*>(m_ctl.output);
        for (int i = 0; i < 5; ++i) NtfsPut64(out + 8 * i, stats[i]);
        *m_ctl.returned = 40;
    }
    return api::OK;
}

api::status_t CFileSystemNtfs::TruncateMft(uint32_t records) {
    CAttribute* data = nullptr;
    CAttribute* bitmap = nullptr;
    api::status_t st = NtfsInUpdate(this, [&]() -> api::status_t {
        if (api::status_t s = m_mftFile->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) return s;
        const uint64_t bytes = uint64_t{records} << m_recordShift;
        const uint64_t initialized = NtfsGet64(data->GetHeader() + NTFS_AH_INIT_SIZE);
        if (api::status_t s = data->SetAllocatedSize(bytes, -2, false)) return s;
        uint8_t* h = data->GetHeader();
        NtfsPut64(h + NTFS_AH_DATA_SIZE, bytes);
        NtfsPut64(h + NTFS_AH_INIT_SIZE, initialized < bytes ? initialized : bytes);
        data->MarkDirty();
        uint64_t allocated = NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
        NtfsStandardInfoUpdate update;
        update.dataSize = &bytes;
        update.allocatedSize = &allocated;
        if (api::status_t s = m_mftFile->SetStandardInfo(update)) return s;
        m_mftBitmap->SetZone(0, 0);
        if (api::status_t s = m_mftBitmap->Resize(records)) return s;
        // The data slot stays open: the bitmap takes the other one.
        if (api::status_t s = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false)) return s;
        const uint64_t bitmapBytes = records > 0xFFFFFFF8u ? 0x20000000ull : ((uint64_t{records} + 7) / 8 + 7) & ~7ull;
        // Cut in place: the bitmap stays non-resident, as the mount requires.
        if (bitmap->IsResident()) return api::ERR_INCONSISTENT;
        const uint64_t bitmapInit = NtfsGet64(bitmap->GetHeader() + NTFS_AH_INIT_SIZE);
        if (api::status_t s = bitmap->SetAllocatedSize(bitmapBytes, -2, false)) return s;
        NtfsPut64(bitmap->GetHeader() + NTFS_AH_DATA_SIZE, bitmapBytes);
        NtfsPut64(bitmap->GetHeader() + NTFS_AH_INIT_SIZE, bitmapInit < bitmapBytes ? bitmapInit : bitmapBytes);
        bitmap->MarkDirty();
        if (api::status_t s = m_mftBitmap->Flush(&AttrBitmapStorage, bitmap)) return s;
        m_mftRecordsAllocated = static_cast<uint32_t>(allocated >> m_recordShift);
        if (m_mftRecordsInUse > records) m_mftRecordsInUse = records;
        if (api::status_t s = UpdateMftZone()) return s;
        m_state |= NTFS_STATE_MIRROR_STALE;
        if (api::status_t s = data->Save(m_mftFile)) return s;
        if (api::status_t s = bitmap->Save(m_mftFile)) return s;
        return m_mftFile->Flush(nullptr, 0);
    });
    return st ? API_ERR(m_log, st) : api::OK;
}

} // namespace VORN
