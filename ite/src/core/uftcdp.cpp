// Copy of changed byte ranges of files between two mounted volumes: the
// ranges come from the caller, one file after the other, and move through
// the work buffer by the volumes' own file interface; the target keeps its
// modification time.
#include <algorithm>
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/filetree.h"

namespace ite {

namespace {

// This is a lower bound: CopyCdpData grows a smaller work buffer to 1 MiB, while one that is
// already larger is used in full.
constexpr uint64_t kCdpBuffer = 1u << 20;

// Calls fn(offset, size) for each range of file i, in order; stops at the
// end, at a range that does not move on, or at the first failure of fn.
template <class F>
api::status_t ForEachRange(UFileTree::CdpRangeFn next, void* context, uint64_t i, F&& fn) {
    // from is the end of the last range passed to fn and the point the callback searches on from.
    // Answers (0, 4096) and (8192, 4096) move it from 0 to 4096 and then to 12288.
    for (uint64_t from = 0;;) {
        uint64_t offset = 0, size = 0;
        next(context, i, from, &offset, &size);
        // A range must end beyond from, or a repeated answer would keep the loop running forever.
        // The last test catches a sum that wrapped past 64 bits.
        if (size == 0 || offset + size <= from || offset + size < offset) return api::OK;
        const api::status_t st = fn(offset, size);
        if (st != api::OK) return st;
        from = offset + size;
    }
}

} // namespace

// Positions both handles once and then relies on each read and write to move them on, so nothing
// else may seek them during the copy. m_workSize must not be 0, which CopyCdpData ensures by
// growing the buffer first.
api::status_t UFileTree::CopyCdpRange(VORN::CVolume* target, VORN::FileHandle* from, VORN::FileHandle* to,
                                      uint64_t offset, uint64_t size) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "range o=0x%llx s=0x%llx", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(size));
    api::status_t st = m_volume->Seek(from, &offset, VORN::FS_SEEK_SET);
    if (st == api::OK) st = target->Seek(to, &offset, VORN::FS_SEEK_SET);
    if (st != api::OK) return API_ERR(m_log, st);
    for (uint64_t done = 0; done < size;) {
        // With a 1 MiB buffer, a range of 2.5 MiB goes through in pieces of 1, 1 and 0.5 MiB.
        const uint64_t want = std::min(m_workSize, size - done);
        uint64_t got = 0;
        st = m_volume->Read(&got, m_work, want, from);
        if (st != api::OK) return API_ERR(m_log, st);
        if (got != want && m_log)
            m_log->Print(api::LOG_T, 6, "!!! Offset 0x%llx: read 0x%lx != bsize 0x%lx",
                         static_cast<unsigned long long>(offset + done), static_cast<unsigned long>(got),
                         static_cast<unsigned long>(want));
        // After a short read the loop goes on with the rest, but a read of nothing would leave
        // done unchanged and repeat forever. The range then ends with OK.
        if (got == 0) break;
        uint64_t put = 0;
        st = target->Write(&put, m_work, got, to);
        if (st != api::OK) return API_ERR(m_log, st);
        if (m_msg) m_msg->AddPos(&got);
        done += got;
        // The break is checked after a piece is written, so a cancelled copy leaves the earlier
        // pieces in the target.
        if (IsBreak()) return API_ERR(m_log, api::ERR_USERBREAK);
    }
    return api::OK;
}

// Walks the ranges twice, first to add up the progress total and then to copy, so next must give
// the same answers both times for the two to agree. The first error ends the loop over the files.
api::status_t UFileTree::CopyCdpData(uint64_t count, FileLink** files, void* context, CdpRangeFn next) {
    if (!files || !next || !m_target) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "CopyCdpData %ld", static_cast<long>(count));
    if (m_workSize < kCdpBuffer) {
        const api::status_t st = GrowWork(kCdpBuffer);
        if (st != api::OK) return st;
    }
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i)
        (void)ForEachRange(next, context, i, [&](uint64_t, uint64_t size) {
            total += size;
            return api::OK;
        });
    if (m_msg) (void)m_msg->SetTotal(0x108, &total, "Copy changed blocks...");
    if (!m_volume) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    api::status_t st = m_target->OpenVorn(nullptr, false);
    if (st != api::OK) return API_ERR(m_log, st);
    VORN::CVolume* target = m_target->m_volume;
    for (uint64_t i = 0; i < count && st == api::OK; ++i) {
        FileLink* link = files[i];
        if (!link || !link->info) continue;
        // A file without a counterpart in the target tree is logged and skipped, not treated as an
        // error; its bytes stay in the announced total.
        FileLink* peer = FindPeerLink(m_target, FindComparedLink(link));
        if (!peer) {
            if (m_log) m_log->Print(api::LOG_I, 4, "!!! Cft file %ld not found\n", static_cast<long>(i));
            continue;
        }
        if (m_log)
            m_log->Print(api::LOG_T, 6, "Cft file %ld Id=0x%llx cId=0x%llx", static_cast<long>(i),
                         static_cast<unsigned long long>(link->info->id), static_cast<unsigned long long>(peer->info->id));
        VORN::FileHandle* from = nullptr;
        VORN::FileHandle* to = nullptr;
        st = m_volume->OpenFile(&from, api::ENC_UTF16, BuildLinkPath(link, false, ""), 0);
        if (st != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        st = target->OpenFile(&to, api::ENC_UTF16, m_target->BuildLinkPath(peer, false, ""), 0);
        // The break below bypasses the common close at the end of the loop body, so the source
        // handle has to be closed here.
        if (st != api::OK) {
            (void)m_volume->CloseFile(from);
            st = API_ERR(m_log, st);
            break;
        }
        // Zeroed so that writeTime stays 0 when GetInfo fills nothing in; the time is then not
        // written back.
        VORN::FSObjectInfo info{};
        st = to->file->GetInfo(&info);
        if (st != api::OK) st = API_ERR(m_log, st);
        if (st == api::OK)
            st = ForEachRange(next, context, i,
                              [&](uint64_t offset, uint64_t size) { return CopyCdpRange(target, from, to, offset, size); });
        // The copy keeps the target's modification time.
        if (info.writeTime) {
            // Runs even after a failed copy, since some data may already have been written, and
            // before the close because it needs the open handle. An earlier error in st takes
            // precedence over this one.
            const api::status_t ts = to->file->SetObjInfo(&info, VORN::FS_SET_WRITETIME);
            if (st == api::OK && ts != api::OK) st = API_ERR(m_log, ts);
        }
        (void)m_volume->CloseFile(from);
        const api::status_t cs = target->CloseFile(to);
        if (st == api::OK && cs != api::OK) st = API_ERR(m_log, cs);
    }
    return st;
}

} // namespace ite
