// The copy of $MFT into one less fragmented area: new clusters for the whole
// $MFT in at most ten runs, the records copied, the $MFT data mapped onto
// them, the boot sector pointed at them and the old clusters freed.
//
// The input may carry a message sink as a raw address, as the control
// interface defines: control requests come only from code in the same
// process, never from file or peer data.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint32_t kMaxRuns = 10;
constexpr uint32_t kCopyBuffer = 2u << 20;

struct Extent {
    uint32_t lcn;
    uint32_t length;
};

// Allocated runs of a run list, in VCN order; false when more than capacity.
bool CollectRuns(const CRunList* runs, Extent* out, uint32_t capacity, uint32_t* count) {
    *count = 0;
    for (uint64_t i = 0; i < runs->GetCount(); ++i) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        if (!runs->GetRun(i, &vcn, &lcn, &length) || lcn == CRunList::SPARSE_LCN || length == 0) continue;
        if (*count < capacity) out[*count] = {lcn, length};
        ++*count;
    }
    return *count <= capacity;
}

} // namespace

api::status_t CFileSystemNtfs::OnMFTDefrag() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnMFTDefrag");
    api::IMessage* sink = nullptr;
    uint64_t identifier = 0;
    if (m_ctl.input && m_ctl.inputSize >= 16) {
        const auto* in = static_cast<const uint8_t*>(m_ctl.input);
        // An in-process address (see the head of this file).
        sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(NtfsGet64(in)));
        identifier = NtfsGet64(in + 8);
    }
    if (api::status_t st = CheckNothingOpen(sink)) return st;
    CAttribute* data = nullptr;
    if (api::status_t st = m_mftFile->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) return API_ERR(m_log, st);
    if (data->IsResident()) return API_ERR(m_log, api::ERR_INCONSISTENT);
    if (api::status_t st = data->LoadAllRuns()) return API_ERR(m_log, st);
    uint32_t oldCount = 0;
    (void)CollectRuns(data->GetRunList(), nullptr, 0, &oldCount);
    if (oldCount <= 1) {
        if (sink && identifier) (void)sink->Reserved11();
        else if (sink) sink->Print(1, "$MFT already consists of one fragmnet!");
        return api::OK;
    }
    // Everything pending goes to the records first: the copy takes them as they lie.
    if (api::status_t st = Flush(false)) return API_ERR(m_log, st);
    const uint64_t clusters = data->GetAllocatedClusters();
    if (clusters == 0 || clusters > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INCONSISTENT);

    m_clusterBitmap->SetZone(0, 0);
    Extent fresh[kMaxRuns + 1];
    uint32_t freshCount = 0;
    api::status_t st = api::OK;
    auto release = [&] {
        for (uint32_t i = 0; i < freshCount; ++i) m_clusterBitmap->MarkFree(fresh[i].lcn, fresh[i].length);
        freshCount = 0;
    };
    for (uint64_t left = clusters; left && st == api::OK;) {
        if (freshCount > kMaxRuns) break;
        uint32_t first = 0, got = 0;
        st = AllocateClusters(0, static_cast<uint32_t>(left), &first, &got, 1);
        if (st == api::OK && got == 0) st = api::ERR_FS_NOCLUSTERS;
        if (st == api::OK) {
            fresh[freshCount++] = {first, got};
            left -= got;
        }
    }
    const uint32_t newCount = freshCount;
    bool refuse = st != api::OK || newCount > kMaxRuns || newCount >= oldCount;
    if (!refuse && newCount >= 2) refuse = !sink || !identifier || sink->Reserved11() == 0;
    if (refuse) {
        release();
        (void)UpdateMftZone();
        if (sink) sink->Print(1, "NTFS is too fragmented.");
        return api::ERR_USERBREAK;
    }

    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(kCopyBuffer, 0));
    if (!buffer) {
        release();
        (void)UpdateMftZone();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    const uint64_t total = clusters;
    if (sink) sink->SetTotal(1, &total, "Copying MFT into new place...");
    const uint32_t piece = kCopyBuffer >> m_clusterShift;
    uint64_t vcn = 0;
    for (uint32_t r = 0; r < newCount && st == api::OK; ++r) {
        for (uint32_t done = 0; done < fresh[r].length && st == api::OK;) {
            const uint32_t n = fresh[r].length - done < piece ? fresh[r].length - done : piece;
            if (sink) {
                const uint64_t step = n;
                sink->AddPos(&step);
            }
            const uint64_t from = vcn << m_clusterShift, bytes = uint64_t{n} << m_clusterShift;
            const uint64_t to = uint64_t{fresh[r].lcn + done} << m_clusterShift;
            st = data->ReadWriteClusters(&from, buffer, bytes, false);
            if (st == api::OK) st = ReadWrite(&to, bytes, buffer, NTFS_IO_WRITE);
            done += n;
            vcn += n;
        }
    }
    m_memMgr->Free(buffer);
    if (st) {
        release();
        (void)UpdateMftZone();
        return API_ERR(m_log, st);
    }

    // The switch: the $MFT data maps onto the copy, then the boot sector
    // names it; the old clusters are freed last.
    CRunList previous(m_memMgr, CRunList::NO_LIMIT);
    if (!previous.Assign(*data->GetRunList())) {
        release();
        (void)UpdateMftZone();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    st = NtfsInUpdate(this, [&]() -> api::status_t {
        CRunList* runs = data->GetRunList();
        runs->Truncate(0);
        uint32_t at = 0;
        for (uint32_t r = 0; r < newCount; ++r) {
            if (!runs->Add(at, fresh[r].lcn, fresh[r].length) || !data->NoteNewRun(at, fresh[r].length))
                return api::ERR_NOMEMORY;
            at += fresh[r].length;
        }
        data->MarkDirty();
        if (api::status_t s = data->Save(m_mftFile)) return s;
        // The first records are written at the cluster the boot sector will name.
        m_mftLcn = fresh[0].lcn;
        m_mftFile->MarkDirty();
        m_mftFile->GetBase()->SetDirty();
        if (api::status_t s = m_mftFile->Flush(nullptr, 0)) return s;
        return UpdateBootSector();
    });
    if (st) {
        // The records still lie where the boot sector says: map them there again.
        data->GetRunList()->Assign(previous);
        uint32_t v = 0, lcn = 0, length = 0;
        if (previous.GetRun(0, &v, &lcn, &length)) m_mftLcn = lcn;
        (void)data->NoteNewRun(0, previous.GetEndVcn());
        data->MarkDirty();
        (void)data->Save(m_mftFile);
        release();
        (void)UpdateMftZone();
        return API_ERR(m_log, st);
    }
    for (uint64_t i = 0; i < previous.GetCount(); ++i) {
        uint32_t v = 0, lcn = 0, length = 0;
        if (previous.GetRun(i, &v, &lcn, &length) && lcn != CRunList::SPARSE_LCN) m_clusterBitmap->MarkFree(lcn, length);
    }
    m_state |= NTFS_STATE_MIRROR_STALE;
    (void)UpdateMftZone();
    if (api::status_t s = Flush(false)) return API_ERR(m_log, s);
    return api::OK;
}

} // namespace VORN
