// The data copy: copy runs move through one large buffer, read in
// ascending source order and written in list order (ascending target
// clusters; in place, from the last run to the first when that parks less),
// then the tails behind shorter valid lengths are zeroed and the deferred
// small writes drained straight through the target runs.
#include <algorithm>
#include <atomic>
#include <new>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/lznt1.h"
#include "ite/copyhints.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/fileinfoview.h"
#include "ite/filetree.h"

namespace ite {

inline constexpr uint64_t COPY_BUFFER_BYTES = 0x800000;         // one buffer, no writer
inline constexpr uint64_t COPY_BUFFER_BYTES_WRITER = 0x1000000; // each of two, with the writer
inline constexpr uint32_t COPY_BUFFER_RANGES = 128;
// Read-ahead hints for source ranges at most this far apart go as one.
inline constexpr uint64_t HINT_GAP = 0x40000;

namespace {

struct CopyBuffer {
    struct Entry {
        uint64_t source;   // byte offset on the source device
        uint64_t target;   // byte offset on the target device
        uint64_t length;
        uint64_t at;       // position in the buffer
        bool zero;         // no source: zero-filled (a flag, so that offset 0 stays a real offset)
        // The last piece of its copy run: the run's whole source range, read
        // once this piece is.
        uint64_t runSource, runLength;
    };
    uint8_t* data = nullptr;
    uint64_t capacity = 0, used = 0;
    uint32_t count = 0;
    Entry entries[COPY_BUFFER_RANGES];
    uint32_t order[COPY_BUFFER_RANGES];
};

} // namespace

struct CopyBuffers {
    CopyBuffer buffers[2];
    CopyBuffer* filling = nullptr;
    CopyBuffer* writing = nullptr;
    // The writer.
    api::IChildThread* thread = nullptr;
    api::IEvent* idle = nullptr;
    api::IEvent* ready = nullptr;
    std::atomic<uint32_t> state{0}; // 0 none, 1 started, 2 waiting for data, 3 writing
    std::atomic<uint32_t> status{0};
    // What the write phase needs.
    api::IDeviceRWBlock* source = nullptr;
    api::IDeviceRWBlock* target = nullptr;
    UFileTree::ParkFn park = nullptr;
    UFileTree::ReleaseFn release = nullptr;
    void* parkContext = nullptr;
    bool inPlace = false;
    bool descending = false;
    api::ILog* log = nullptr;
    uint8_t* sector = nullptr; // one target sector for partial writes
};

namespace {

api::status_t ReadPhase(CopyBuffers* c, CopyBuffer* b) {
    for (uint32_t i = 0; i < b->count; ++i) b->order[i] = i;
    std::stable_sort(b->order, b->order + b->count,
                     [&](uint32_t x, uint32_t y) { return b->entries[x].source < b->entries[y].source; });
    // Ascending source order; ranges that continue each other in the device
    // and in the buffer are read at once.
    for (uint32_t k = 0; k < b->count;) {
        CopyBuffer::Entry& e = b->entries[b->order[k]];
        if (e.zero) {
            std::memset(b->data + e.at, 0, e.length);
            ++k;
            continue;
        }
        uint64_t length = e.length;
        uint32_t j = k + 1;
        for (; j < b->count; ++j) {
            const CopyBuffer::Entry& f = b->entries[b->order[j]];
            if (f.zero || f.source != e.source + length || f.at != e.at + length) break;
            length += f.length;
        }
        const api::status_t st = c->source->ReadBytes(&e.source, b->data + e.at, length, 0);
        if (st != api::OK) return API_ERR(c->log, st);
        k = j;
    }
    return api::OK;
}

// A write that starts or ends inside a target sector keeps the rest of that sector.
api::status_t WriteBytes(CopyBuffers* c, uint64_t offset, const uint8_t* data, uint64_t length) {
    const uint32_t ss = c->target->GetSectorSize() ? c->target->GetSectorSize() : 512;
    while (length) {
        const uint64_t into = offset % ss;
        if (into == 0 && length >= ss) {
            const uint64_t whole = length / ss * ss;
            const api::status_t st = c->target->WriteBytes(&offset, data, whole, 0);
            if (st != api::OK) return API_ERR(c->log, st);
            offset += whole;
            data += whole;
            length -= whole;
            continue;
        }
        const uint64_t base = offset - into;
        const uint64_t n = std::min<uint64_t>(ss - into, length);
        api::status_t st = c->target->ReadBytes(&base, c->sector, ss, 0);
        if (st != api::OK) return API_ERR(c->log, st);
        std::memcpy(c->sector + into, data, n);
        st = c->target->WriteBytes(&base, c->sector, ss, 0);
        if (st != api::OK) return API_ERR(c->log, st);
        offset += n;
        data += n;
        length -= n;
    }
    return api::OK;
}

// Ranges that continue each other on the target and in the buffer go at
// once: [groups[g][0], groups[g][1]) are the entries of group g.
uint32_t WriteGroups(const CopyBuffer* b, uint32_t (*groups)[2]) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < b->count;) {
        const CopyBuffer::Entry& e = b->entries[k];
        uint64_t length = e.length;
        uint32_t j = k + 1;
        for (; j < b->count; ++j) {
            const CopyBuffer::Entry& f = b->entries[j];
            if (f.target != e.target + length || f.at != e.at + length) break;
            length += f.length;
        }
        groups[n][0] = k;
        groups[n++][1] = j;
        k = j;
    }
    return n;
}

// In place, the source ranges just read are needed no more (whole sectors
// inside each piece, and a run's whole range with its last piece): a write
// over them parks nothing. On the reading thread, before the buffer parks.
void ReleasePhase(CopyBuffers* c, const CopyBuffer* b) {
    if (!c->inPlace || !c->release) return;
    const uint32_t ss = c->target->GetSectorSize() ? c->target->GetSectorSize() : 512;
    auto release = [&](uint64_t from, uint64_t length) {
        const uint64_t first = (from + ss - 1) / ss, end = (from + length) / ss;
        if (end > first) c->release(c->parkContext, first, end - first);
    };
    for (uint32_t i = 0; i < b->count; ++i) {
        const CopyBuffer::Entry& e = b->entries[i];
        if (e.zero) continue;
        release(e.source, e.length);
        if (e.runLength) release(e.runSource, e.runLength);
    }
}

// In place, every target range of the buffer is offered for parking before
// any of it is written. Runs on the reading thread, so that the park map and
// the swap target are only ever used there.
api::status_t ParkPhase(CopyBuffers* c, CopyBuffer* b) {
    if (!c->inPlace || !c->park) return api::OK;
    uint32_t groups[COPY_BUFFER_RANGES][2];
    const uint32_t n = WriteGroups(b, groups);
    const uint32_t ss = c->target->GetSectorSize() ? c->target->GetSectorSize() : 512;
    for (uint32_t g = 0; g < n; ++g) {
        const CopyBuffer::Entry& e = b->entries[groups[g][0]];
        const CopyBuffer::Entry& l = b->entries[groups[g][1] - 1];
        const uint64_t end = l.target + l.length;
        const api::status_t st = c->park(c->parkContext, e.target / ss, (end + ss - 1) / ss - e.target / ss);
        if (st != api::OK) return API_ERR(c->log, st);
    }
    // No sectors: the buffer's ranges are all offered.
    const api::status_t st = c->park(c->parkContext, 0, 0);
    if (st != api::OK) return API_ERR(c->log, st);
    return api::OK;
}

api::status_t WritePhase(CopyBuffers* c, CopyBuffer* b) {
    uint32_t groups[COPY_BUFFER_RANGES][2];
    const uint32_t n = WriteGroups(b, groups);
    for (uint32_t g = 0; g < n; ++g) {
        const CopyBuffer::Entry& e = b->entries[groups[g][0]];
        const CopyBuffer::Entry& l = b->entries[groups[g][1] - 1];
        const api::status_t st = WriteBytes(c, e.target, b->data + e.at, l.target + l.length - e.target);
        if (st != api::OK) return st;
    }
    b->count = 0;
    b->used = 0;
    return api::OK;
}

void* WriteProc(void* arg) {
    auto* c = static_cast<CopyBuffers*>(arg);
    if (c->log) c->log->Print(api::LOG_T, 6, "WriteProc");
    for (;;) {
        c->idle->Set();
        c->state = 2;
        c->ready->Wait(api::WAIT_INFINITE);
        if (!c->writing) break;
        c->state = 3;
        const api::status_t st = WritePhase(c, c->writing);
        if (st != api::OK) {
            c->status = API_ERR_FMT(c->log, st, "WriteProc");
            break;
        }
    }
    if (c->log) c->log->Print(api::LOG_T, 6, "~WriteProc");
    c->state = 0;
    c->idle->Set();
    return nullptr;
}

void CreateCThread(CopyBuffers* c, api::IThreadFactory* threads) {
    if (!threads || c->thread) return;
    c->thread = threads->CreateThread();
    c->idle = threads->CreateEvent();
    c->ready = threads->CreateEvent();
    if (!c->thread || !c->idle || !c->ready) {
        // The copy goes on without a writer.
        if (c->thread) c->thread->Release();
        if (c->idle) c->idle->Release();
        if (c->ready) c->ready->Release();
        c->thread = nullptr;
        c->idle = c->ready = nullptr;
        return;
    }
    if (c->log) c->log->Print(api::LOG_T, 6, "CreateCThread");
    c->state = 1;
    c->status = 0;
    if (c->thread->Start(&WriteProc, c) != api::OK) {
        c->state = 0;
        c->thread->Release();
        c->idle->Release();
        c->ready->Release();
        c->thread = nullptr;
        c->idle = c->ready = nullptr;
    }
    if (c->log) c->log->Print(api::LOG_T, 6, "~CreateCThread");
}

api::status_t DeleteCThread(CopyBuffers* c) {
    if (!c->thread) return api::OK;
    if (c->log) c->log->Print(api::LOG_T, 6, "Wait DeleteCThread");
    if (c->state != 0) c->idle->Wait(api::WAIT_INFINITE);
    if (c->log) c->log->Print(api::LOG_T, 6, "DeleteCThread");
    c->writing = nullptr; // the stop signal
    c->ready->Set();
    c->thread->Release(); // joins
    c->idle->Release();
    c->ready->Release();
    c->thread = nullptr;
    c->idle = c->ready = nullptr;
    return static_cast<api::status_t>(c->status.load());
}

api::status_t FlushCopyBuffer(CopyBuffers* c) {
    CopyBuffer* b = c->filling;
    if (!b->count) return api::OK;
    // Filled from the top down in descending order: ascending within.
    if (c->descending) std::reverse(b->entries, b->entries + b->count);
    // The read overlaps the writer's work on the previous buffer: whatever
    // that buffer overwrites was parked before it was handed over.
    api::status_t st = ReadPhase(c, b);
    if (st != api::OK) return st;
    ReleasePhase(c, b);
    if (c->thread) {
        // Parking waits for the previous buffer's writes, so that parking
        // and data writes reach the devices in the order they have without
        // the writer.
        c->idle->Wait(api::WAIT_INFINITE);
        if (c->status) return static_cast<api::status_t>(c->status.load());
        st = ParkPhase(c, b);
        if (st != api::OK) {
            // The writer stays idle: the signal taken above goes back, so
            // that stopping it does not wait for a buffer never handed over.
            c->idle->Set();
            return st;
        }
        c->filling = c->writing ? c->writing : &c->buffers[1];
        c->writing = b;
        c->ready->Set();
        return api::OK;
    }
    st = ParkPhase(c, b);
    if (st != api::OK) return st;
    return WritePhase(c, b);
}

} // namespace

api::status_t UFileTree::RunCopyList() {
    SCopyList* list = m_copyList;
    api::IDeviceRWBlock* src = m_sourceDevice ? m_sourceDevice : m_current;
    if (!src) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_copy) {
        void* mem = m_mm->Alloc(sizeof(CopyBuffers), api::MEM_ZERO);
        if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_copy = ::new (mem) CopyBuffers();
    }
    CopyBuffers* c = m_copy;
    const uint32_t wanted = m_threads ? 2 : 1;
    const uint64_t size = m_threads ? COPY_BUFFER_BYTES_WRITER : COPY_BUFFER_BYTES;
    // Every buffer is in place before anything is queued.
    for (uint32_t i = 0; i < 2; ++i) {
        CopyBuffer& b = c->buffers[i];
        const uint64_t want = i < wanted ? size : 0;
        if (b.capacity != want) {
            m_mm->Free(b.data);
            b.data = nullptr;
            b.capacity = 0;
            if (want) {
                b.data = static_cast<uint8_t*>(m_mm->Alloc(want, 0));
                if (!b.data) return API_ERR(m_log, api::ERR_NOMEMORY);
                b.capacity = want;
            }
        }
        b.count = 0;
        b.used = 0;
    }
    const uint32_t dss = m_targetDevice->GetSectorSize() ? m_targetDevice->GetSectorSize() : 512;
    m_mm->Free(c->sector);
    c->sector = static_cast<uint8_t*>(m_mm->Alloc(dss, 0));
    if (!c->sector) return API_ERR(m_log, api::ERR_NOMEMORY);
    c->filling = &c->buffers[0];
    c->writing = wanted == 2 ? &c->buffers[1] : nullptr;
    c->source = src;
    c->target = m_targetDevice;
    c->park = m_parkFn;
    c->release = m_releaseFn;
    c->parkContext = m_parkContext;
    c->inPlace = (m_createFlags & CF_IN_PLACE) != 0;
    c->descending = c->inPlace && m_parkFn && m_copyDescending;
    c->log = m_log;
    const uint64_t srcBase = uint64_t(list->sourceCluster0) * m_sectorSize;
    const uint64_t dstBase = uint64_t(list->targetCluster0) * m_target->m_sectorSize + list->sectorShift * 512;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "sres=%x scls=%lx ss=%x dres=%x dcls=%lx ds=%x", list->sourceCluster0,
                     static_cast<unsigned long>(list->sourceClusterSize), m_sectorSize, list->targetCluster0,
                     static_cast<unsigned long>(list->targetClusterSize), dss);
    if (wanted == 2) CreateCThread(c, m_threads);
    if (!c->thread) c->writing = nullptr;
    const bool down = c->descending;
    auto step = [&](CopyRun* r) { return down ? list->Prev(r) : list->Next(r); };
    auto sourceOf = [&](const CopyRun* r) {
        return srcBase + uint64_t(r->sourceCluster) * list->sourceClusterSize + uint64_t(r->sourceOffset) * 512;
    };
    // Read-ahead hints run one to two buffers ahead of the copy, so that the
    // device reads the next buffer's ranges while this one is copied. They go
    // out a buffer's worth at a time, neighbouring ranges as one, ascending;
    // the batch holds the ranges of the two buffers a window spans.
    CopyRun* hintRun = down ? list->Last() : list->First();
    uint64_t hintDone = 0, hinted = 0, queued = 0;
    CCopyHints<2 * COPY_BUFFER_RANGES> hints(HINT_GAP);
    auto hintUpTo = [&](uint64_t limit) {
        while (hintRun && hinted < limit) {
            const uint64_t bytes = hintRun->Bytes();
            const uint64_t n = std::min(bytes - hintDone, limit - hinted);
            if (hintRun->sourceCluster != ZERO_FILL && n) {
                const uint64_t at = sourceOf(hintRun) + (down ? bytes - hintDone - n : hintDone);
                hints.Add(src, at, at + n);
            }
            hintDone += n;
            hinted += n;
            if (hintDone == bytes) {
                hintRun = step(hintRun);
                hintDone = 0;
            }
        }
        hints.Send(src);
    };
    api::status_t st = api::OK;
    for (CopyRun* r = down ? list->Last() : list->First(); r && st == api::OK; r = step(r)) {
        if (IsBreak()) {
            st = API_ERR(m_log, api::ERR_USERBREAK);
            break;
        }
        const bool zero = r->sourceCluster == ZERO_FILL;
        const uint64_t source = zero ? 0 : sourceOf(r);
        const uint64_t target =
            dstBase + uint64_t(r->targetCluster) * list->targetClusterSize + uint64_t(r->targetOffset) * 512;
        const uint64_t bytes = r->Bytes();
        // In descending order a run goes from its end: each piece is taken
        // from the top of what is left, into the top of the buffer's room.
        for (uint64_t done = 0; done < bytes && st == api::OK;) {
            CopyBuffer* b = c->filling;
            if (b->count == COPY_BUFFER_RANGES || b->used == b->capacity) {
                st = FlushCopyBuffer(c);
                continue;
            }
            const uint64_t n = std::min(bytes - done, b->capacity - b->used);
            const uint64_t off = down ? bytes - done - n : done;
            const uint64_t at = down ? b->capacity - b->used - n : b->used;
            const bool last = done + n == bytes;
            b->entries[b->count++] = {zero ? 0 : source + off, target + off, n, at, zero,
                                      last && !zero ? source : 0, last && !zero ? bytes : 0};
            b->used += n;
            done += n;
            queued += n;
            if (hinted < queued + size) hintUpTo(queued + 2 * size);
            if (m_msg) m_msg->AddPos(&n);
        }
    }
    if (st == api::OK) st = FlushCopyBuffer(c);
    // The writer stops before anything is returned.
    const api::status_t writer = DeleteCThread(c);
    if (st == api::OK && writer != api::OK) st = writer;
    if (st != api::OK) return st;
    return api::OK;
}

api::status_t UFileTree::UncompressFile(FileLink* link) {
    FileLink* tl = m_target->FindComparedLink(link);
    FileLink* sl = tl ? FindLinkById(tl->comparedId) : nullptr;
    if (!sl || !sl->info) return api::OK;
    FileInfoView sv, tv;
    sv.Load(sl);
    tv.Load(tl);
    const uint64_t size = tl->info->size;
    if (!tv.dataExt || !sv.dataExt || size == 0) return api::OK;
    const uint64_t S = m_clusterSize, T = m_targetClusterSize;
    const uint64_t unit = 16 * S;
    if (unit > m_workSize) {
        const api::status_t st = GrowWork(unit);
        if (st != api::OK) return st;
    }
    auto* plain = static_cast<uint8_t*>(m_mm->Alloc(unit, api::MEM_ZERO));
    if (!plain) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint64_t u = 0; u < size && st == api::OK; u += unit) {
        // Clusters the source stores for this unit: fewer than 16 make a compressed unit.
        uint64_t stored = 0;
        for (uint64_t c = u / S; c < u / S + 16;) {
            uint32_t left = 0;
            const uint32_t at = sv.MapVcn(static_cast<uint32_t>(c), &left);
            if (left == SPARSE_RUN) break;
            const uint64_t n = std::min<uint64_t>(left ? left : 1, u / S + 16 - c);
            if (at != SPARSE_RUN) stored += n;
            c += n;
        }
        const uint64_t d = stored * S;
        if (d == 0 || d >= unit) continue;
        uint64_t got = 0;
        st = ReadByRuns(0, u, d, tv.dataExt, m_work, &got);
        if (st != api::OK) break;
        const uint32_t expect = static_cast<uint32_t>(std::min<uint64_t>(unit, size - u));
        std::memset(plain, 0, unit);
        uint32_t produced = 0;
        if (VORN::Lznt1Decompress(nullptr, plain, expect, m_work, static_cast<uint32_t>(d), &produced) != 0) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Error uncompress data offset=0x%llx size=0x%lx",
                             static_cast<unsigned long long>(u), static_cast<unsigned long>(d));
            continue;
        }
        // Whole target clusters; the bytes behind the file are zeros.
        st = WriteByRuns(0, u, (uint64_t(expect) + T - 1) / T * T, tv.dataExt, plain);
    }
    m_mm->Free(plain);
    return st;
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
        uint64_t uncompress = 0;
        m_target->ForEachInfo([&](FileInfo* fi, FileLink*) {
            if ((fi->state & FST_UNCOMPRESS) && fi->nameCount) ++uncompress;
        });
        if (uncompress) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Uncompress %d files", static_cast<int>(uncompress));
            if (m_msg) (void)m_msg->SetTotal(0x10C, &uncompress, "Uncompress data...");
            m_target->ForEachInfo([&](FileInfo* fi, FileLink* l) {
                if (st != api::OK || !(fi->state & FST_UNCOMPRESS) || !fi->nameCount) return;
                st = UncompressFile(l);
                const uint64_t one = 1;
                if (m_msg) m_msg->AddPos(&one);
                if (st == api::OK && IsBreak()) st = API_ERR(m_log, api::ERR_USERBREAK);
            });
            if (st != api::OK) return st;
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
    for (CopyBuffer& b : m_copy->buffers) m_mm->Free(b.data);
    m_mm->Free(m_copy->sector);
    m_copy->~CopyBuffers();
    m_mm->Free(m_copy);
    m_copy = nullptr;
}
} // namespace ite
