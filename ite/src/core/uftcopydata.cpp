// The data copy: copy runs move through one large buffer, read in
// ascending source order and written in list order (ascending target
// clusters), then the tails behind shorter valid lengths are zeroed and the
// deferred small writes drained straight through the target runs.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/fileinfoview.h"
#include "ite/filetree.h"

namespace ite {

inline constexpr uint64_t COPY_BUFFER_BYTES = 0x800000;
inline constexpr uint32_t COPY_BUFFER_RANGES = 128;

struct CopyBuffers {
    struct Entry {
        uint64_t source;   // byte offset on the source device
        uint64_t target;   // byte offset on the target device
        uint64_t length;
        uint64_t at;       // position in the buffer
        bool zero;         // no source: zero-filled (a separate flag, so offset 0 stays a real offset)
    };
    uint8_t* data = nullptr;
    uint64_t capacity = 0, used = 0;
    uint32_t count = 0;
    Entry entries[COPY_BUFFER_RANGES];
    uint32_t order[COPY_BUFFER_RANGES];
};

namespace {

api::status_t Flush(UFileTree* t, CopyBuffers* b, api::IDeviceRWBlock* src, api::IDeviceRWBlock* dst,
                    UFileTree::ParkFn park, void* parkContext, bool inPlace, api::ILog* log) {
    if (!b->count) return api::OK;
    for (uint32_t i = 0; i < b->count; ++i) b->order[i] = i;
    std::stable_sort(b->order, b->order + b->count,
                     [&](uint32_t x, uint32_t y) { return b->entries[x].source < b->entries[y].source; });
    // Reads in ascending source order, continuing ranges merged.
    for (uint32_t k = 0; k < b->count;) {
        CopyBuffers::Entry& e = b->entries[b->order[k]];
        if (e.zero) {
            std::memset(b->data + e.at, 0, e.length);
            ++k;
            continue;
        }
        uint64_t length = e.length;
        uint32_t j = k + 1;
        for (; j < b->count; ++j) {
            const CopyBuffers::Entry& f = b->entries[b->order[j]];
            if (f.zero || f.source != e.source + length || f.at != e.at + length) break;
            length += f.length;
        }
        const api::status_t st = src->ReadBytes(&e.source, b->data + e.at, length, 0);
        if (st != api::OK) return API_ERR(log, st);
        k = j;
    }
    // Writes in queue order, continuing ranges merged.
    for (uint32_t k = 0; k < b->count;) {
        const CopyBuffers::Entry& e = b->entries[k];
        uint64_t length = e.length;
        uint32_t j = k + 1;
        for (; j < b->count; ++j) {
            const CopyBuffers::Entry& f = b->entries[j];
            if (f.target != e.target + length || f.at != e.at + length) break;
            length += f.length;
        }
        if (inPlace && park) {
            const uint32_t ss = dst->GetSectorSize() ? dst->GetSectorSize() : 512;
            const api::status_t ps = park(parkContext, e.target / ss, (length + ss - 1) / ss);
            if (ps != api::OK) return API_ERR(log, ps);
        }
        const api::status_t st = dst->WriteBytes(&e.target, b->data + e.at, length, 0);
        if (st != api::OK) return API_ERR(log, st);
        k = j;
    }
    b->count = 0;
    b->used = 0;
    (void)t;
    return api::OK;
}

} // namespace

api::status_t UFileTree::RunCopyList() {
    SCopyList* list = m_copyList;
    api::IDeviceRWBlock* src = m_sourceDevice ? m_sourceDevice : m_current;
    if (!src) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_copy) {
        m_copy = static_cast<CopyBuffers*>(m_mm->Alloc(sizeof(CopyBuffers), api::MEM_ZERO));
        if (!m_copy) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    if (m_copy->capacity != COPY_BUFFER_BYTES) {
        m_mm->Free(m_copy->data);
        m_copy->capacity = 0;
        m_copy->data = static_cast<uint8_t*>(m_mm->Alloc(COPY_BUFFER_BYTES, 0));
        // Nothing is queued into a buffer that is not there.
        if (!m_copy->data) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_copy->capacity = COPY_BUFFER_BYTES;
    }
    m_copy->count = 0;
    m_copy->used = 0;
    const uint64_t srcBase = uint64_t(list->sourceCluster0) * m_sectorSize;
    const uint64_t dstBase = uint64_t(list->targetCluster0) * m_target->m_sectorSize + list->sectorShift * 512;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "sres=%x scls=%lx ss=%x dres=%x dcls=%lx ds=%x", list->sourceCluster0,
                     static_cast<unsigned long>(list->sourceClusterSize), m_sectorSize, list->targetCluster0,
                     static_cast<unsigned long>(list->targetClusterSize), m_targetDevice->GetSectorSize());
    const bool inPlace = m_createFlags & CF_IN_PLACE;
    for (CopyRun* r = list->First(); r; r = list->Next(r)) {
        if (IsBreak()) return API_ERR(m_log, api::ERR_USERBREAK);
        const bool zero = r->sourceCluster == ZERO_FILL;
        uint64_t source = zero ? 0 : srcBase + uint64_t(r->sourceCluster) * list->sourceClusterSize + uint64_t(r->sourceOffset) * 512;
        uint64_t target = dstBase + uint64_t(r->targetCluster) * list->targetClusterSize + uint64_t(r->targetOffset) * 512;
        uint64_t left = r->Bytes();
        while (left) {
            if (m_copy->count == COPY_BUFFER_RANGES || m_copy->used == m_copy->capacity) {
                const api::status_t st = Flush(this, m_copy, src, m_targetDevice, m_parkFn, m_parkContext, inPlace, m_log);
                if (st != api::OK) return st;
            }
            const uint64_t n = std::min(left, m_copy->capacity - m_copy->used);
            m_copy->entries[m_copy->count++] = {source, target, n, m_copy->used, zero};
            if (!zero) {
                // A read-ahead hint for the block cache.
                (void)src->ReadBytes(&source, nullptr, n, api::RW_FLAG_PREFETCH);
            }
            m_copy->used += n;
            if (m_msg) m_msg->AddPos(&n);
            left -= n;
            target += n;
            if (!zero) source += n;
        }
    }
    return Flush(this, m_copy, src, m_targetDevice, m_parkFn, m_parkContext, inPlace, m_log);
}

api::status_t UFileTree::ZeroTails() {
    const uint64_t T = m_targetClusterSize;
    if (!m_tailCount || !T) return api::OK;
    if (T > m_workSize) {
        const api::status_t st = GrowWork(T);
        if (st != api::OK) return st;
    }
    const uint64_t base = uint64_t(m_target->m_cluster0Sector) * m_target->m_sectorSize;
    for (uint32_t i = 0; i < m_tailCount; ++i) {
        const uint64_t at = base + uint64_t(m_tails[i].cluster) * T;
        if (m_tails[i].offset) {
            const api::status_t st = m_targetDevice->ReadBytes(&at, m_work, T, 0);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        std::memset(m_work + m_tails[i].offset, 0, T - m_tails[i].offset);
        const api::status_t st = m_targetDevice->WriteBytes(&at, m_work, T, 0);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    m_tailCount = 0;
    return api::OK;
}

api::status_t UFileTree::DirectWriteBuffers() {
    if (!m_targetDevice || !m_target) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "DirectWriteBuffers");
    const uint32_t ss = m_targetDevice->GetSectorSize() ? m_targetDevice->GetSectorSize() : 512;
    uint64_t sectors = 0;
    for (uint32_t i = 0; i < m_deferredCount; ++i) {
        const DeferredWrite& w = m_deferred[i];
        FileLink* l = m_target->FindLinkById(w.id);
        if (!l || !l->info) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "ERROR DirectWrite %ld id 0x%llx size %d", static_cast<long>(i),
                             static_cast<unsigned long long>(w.id), static_cast<int>(w.length));
            continue;
        }
        FileInfoView v;
        v.Load(l);
        const RunWord* rl = RunListOf(v.dataExt);
        if (!rl || rl[0] == 0 || reinterpret_cast<const RunEntry*>(rl + 1)->first == SPARSE_RUN)
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "ERROR DirectWrite1 %ld id 0x%llx size %d", static_cast<long>(i),
                               static_cast<unsigned long long>(w.id), static_cast<int>(w.length));
        // Whole sectors: the bytes behind the data are zeros.
        const uint64_t whole = (uint64_t(w.length) + ss - 1) / ss * ss;
        if (whole > m_workSize) {
            const api::status_t g = GrowWork(whole);
            if (g != api::OK) return g;
        }
        std::memset(m_work, 0, whole);
        std::memcpy(m_work, w.data, w.length);
        const api::status_t st = WriteByRuns(0, 0, whole, v.dataExt, m_work);
        if (st != api::OK) return st;
        sectors += whole / ss;
    }
    if (m_log)
        m_log->Print(api::LOG_T, 6, "~DirectWriteBuffers clusters %ld sectors %ld", static_cast<long>(m_deferredCount),
                     static_cast<long>(sectors));
    m_deferredCount = 0;
    return api::OK;
}

api::status_t UFileTree::CopyData(api::IDeviceRWBlock* target, bool keep) {
    if (!target) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "UFileTree::CopyData");
    m_targetDevice = target;
    if (!m_target) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = api::OK;
    if (m_copyList && m_copyList->count) {
        if (m_msg) {
            uint64_t total = m_copyList->totalBytes;
            (void)m_msg->SetTotal(0x10B | (keep ? 0x80000000u : 0), &total, "Copy data clusters...");
        }
        st = RunCopyList();
        if (st != api::OK) return st;
        uint32_t uncompress = 0;
        m_target->ForEachInfo([&](FileInfo* fi, FileLink*) {
            if ((fi->state & FST_UNCOMPRESS) && fi->nameCount) ++uncompress;
        });
        if (uncompress) {
            return API_ERR_FMT(m_log, api::ERR_NOTSUPPORTED, "Uncompress %d files", static_cast<int>(uncompress));
        }
        st = ZeroTails();
        if (st != api::OK) return st;
    }
    st = DirectWriteBuffers();
    if (st != api::OK) return st;
    st = target->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    if (!keep) {
        m_target->Release();
        m_target = nullptr;
    }
    return api::OK;
}

} // namespace ite

namespace ite {
void UFileTree::FreeCopyBuffers() {
    if (!m_copy) return;
    m_mm->Free(m_copy->data);
    m_mm->Free(m_copy);
    m_copy = nullptr;
}
} // namespace ite
