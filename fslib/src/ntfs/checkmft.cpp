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

// Upper bound, in bytes, for one step of the bitmap comparison in CheckMftBitmap. At one bit per
// record, 2 MiB covers 16,777,216 records.
constexpr uint32_t kMaxChunk = 2u << 20;
// A record load that must end the pass (the device went away).
constexpr api::status_t kDeviceGone = api::status_t(0xA0001033);

} // namespace

// Makes up to two tries, the second with m_mftLcn pointed at the mirror. $MFT and $Volume must
// both load within the same try, as a failure of either one moves on to the next. On false,
// *volumeFlags is left unwritten.
bool CCheckNtfs::ParseMftAndVolume(bool withLabel, uint16_t* volumeFlags) {
    // The second try overwrites m_mftLcn. It is put back after the loop on success and failure
    // alike, so the mirror's place is used only while parsing.
    const uint32_t mainLcn = m_mftLcn;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        if (attempt == 1) {
            if (m_log) m_log->Print(2, 0, "Impossible to parse main $MFT. Try to use MFT copy");
            m_mftLcn = m_mftMirrLcn;
        }
        // LoadMft runs only when no $MFT file is held, so the old one has to go before the mirror
        // can be read. A first try with withLabel set keeps and reuses a file already open.
        if (attempt == 1 || !withLabel) DropMftRecord();
        if (!m_mftFile && LoadMft(1) != api::OK) continue;
        CAttribute* data = m_mftFile->GetDataSlot();
        if (!data || !data->GetHeader()) continue;
        // Sizes in bytes become record numbers: with 1024-byte records (shift 10), a data size of
        // 0x40000 gives 256 records. The count comes from the data size and the capacity from the
        // allocated size, which may reach past the last record.
        m_recordCount = static_cast<uint32_t>(NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE) >> m_recordShift);
        m_recordCapacity = static_cast<uint32_t>(NtfsGet64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE) >> m_recordShift);
        // The work tables are sized by these counts: no more records than the volume holds.
        const uint64_t volumeRecords = m_volumeSize >> m_recordShift;
        if (m_recordCapacity > volumeRecords) m_recordCapacity = static_cast<uint32_t>(volumeRecords);
        if (m_recordCount > volumeRecords) m_recordCount = static_cast<uint32_t>(volumeRecords);
        // The $Volume record held from the first try is read again at the
        // mirror's place; the record itself is mended by the system-record pass.
        if (attempt == 1 && m_volumeFile) (void)m_volumeFile->Load(3);
        if (LoadVolume() != api::OK) {
            if (m_log) m_log->Print(2, 0, "Impossible to parse main $Volume. Try to use MFT copy");
            continue;
        }
        ok = true;
        if (attempt == 1) m_volumeFromMirror = 1;
    }
    m_mftLcn = mainLcn;
    if (!ok) return false;
    *volumeFlags = (m_state & NTFS_STATE_DIRTY_ON_DISK) ? 1 : 0;
    auto* raw = reinterpret_cast<uint8_t*>(&m_result);
    // The version holds major and minor in one byte each: 0x301 is stored as 3 and 1.
    raw[NTFS_RESULT_MAJOR] = static_cast<uint8_t>(m_ntfsVersion >> 8);
    raw[NTFS_RESULT_MINOR] = static_cast<uint8_t>(m_ntfsVersion);
    if (withLabel && m_label && m_labelLength)
        m_sink->Print(1, "Volume label is: %s.", NameToText(m_label, m_labelLength, nullptr));
    return true;
}

// Walks the records in number order, handing base records to CheckOneRecord and only noting
// extension records. A damaged or unreadable record is reported and skipped, while a stop request,
// a lost device or a lack of memory ends the pass.
api::status_t CCheckNtfs::CheckRecords(bool* changed) {
    *changed = false;
    DropReadAhead(); // the device may have been written past this object since
    m_extensionSet.Clear();
    const uint32_t bootBytes = MakeBootFile(nullptr, m_bootImage, m_clusterShift, m_upcaseFlavour > 1 ? 6 : 5);
    // Rounded up to whole clusters: with 4096-byte clusters, 8192 bytes take 2 and 8193 take 3.
    // The sum is made in 64 bits so that it cannot wrap.
    m_bootClusters = static_cast<uint32_t>((uint64_t{bootBytes} + m_clusterSize - 1) >> m_clusterShift);
    if (m_bootClusters > m_totalClusters) m_bootClusters = m_totalClusters;
    // A memory limit needs a usable $Bitmap, because VerifyBitmapWindows compares against it after
    // the pass. The window starts out as the whole volume.
    if (m_memoryLimit) {
        if (!IsBitmapDataUsable()) {
            m_sink->Print(1, "Can not use memory limit 'cause $Bitmap is not valid.");
            return CHK(api::ERR_INVALIDARG);
        }
        m_windowStart = 0;
        m_windowEnd = m_totalClusters;
    }
    // The boot clusters are held as used while records 0 to 6 are checked, so that a claim on them
    // by one of these records meets clusters already taken.
    if (m_bootClusters) m_clusterBitmap->MarkUsed(0, m_bootClusters);
    const uint64_t total = m_recordCount;
    m_sink->SetTotal(1, &total, "Verifying %u records...", m_recordCount);

    CMftRecord record(m_memMgr, this);
    char hex[17];
    const uint64_t one = 1;
    for (uint32_t i = 0; i < m_recordCount; ++i) {
        m_sink->AddPos(&one);
        if (api::status_t st = AskStop()) return CHK(st);
        // Record 7 is $Boot, the rightful owner of these clusters. They are freed just before it
        // is checked, or its own claim would look like a second use.
        if (i == 7 && m_bootClusters && m_clusterBitmap->IsUsed(0, m_bootClusters))
            m_clusterBitmap->MarkFree(0, m_bootClusters);
        // Whatever $Boot did not claim is taken again before the remaining records are checked.
        // Clusters it did claim are already used and are left alone.
        if (i == 8)
            for (uint32_t c = 0; c < m_bootClusters; ++c)
                if (m_clusterBitmap->IsFree(c, 1)) m_clusterBitmap->MarkUsed(c, 1);
        const api::status_t st = record.Load(i);
        uint8_t* b = record.GetBuffer();
        // A failed fixup matters only if the record is marked in use. With m_fix the flag is
        // cleared and written at once; the record never reaches CheckOneRecord, so nothing it
        // describes is counted.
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
        // These two tests must come before the general one below, which would report a lost device
        // or a refused allocation as an unreadable record and carry on.
        if (st == kDeviceGone) return CHK(st);
        if (st == api::ERR_NOMEMORY || (st != api::OK && ShortOfMemory())) return CHK(api::ERR_NOMEMORY);
        if (st != api::OK) {
            m_sink->Print(1, "MFT Record 0x%s is unreadable.", U64ToHex(i, hex));
            AddResult64(NTFS_RESULT_UNREADABLE, 1);
            *changed = true;
            continue;
        }
        if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
        // Taken before the split below, so that extension records count towards the largest LSN
        // too.
        const uint64_t lsn = NtfsGet64(b + NTFS_REC_LSN);
        if (lsn > m_largestLsn) m_largestLsn = lsn;
        // An extension is checked through its base record. Whether a base claims it is known only
        // after the pass, so just its number is kept here.
        if (NtfsGet64(b + NTFS_REC_BASE) != 0) {
            if (!m_extensionSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
            continue;
        }
        bool recordChanged = false;
        if (api::status_t c = CheckOneRecord(&record, &recordChanged)) return CHK(c);
        *changed |= recordChanged;
    }
    // The order matters: a base may have a higher number than its extension, such as base 500
    // owning record 30, so orphans can be told only once every record has been seen.
    if (api::status_t st = ResolveCrossLinks(changed)) return CHK(st);
    if (m_memoryLimit)
        if (api::status_t st = VerifyBitmapWindows(changed)) return st;
    return DeleteOrphanExtensions(changed);
}

// Checks a base record in two stages, first by itself, then as a whole file with its attribute
// list and subrecords. It then collects the counters and sets that later passes use. The caller's
// record supplies the first-stage result, but the file's own copy is the one written.
api::status_t CCheckNtfs::CheckOneRecord(CMftRecord* record, bool* changed) {
    const uint32_t i = record->GetNumber();
    bool step = false;
    if (api::status_t st = record->Check(m_fix, m_sink, record, &step)) return CHK(st);
    *changed |= step;
    uint8_t* b = record->GetBuffer();
    // Tested again because the check above may have changed the flags. A record no longer in use
    // is not marked and adds nothing to the tables.
    if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) return api::OK;
    MarkRecordUsed(i);

    // The whole file: the base record as checked so far, its list and subrecords.
    auto* file = static_cast<CFileRecord*>(m_memMgr->Alloc(sizeof(CFileRecord), api::MEM_ZERO));
    if (!file) return CHK(api::ERR_NOMEMORY);
    ::new (file) CFileRecord(m_memMgr, this);
    // The file was built by placement new in a block from the manager, so its destructor and the
    // Free must both be run by hand. Doing it here covers each of the early returns below.
    struct Owner {
        api::IMemoryManager* mm;
        CFileRecord* file;
        ~Owner() {
            file->~CFileRecord();
            mm->Free(file);
        }
    } owner{m_memMgr, file};
    CMftRecord* base = file->GetBase();
    // Load comes first and the copy second: the load reads the record as stored, and the copy then
    // lays the first stage's corrections over it. The other way round they would be lost.
    if (api::status_t st = base->Load(i)) return CHK(st);
    std::memcpy(base->GetBuffer(), b, GetRecordSize());
    if (api::status_t st = file->CheckRecords(m_sink, m_fix, true, &step)) return CHK(st);
    *changed |= step;
    // From here on b points at the file's own buffer, so the link count and flags read below
    // include what CheckRecords changed.
    b = base->GetBuffer();
    m_linkCounters[i] = NtfsGet16(b + NTFS_REC_LINK_COUNT);
    if (m_linkCounters[i] == 0 && !m_unlinkedSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);

    bool hasData = false, hasEa = false, hasIndex = false;
    char nameText[512] = "";
    bool haveName = false, nameIsDos = false;
    uint32_t nameParent = 0;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor)) {
        const uint32_t type = NtfsGet32(h);
        const bool resident = !h[NTFS_AH_NONRESIDENT];
        const uint32_t valueLength = resident ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : 0;
        const uint8_t* value = resident ? h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET) : nullptr;
        // Added in 64 bits: offset 0x18 with length 0xFFFFFFF0 would wrap to 8 in 32 bits and seem
        // to fit. Values are read below only when this holds.
        const bool valueInside = resident && uint64_t{NtfsGet16(h + NTFS_AH_VALUE_OFFSET)} + valueLength <= NtfsGet32(h + 4);
        switch (type) {
        case 0x10:
            // The USN is 8 bytes at offset 0x40, so it ends at byte 72; shorter values of older
            // layouts do not have it.
            if (m_ntfsVersion >= 0x300 && valueInside && valueLength >= 72) {
                const uint64_t usn = NtfsGet64(value + 0x40);
                if (usn > m_largestUsn) m_largestUsn = usn;
            }
            break;
        case 0x30:
            // Stops at 0xFFFF instead of wrapping, since zero is read below as having no name at
            // all.
            if (m_nameCounters[i] != 0xFFFF) ++m_nameCounters[i];
            // A DOS name is kept only until another name turns up; the first name of another kind
            // stays. The minimum of 68 bytes covers the length and namespace bytes at 0x40 and
            // 0x41.
            if (valueInside && valueLength >= 68 && (!haveName || nameIsDos)) {
                const uint32_t units = value[0x40];
                // The name's characters must lie inside the value: 5 units need 66 + 10 = 76
                // bytes. The count is a single byte, so it cannot exceed the 255 units of the
                // buffer.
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
        case 0xC0:
            if (m_ntfsVersion >= 0x300 && h[NTFS_AH_NAME_LENGTH] == 0 && !m_reparseSet.Add(i, 1))
                return CHK(api::ERR_NOMEMORY);
            break;
        case 0x80:
            if (h[NTFS_AH_NAME_LENGTH] == 0) {
                hasData = true;
                // Record 1 is $MFTMirr. Its size, rounded up to whole clusters, tells how many
                // records are mirrored: 4096 bytes on 64 KiB clusters with 1 KiB records give 64.
                // Results below 4 or above the larger of 4 and one cluster's worth leave
                // m_mirrorRecords as it was.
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
        // The skip option only keeps the record out of the set; it is still counted in the result.
        if (!(m_optionBits & NTFS_CHECK_SKIP_EA) && !m_eaSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
        AddResult64(NTFS_RESULT_EA_RECORDS, 1);
    }
    const bool directory = (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_DIRECTORY) != 0;
    // Records 0 to 15 are exempt, as are directories. From version 3.0 so are files whose parent
    // is record 11, $Extend, because metadata files there can lack an unnamed data attribute.
    if (i > 15 && !directory && !hasData) {
        if (!(m_ntfsVersion >= 0x300 && haveName && nameParent == 11)) {
            char hex[17];
            if (haveName) m_sink->Print(1, "File 0x%s (%s) does not contain data attribute.", U64ToHex(i, hex), nameText);
            else m_sink->Print(1, "File 0x%s does not contain data attribute.", U64ToHex(i, hex));
            if (!m_noDataSet.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
        }
    }
    // Nothing is altered here; a record above 16 without a name is only reported to the caller as
    // a change.
    if (i > 16 && m_nameCounters[i] == 0) *changed = true;
    if (m_fix) {
        if (api::status_t st = file->WriteChecked()) return CHK(st);
    }
    // The file's copy has replaced this one, so the caller's older copy must not stay pending for
    // writing. Without m_fix the corrections are dropped here.
    record->ClearDirty();
    return api::OK;
}

// Relies on the finished record pass: an extension whose bit in m_mftBitmap is still free was
// claimed by no base record. Without m_fix orphans are counted and reported but left in place.
api::status_t CCheckNtfs::DeleteOrphanExtensions(bool* changed) {
    uint32_t found = 0;
    char hex[17];
    CMftRecord record(m_memMgr, this);
    uint32_t value = 0;
    for (bool more = m_extensionSet.FirstValue(&value); more; more = m_extensionSet.NextValue(&value)) {
        if (!m_mftBitmap->IsFree(value, 1)) continue;
        ++found;
        // Limits the output: 25 orphans give ten single lines, one notice at the eleventh and the
        // total at the end.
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

// Brings the $MFT bitmap in line with m_mftBitmap. A missing or unsuitable attribute is created
// anew, a short one is grown, and one of sufficient size is compared first. Only a comparison
// without differences returns early as unchanged; the other cases go on to a full rewrite when
// m_fix is set.
api::status_t CCheckNtfs::CheckMftBitmap(bool* changed) {
    *changed = false;
    if (!m_mftFile) return CHK(api::ERR_INCONSISTENT);
    CAttribute* bitmap = nullptr;
    api::status_t st = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false);
    // A missing attribute is no error here; it leaves h null and leads to the creation below.
    if (st != api::OK && st != api::ERR_NOFILEEXISTS) return CHK(st);
    const uint8_t* h = st == api::OK && bitmap ? bitmap->GetHeader() : nullptr;
    // One bit per capacity record, rounded up to a multiple of 8 bytes: 100 records need 13 bytes,
    // so 16. The cap of 0x20000000 bytes holds 2^32 bits, enough for any 32-bit record number.
    const uint64_t needed = m_recordCapacity > 0xFFFFFFF8u ? 0x20000000ull
                                                           : ((uint64_t{m_recordCapacity} + 7) / 8 + 7) & ~7ull;
    if (h && (!h[NTFS_AH_NONRESIDENT] || (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED))) {
        *changed = true;
        if (m_fix) {
            m_sink->Print(1, "Deleting incorrect $MFT bitmap attribute.");
            if ((st = m_mftFile->DeleteAttribute(0xB0, nullptr, 0, nullptr))) return CHK(st);
        }
        h = nullptr;
    }
    const uint64_t size = h ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : 0;
    if (!h) {
        // A new one from the formatter's builder, filled from the records found in use.
        *changed = true;
        if (m_fix) {
            if ((st = m_mftFile->AddNonResident(0xB0, nullptr, 0, false, needed, nullptr)))
                return CHK(st == api::ERR_FS_NOCLUSTERS ? api::ERR_NOMEMORY : st);
            // Opened again because bitmap may be null or still refer to the attribute just
            // deleted.
            if ((st = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false))) return CHK(st);
        }
    } else if (size >= needed) {
        CRangeList freeUsed(m_memMgr), usedFree(m_memMgr);
        const uint32_t chunk = m_memoryLimit ? 4096 : static_cast<uint32_t>(needed < kMaxChunk ? needed : kMaxChunk);
        bool listed = false;
        if ((st = CompareBitmap(bitmap, m_mftBitmap, 0, m_recordCapacity, chunk, &freeUsed, &usedFree, false, &listed)))
            return CHK(st);
        // Empty lists mean a match only if listed is set. Otherwise the differences are not known
        // in detail, and the bitmap is rewritten without printing them.
        if (listed && freeUsed.GetRangeCount() == 0 && usedFree.GetRangeCount() == 0) return api::OK;
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        if (listed) {
            static const char* const kTexts[6] = {
                "0x%s records are free but marked as used.", "Record 0x%s is free but marked as used.",
                "Records 0x%s - 0x%s are free but marked as used.", "0x%s records are used but marked as free.",
                "Record 0x%s is used but marked as free.", "Records 0x%s - 0x%s are used but marked as free."};
            PrintDifferences(&freeUsed, &usedFree, kTexts);
        }
    } else if (m_fix) {
        // Too short: grown to the needed size, then written whole.
        if ((st = bitmap->SetAllocatedSize(needed, 0, false))) return CHK(st);
    }
    if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
    *changed = true;
    m_sink->Print(1, "Correcting $MFT bitmap data.");
    // Must come before the write: without m_fix the attribute may be missing or still too short at
    // this point.
    if (!m_fix) return api::OK;
    // The bits are written first, then the attribute is saved into the $MFT file, and the flush
    // comes last so that it includes the saved attribute.
    if ((st = WriteBitmap(bitmap, m_mftBitmap, 0, m_recordCapacity, 4096, 0))) return CHK(st);
    if ((st = bitmap->Save(m_mftFile))) return CHK(st);
    if ((st = m_mftFile->Flush(nullptr, 0))) return CHK(st);
    return api::OK;
}

} // namespace VORN
