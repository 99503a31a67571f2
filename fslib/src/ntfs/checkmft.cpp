// The checker's work on the master file table: finding $MFT and $Volume
// (with the mirror as fall-back), the pass over every record that rebuilds
// the record and cluster allocation, orphaned extension records, and the
// comparison of the $MFT bitmap with the records found in use.
#include "checktrace.h"
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

constexpr uint32_t kMaxChunk = 2u << 20;
// A record load that must end the pass (the device went away).
constexpr api::status_t kDeviceGone = api::status_t(0xA0001033);

bool IsDataType(uint32_t type) { return type == 0x80 || type == 0xE0 || type >= 0x100; }

// The record's attributes through its own header walk (the record may be
// one the volume's file objects would refuse).
uint8_t* Next(CMftRecord* r, const uint8_t* h) { return r->NextAttribute(h); }

} // namespace

bool CCheckNtfs::ParseMftAndVolume(bool withLabel, uint16_t* volumeFlags) {
    const uint32_t mainLcn = m_mftLcn;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        if (attempt == 1) {
            if (m_log) m_log->Print(2, 0, "Impossible to parse main $MFT. Try to use MFT copy");
            m_mftLcn = m_mftMirrLcn;
        }
        if (m_mftFile && (attempt == 1 || !withLabel)) {
            CFileRecord* mft = m_mftFile;
            m_mftFile = nullptr;
            ForgetFileRecord(mft);
            mft->~CFileRecord();
            m_memMgr->Free(mft);
        }
        if (!m_mftFile && LoadMft(1) != api::OK) continue;
        CAttribute* data = m_mftFile->GetDataSlot();
        if (!data || !data->GetHeader()) continue;
        m_recordCount = static_cast<uint32_t>(NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE) >> m_recordShift);
        m_recordCapacity = static_cast<uint32_t>(NtfsGet64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE) >> m_recordShift);
        // The work tables are sized by these counts: no more records than the volume holds.
        const uint64_t volumeRecords = m_volumeSize >> m_recordShift;
        if (m_recordCapacity > volumeRecords) m_recordCapacity = static_cast<uint32_t>(volumeRecords);
        if (m_recordCount > volumeRecords) m_recordCount = static_cast<uint32_t>(volumeRecords);
        if (LoadVolume() != api::OK) {
            if (m_log) m_log->Print(2, 0, "Impossible to parse main $Volume. Try to use MFT copy");
            continue;
        }
        ok = true;
    }
    m_mftLcn = mainLcn;
    if (!ok) return false;
    *volumeFlags = (m_state & NTFS_STATE_DIRTY_ON_DISK) ? 1 : 0;
    auto* raw = reinterpret_cast<uint8_t*>(&m_result);
    raw[NTFS_RESULT_MAJOR] = static_cast<uint8_t>(m_ntfsVersion >> 8);
    raw[NTFS_RESULT_MINOR] = static_cast<uint8_t>(m_ntfsVersion);
    if (withLabel && m_label && m_labelLength)
        m_sink->Print(1, "Volume label is: %s.", NameToText(m_label, m_labelLength, nullptr));
    return true;
}

api::status_t CCheckNtfs::CheckRecords(bool* changed) {
    *changed = false;
    m_extensionSet.Clear();
    const uint32_t bootBytes = MakeBootFile(nullptr, m_bootImage, m_clusterShift, m_upcaseFlavour > 1 ? 6 : 5);
    m_bootClusters = static_cast<uint32_t>((uint64_t{bootBytes} + m_clusterSize - 1) >> m_clusterShift);
    if (m_bootClusters > m_totalClusters) m_bootClusters = m_totalClusters;
    if (m_bootClusters) m_clusterBitmap->MarkUsed(0, m_bootClusters);
    const uint64_t total = m_recordCount;
    m_sink->SetTotal(1, &total, "Verifying %u records...", m_recordCount);

    CMftRecord record(m_memMgr, this);
    char hex[17];
    const uint64_t one = 1;
    for (uint32_t i = 0; i < m_recordCount; ++i) {
        m_sink->AddPos(&one);
        if (api::status_t st = AskStop()) return CHK(st);
        if (i == 7 && m_bootClusters && m_clusterBitmap->IsUsed(0, m_bootClusters))
            m_clusterBitmap->MarkFree(0, m_bootClusters);
        if (i == 8)
            for (uint32_t c = 0; c < m_bootClusters; ++c)
                if (m_clusterBitmap->IsFree(c, 1)) m_clusterBitmap->MarkUsed(c, 1);
        const api::status_t st = record.Load(i);
        uint8_t* b = record.GetBuffer();
        if (st == api::ERR_INCONSISTENT) {
            if (!b || !(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
            m_sink->Print(1, "MFT Record 0x%s is corrupt (fixup).", U64ToHex(i, hex));
            *changed = true;
            if (m_fix) {
                NtfsPut16(b + NTFS_REC_FLAGS, NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE);
                record.SetDirty();
                if (api::status_t w = record.Write()) return CHK(w);
            }
            continue;
        }
        if (st == kDeviceGone) return CHK(st);
        if (st != api::OK) {
            m_sink->Print(1, "MFT Record 0x%s is unreadable.", U64ToHex(i, hex));
            AddResult64(NTFS_RESULT_UNREADABLE, 1);
            *changed = true;
            continue;
        }
        if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
        const uint64_t lsn = NtfsGet64(b + NTFS_REC_LSN);
        if (lsn > m_largestLsn) m_largestLsn = lsn;
        if (NtfsGet64(b + NTFS_REC_BASE) != 0) {
            if (!m_extensionSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
            continue;
        }
        bool recordChanged = false;
        if (api::status_t c = CheckOneRecord(&record, &recordChanged)) return CHK(c);
        *changed |= recordChanged;
    }
    if (api::status_t st = ResolveCrossLinks(changed)) return CHK(st);
    return DeleteOrphanExtensions(changed);
}

api::status_t CCheckNtfs::CheckOneRecord(CMftRecord* record, bool* changed) {
    const uint32_t i = record->GetNumber();
    bool step = false;
    if (api::status_t st = record->Check(m_fix, m_sink, record, &step)) return CHK(st);
    *changed |= step;
    uint8_t* b = record->GetBuffer();
    if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) return api::OK;
    MarkRecordUsed(i);

    bool hasList = false;
    for (const uint8_t* h = Next(record, nullptr); h; h = Next(record, h)) hasList |= NtfsGet32(h) == 0x20;
    CFileRecord* file = nullptr;
    if (hasList) {
        file = static_cast<CFileRecord*>(m_memMgr->Alloc(sizeof(CFileRecord), api::MEM_ZERO));
        if (!file) return CHK(api::ERR_NOMEMORY);
        ::new (file) CFileRecord(m_memMgr, this);
        api::status_t st = CheckListedFile(file, record, &step);
        *changed |= step;
        file->~CFileRecord();
        m_memMgr->Free(file);
        if (st) return CHK(st);
    } else {
        if (api::status_t st = record->CheckRuns(m_fix, m_sink, record, &step)) return CHK(st);
        *changed |= step;
        if (api::status_t st = record->AdjustInstanceTags(nullptr, m_fix, m_sink)) return CHK(st);
    }

    m_linkCounters[i] = NtfsGet16(b + NTFS_REC_LINK_COUNT);
    if (m_linkCounters[i] == 0 && !m_unlinkedSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);

    bool hasData = false, hasEa = false, hasIndex = false;
    char nameText[512] = "";
    bool haveName = false, nameIsDos = false;
    uint32_t nameParent = 0;
    for (const uint8_t* h = Next(record, nullptr); h; h = Next(record, h)) {
        const uint32_t type = NtfsGet32(h);
        const bool resident = !h[NTFS_AH_NONRESIDENT];
        const uint32_t valueLength = resident ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : 0;
        const uint8_t* value = resident ? h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET) : nullptr;
        const bool valueInside = resident && uint64_t{NtfsGet16(h + NTFS_AH_VALUE_OFFSET)} + valueLength <= NtfsGet32(h + 4);
        switch (type) {
        case 0x10:
            if (m_ntfsVersion >= 0x300 && valueInside && valueLength >= 72) {
                const uint64_t usn = NtfsGet64(value + 0x40);
                if (usn > m_largestUsn) m_largestUsn = usn;
            }
            break;
        case 0x30:
            if (m_nameCounters[i] != 0xFFFF) ++m_nameCounters[i];
            if (valueInside && valueLength >= 68 && (!haveName || nameIsDos)) {
                const uint32_t units = value[0x40];
                if (0x42 + 2ull * units <= valueLength) {
                    uint16_t name[255];
                    for (uint32_t k = 0; k < units; ++k) name[k] = NtfsGet16(value + 0x42 + 2 * k);
                    char* text = nameText;
                    const char* t = NameToText(name, units, nullptr);
                    std::strncpy(text, t ? t : "", sizeof(nameText) - 1);
                    haveName = true;
                    nameIsDos = value[0x41] == 2;
                    nameParent = NtfsGet32(value);
                }
            }
            break;
        case 0x40:
            if (m_ntfsVersion >= 0x300 && !m_objIdSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
            break;
        case 0x80:
            if (h[NTFS_AH_NAME_LENGTH] == 0) {
                hasData = true;
                if (i == 1) {
                    const uint64_t size = resident ? valueLength : NtfsGet64(h + NTFS_AH_DATA_SIZE);
                    const uint64_t mirror = ((size + m_clusterMask) & ~uint64_t{m_clusterMask}) >> m_recordShift;
                    const uint64_t perCluster = m_clusterSize >> m_recordShift;
                    if (mirror >= 4 && mirror <= (perCluster > 4 ? perCluster : 4))
                        m_mirrorRecords = static_cast<uint32_t>(mirror);
                }
            }
            break;
        case 0x90:
        case 0xA0:
            hasIndex = true;
            break;
        case 0xD0:
        case 0xE0:
            hasEa = true;
            break;
        default:
            break;
        }
    }
    if (hasIndex && m_indexRecords->IsFree(i, 1)) m_indexRecords->MarkUsed(i, 1);
    if (hasEa) {
        if (!(m_optionBits & NTFS_CHECK_SKIP_EA) && !m_eaSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
        AddResult64(NTFS_RESULT_EA_RECORDS, 1);
    }
    const bool directory = (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_DIRECTORY) != 0;
    // A file whose data lies in its subrecords was counted there.
    if (i > 15 && !directory && !hasData && !hasList) {
        if (!(m_ntfsVersion >= 0x300 && haveName && nameParent == 11)) {
            char hex[17];
            if (haveName) m_sink->Print(1, "File 0x%s (%s) does not contain data attribute.", U64ToHex(i, hex), nameText);
            else m_sink->Print(1, "File 0x%s does not contain data attribute.", U64ToHex(i, hex));
            if (!m_noDataSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
        }
    }
    if (i > 16 && m_nameCounters[i] == 0 && !hasList) *changed = true;
    if (m_fix) {
        if (api::status_t st = record->Write()) return CHK(st);
    } else {
        record->ClearDirty();
    }
    return api::OK;
}

api::status_t CCheckNtfs::CheckListedFile(CFileRecord* file, CMftRecord* base, bool* changed) {
    *changed = false;
    char hex[17];
    const uint32_t number = base->GetNumber();
    api::status_t st = file->Load(number);
    if (st == api::ERR_NOMEMORY) return CHK(st);
    CAttrList* list = st == api::OK ? file->GetAttrList() : nullptr;
    if (!list) {
        // The list cannot be read: nothing in the subrecords can be reached
        // from here, so their clusters are left as $Bitmap has them.
        m_sink->Print(1, "Unreadable attribute list.");
        *changed = true;
        return base->CheckRuns(m_fix, m_sink, base, changed);
    }
    // The records the list names, each once.
    uint32_t records[256];
    uint32_t recordCount = 0;
    records[recordCount++] = number;
    for (const uint8_t* e = list->Next(nullptr); e; e = list->Next(e)) {
        const uint32_t r = NtfsGet32(e + NTFS_AL_RECORD);
        bool known = false;
        for (uint32_t k = 0; k < recordCount && !known; ++k) known = records[k] == r;
        if (known) continue;
        CMftRecord* sub = nullptr;
        const api::status_t sst = file->GetSubrecord(r, &sub);
        if (sst == api::ERR_NOMEMORY) return CHK(sst);
        if (sst != api::OK || !sub || !(NtfsGet16(sub->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) {
            m_sink->Print(1, "Deleting corrupt attribute list entry with type code 0x%x in file 0x%x. No record entry point to.",
                          NtfsGet32(e), r);
            *changed = true;
            continue;
        }
        bool step = false;
        if (api::status_t c = sub->Check(m_fix, m_sink, file->GetBase(), &step)) return CHK(c);
        *changed |= step;
        if (!(NtfsGet16(sub->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
        MarkRecordUsed(r);
        if (recordCount < sizeof(records) / sizeof(records[0])) records[recordCount++] = r;
    }

    bool hasData = false;
    uint64_t dataBytes = 0, otherBytes = 0;
    const uint32_t total = m_totalClusters;
    char name[256];
    for (uint32_t k = 0; k < recordCount; ++k) {
        CMftRecord* r = nullptr;
        if (file->GetSubrecord(records[k], &r) != api::OK || !r) continue;
        for (const uint8_t* h = r->NextAttribute(nullptr); h; h = r->NextAttribute(h)) {
            const uint32_t type = NtfsGet32(h);
            const bool data = number >= 16 && IsDataType(type);
            hasData |= data;
            if (!h[NTFS_AH_NONRESIDENT]) continue;
            const uint64_t lowest = NtfsGet64(h + NTFS_AH_LOWEST_VCN), highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
            const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH), pairs = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
            if (lowest == 0) (data ? dataBytes : otherBytes) += NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
            if (highest == ~uint64_t{0} || lowest > highest || highest > 0xFFFFFFFFull) continue;
            CRunList runs(m_memMgr, CRunList::NO_LIMIT);
            bool outside = false;
            const api::status_t ust = pairs < length ? UnPackRuns(&runs, lowest, lowest, highest, h + pairs, length - pairs,
                                                                   m_log, &total, &outside, nullptr)
                                                     : api::ERR_INCONSISTENT;
            if (ust == api::ERR_NOMEMORY) return CHK(ust);
            uint32_t marked = 0;
            const char* what = ust != api::OK || outside ? "failed to unpack runs"
                               : MarkRuns(&runs, static_cast<uint32_t>(lowest), static_cast<uint32_t>(highest), false,
                                          &marked) != api::OK
                                   ? "cross-link"
                                   : nullptr;
            if (what) {
                // The segment stays: its list entry and the other segments
                // still describe the file's data.
                m_sink->Print(1, "Attribute 0x%x %s error \"%s\"", type, NtfsAttrNameText(this, h, name), what);
                m_sink->Print(1, "File 0x%s is left as it is.", U64ToHex(records[k], hex));
                *changed = true;
            }
        }
    }
    if (*changed && m_fix)
        if (api::status_t f = file->Flush(nullptr, 0)) return CHK(f);
    return OnBadRecord(NTFS_HOOK_STATISTICS, number, hasData ? 1 : 0, dataBytes, otherBytes, 0);
}

api::status_t CCheckNtfs::DeleteOrphanExtensions(bool* changed) {
    uint32_t found = 0;
    char hex[17];
    CMftRecord record(m_memMgr, this);
    uint32_t value = 0;
    for (bool more = m_extensionSet.FirstValue(&value); more; more = m_extensionSet.NextValue(&value)) {
        if (!m_mftBitmap->IsFree(value, 1)) continue;
        ++found;
        if (found <= 10) m_sink->Print(1, "Deleting orphan record 0x%s.", U64ToHex(value, hex));
        else if (found == 11) m_sink->Print(1, "Skipping further messages about deleted orphan records.");
        *changed = true;
        if (!m_fix) continue;
        if (api::status_t st = record.Load(value)) return CHK(st);
        uint8_t* b = record.GetBuffer();
        NtfsPut16(b + NTFS_REC_FLAGS, NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE);
        record.SetDirty();
        if (api::status_t st = record.Write()) return CHK(st);
    }
    if (found > 10) m_sink->Print(1, "Total deleted orphan records %u.", found);
    return api::OK;
}

api::status_t CCheckNtfs::CheckMftBitmap(bool* changed) {
    *changed = false;
    CAttribute* bitmap = nullptr;
    api::status_t st = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false);
    const uint8_t* h = st == api::OK && bitmap ? bitmap->GetHeader() : nullptr;
    const uint64_t needed = m_recordCapacity > 0xFFFFFFF8u ? 0x20000000ull
                                                           : ((uint64_t{m_recordCapacity} + 7) / 8 + 7) & ~7ull;
    if (!h || !h[NTFS_AH_NONRESIDENT] || (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)) {
        // Rebuilding the attribute needs the formatter's builders.
        *changed = true;
        m_sink->Print(1, "Deleting incorrect $MFT bitmap attribute.");
        m_sink->Print(1, "Correcting $MFT bitmap data.");
        return api::OK;
    }
    const uint64_t size = NtfsGet64(h + NTFS_AH_DATA_SIZE);
    const uint64_t bits = size * 8 < m_recordCapacity ? size * 8 : m_recordCapacity;
    if (size >= needed) {
        CRangeList freeUsed(m_memMgr), usedFree(m_memMgr);
        const uint32_t chunk = m_memoryLimit ? 4096 : static_cast<uint32_t>(needed < kMaxChunk ? needed : kMaxChunk);
        const bool listed = CompareBitmap(bitmap, m_mftBitmap, bits, chunk, &freeUsed, &usedFree);
        if (listed && freeUsed.GetRangeCount() == 0 && usedFree.GetRangeCount() == 0) return api::OK;
        if (listed) {
            static const char* const kTexts[6] = {
                "0x%s records are free but marked as used.", "Record 0x%s is free but marked as used.",
                "Records 0x%s - 0x%s are free but marked as used.", "0x%s records are used but marked as free.",
                "Record 0x%s is used but marked as free.", "Records 0x%s - 0x%s are used but marked as free."};
            PrintDifferences(&freeUsed, &usedFree, kTexts);
        }
    }
    *changed = true;
    m_sink->Print(1, "Correcting $MFT bitmap data.");
    if (!m_fix) return api::OK;
    if (size < needed) return api::OK; // growing the attribute needs the formatter's builders
    if (api::status_t w = WriteBitmap(bitmap, m_mftBitmap, bits, 4096)) return CHK(w);
    return api::OK;
}

} // namespace VORN
