// The checker's own allocations outside the record pass (a log given its
// default size) reach $Bitmap as they happen, so that the later comparison
// of $Bitmap with the rebuilt map reports only what it found on the volume.
#include <cstring>
#include "checktrace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

bool NtfsLcnRuns::Add(uint32_t lcn, uint32_t length) {
    if (m_count == m_capacity) {
        const uint32_t capacity = m_capacity ? 2 * m_capacity : 16;
        auto* grown = static_cast<uint32_t*>(m_memMgr->Alloc(8ull * capacity, 0));
        if (!grown) return false;
        if (m_pairs) {
            std::memcpy(grown, m_pairs, 8ull * m_count);
            m_memMgr->Free(m_pairs);
        }
        m_pairs = grown;
        m_capacity = capacity;
    }
    m_pairs[2 * m_count] = lcn;
    m_pairs[2 * m_count + 1] = length;
    ++m_count;
    return true;
}

api::status_t NtfsLcnRuns::Collect(CAttribute* data) {
    return data->EnumRuns(
        [](uint32_t, uint32_t lcn, uint32_t length, void* context) -> api::status_t {
            if (lcn == CRunList::SPARSE_LCN) return api::OK;
            return static_cast<NtfsLcnRuns*>(context)->Add(lcn, length) ? api::OK : api::ERR_NOMEMORY;
        },
        this);
}

api::status_t CCheckNtfs::SyncBitmapRuns(const NtfsLcnRuns& runs) {
    // Under a memory limit $Bitmap is the cluster map by now.
    if (m_memoryLimit || !m_fix || runs.Count() == 0) return api::OK;
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(6, &st);
    if (!file) return CHK(st);
    // A $Bitmap of another shape is written whole by the bitmap phase.
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    if (!h || !h[NTFS_AH_NONRESIDENT] || (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) ||
        NtfsGet64(h + NTFS_AH_DATA_SIZE) != NtfsCheckBitmapBytes(m_totalClusters)) {
        file->Release();
        return api::OK;
    }
    CAttribute* data = nullptr;
    if ((st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false))) {
        file->Release();
        return CHK(st);
    }
    const uint64_t size = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
    for (uint32_t i = 0; i < runs.Count() && st == api::OK; ++i) {
        const uint64_t first = runs.Lcn(i), end = first + runs.Length(i);
        if (end > m_totalClusters) continue;
        // Whole bytes around the run: the in-memory bits of its clusters
        // replace those on disk, the other bits stay.
        const uint64_t from = first / 8, bytes = (end + 7) / 8 - from;
        if (from + bytes > size) continue;
        auto* disk = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
        if (!disk) st = api::ERR_NOMEMORY;
        uint64_t done = 0;
        if (st == api::OK && (st = data->Read(&from, disk, bytes, &done)) == api::OK && done != bytes)
            st = api::ERR_READ;
        bool differs = false;
        for (uint64_t c = first; st == api::OK && c < end; ++c) {
            const uint8_t bit = static_cast<uint8_t>(1u << (c & 7));
            uint8_t& byte = disk[c / 8 - from];
            const uint8_t was = byte;
            byte = m_clusterBitmap->IsUsed(c, 1) ? byte | bit : byte & ~bit;
            differs |= byte != was;
        }
        if (st == api::OK && differs && (st = data->Write(&from, disk, bytes, &done, false)) == api::OK && done != bytes)
            st = api::ERR_WRITE;
        if (disk) m_memMgr->Free(disk);
    }
    file->Release();
    return CHK(st);
}

api::status_t CCheckNtfs::UsedInDiskBitmap(const NtfsLcnRuns& runs, const NtfsLcnRuns& own, bool* used) {
    *used = false;
    // Under a memory limit $Bitmap is the cluster map the runs came from.
    if (m_memoryLimit || runs.Count() == 0) return api::OK;
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(6, &st);
    if (!file) return CHK(st);
    CAttribute* data = nullptr;
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    // A $Bitmap that cannot be read is rebuilt whole by the bitmap phase.
    if (!h || !h[NTFS_AH_NONRESIDENT] || file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false) != api::OK) {
        file->Release();
        return api::OK;
    }
    const uint64_t size = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
    auto owned = [&](uint64_t c) {
        for (uint32_t k = 0; k < own.Count(); ++k)
            if (c >= own.Lcn(k) && c < uint64_t{own.Lcn(k)} + own.Length(k)) return true;
        return false;
    };
    uint8_t byte = 0;
    uint64_t loaded = ~0ull;
    for (uint32_t i = 0; i < runs.Count() && st == api::OK && !*used; ++i) {
        const uint64_t end = uint64_t{runs.Lcn(i)} + runs.Length(i);
        for (uint64_t c = runs.Lcn(i); c < end && st == api::OK && !*used; ++c) {
            if (c / 8 >= size || owned(c)) continue;
            if (c / 8 != loaded) {
                uint64_t at = c / 8, done = 0;
                if ((st = data->Read(&at, &byte, 1, &done)) == api::OK && done != 1) st = api::ERR_READ;
                loaded = c / 8;
            }
            *used = st == api::OK && (byte >> (c & 7)) & 1;
        }
    }
    file->Release();
    return CHK(st);
}

} // namespace VORN
