/*
 * Holds saved blocks of a device as runs that never overlap, kept in a red-black tree ordered by
 * start block. A run's state says where its content is: in memory, as a marker for all zeros or
 * all 0xFF, or, when not negative, at that block of the temporary device. Runs with data in memory
 * are also on a use list, and once memory reaches the limit its oldest run is spilled to the
 * temporary device, to be read back when needed. Reads therefore change shared state too, by
 * bringing runs in, spilling others and reordering the list. Init must succeed before anything can
 * be saved.
 */
#include "ite/saveblist.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"

namespace ite {

namespace {
constexpr uint32_t RUNS_PER_CHUNK = 1024;
// A run's count is 32 bits wide, so Lookup splits longer gaps into several runs.
constexpr uint64_t MAX_RUN_BLOCKS = 0xFFFFFFFFu;
} // namespace

// Runs are handed out from chunks and not freed one by one: a dropped run goes to m_freeRuns, and
// the chunks go together in FreeAll. Run addresses stay fixed, which the tree nodes and use-list
// links inside them rely on.
struct SaveBListNew::Chunk {
    Chunk* next;
    Run runs[RUNS_PER_CHUNK];
};

SaveBListNew::~SaveBListNew() {
    // Without a successful Init there is no memory manager and nothing to free.
    if (!m_inited) return;
    if (m_log)
        m_log->Print(api::LOG_I, 4,
                     "~SaveBListNew bs=0x%x n=%d asize=0x%lx tb=%ld ts=%ld tr=%ld ftmpb=0x%lx t_0=%ld t_ff=%ld t_=%ld",
                     m_blockSize, static_cast<int>(m_runs), static_cast<unsigned long>(m_memBytes),
                     static_cast<long>(m_blocks), static_cast<long>(m_written), static_cast<long>(m_readBack),
                     static_cast<unsigned long>(m_nextTmp), static_cast<long>(m_zeroBlocks),
                     static_cast<long>(m_ffBlocks), static_cast<long>(m_blocks - m_zeroBlocks - m_ffBlocks));
    m_mm->Free(m_zero);
    m_mm->Free(m_ff);
    FreeAll();
}

api::status_t SaveBListNew::Init(api::IMemoryManager* mm, api::ILog* log, uint32_t blockSize,
                                 api::IDeviceRWBlock* tmp, uint64_t limit) {
    if (!mm || blockSize == 0 || m_inited) return API_ERR(log, api::ERR_INVALIDARG);
    // One block of each pattern is kept for Classify to compare against.
    m_zero = static_cast<uint8_t*>(mm->Alloc(blockSize, api::MEM_ZERO));
    m_ff = static_cast<uint8_t*>(mm->Alloc(blockSize, 0));
    if (!m_zero || !m_ff) {
        mm->Free(m_zero);
        mm->Free(m_ff);
        m_zero = m_ff = nullptr;
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    std::memset(m_ff, 0xFF, blockSize);
    m_mm = mm;
    m_log = log;
    m_blockSize = blockSize;
    m_tmp = tmp;
    // With a temporary device the limit passed in is ignored, and reaching the limit means
    // spilling. Without one, reaching it makes the next request for memory fail.
    m_limit = tmp ? LIMIT_WITH_TMP : (limit ? limit : LIMIT_DEFAULT);
    m_inited = true;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "SaveBListNew bs=0x%x rw=%p maxsize=0x%llx", m_blockSize,
                     static_cast<void*>(m_tmp), static_cast<unsigned long long>(m_limit));
    return api::OK;
}

void SaveBListNew::FreeAll() {
    // Data buffers go first, because the walk needs tree nodes that live inside the chunks freed
    // below. The counters are left to the caller.
    for (api::RbNode* n = api::RbFirst(m_root); n; n = api::RbNext(n)) m_mm->Free(RunOf(n)->data);
    while (m_chunks) {
        Chunk* c = m_chunks;
        m_chunks = c->next;
        m_mm->Free(c);
    }
    m_root = nullptr;
    m_useHead = m_useTail = nullptr;
    m_freeRuns = nullptr;
    m_chunkUsed = 0;
}

void SaveBListNew::Clear() {
    if (!m_inited) return;
    FreeAll();
    // Temporary space is handed out from block 0 again. The totals of written, read back, zero and
    // 0xFF blocks run on, and the pattern blocks stay, so the list can be used again without Init.
    m_nextTmp = 0;
    m_runs = 0;
    m_blocks = 0;
    m_memBytes = 0;
}

SaveBListNew::Stats SaveBListNew::GetStats() const {
    return Stats{m_memBytes, m_blocks, m_written, m_readBack, m_zeroBlocks, m_ffBlocks, m_nextTmp, m_limit, m_runs};
}

uint64_t SaveBListNew::GetUsedSize(bool log) {
    if (log && m_log)
        m_log->Print(api::LOG_T, 6, "GetUsedSize tmpbl=0x%llx bl=0x%x alloc=0x%lx",
                     static_cast<unsigned long long>(m_nextTmp), m_blockSize, static_cast<unsigned long>(m_memBytes));
    // Counts all blocks held, including markers and spilled runs, so it can be far more than the
    // memory in use.
    return Bytes(m_blocks);
}

uint32_t SaveBListNew::EnumBuffers(uint32_t (*cb)(uint64_t, uint32_t, void*), void* ctx) {
    if (m_log) m_log->Print(api::LOG_T, 6, "SaveBList::EnumBuffers");
    if (!cb) return 0;
    for (api::RbNode* n = api::RbFirst(m_root); n; n = api::RbNext(n)) {
        // A nonzero result stops the walk and becomes the return value. The next node is looked up
        // after the callback, which must therefore not drop the run it is given.
        const uint32_t r = cb(RunOf(n)->start, RunOf(n)->count, ctx);
        if (r) return r;
    }
    return 0;
}

// Finds the lowest run that ends after block, whether it holds the block or starts later. As runs
// do not overlap, their ends are in the same order as their starts, so one descent is enough. With
// runs 0 to 3 and 10 to 14, block 4 and block 12 both give the second run, and block 15 gives
// null.
SaveBListNew::Run* SaveBListNew::FirstEndingAfter(uint64_t block) const {
    Run* best = nullptr;
    api::RbNode* n = m_root;
    while (n) {
        Run* r = RunOf(n);
        if (r->start + r->count > block) {
            best = r;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

// The head is the run used longest ago and the tail the latest. The onUse flag makes a repeated
// append or remove harmless.
void SaveBListNew::UseAppend(Run* r) {
    if (r->onUse) return;
    r->usePrev = m_useTail;
    r->useNext = nullptr;
    if (m_useTail) m_useTail->useNext = r;
    else m_useHead = r;
    m_useTail = r;
    r->onUse = true;
}

void SaveBListNew::UseRemove(Run* r) {
    if (!r->onUse) return;
    if (r->usePrev) r->usePrev->useNext = r->useNext;
    else m_useHead = r->useNext;
    if (r->useNext) r->useNext->usePrev = r->usePrev;
    else m_useTail = r->usePrev;
    r->usePrev = r->useNext = nullptr;
    r->onUse = false;
}

SaveBListNew::Run* SaveBListNew::NewRun(uint64_t start, uint32_t count) {
    // Dropped runs are taken first; while a run is on that free list, useNext serves as its link.
    Run* r = m_freeRuns;
    if (r) {
        m_freeRuns = r->useNext;
    } else {
        if (!m_chunks || m_chunkUsed == RUNS_PER_CHUNK) {
            auto* c = static_cast<Chunk*>(m_mm->Alloc(sizeof(Chunk), 0));
            if (!c) return nullptr;
            c->next = m_chunks;
            m_chunks = c;
            m_chunkUsed = 0;
        }
        r = &m_chunks->runs[m_chunkUsed++];
    }
    std::memset(static_cast<void*>(r), 0, sizeof(Run));
    r->start = start;
    r->count = count;
    // Has to be set after the clearing: state 0 would mean the run lies at block 0 of the
    // temporary device.
    r->state = ST_MEMORY;
    // Link by start block; runs never overlap.
    api::RbNode** link = &m_root;
    api::RbNode* parent = nullptr;
    while (*link) {
        parent = *link;
        link = RunOf(parent)->start > start ? &parent->left : &parent->right;
    }
    api::RbLink(&r->node, parent, link);
    api::RbInsertFixup(&r->node, &m_root);
    m_blocks += count;
    ++m_runs;
    return r;
}

void SaveBListNew::DropRun(Run* r) {
    // Must come before useNext is reused below as the free-list link. A place the run had on the
    // temporary device is not given back.
    UseRemove(r);
    if (r->data) {
        m_mm->Free(r->data);
        m_memBytes -= Bytes(r->count);
    }
    api::RbErase(&r->node, &m_root);
    m_blocks -= r->count;
    --m_runs;
    r->useNext = m_freeRuns;
    m_freeRuns = r;
}

// Moves a run's data to the temporary device and frees its buffer. The place is given out once and
// used again for later spills: with m_nextTmp at 100, a run of 8 blocks gets state 100 and the
// next one starts at 108. A clean run that already has a place skips the write.
api::status_t SaveBListNew::Spill(Run* r) {
    const bool placed = r->state >= 0;
    if (!placed) {
        r->state = static_cast<int64_t>(m_nextTmp);
        m_nextTmp += r->count;
    }
    // A run placed now has nothing on the temporary device yet, whatever its
    // dirty flag says.
    if (r->dirty || !placed) {
        const uint64_t off = Bytes(static_cast<uint64_t>(r->state));
        const api::status_t st = m_tmp->WriteBytes(&off, r->data, Bytes(r->count), 0);
        if (st != api::OK) {
            // The place is kept but holds nothing usable, so the run is marked dirty to force a
            // write next time. Its data stays in memory, so nothing is lost.
            r->dirty = true;
            return API_ERR_FMT(m_log, st, "SaveBList spill blk=0x%llx cnt=0x%x",
                               static_cast<unsigned long long>(r->start), r->count);
        }
        m_written += r->count;
        r->dirty = false;
    }
    m_mm->Free(r->data);
    r->data = nullptr;
    m_memBytes -= Bytes(r->count);
    UseRemove(r);
    return api::OK;
}

api::status_t SaveBListNew::MakeRoom() {
    // Tested before the new buffer is counted, so memory in use can pass the limit by the size of
    // that buffer.
    if (m_memBytes < m_limit) return api::OK;
    if (!m_tmp) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Nothing can be spilled when the runs in memory are all held by the current write; going over
    // the limit is accepted then.
    if (!m_useHead) return api::OK;
    // Spills one run at most for each request, even if memory stays over the limit.
    return Spill(m_useHead);
}

// Gives a run its content in memory, from the temporary device or by laying out its marker
// pattern. The state is unchanged, so a spilled run keeps its place and can be dropped again
// without a write. The run is not put on the use list; the caller does that.
api::status_t SaveBListNew::BringIn(Run* r) {
    api::status_t st = MakeRoom();
    if (st != api::OK) return st;
    const uint64_t bytes = Bytes(r->count);
    auto* data = static_cast<uint8_t*>(m_mm->Alloc(bytes, 0));
    if (!data) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (r->state >= 0) {
        const uint64_t off = Bytes(static_cast<uint64_t>(r->state));
        st = m_tmp ? m_tmp->ReadBytes(&off, data, bytes, 0) : api::ERR_INVALIDARG;
        if (st != api::OK) {
            m_mm->Free(data);
            // A failed read back is reported as ERR_NOMEMORY, with the device's own status only in
            // the log.
            return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "SaveBList read back blk=0x%llx cnt=0x%x status=0x%x",
                               static_cast<unsigned long long>(r->start), r->count, static_cast<unsigned>(st));
        }
        m_readBack += r->count;
    } else if (r->state == ST_ZERO || r->state == ST_FF) {
        std::memset(data, r->state == ST_ZERO ? 0 : 0xFF, bytes);
    }
    r->data = data;
    m_memBytes += bytes;
    return api::OK;
}

// With make set, returns the run holding block or makes one to fill the gap up to the next run.
// For a write of blocks 5 to 19 over a run at 10 to 14, successive calls give a new run 5 to 9,
// the old run, and a new run 15 to 19. Without make, it returns the next run that starts before
// end, or null.
api::status_t SaveBListNew::Lookup(uint64_t block, uint64_t end, bool make, Run** out) {
    *out = nullptr;
    Run* r = FirstEndingAfter(block);
    if (r && r->start <= block) {
        *out = r;
        return api::OK;
    }
    if (!make) {
        if (r && r->start < end) *out = r;
        return api::OK;
    }
    uint64_t stop = (r && r->start < end) ? r->start : end;
    stop = std::min(stop, block + MAX_RUN_BLOCKS);
    Run* made = NewRun(block, static_cast<uint32_t>(stop - block));
    if (!made) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Tells WriteGather that there is no old content to bring in, and UndoWrite that the run can
    // go.
    made->fresh = true;
    *out = made;
    return api::OK;
}

int64_t SaveBListNew::Classify(const uint8_t* data, uint64_t blocks) const {
    if (!data) return ST_ZERO;
    // The first byte settles which pattern is possible, so most ordinary data is turned away
    // without a scan.
    const uint8_t first = data[0];
    if (first != 0 && first != 0xFF) return ST_MEMORY;
    const uint8_t* ref = first ? m_ff : m_zero;
    for (uint64_t i = 0; i < blocks; ++i)
        if (std::memcmp(data + Bytes(i), ref, m_blockSize) != 0) return ST_MEMORY;
    return first ? ST_FF : ST_ZERO;
}

void SaveBListNew::SetMarker(Run* r, int64_t marker) {
    // The run is already this marker, so its blocks must not be counted a second time.
    if (r->state == marker) return;
    if (marker == ST_ZERO) m_zeroBlocks += r->count;
    else m_ffBlocks += r->count;
    // A run without data must not stay on the use list, where MakeRoom could pick it for spilling.
    UseRemove(r);
    if (r->data) {
        m_mm->Free(r->data);
        r->data = nullptr;
        m_memBytes -= Bytes(r->count);
    }
    r->state = marker;
}

// Takes back what the first pass of a failed write did: new runs go, runs
// whose data was brought in stay (their content did not change) and return
// to the use list, buffers made for marker runs are freed.
void SaveBListNew::UndoWrite(uint64_t first, uint64_t end) {
    Run* r = FirstEndingAfter(first);
    while (r && r->start < end) {
        // Taken before DropRun removes r from the tree.
        Run* next = Next(r);
        if (r->fresh) {
            DropRun(r);
        } else if (r->pinned) {
            r->pinned = false;
            // The buffer held only the laid-out pattern, which the marker still describes. Runs
            // the first pass did not reach are neither fresh nor pinned and stay as they are.
            if (r->state < -1 && r->data) {
                m_mm->Free(r->data);
                r->data = nullptr;
                m_memBytes -= Bytes(r->count);
            }
            if (r->data) UseAppend(r);
        }
        r = next;
    }
}

api::status_t SaveBListNew::WriteBuffers(uint64_t first, const void* data, uint64_t count, bool dirty) {
    return WriteGather(first, Source{nullptr, static_cast<const uint8_t*>(data), nullptr, count}, dirty);
}

// Splits blocks rel to rel + n of a source into its pieces: a head of one block, the middle, and a
// tail of one block, where head and tail may be missing. With count 5 and both ends given, the
// full range calls fn for block 0 from head, 1 to 3 from mid and 4 from tail. A null mid is passed
// on as null and means zeros.
template <class F>
void SaveBListNew::ForEachPart(const Source& src, uint64_t rel, uint64_t n, F&& fn) const {
    const uint64_t midFirst = src.head ? 1 : 0;
    const uint64_t midEnd = src.tail ? src.count - 1 : src.count;
    const uint64_t end = rel + n;
    if (src.head && rel == 0) fn(src.head, 0, 1);
    const uint64_t a = std::max(rel, midFirst), b = std::min(end, midEnd);
    if (a < b) fn(src.mid ? src.mid + Bytes(a - midFirst) : nullptr, a, b - a);
    // The second test leaves the tail out when the head already is the only block.
    if (src.tail && end == src.count && src.count - 1 >= midFirst) fn(src.tail, src.count - 1, 1);
}

int64_t SaveBListNew::ClassifySrc(const Source& src, uint64_t rel, uint64_t n) const {
    int64_t cls = 0; // none yet
    ForEachPart(src, rel, n, [&](const uint8_t* p, uint64_t, uint64_t blocks) {
        const int64_t c = Classify(p, blocks);
        // Pieces must agree on one marker; once they differ the result is ST_MEMORY and stays so.
        // Zero can mean none yet because Classify returns negative values only.
        cls = (cls == 0 || cls == c) ? c : ST_MEMORY;
    });
    return cls ? cls : ST_MEMORY;
}

void SaveBListNew::CopySrc(uint8_t* dst, const Source& src, uint64_t rel, uint64_t n) const {
    // Offsets passed by ForEachPart count from the start of the source, so rel is taken off to get
    // the place in dst.
    ForEachPart(src, rel, n, [&](const uint8_t* p, uint64_t at, uint64_t blocks) {
        uint8_t* d = dst + Bytes(at - rel);
        if (p) std::memcpy(d, p, Bytes(blocks));
        else std::memset(d, 0, Bytes(blocks));
    });
}

// Two passes so that a write is saved whole or not at all: the first makes
// every run of the range and gets memory for each run that will hold data;
// the second, which cannot fail, stores the data.
api::status_t SaveBListNew::WriteGather(uint64_t first, const Source& src, bool dirty) {
    if (!m_inited) return api::ERR_INVALIDARG;
    const uint64_t count = src.count;
    if (count == 0) return api::OK;
    const uint64_t end = first + count;
    for (uint64_t block = first; block < end;) {
        Run* r = nullptr;
        api::status_t st = Lookup(block, end, true, &r);
        if (st == api::OK) {
            const uint64_t a = std::max(block, r->start), b = std::min(end, r->start + r->count);
            const bool whole = a == r->start && b == r->start + r->count;
            // The source is scanned only where the answer can matter: when the run is covered in
            // full, or when it is a marker now.
            const int64_t cls = (whole || r->state < -1) ? ClassifySrc(src, a - first, b - a) : ST_MEMORY;
            // No buffer is needed if the whole run turns into a marker, or if a marker run gets
            // more of its own pattern. Writing zeros into part of a zero run thus costs no memory.
            const bool needData = !((whole && cls < -1) || (r->state < -1 && cls == r->state));
            if (needData && !r->data) {
                // A fresh run lies wholly inside the range and will be overwritten in full, so it
                // needs an empty buffer and no old content.
                if (r->fresh) {
                    st = MakeRoom();
                    if (st == api::OK) {
                        r->data = static_cast<uint8_t*>(m_mm->Alloc(Bytes(r->count), 0));
                        if (r->data) m_memBytes += Bytes(r->count);
                        else st = API_ERR(m_log, api::ERR_NOMEMORY);
                    }
                } else {
                    st = BringIn(r);
                }
            }
            // Taken off the use list so that making room for later runs of the same write cannot
            // spill it; the second pass counts on its data being there. A fresh run is not on the
            // list yet.
            if (st == api::OK && !r->fresh) {
                UseRemove(r);
                r->pinned = true;
            }
            block = b;
        }
        if (st != api::OK) {
            UndoWrite(first, end);
            return st;
        }
    }
    // The first pass left no gaps in the range, so stepping from run to run covers it. Classifying
    // again gives the same answers, since neither the source nor the states have changed.
    Run* r = FirstEndingAfter(first);
    for (uint64_t block = first; block < end; r = Next(r)) {
        const uint64_t a = std::max(block, r->start), b = std::min(end, r->start + r->count);
        const bool whole = a == r->start && b == r->start + r->count;
        const int64_t cls = (whole || r->state < -1) ? ClassifySrc(src, a - first, b - a) : ST_MEMORY;
        if (whole && cls < -1) {
            SetMarker(r, cls);
            r->dirty = dirty;
        } else if (!(r->state < -1 && cls == r->state)) {
            // The data may differ from a spilled copy: it is stale from now on.
            r->dirty = dirty || r->state >= 0;
            // The buffer now holds the old pattern with the new bytes over it, so the marker no
            // longer fits. A run with a place on the temporary device keeps it for the next spill.
            if (r->state < -1) r->state = ST_MEMORY;
            CopySrc(r->data + Bytes(a - r->start), src, a - first, b - a);
        }
        r->fresh = false;
        r->pinned = false;
        // Only runs with data return to the use list, at its newest end, and from here on they can
        // be spilled again.
        if (r->data) {
            UseRemove(r);
            UseAppend(r);
        }
        block = b;
    }
    return api::OK;
}

// True when runs cover the range without a gap. With runs 4 to 7 and 8 to 11, blocks 5 to 10 are
// covered; if the second began at 9, the answer would be false.
bool SaveBListNew::FindBuffer(uint64_t first, uint64_t count) {
    const uint64_t end = first + count;
    uint64_t block = first;
    for (Run* r = FirstEndingAfter(first); r && block < end; r = Next(r)) {
        if (r->start > block) return false;
        block = r->start + r->count;
    }
    return block >= end;
}

// Copies saved blocks over the caller's buffer and leaves the gaps between runs alone, so the
// caller has to fill the buffer first. The buffer starts skip bytes into the first block.
api::status_t SaveBListNew::ReadBuffers(uint64_t first, void* buffer, uint64_t count, uint32_t skip,
                                        uint32_t lastUsed) {
    if (!m_inited || count == 0) return api::OK;
    const uint64_t end = first + count;
    const uint64_t base = Bytes(first);
    const uint64_t absStart = base + skip;
    // With a block size of 512, first 1, count 2, skip 488 and lastUsed 76, the copy is limited to
    // bytes 1000 up to 1100.
    const uint64_t absEnd = Bytes(end - 1) + (lastUsed ? lastUsed : m_blockSize);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t block = first; block < end;) {
        Run* r = nullptr;
        (void)Lookup(block, end, false, &r);
        if (!r) break;
        const uint64_t runStart = Bytes(r->start);
        const uint64_t a = std::max(runStart, absStart);
        const uint64_t b = std::min(Bytes(r->start + r->count), absEnd);
        if (r->state < -1) {
            std::memset(out + (a - absStart), r->state == ST_ZERO ? 0 : 0xFF, b - a);
        } else {
            if (!r->data) {
                // Making room may spill another run but not this one, which has no data and so is
                // not on the use list. It joins the list after the copy.
                const api::status_t st = BringIn(r);
                if (st != api::OK) return st;
            }
            std::memcpy(out + (a - absStart), r->data + (a - runStart), b - a);
            UseRemove(r);
            UseAppend(r);
        }
        block = r->start + r->count;
    }
    return api::OK;
}

// Copies a run's content from wherever it is without bringing it in, so saving changes neither the
// use list nor the memory held by runs.
api::status_t SaveBListNew::Stage(Run* r, uint8_t* dst) {
    const uint64_t bytes = Bytes(r->count);
    if (r->data) {
        std::memcpy(dst, r->data, bytes);
    } else if (r->state < -1) {
        std::memset(dst, r->state == ST_ZERO ? 0 : 0xFF, bytes);
    } else {
        const uint64_t off = Bytes(static_cast<uint64_t>(r->state));
        const api::status_t st = m_tmp ? m_tmp->ReadBytes(&off, dst, bytes, 0) : api::ERR_INVALIDARG;
        if (st != api::OK)
            return API_ERR_FMT(m_log, st, "SaveBList::SaveBuffers read back blk=0x%llx cnt=0x%x",
                               static_cast<unsigned long long>(r->start), r->count);
    }
    return api::OK;
}

// Writes the runs to device in block order, joining neighbours in a buffer to make fewer writes.
// The list keeps its content afterwards. If a write fails, what was written before it stays on the
// device.
api::status_t SaveBListNew::SaveBuffers(api::IDeviceRWBlock* device, uint64_t bufferBytes, bool log) {
    if (log && m_log)
        m_log->Print(api::LOG_T, 6, "SaveBList::SaveBuffers tmpbl=0x%llx bl=0x%x alloc=0x%lx",
                     static_cast<unsigned long long>(m_nextTmp), m_blockSize, static_cast<unsigned long>(m_memBytes));
    if (!m_inited || !m_root) return api::OK;
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t bufBytes = bufferBytes;
    auto* buf = static_cast<uint8_t*>(m_mm->Alloc(bufBytes ? bufBytes : 1, 0));
    if (!buf) return API_ERR(m_log, api::ERR_NOMEMORY);
    // A buffer smaller than one block gives 0 here, and each run then takes the large-run path
    // below.
    uint64_t bufBlocks = bufBytes / m_blockSize;
    uint64_t stagedStart = 0, staged = 0;
    api::status_t st = api::OK;
    auto flush = [&]() -> api::status_t {
        if (!staged) return api::OK;
        const uint64_t off = Bytes(stagedStart);
        const api::status_t w = device->WriteBytes(&off, buf, Bytes(staged), 0);
        // Cleared whatever the result, because an error ends the loop and the buffer is not
        // written again.
        staged = 0;
        if (w != api::OK)
            return API_ERR_FMT(m_log, w, "SaveBList::SaveBuffers write off=0x%llx", static_cast<unsigned long long>(off));
        return api::OK;
    };
    for (api::RbNode* n = api::RbFirst(m_root); n && st == api::OK; n = api::RbNext(n)) {
        Run* r = RunOf(n);
        if (r->count > bufBlocks) {
            // Staged blocks go out first, which keeps the order and leaves the buffer free to be
            // replaced.
            st = flush();
            if (st != api::OK) break;
            const uint64_t off = Bytes(r->start);
            if (r->data) {
                st = device->WriteBytes(&off, r->data, Bytes(r->count), 0);
                if (st != api::OK) st = API_ERR_FMT(m_log, st, "SaveBList::SaveBuffers write off=0x%llx",
                                                    static_cast<unsigned long long>(off));
                continue;
            }
            // The old buffer is empty after the flush, so it is freed before the larger one is
            // requested. The larger one then serves the runs that follow.
            m_mm->Free(buf);
            bufBytes = Bytes(r->count);
            buf = static_cast<uint8_t*>(m_mm->Alloc(bufBytes, 0));
            if (!buf) return API_ERR(m_log, api::ERR_NOMEMORY);
            bufBlocks = r->count;
            stagedStart = r->start;
            st = Stage(r, buf);
            if (st == api::OK) {
                staged = r->count;
                st = flush();
            }
            continue;
        }
        // A run joins only if it starts where the staged blocks end and still fits. With room for
        // 16 blocks, runs 0 to 3 and 4 to 9 become one write of 10 blocks, while a run starting at
        // 12 forces a flush.
        if (staged && r->start == stagedStart + staged && staged + r->count <= bufBlocks) {
            st = Stage(r, buf + Bytes(staged));
            if (st == api::OK) staged += r->count;
            continue;
        }
        st = flush();
        if (st != api::OK) break;
        stagedStart = r->start;
        st = Stage(r, buf);
        if (st == api::OK) staged = r->count;
    }
    // The last staged blocks have no later run to push them out.
    if (st == api::OK) st = flush();
    m_mm->Free(buf);
    return st;
}

} // namespace ite
