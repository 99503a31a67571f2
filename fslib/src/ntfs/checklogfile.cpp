// The checker's $LogFile step: a log of an unusual size, one asked to be
// resized or one spread over an attribute list gets the default size; every
// log left is emptied (all 0xFF) when fixing; a log without clusters is built
// again.
#include <cstring>
#include "checktrace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"

namespace VORN {

namespace {

constexpr uint64_t kLogKeptMin = 0x800000;      // 8 MiB
constexpr uint64_t kLogKeptMax = 0xFFFFFFFFull; // below 4 GiB
constexpr uint32_t kLogFillChunk = 0x200000;    // 2 MiB
constexpr uint16_t kResizeLog = 0x0002;         // $Volume flag: resize the log
constexpr uint32_t kLogHeadBytes = 16;
constexpr uint32_t kVolumeInfoMin = 12;
constexpr uint32_t kVolumeFlagsAt = 10;

} // namespace

api::status_t CCheckNtfs::FillLog(CFileRecord* file, CAttribute* data, bool resized) {
    const uint64_t size = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
    // Chunks already empty are not written again: a clean volume checked
    // with fix stays untouched.
    auto* chunk = static_cast<uint8_t*>(m_memMgr->Alloc(kLogFillChunk, 0));
    if (!chunk) return CHK(api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint64_t at = 0; at < size && st == api::OK; at += kLogFillChunk) {
        const uint64_t n = size - at < kLogFillChunk ? size - at : kLogFillChunk;
        uint64_t done = 0;
        const bool empty = data->Read(&at, chunk, n, &done) == api::OK && done == n &&
                           chunk[0] == 0xFF && std::memcmp(chunk, chunk + 1, n - 1) == 0; // each byte equals the next
        if (!empty) {
            // The read buffer becomes the fill: the same one write per chunk
            // as a fill of it, without a second buffer.
            std::memset(chunk, 0xFF, n);
            st = data->Write(&at, chunk, n, &done, true);
            resized = true;
        }
    }
    m_memMgr->Free(chunk);
    if (st || !resized) return CHK(st);
    if ((st = data->Save(file))) return CHK(st);
    return CHK(file->Flush(GetRootFile(), 0));
}

api::status_t CCheckNtfs::CheckLogFile(uint16_t volumeFlags, bool* changed) {
    *changed = false;
    const uint64_t defaultSize = NtfsDefaultLogSize(m_volumeSize, 0);
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(2, &st);
    if (!file) return CHK(st);
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    CAttribute* data = nullptr;
    if (h && h[NTFS_AH_NONRESIDENT]) {
        if ((st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false))) {
            file->Release();
            return CHK(st);
        }
        const bool listed = file->GetAttrList() != nullptr;
        const uint64_t size = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
        const bool resize = listed || (volumeFlags & kResizeLog) || size < kLogKeptMin || size > kLogKeptMax;
        // The clusters the log leaves and takes; $Bitmap follows them.
        NtfsLcnRuns moved(m_memMgr);
        if (m_fix && resize) st = moved.Collect(data);
        bool filled = false;
        if (listed) {
            m_sink->Print(1, "Attribute list found in the $LogFile.");
            *changed = true;
            if (m_fix && st == api::OK) st = data->SetAllocatedSize(0, 0, false);
            // Written again without it once every entry names the base record.
            if (m_fix && st == api::OK) file->GetAttrList()->GetAttribute()->MarkDirty();
        }
        if (resize) {
            m_sink->Print(1, "Resizing $LogFile.");
            if (m_fix && st == api::OK) {
                // Growing takes clusters the rebuilt cluster map shows free;
                // they must be free in $Bitmap on disk too, or the log stays
                // within the clusters it holds (nothing is written before).
                const uint64_t held = NtfsGet64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE);
                st = data->SetAllocatedSize(defaultSize, 0, false);
                if (st == api::OK && defaultSize > held) {
                    NtfsLcnRuns grown(m_memMgr);
                    bool taken = false;
                    // The runs are read from the pairs that Save packs (in memory only).
                    if ((st = data->Save(file)) == api::OK && (st = grown.Collect(data)) == api::OK)
                        st = UsedInDiskBitmap(grown, moved, &taken);
                    if (st == api::OK && taken) st = api::ERR_FS_NOCLUSTERS;
                }
                if (st == api::ERR_FS_NOCLUSTERS && held && (st = data->SetAllocatedSize(held, 0, false)) == api::OK)
                    st = data->Save(file);
                if (st == api::OK) st = FillLog(file, data, NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE) != size || listed);
                if (st == api::OK) st = moved.Collect(data);
                if (st == api::OK && (st = SyncBitmapRuns(moved)) != api::OK) {
                    file->Release();
                    return CHK(st);
                }
                filled = st == api::OK;
            }
            if (st != api::OK && listed) {
                // Nothing of the new log was written: the record on disk
                // still describes the old one.
                m_sink->Print(1, "Can't fix $LogFile.");
                file->Release();
                return CHK(st);
            }
            st = api::OK;
        }
        m_result.journalBytes = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
        if (m_fix && !filled && !(m_optionBits & NTFS_CHECK_SKIP_EA)) st = FillLog(file, data, false);
        file->Release();
        return CHK(st);
    }
    // A log without clusters is no log: an error, and with fix a new one.
    m_sink->Print(1, "Correct $LogFile.");
    *changed = true;
    if (!m_fix) {
        file->Release();
        return api::OK;
    }
    if ((st = ReleaseForRebuild(file)) == api::OK && (st = CreateLogFile(static_cast<uint32_t>(defaultSize), file)) == api::OK)
        st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
    if (st == api::OK && (!data->GetHeader() || data->IsResident())) st = api::ERR_INCONSISTENT;
    if (st == api::OK) st = ResetLogFile(file);
    if (st == api::OK) st = file->Flush(GetRootFile(), 0);
    if (st == api::OK) m_result.journalBytes = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
    file->Release();
    return CHK(st);
}

uint16_t CCheckNtfs::VolumeInfoFlags() {
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(3, &st);
    if (!file) return 0;
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x70, nullptr, 0, nullptr, nullptr);
    uint16_t flags = 0;
    if (h && !h[NTFS_AH_NONRESIDENT] && NtfsGet32(h + NTFS_AH_VALUE_LENGTH) >= kVolumeInfoMin &&
        uint64_t{NtfsGet16(h + NTFS_AH_VALUE_OFFSET)} + kVolumeInfoMin <= NtfsGet32(h + NTFS_AH_LENGTH))
        flags = NtfsGet16(h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET) + kVolumeFlagsAt);
    file->Release();
    return flags;
}

api::status_t CCheckNtfs::CheckLogReadable() {
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(2, &st);
    if (!file) return CHK(st);
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    uint8_t head[kLogHeadBytes];
    uint64_t read = 0, at = 0;
    if (!h || !h[NTFS_AH_NONRESIDENT]) st = api::ERR_INVALIDARG;
    else if ((st = file->ReadAttribute(0x80, nullptr, 0, nullptr, &at, head, sizeof(head), &read)) == api::OK &&
             read != sizeof(head))
        st = api::ERR_INVALIDARG;
    file->Release();
    return CHK(st);
}

} // namespace VORN
