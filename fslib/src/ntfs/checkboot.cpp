// The checker's $Boot step: the boot file's data must be plain clusters of
// the volume that start at cluster 0; otherwise it is made again there from
// the boot sector.
#include "checktrace.h"
#include <cstring>
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsruns.h"

namespace VORN {

api::status_t CCheckNtfs::CheckBoot(bool* changed) {
    *changed = false;
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(7, &st);
    if (!file) return CHK(st);
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    bool good = h && h[NTFS_AH_NONRESIDENT] && !(NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) &&
                NtfsGet64(h + NTFS_AH_LOWEST_VCN) == 0;
    if (good) {
        // Every run decodes and lies inside the volume; the first is cluster 0.
        const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH), at = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
        CRunList runs(m_memMgr, CRunList::NO_LIMIT);
        bool outside = false;
        good = at < length &&
               UnPackRuns(&runs, 0, 0, NtfsGet64(h + NTFS_AH_HIGHEST_VCN), h + at, length - at, m_log, &m_totalClusters,
                          &outside, nullptr) == api::OK &&
               !outside;
        uint32_t start = 0, lcn = 0, clusters = 0;
        good = good && runs.GetRun(0, &start, &lcn, &clusters) && start == 0 && lcn == 0;
    }
    if (good) {
        file->Release();
        return api::OK;
    }
    *changed = true;
    m_sink->Print(1, "Correcting $Boot data.");
    if (m_fix) {
        PrepareBuilders();
        const uint32_t generation = m_target.bootCode;
        const uint32_t bytes = MakeBootFile(nullptr, m_bootImage, m_clusterShift, generation);
        auto* contents = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{bytes} + NTFS_BOOT_SIZE, 0));
        uint8_t* boot = contents ? contents + bytes : nullptr;
        if (!contents) st = api::ERR_NOMEMORY;
        // The boot sector as the device has it; the fields the checker
        // corrects are written with it at the end.
        uint64_t zero = 0;
        if (st == api::OK) st = ReadWrite(&zero, NTFS_BOOT_SIZE, boot, NTFS_IO_READ);
        if (st == api::OK) st = ReleaseForRebuild(file);
        if (st == api::OK) st = CreateBoot(bytes, file);
        CAttribute* data = nullptr;
        if (st == api::OK) st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
        if (st == api::OK) {
            MakeBootFile(contents, boot, m_clusterShift, generation);
            uint64_t done = 0;
            st = data->Write(&zero, contents, bytes, &done, false);
            if (st == api::OK && done != bytes) st = api::ERR_WRITE;
        }
        if (st == api::OK) st = data->Save(file);
        if (st == api::OK) st = file->Flush(nullptr, 0);
        if (contents) m_memMgr->Free(contents);
    }
    file->Release();
    return CHK(st);
}

} // namespace VORN
