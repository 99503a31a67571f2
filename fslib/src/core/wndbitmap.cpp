// Windowed bitmap with a cache of free runs.
#include "fslib/wndbitmap.h"

#include <cstddef>
#include <cstring>

#include "api/trace.h"
#include "bitmap_common.h"
#include "freerun_search.h"

namespace VORN {

using detail::WordBytes;

// Windows as units of the free-run search; mixed windows are loaded.
struct WndUnits {
    CWndBitmap* bm;
    uint64_t UnitOf(uint64_t bit) const { return bit >> bm->m_winLog; }
    uint64_t UnitStart(uint64_t i) const { return i << bm->m_winLog; }
    uint64_t UnitBits(uint64_t i) const { return bm->WinBits(i); }
    const BitmapFuncs& Funcs() const { return *bm; }
    // Classifies a window by its count of free bits: 0 is all used, the full size is all free. A
    // false return means that the window could not be read.
    bool View(uint64_t i, detail::UnitKind* kind, const uint8_t** data) const {
        // The count of an unknown window means nothing until the window has been loaded once.
        if (!bm->IsKnown(i) && bm->LoadWindow(i) != api::OK) return false;
        const uint16_t c = bm->m_counts[i];
        if (c == 0) {
            *kind = detail::UnitKind::Used;
        } else if (c == bm->WinBits(i)) {
            *kind = detail::UnitKind::Free;
        } else {
            // Only a mixed window needs its bits. The data points into the bitmap's single buffer
            // and holds only until another window is loaded.
            if (bm->LoadWindow(i) != api::OK) return false;
            *kind = detail::UnitKind::Mixed;
            *data = bm->m_buffer;
        }
        return true;
    }
};

CWndBitmap::CWndBitmap(api::IMemoryManager* mm) : api::CMemBased<CWndBitmap>(mm), m_held(mm) {
    BitmapFuncs::Init(false);
}

// ---- cache trees ----

CWndBitmap::FreeRunNode* CWndBitmap::FromStart(RbNode* n) {
    return n ? reinterpret_cast<FreeRunNode*>(reinterpret_cast<uint8_t*>(n) - offsetof(FreeRunNode, byStart))
             : nullptr;
}

CWndBitmap::FreeRunNode* CWndBitmap::FromLength(RbNode* n) {
    return n ? reinterpret_cast<FreeRunNode*>(reinterpret_cast<uint8_t*>(n) - offsetof(FreeRunNode, byLength))
             : nullptr;
}

// Finds the last run that starts at or before s. With runs at 10, 20 and 40, Floor(25) gives the
// one at 20 and Floor(5) gives null. The run may end before s, so callers also test End().
CWndBitmap::FreeRunNode* CWndBitmap::Floor(uint64_t s) const {
    RbNode* n = m_byStart.root;
    FreeRunNode* best = nullptr;
    while (n) {
        FreeRunNode* r = FromStart(n);
        if (r->start <= s) {
            best = r;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    return best;
}

// Finds the first run that starts at or after s. With runs at 10, 20 and 40, Ceiling(25) gives the
// one at 40.
CWndBitmap::FreeRunNode* CWndBitmap::Ceiling(uint64_t s) const {
    RbNode* n = m_byStart.root;
    FreeRunNode* best = nullptr;
    while (n) {
        FreeRunNode* r = FromStart(n);
        if (r->start >= s) {
            best = r;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

// A second run with the same start is refused and the node stays unlinked, leaving its memory to
// the caller.
bool CWndBitmap::LinkStart(FreeRunNode* node) {
    RbNode* parent = nullptr;
    RbNode** link = &m_byStart.root;
    while (*link) {
        parent = *link;
        const FreeRunNode* r = FromStart(parent);
        if (node->start == r->start) return false;
        link = node->start < r->start ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&node->byStart, parent, link);
    CRbTree::InsertFixup(&node->byStart, &m_byStart.root);
    return true;
}

// The order puts the longest run first and the shortest last. Runs of length 8 at 10 and 50 and of
// length 3 at 30 are ordered 10, 50, 30. Since start and length are the keys, a node must be
// unlinked before either key of a tree it is in changes.
bool CWndBitmap::LinkLength(FreeRunNode* node) {
    RbNode* parent = nullptr;
    RbNode** link = &m_byLength.root;
    while (*link) {
        parent = *link;
        const FreeRunNode* r = FromLength(parent);
        if (node->length == r->length && node->start == r->start) return false;
        // Longer runs first; equal lengths by ascending start.
        const bool before = node->length > r->length || (node->length == r->length && node->start < r->start);
        link = before ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&node->byLength, parent, link);
    CRbTree::InsertFixup(&node->byLength, &m_byLength.root);
    return true;
}

// The node must be in both trees.
void CWndBitmap::DropNode(FreeRunNode* n) {
    UnlinkStart(n);
    UnlinkLength(n);
    m_memMgr->Free(n);
    --m_nodeCount;
}

// Returns a node that is in neither tree but already counted in m_nodeCount. Below the limit it is
// allocated; at the limit the shortest cached run gives up its node if the new run beats it. Null
// means that the new run is not cached.
CWndBitmap::FreeRunNode* CWndBitmap::TakeNode(uint64_t length, bool build, bool takeOnEqual) {
    if (m_nodeCount < kMaxCachedRuns) {
        auto* n = static_cast<FreeRunNode*>(m_memMgr->Alloc(sizeof(FreeRunNode), 0));
        if (!n) {
            // A run that finds no memory is missing from the cache, so the cache may no longer
            // prove that nothing is free.
            m_cacheState = WND_CACHE_INCOMPLETE;
            return nullptr;
        }
        ++m_nodeCount;
        if (build && length <= m_shortest) m_shortest = length;
        return n;
    }
    // At the limit some run is lost either way, the new one or the shortest.
    m_cacheState = WND_CACHE_INCOMPLETE;
    // While the cache is built the shortest cached length is known: a run no
    // longer is dropped without a search of the tree.
    if (build && m_shortest != kNone && (length < m_shortest || (length == m_shortest && !takeOnEqual))) return nullptr;
    FreeRunNode* shortest = FromLength(CRbTree::Last(m_byLength.root));
    if (!shortest || length < shortest->length || (length == shortest->length && !takeOnEqual)) return nullptr;
    UnlinkStart(shortest);
    UnlinkLength(shortest);
    if (build) {
        // The node goes back with the new length.
        const FreeRunNode* next = FromLength(CRbTree::Last(m_byLength.root));
        // With 3, 5 and 9 cached, a run of 7 replaces the 3 and the shortest becomes 5; a run of 4
        // would become the shortest itself.
        m_shortest = next && next->length < length ? next->length : length;
    }
    return shortest;
}

// Both trees share their nodes, so one walk over the start tree frees them all and the length tree
// just loses its root.
void CWndBitmap::ClearCache() {
    // Leaves first, so that no freed node is walked through.
    RbNode* n = m_byStart.root;
    while (n) {
        if (n->left) {
            n = n->left;
            continue;
        }
        if (n->right) {
            n = n->right;
            continue;
        }
        RbNode* parent = CRbTree::Parent(n);
        if (parent) {
            // The link is cut before the climb, or the walk would go down into the freed node
            // again.
            if (parent->left == n) parent->left = nullptr;
            else parent->right = nullptr;
        }
        m_memMgr->Free(FromStart(n));
        n = parent;
    }
    m_byStart.root = nullptr;
    m_byLength.root = nullptr;
    m_nodeCount = 0;
    m_cacheState = WND_CACHE_NONE;
}

// Runs are passed in ascending order of start. The callback must not change the cache, because the
// walk continues from the current node.
void CWndBitmap::ForEachCachedRun(void (*fn)(uint64_t, uint64_t, void*), void* arg) const {
    for (RbNode* n = CRbTree::First(m_byStart.root); n; n = CRbTree::Next(n)) {
        const FreeRunNode* r = FromStart(n);
        fn(r->start, r->length, arg);
    }
}

// Adds a free run and keeps neighbours joined. With 10-19 and 30-39 cached, adding 20-29 leaves
// one run of 30 at 10. During a build the joining is skipped, because BuildCache hands over runs
// that are already whole.
void CWndBitmap::CacheAddRun(uint64_t s, uint64_t n, bool build) {
    if (!n) return;
    if (!build) {
        // A complete and empty cache means that nothing was free, so this run is the longest there
        // is.
        if (!m_nodeCount && m_cacheState == WND_CACHE_COMPLETE) m_bound = n;
        FreeRunNode* merged = nullptr;
        FreeRunNode* prev = Floor(s);
        if (prev && prev->End() > s) return; // already cached
        if (prev && prev->End() == s) {
            // Only the length changes, so the node can stay in the start tree.
            UnlinkLength(prev);
            prev->length += n;
            merged = prev;
        }
        // The search begins at s + 1, since a run that starts at s was already caught as prev.
        FreeRunNode* next = Ceiling(s + 1);
        if (next && next->start < s + n) next = nullptr; // overlaps: leave it alone
        if (next && next->start == s + n) {
            if (merged) {
                // The gap is closed on both sides: prev takes over the length and the node of next
                // goes.
                merged->length += next->length;
                DropNode(next);
            } else {
                // Here the start changes as well, so the node leaves both trees before it is
                // altered.
                UnlinkStart(next);
                UnlinkLength(next);
                next->start = s;
                next->length += n;
                LinkStart(next);
                merged = next;
            }
        }
        if (merged) {
            LinkLength(merged);
            RaiseBound(merged->length);
            return;
        }
    }
    // A new run no longer than the shortest cached one is dropped.
    FreeRunNode* node = TakeNode(n, build, false);
    // No node means that the run is too short to keep or memory is out; TakeNode has already
    // marked the cache incomplete.
    if (!node) return;
    node->start = s;
    node->length = n;
    RaiseBound(n);
    if (!LinkStart(node)) {
        m_memMgr->Free(node);
        // TakeNode counted the node, so the count goes back with it.
        --m_nodeCount;
        return;
    }
    if (!LinkLength(node)) {
        UnlinkStart(node);
        m_memMgr->Free(node);
        --m_nodeCount;
    }
}

void CWndBitmap::CacheAddFree(uint64_t s, uint64_t n) {
    const uint64_t e = s + n;
    // With a zone of 100-199, freeing 50-249 caches 50-99 and 200-249; without an overlap the
    // range goes in whole.
    if (m_zoneEnd <= m_zoneStart || e <= m_zoneStart || s >= m_zoneEnd) {
        CacheAddRun(s, n, false);
        return;
    }
    // The zone is never handed out, so it is never cached.
    if (s < m_zoneStart) CacheAddRun(s, m_zoneStart - s, false);
    if (e > m_zoneEnd) CacheAddRun(m_zoneEnd, e - m_zoneEnd, false);
}

// Takes a range out of the cached runs whether or not it is cached. Removing 20-29 from a run
// 10-49 leaves 10-19 in the old node and puts 30-49 in a new one.
void CWndBitmap::CacheRemoveRange(uint64_t s, uint64_t n) {
    if (!n || !m_byStart.root) return;
    // An end past the 64-bit range is held at the largest value.
    const uint64_t e = n > ~0ull - s ? ~0ull : s + n;

    // The run that holds s is cut around the range.
    FreeRunNode* r = Floor(s);
    if (r && r->End() > s) {
        const uint64_t before = s - r->start;
        const uint64_t after = r->End() > e ? r->End() - e : 0;
        if (!before && !after) {
            DropNode(r);
        } else if (before) {
            // The front part keeps its start, so only the length tree has to be relinked.
            UnlinkLength(r);
            r->length = before;
            LinkLength(r);
            if (after) {
                // The cut-off part replaces a shortest run when it is not shorter.
                if (FreeRunNode* part = TakeNode(after, false, true)) {
                    part->start = e;
                    part->length = after;
                    if (!LinkStart(part)) {
                        m_memMgr->Free(part);
                        --m_nodeCount;
                    } else {
                        LinkLength(part);
                    }
                }
            }
        } else {
            UnlinkStart(r);
            UnlinkLength(r);
            r->start = e;
            r->length = after;
            LinkStart(r);
            LinkLength(r);
        }
    }
    // Runs that start inside the range are removed or cut to start at its end.
    for (FreeRunNode* x = Ceiling(s); x && x->start < e;) {
        // The successor is fetched first, because x may be freed or relinked.
        FreeRunNode* next = FromStart(CRbTree::Next(&x->byStart));
        if (x->End() <= e) {
            DropNode(x);
        } else {
            UnlinkStart(x);
            UnlinkLength(x);
            // The length is computed before the start moves, since End() depends on both.
            x->length = x->End() - e;
            x->start = e;
            LinkStart(x);
            LinkLength(x);
        }
        x = next;
    }
    // A complete cache knows the longest free run exactly; in any other state the old bound has to
    // stay.
    if (m_cacheState == WND_CACHE_COMPLETE && m_bound != kNone) {
        const FreeRunNode* longest = FromLength(CRbTree::First(m_byLength.root));
        m_bound = longest ? longest->length : 0;
    }
    // An incomplete cache that ran empty is refilled from the device. m_building keeps a build,
    // which itself comes through here for the zone, from starting another. BuildCache reuses
    // m_buffer, so no window can be taken as loaded after this call.
    if (!m_nodeCount && m_cacheState != WND_CACHE_COMPLETE && !m_building && !m_noCache && m_io.read) (void)BuildCache();
}

// ---- windows ----

uint32_t CWndBitmap::WinImageBytes(uint64_t i) const {
    return i + 1 == m_winCount ? uint32_t(WordBytes(m_lastWinBits)) : WinBytes();
}

// A null map stands for "all windows known". The map is freed when the last window becomes known,
// so loops over unknown windows test the pointer on each step.
void CWndBitmap::SetKnown(uint64_t i) {
    if (!m_known || IsKnown(i)) return;
    m_known[i >> 3] |= uint8_t(1u << (i & 7));
    if (++m_knownCount >= m_winCount) {
        m_memMgr->Free(m_known);
        m_known = nullptr;
    }
}

// Fills the bits behind the bitmap's end with the value that m_tailBitsUsed asks for.
void CWndBitmap::FixTail(uint8_t* data, uint64_t from, uint64_t to) {
    if (to <= from) return;
    if (m_tailBitsUsed) SetBits(data, from, to - from);
    else ClearBits(data, from, to - from);
}

api::status_t CWndBitmap::ReadWindowBytes(uint64_t i, uint8_t* buf, uint64_t bytes) {
    if (!m_io.read) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The position follows from the window number, while the byte count may span several windows,
    // as it does in BuildCache.
    uint64_t off = i * WinBytes();
    const api::status_t st = m_io.read(m_ioContext, &off, uint32_t(bytes), buf);
    if (st != api::OK) return API_ERR_FMT(m_log, st, "bitmap window %llu not read", (unsigned long long)i);
    return api::OK;
}

// Writes the loaded window if it has changes. It is called before each step that reuses the
// buffer, so its failure must stop that step.
api::status_t CWndBitmap::WriteWindow() {
    if (m_bufIndex == kNone) return api::OK;
    if (m_bufIndex >= m_winCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_bufChanged) return api::OK;
    const uint32_t bytes = WinImageBytes(m_bufIndex);
    // The last window may end inside a word, and the rest of its image is padded before it goes
    // out.
    if (m_bufIndex + 1 == m_winCount) FixTail(m_buffer, m_lastWinBits, uint64_t(bytes) * 8);
    if (!m_io.write) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t off = m_bufIndex * WinBytes();
    const api::status_t st = m_io.write(m_ioContext, &off, bytes, m_buffer);
    // On failure the window stays in the buffer with its changes.
    if (st != api::OK)
        return API_ERR_FMT(m_log, st, "bitmap window %llu not written", (unsigned long long)m_bufIndex);
    m_bufChanged = 0;
    return api::OK;
}

// Brings one window into the single buffer, after writing back the one that is there. The first
// load of an unknown window also counts its free bits and adds them to the total.
api::status_t CWndBitmap::LoadWindow(uint64_t i) {
    if (i == m_bufIndex) return api::OK;
    if (i >= m_winCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = WriteWindow();
    if (st != api::OK) return st;
    const uint32_t bits = WinBits(i);
    const uint32_t bytes = WinImageBytes(i);
    const bool known = IsKnown(i);
    // A read that fails may leave the buffer half overwritten, so from here until success it
    // belongs to no window.
    m_bufIndex = kNone;
    m_bufChanged = 0;
    if (known) {
        if ((st = ReadWindowBytes(i, m_buffer, bytes)) != api::OK) return st;
    } else {
        // An owner may enter a window's count as all free before it is known;
        // a count of 0 cannot be told from "not entered", so that window is read.
        const uint16_t c = m_counts[i];
        // A window entered as all free is produced without touching the device, with the bits
        // behind the bitmap's end set if they are to read as used.
        if (c == bits) {
            std::memset(m_buffer, 0, WinBytes());
            if (m_tailBitsUsed && i + 1 == m_winCount) SetBits(m_buffer, bits, uint64_t(WinBytes()) * 8 - bits);
        } else if (c == 0 && !m_io.read) {
            // With no way to read, a count of 0 is taken at its word and the window is all used.
            std::memset(m_buffer, 0xFF, WinBytes());
        } else if ((st = ReadWindowBytes(i, m_buffer, bytes)) != api::OK) {
            return st;
        }
        const uint64_t fr = bits - CountSetBits(m_buffer, 0, bits);
        m_counts[i] = uint16_t(fr);
        // The total covers known windows only, so each window is added just once, on becoming
        // known.
        m_freeCount += fr;
        SetKnown(i);
    }
    m_bufIndex = i;
    return api::OK;
}

// ---- set-up ----

void CWndBitmap::FreeCountTable() {
    // The inline table is part of the object and must not be given to the memory manager.
    if (m_counts && m_counts != m_inlineCounts) m_memMgr->Free(m_counts);
    m_counts = nullptr;
}

// A table for `count` windows (inline below 7) with the first `keep` counts kept.
api::status_t CWndBitmap::SetCountTable(uint64_t count, uint64_t keep) {
    uint16_t saved[6] = {};
    uint16_t* table = m_inlineCounts;
    if (count >= 7) {
        table = static_cast<uint16_t*>(m_memMgr->Alloc(count * 2, api::MEM_ZERO));
        // On failure the old table is still in place.
        if (!table) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (keep && m_counts) std::memcpy(table, m_counts, keep * 2);
    } else if (keep && m_counts) {
        // The counts pass through a local copy, because the source may be the inline table itself
        // or a heap table freed below.
        std::memcpy(saved, m_counts, keep * 2);
    }
    if (m_counts && m_counts != m_inlineCounts) m_memMgr->Free(m_counts);
    m_counts = table;
    // Copies all six entries, which also zeroes the ones beyond those kept.
    if (count < 7) std::memcpy(m_inlineCounts, saved, sizeof(saved));
    return api::OK;
}

api::status_t CWndBitmap::Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) {
    BitmapFuncs::Init(m_msbFirst);
    // A locked bitmap cannot be set up again; nothing but the bit order has been touched at this
    // point.
    if (m_locked) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t bytes;
    if (!detail::NormaliseUnitBytes(unitBytes, &bytes)) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The build inside Init is always a first build: the counts are not known yet.
    m_initialised = 0;
    m_buildStatus = api::OK;
    m_held.Drop();
    m_bitCount = detail::ClampBitCount(bitCount);
    // This stands only for a bitmap without a reader; a build or the mode without a cache starts
    // the total again from 0.
    m_freeCount = m_bitCount;
    m_bufIndex = kNone;
    m_bufChanged = 0;
    m_bound = kNone;
    m_zoneStart = m_zoneEnd = 0;
    m_io = io ? *io : BitmapIo{nullptr, nullptr};
    m_ioContext = context;
    m_winBits = uint16_t(bytes * 8);
    m_winLog = detail::Log2(m_winBits);
    uint64_t count;
    uint32_t last;
    detail::UnitGeometry(m_bitCount, m_winBits, &count, &last);

    // A later Init with larger windows needs a larger buffer.
    if (!m_buffer || m_bufferBytes < bytes) {
        if (m_buffer) m_memMgr->Free(m_buffer);
        m_buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
        m_bufferBytes = m_buffer ? bytes : 0;
        if (!m_buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // Room for the marks a failing device holds back, taken now so that an
    // ordinary mark never needs memory.
    if (!m_held.Reserve(CHeldMarks::kRoom)) return API_ERR(m_log, api::ERR_NOMEMORY);
    // A table of the right size is reused, and its counts are zeroed below.
    if (!m_counts || count != m_winCount) {
        FreeCountTable();
        if (api::status_t st = SetCountTable(count, 0); st != api::OK) return st;
    }
    m_winCount = count;
    m_lastWinBits = last;
    if (m_counts != m_inlineCounts) std::memset(m_counts, 0, count * 2);
    else std::memset(m_inlineCounts, 0, sizeof(m_inlineCounts));

    // Without a reader the cache state stays at none after this, and FindFree answers by scanning
    // the windows.
    ClearCache();
    api::status_t readStatus = api::OK;
    if (!m_noCache) {
        if (m_known) m_memMgr->Free(m_known);
        m_known = nullptr;
        m_knownCount = 0;
        if (m_io.read) {
            readStatus = BuildCache();
        } else {
            // Nothing to read: the bitmap starts all free, as its free count says.
            for (uint64_t i = 0; i < count; ++i) m_counts[i] = uint16_t(WinBits(i));
        }
    } else {
        if (m_known) m_memMgr->Free(m_known);
        m_known = nullptr;
        m_knownCount = 0;
        // Without a cache nothing is read here. Windows become known one by one and each adds its
        // free bits to the total.
        m_freeCount = 0;
        if (count) {
            // One bit per window: 20 windows take 3 bytes.
            m_known = static_cast<uint8_t*>(m_memMgr->Alloc((count + 7) / 8, api::MEM_ZERO));
            if (!m_known) return API_ERR(m_log, api::ERR_NOMEMORY);
        }
    }
    m_initialised = 1;
    // The bitmap stays usable, but the windows it could not read count as
    // used: its owner must not take that free count for the disk's.
    m_buildStatus = readStatus;
    return readStatus;
}

// Reads the bitmap from front to back, counts each window and collects the free runs. A first
// build reads all windows, in large pieces if it can; a rebuild goes window by window and uses the
// counts it already has to skip reads.
api::status_t CWndBitmap::BuildCache() {
    // The device must hold the buffered changes before it is read again, since the read goes over
    // the same buffer.
    if (api::status_t st = WriteWindow(); st != api::OK) {
        m_cacheState = WND_CACHE_INCOMPLETE;
        return st;
    }
    m_building = 1;
    ClearCache();
    m_shortest = kNone;
    // The bound starts at 0 and rises with each run that CacheAddRun stores.
    m_bound = 0;
    // The buffer serves as the read area, so it stands for no window while the build runs or after
    // it.
    m_bufIndex = kNone;
    m_bufChanged = 0;
    m_freeCount = 0;

    uint64_t chunkWindows = 1;
    uint8_t* chunk = m_buffer;
    uint8_t* own = nullptr;
    // The larger area is used only in a first build, when the bitmap is not locked and is bigger
    // than that area. If it cannot be allocated, the build goes on one window at a time.
    if (!m_initialised && !m_locked && kBuildChunkWindows * WinBytes() < WordBytes(m_bitCount)) {
        own = static_cast<uint8_t*>(m_memMgr->Alloc(kBuildChunkWindows * WinBytes(), 0));
        if (own) {
            chunk = own;
            chunkWindows = kBuildChunkWindows;
        }
    }

    api::status_t readStatus = api::OK;
    uint64_t runStart = 0, runLen = 0;
    auto flush = [&]() {
        if (runLen) CacheAddRun(runStart, runLen, true);
        runLen = 0;
    };
    auto addFree = [&](uint64_t s, uint64_t n) {
        // Joins free stretches across window borders. In windows of 4096 bits, 10 free bits at the
        // end of window 0 and 5 at the start of window 1 become one run of 15 at bit 4086.
        if (runLen && runStart + runLen == s) {
            runLen += n;
        } else {
            flush();
            runStart = s;
            runLen = n;
        }
    };

    for (uint64_t w = 0; w < m_winCount; w += chunkWindows) {
        const uint64_t nw = m_winCount - w < chunkWindows ? m_winCount - w : chunkWindows;
        const uint64_t base = w << m_winLog;
        // A rebuild trusts the counts: windows all used or all free need no read.
        if (m_initialised && nw == 1) {
            const uint16_t c = m_counts[w];
            if (c == 0) {
                flush();
                continue;
            }
            if (c == WinBits(w)) {
                addFree(base, c);
                m_freeCount += c;
                continue;
            }
        }
        // All windows of the piece are full size except possibly the last of the bitmap.
        const uint64_t bytes = (nw - 1) * WinBytes() + WinImageBytes(w + nw - 1);
        if ((readStatus = ReadWindowBytes(w, chunk, bytes)) != api::OK) {
            // The runs found so far stay in the cache, and searches must no longer take it for
            // complete.
            m_cacheState = WND_CACHE_INCOMPLETE;
            // A rebuild keeps the counts of the windows it could not read
            // (a first build has none: they stay 0, used).
            for (uint64_t k = w; k < m_winCount; ++k) m_freeCount += m_counts[k];
            break;
        }
        uint64_t total = 0;
        for (uint64_t k = 0; k < nw; ++k) {
            const uint32_t bits = WinBits(w + k);
            const uint64_t fr = bits - CountSetBits(chunk, k << m_winLog, bits);
            m_counts[w + k] = uint16_t(fr);
            m_freeCount += fr;
            total += bits;
        }
        for (uint64_t pos = 0; pos < total;) {
            // Used and free stretches alternate. A used length of 0 means that the bit at pos is
            // free, so the free length is at least 1 and the loop advances.
            const uint64_t u = GetSetRunLength(chunk, pos, total - pos);
            if (u) {
                flush();
                pos += u;
                continue;
            }
            const uint64_t f = GetClearRunLength(chunk, pos, total - pos);
            addFree(base + pos, f);
            pos += f;
        }
    }
    // The last run has no used bit behind it to push it out.
    flush();
    if (own) m_memMgr->Free(own);
    // The state is still none only if no run was lost on the way; otherwise it is already
    // incomplete.
    if (m_cacheState == WND_CACHE_NONE) m_cacheState = WND_CACHE_COMPLETE;
    if (m_zoneEnd > m_zoneStart) {
        const uint64_t zs = m_zoneStart, zl = m_zoneEnd - m_zoneStart;
        // The zone is emptied first, so that SetZone sees no old zone and simply cuts the range
        // out instead of dropping the cache just built.
        m_zoneEnd = m_zoneStart;
        SetZone(zs, zl);
    }
    m_building = 0;
    return readStatus;
}

// Changes still in the buffer are discarded, not written; Flush has to come first if they are to
// be kept.
void CWndBitmap::ReleaseCache() {
    if (m_buffer) m_memMgr->Free(m_buffer);
    m_buffer = nullptr;
    m_bufferBytes = 0;
    m_bufIndex = kNone;
    m_bufChanged = 0;
    FreeCountTable();
    m_winCount = 0;
    ClearCache();
    if (m_known) m_memMgr->Free(m_known);
    m_known = nullptr;
    m_knownCount = 0;
}

// Frees the object itself, so the pointer is dead afterwards.
void CWndBitmap::Destroy() {
    ReleaseCache();
    m_held.Clear();
    api::CMemBased<CWndBitmap>::Delete(this);
}

// ---- queries ----

uint64_t CWndBitmap::GetFreeCount() {
    // The map is tested on each step because loading the last unknown window frees it. A window
    // that cannot be read makes the answer 0, which looks the same as a full bitmap; CountFree
    // tells the two apart.
    if (m_known)
        for (uint64_t i = 0; i < m_winCount && m_known; ++i)
            if (!IsKnown(i) && LoadWindow(i) != api::OK) return 0;
    // Held allocations have not reached the counts yet and are taken off here: 100 free with 8
    // held as used gives 92. Held frees are not added.
    return m_freeCount - m_held.UsedBits();
}

api::status_t CWndBitmap::CountFree(uint64_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    *count = 0;
    // After a build that could not read all windows the total would be too low, so the read error
    // is answered instead.
    if (m_buildStatus != api::OK) return m_buildStatus;
    if (m_known)
        for (uint64_t i = 0; i < m_winCount && m_known; ++i)
            if (!IsKnown(i))
                if (api::status_t st = LoadWindow(i); st != api::OK) return st;
    *count = m_freeCount - m_held.UsedBits();
    return api::OK;
}

// Copies the bitmap image as the device will have it later: the stored bytes, then the changed
// window from the buffer, then the allocations still held back.
api::status_t CWndBitmap::GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) {
    if (!m_io.read) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t* out = static_cast<uint8_t*>(dst);
    for (uint64_t done = 0; done < byteCount;) {
        // The read callback takes a 32-bit size, so longer requests go in pieces of at most
        // 0x40000000 bytes.
        const uint64_t piece = byteCount - done < 0x40000000 ? byteCount - done : 0x40000000;
        uint64_t off = byteOffset + done;
        const api::status_t st = m_io.read(m_ioContext, &off, uint32_t(piece), out + done);
        if (st != api::OK) return API_ERR(m_log, st);
        done += piece;
    }
    if (m_bufIndex != kNone && m_bufChanged && m_bufIndex < m_winCount) {
        // The buffer's window is newer than the image.
        const uint64_t ws = m_bufIndex * WinBytes();
        const uint64_t wbytes = WinImageBytes(m_bufIndex);
        if (m_bufIndex + 1 == m_winCount) FixTail(m_buffer, m_lastWinBits, wbytes * 8);
        // Only the overlap of window and request is copied. For a window at bytes 512-1023 and a
        // request for bytes 256-767, a is 512 and b is 768, so 256 bytes land at offset 256 of the
        // output.
        const uint64_t a = ws > byteOffset ? ws : byteOffset;
        const uint64_t reqEnd = byteOffset + byteCount;
        const uint64_t b = ws + wbytes < reqEnd ? ws + wbytes : reqEnd;
        if (a < b) std::memcpy(out + (a - byteOffset), m_buffer + (a - ws), b - a);
    }
    const uint64_t lo = byteOffset * 8, hi = (byteOffset + byteCount) * 8;
    // Held allocations show as used here although the device does not have them yet.
    for (uint64_t pos = lo, hs, he; pos < hi && m_held.First(pos, hi, 1, &hs, &he); pos = he)
        SetBits(out, hs - lo, he - hs);
    return api::OK;
}

// Asks the windows alone, without the cached runs or the held marks. A full count settles a
// window; a mixed one is loaded and its bits are tested. A read failure counts as not free.
bool CWndBitmap::WindowsAreFree(uint64_t first, uint64_t count) {
    for (uint64_t pos = first, end = first + count; pos < end;) {
        const uint64_t i = pos >> m_winLog;
        const uint64_t o = pos - (i << m_winLog);
        uint64_t n = WinBits(i) - o;
        if (n > end - pos) n = end - pos;
        if (!IsKnown(i) && LoadWindow(i) != api::OK) return false;
        const uint16_t c = m_counts[i];
        if (c != WinBits(i)) {
            if (c == 0 || LoadWindow(i) != api::OK || !AreBitsClear(m_buffer, o, n)) return false;
        }
        pos += n;
    }
    return true;
}

bool CWndBitmap::IsFree(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    if (!count) return true;
    // A range that runs past the end is judged by the part inside the bitmap.
    if (count > m_bitCount - first) count = m_bitCount - first;
    if (m_held.AnyUsed(first, first + count)) return false;
    // A cached run holds free bits only, so a run that covers the range answers without loading a
    // window. The held allocations had to be tested before this.
    if (const FreeRunNode* r = Floor(first); r && r->End() >= first + count) return true;
    return WindowsAreFree(first, count);
}

bool CWndBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    if (!count) return true;
    if (count > m_bitCount - first) count = m_bitCount - first;
    const uint64_t end = first + count;
    // A held allocation counts as used, so only what lies on either side is left to test. For
    // 10-29 with 15-19 held, the calls below check 10-14 and 20-29.
    if (uint64_t hs, he; m_held.Count() && m_held.First(first, end, 1, &hs, &he))
        return (hs == first || IsUsed(first, hs - first)) && (he == end || IsUsed(he, end - he));
    // Runs do not overlap, so the last one that starts before the end is the only one that needs
    // testing: if it stops before the range, the earlier ones do too.
    if (const FreeRunNode* r = Floor(end - 1); r && r->End() > first) return false;
    for (uint64_t pos = first; pos < end;) {
        const uint64_t i = pos >> m_winLog;
        const uint64_t o = pos - (i << m_winLog);
        uint64_t n = WinBits(i) - o;
        if (n > end - pos) n = end - pos;
        if (!IsKnown(i) && LoadWindow(i) != api::OK) return false;
        const uint16_t c = m_counts[i];
        if (c != 0) {
            if (c == WinBits(i) || LoadWindow(i) != api::OK || !AreBitsSet(m_buffer, o, n)) return false;
        }
        pos += n;
    }
    return true;
}

// The bit count serves as the answer for both "nothing free" and "a window could not be read".
uint64_t CWndBitmap::FindFirstFree() {
    if (m_cacheState == WND_CACHE_COMPLETE && m_byStart.root)
        return FromStart(CRbTree::First(m_byStart.root))->start;
    for (uint64_t i = 0; i < m_winCount; ++i) {
        if (!IsKnown(i) && LoadWindow(i) != api::OK) return m_bitCount;
        const uint16_t c = m_counts[i];
        if (!c) continue;
        const uint64_t base = i << m_winLog;
        if (c == WinBits(i)) return base;
        if (LoadWindow(i) != api::OK) return m_bitCount;
        // The window is mixed, so the leading used stretch ends inside it.
        return base + GetSetRunLength(m_buffer, 0, WinBits(i));
    }
    return m_bitCount;
}

api::status_t CWndBitmap::GetUsedCountFrom(uint64_t first, uint64_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    *count = 0;
    if (first >= m_bitCount) return api::OK;
    const uint64_t i0 = first >> m_winLog;
    const uint64_t o = first - (i0 << m_winLog);
    // The first window is counted bit by bit from the offset, the others from their counts. With
    // windows of 4096 bits and first at 5000, that is window 1 from bit 904 on.
    if (api::status_t st = LoadWindow(i0); st != api::OK) return st;
    *count += CountSetBits(m_buffer, o, WinBits(i0) - o);
    for (uint64_t i = i0 + 1; i < m_winCount; ++i) {
        if (!IsKnown(i))
            if (api::status_t st = LoadWindow(i); st != api::OK) return st;
        *count += WinBits(i) - m_counts[i];
    }
    return api::OK;
}

// ---- marking ----

void CWndBitmap::MarkFree(uint64_t first, uint64_t count) {
    // Without room the mark is still tried: a device that answers needs
    // none, and a hold that then fails is reported by the next Flush.
    (void)ReserveHolds(first, count);
    // The owner hears of the change before any bit is altered.
    if (m_onChange) m_onChange(first, count, 0, m_onChangeContext);
    MarkAround(first, count, false);
}

// Nothing is returned to the caller: what the device refuses is held, and the next Flush reports
// it if it still cannot be applied.
void CWndBitmap::MarkUsed(uint64_t first, uint64_t count) {
    (void)ReserveHolds(first, count);
    if (m_onChange) m_onChange(first, count, 1, m_onChangeContext);
    MarkAround(first, count, true);
}

api::status_t CWndBitmap::Mark(uint64_t first, uint64_t count, bool used) {
    // Without room for what the device may hold back, nothing is changed:
    // a mark neither applied nor held would leave blocks both handed out
    // and free.
    if (!ReserveHolds(first, count)) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_onChange) m_onChange(first, count, used ? 1 : 0, m_onChangeContext);
    MarkAround(first, count, used);
    return api::OK;
}

// Marks the gaps between held marks and steps over the held stretches. Freeing 0-99 while 40-59 is
// held as used marks 0-39 and 60-99 on the windows; 40-59 is still free there, so it only returns
// to the cache and its held mark is cancelled.
void CWndBitmap::MarkAround(uint64_t first, uint64_t count, bool used) {
    if (first >= m_bitCount || !count) return;
    const uint64_t end = count > m_bitCount - first ? m_bitCount : first + count;
    // Bits under a held mark still have their old state on the device: they
    // are not marked again, and a held mark of the other kind is given up.
    for (uint64_t pos = first; pos < end;) {
        uint64_t held = end, heldEnd = end;
        bool heldUsed = false;
        // With no held mark ahead, the rest of the range is one piece.
        if (m_held.Count() && !m_held.First(pos, end, -1, &held, &heldEnd, &heldUsed)) held = heldEnd = end;
        if (held > pos) {
            // MarkRange records its failure in m_markError. The old value is kept so that it can
            // be restored when the unapplied rest is held instead.
            const api::status_t prior = m_markError;
            const uint64_t done = MarkRange(pos, held - pos, used);
            // A used range leaves the cache whole, applied or not, so that
            // no search answers it again; only the applied part of a free is cached.
            if (used) {
                if (m_byStart.root) CacheRemoveRange(pos, held - pos);
            } else if (!m_noCache && done) {
                CacheAddFree(pos, done);
            }
            if (done < held - pos) {
                // The rest waits for the next Flush, which reports it only if
                // it still cannot be applied.
                m_markError = prior;
                HoldPending(pos + done, held - pos - done, used);
            }
        }
        // Such bits were never set in the windows, so giving up the held allocation makes them
        // free at once.
        if (held < end && !used && heldUsed && !m_noCache) CacheAddFree(held, heldEnd - held);
        pos = heldEnd;
    }
    // The held marks of the opposite kind are cancelled after the loop, which still needed them to
    // find its pieces.
    if (m_held.Count()) CancelPending(first, end - first, used ? 0 : 1);
}

// Applies a mark window by window and returns how many bits from the start were done; it stops at
// the first window that fails. The bits must all be in the other state beforehand, because the
// counts move by the full length without a look at the bits.
uint64_t CWndBitmap::MarkRange(uint64_t first, uint64_t count, bool used) {
    if (first >= m_bitCount || !count) return 0;
    const uint64_t end = count > m_bitCount - first ? m_bitCount : first + count;
    uint64_t pos = first;
    while (pos < end) {
        const uint64_t i = pos >> m_winLog;
        const uint64_t o = pos - (i << m_winLog);
        uint64_t n = WinBits(i) - o;
        if (n > end - pos) n = end - pos;
        api::status_t st = IsKnown(i) ? api::OK : LoadWindow(i);
        // A window all of the other state follows from its count: filled
        // without reading.
        const uint16_t whole = used ? uint16_t(WinBits(i)) : 0;
        if (st == api::OK && m_counts[i] == whole && m_bufIndex != i) {
            // The buffer still has to be written back before it is filled for another window.
            st = WriteWindow();
            if (st == api::OK) {
                m_bufIndex = i;
                m_bufChanged = 0;
                // Marking as used starts from an all-free image of zeros, marking as free from an
                // all-used image of ones.
                std::memset(m_buffer, used ? 0 : 0xFF, WinBytes());
            }
        } else if (st == api::OK) {
            st = LoadWindow(i);
        }
        if (st != api::OK) {
            // These calls answer nothing: the next Flush reports the failure.
            if (m_markError == api::OK) m_markError = st;
            break;
        }
        if (used) {
            SetBits(m_buffer, o, n);
            m_counts[i] = uint16_t(m_counts[i] - n);
            m_freeCount -= n;
        } else {
            ClearBits(m_buffer, o, n);
            m_counts[i] = uint16_t(m_counts[i] + n);
            m_freeCount += n;
        }
        m_bufChanged = 1;
        pos += n;
    }
    return pos - first;
}

// ---- marks not yet applied ----

void CWndBitmap::HoldPending(uint64_t start, uint64_t count, bool used) {
    // Not held: the next Flush still reports it.
    if (!m_held.Hold(start, count, used) && m_markError == api::OK) m_markError = API_ERR(m_log, api::ERR_NOMEMORY);
}

// Gives up held marks in the range: kind 0 means frees, 1 allocations and -1 both.
void CWndBitmap::CancelPending(uint64_t start, uint64_t count, int kind) {
    if (m_held.Cancel(start, count, kind)) return;
    // An earlier error is kept, since Flush reports the first one.
    if (m_markError == api::OK) m_markError = API_ERR(m_log, api::ERR_NOMEMORY);
    // A held allocation kept whole may cover part of the range: none of it
    // may be answered by a search.
    if (m_byStart.root && start < m_bitCount) CacheRemoveRange(start, count > m_bitCount - start ? m_bitCount - start : count);
}

void CWndBitmap::ApplyPending() {
    // A run that fails again leaves its failure in m_markError.
    m_held.Apply(m_bitCount, [this](uint64_t start, uint64_t count, bool used) {
        // The number of bits done goes back to the held marks, which tells them how much of the
        // run was applied.
        const uint64_t done = MarkRange(start, count, used);
        // A held free enters the cache only now, once its windows show it. A held allocation left
        // the cache when it was made.
        if (!m_noCache && done && !used) CacheAddFree(start, done);
        return done;
    });
}

// ---- search ----

uint64_t CWndBitmap::MeasureFree(uint64_t first, uint64_t max) {
    uint64_t n = 0;
    while (n < max && first + n < m_bitCount) {
        const uint64_t pos = first + n;
        const uint64_t i = pos >> m_winLog;
        const uint64_t o = pos - (i << m_winLog);
        uint64_t piece = WinBits(i) - o;
        if (piece > max - n) piece = max - n;
        if (!IsKnown(i) && LoadWindow(i) != api::OK) break;
        const uint16_t c = m_counts[i];
        if (c == 0) break;
        if (c == WinBits(i)) {
            n += piece;
            continue;
        }
        if (LoadWindow(i) != api::OK) break;
        const uint64_t f = GetClearRunLength(m_buffer, o, piece);
        n += f;
        // A used bit inside the piece ends the run; otherwise it may go on in the next window.
        if (f < piece) break;
    }
    return n;
}

// Each successful search ends here: the run is aligned, cut to the wanted length, checked against
// held allocations and marked if asked for. 0 means that nothing was handed out.
uint64_t CWndBitmap::Answer(uint64_t b, uint64_t m, uint64_t wanted, uint32_t align, uint32_t flags,
                            uint64_t* first) {
    if (align > 1) {
        const uint64_t r = b % align;
        const uint64_t d = r ? align - r : 0;
        // With b 13, m 20, wanted 8 and align 8 the start moves to 16 and 17 bits remain, enough
        // for 8. If the aligned rest would be too short, the run keeps its unaligned start.
        if (m > d && m - d >= wanted) {
            b += d;
            m -= d;
        }
    }
    if (m > wanted) m = wanted;
    // A search that read the device may have met bits of a held allocation.
    if (m_held.AnyUsed(b, b + m)) return 0;
    // A run that cannot be marked is not handed out.
    if ((flags & BITMAP_FIND_MARK) && Mark(b, m, true) != api::OK) return 0;
    RaiseBound(m);
    *first = b;
    return m;
}

// Searches the windows themselves for a run of w2 bits. A cached run can be given as the best so
// far, to be answered if nothing long enough turns up and a shorter run is allowed.
uint64_t CWndBitmap::WindowScan(uint64_t wanted, uint64_t w2, uint64_t h, uint64_t L, uint32_t align,
                                uint32_t flags, const FreeRunNode* candidate, uint64_t* first) {
    WndUnits units{this};
    detail::FreeRunSearch<WndUnits> search(units, w2, m_zoneStart, m_zoneEnd);
    if (candidate) {
        search.bestStart = candidate->start;
        search.bestLen = candidate->length;
    }
    if (!search.Search(h, L, L)) return 0;
    if (search.found) return Answer(search.foundStart, w2, wanted, align, flags, first);
    if (!search.bestLen || (flags & BITMAP_FIND_WHOLE)) return 0;
    uint64_t len = search.bestLen;
    // The best run may reach past the limit and is cut there.
    if (search.bestStart + len > L) len = L - search.bestStart;
    return Answer(search.bestStart, len, wanted, align, flags, first);
}

// Tries the cheap sources first: the cached run at the hint, the bits at the hint, the longest
// cached run, and last a scan of the windows. With BITMAP_FIND_WHOLE a run shorter than wanted is
// no answer; without it a shorter one may be returned.
uint64_t CWndBitmap::FindFree(uint64_t wanted, uint64_t h, const uint64_t* limit, const uint32_t* alignment,
                              uint32_t flags, uint64_t* first) {
    if (!wanted || !m_winCount) return 0;
    const uint32_t align = alignment && *alignment > 1 ? *alignment : 0;
    // Any run of this length holds an aligned one of the wanted length. For wanted 8 and alignment
    // 16 that is 23: at worst 15 bits are skipped and 8 remain.
    uint64_t w2 = align ? wanted + align - 1 : wanted;
    // If the sum wraps, the largest value takes its place.
    if (w2 < wanted) w2 = ~0ull;
    const bool whole = flags & BITMAP_FIND_WHOLE;
    // No free run is longer than the bound, so asking for more would only make the search run to
    // the end.
    if (!whole && m_bound != kNone && w2 > m_bound) w2 = m_bound;
    if (!w2) return 0;
    const uint64_t zoneLen = GetZoneLength();
    if (whole) {
        // The total is meaningful only when all windows are known. The zone's length is taken off
        // as if it were all free.
        if (!m_known && (m_freeCount < w2 || m_freeCount < zoneLen || m_freeCount - zoneLen < wanted)) return 0;
        if (m_bound != kNone && m_bound < wanted) return 0;
    }
    if (m_zoneStart <= h && h < m_zoneEnd) h = m_zoneEnd;
    uint64_t L = limit ? *limit : m_bitCount;
    if (L > m_bitCount) L = m_bitCount;
    // A hint at or past the limit starts again from the front.
    if (h >= L) h = 0;

    // The cached runs are not sorted by limit, so a search with a lower limit goes to the windows.
    if (L != m_bitCount || m_noCache) return WindowScan(wanted, w2, h, L, align, flags, nullptr, first);
    if (!m_byStart.root) {
        // A complete cache without runs proves that nothing can be handed out.
        if (m_cacheState == WND_CACHE_COMPLETE) return 0;
        return WindowScan(wanted, w2, h, L, align, flags, nullptr, first);
    }

    // The cached run under the hint.
    if (h) {
        if (const FreeRunNode* r = Floor(h); r && r->End() > h) {
            const uint64_t avail = r->End() - h;
            if (!whole) {
                // With a run of 100-129, hint 120 and w2 20 there are 10 bits left, which is an
                // answer here; for a whole run the search moves on.
                const uint64_t m = avail < w2 ? avail : w2;
                if (h + m <= L) return Answer(h, m, wanted, align, flags, first);
            } else if (avail >= w2 && h + w2 <= L) {
                return Answer(h, w2, wanted, align, flags, first);
            }
        }
    }
    // The bits at the hint, when the cache may not know them.
    if (h && m_cacheState != WND_CACHE_COMPLETE) {
        uint64_t lim = w2 < L - h ? w2 : L - h;
        // Zone bits may look free in the windows, so the measure stops where the zone starts.
        if (m_zoneEnd > m_zoneStart && m_zoneStart > h && m_zoneStart - h < lim) lim = m_zoneStart - h;
        if (!whole) {
            const uint64_t m = MeasureFree(h, lim);
            if (m) return Answer(h, m, wanted, align, flags, first);
        } else if (lim == w2 && WindowsAreFree(h, w2)) {
            return Answer(h, w2, wanted, align, flags, first);
        }
    }
    // The longest cached run.
    const FreeRunNode* R = FromLength(CRbTree::First(m_byLength.root));
    if (m_cacheState == WND_CACHE_COMPLETE) m_bound = R->length;
    if (R->length >= w2) return Answer(R->start, w2, wanted, align, flags, first);
    if (!whole) {
        uint64_t m = R->length;
        // A run in an incomplete cache may go on past its cached end, so the bits behind it are
        // measured, up to the limit or the zone.
        if (m_cacheState != WND_CACHE_COMPLETE && R->End() < L) {
            uint64_t lim = w2 - m;
            if (lim > L - R->End()) lim = L - R->End();
            if (m_zoneEnd > m_zoneStart && m_zoneStart >= R->End() && m_zoneStart - R->End() < lim)
                lim = m_zoneStart - R->End();
            m += MeasureFree(R->End(), lim);
        }
        if (R->start + m > L) m = L - R->start;
        return Answer(R->start, m, wanted, align, flags, first);
    }
    // This run holds the wanted length but not the extra for alignment. Answer aligns it if its
    // start allows that.
    if (R->length >= wanted) {
        uint64_t m = R->length;
        if (R->start + m > L) m = L - R->start;
        return Answer(R->start, m, wanted, align, flags, first);
    }
    // An incomplete cache may miss a run long enough.
    if (m_cacheState != WND_CACHE_COMPLETE) return WindowScan(wanted, w2, h, L, align, flags, R, first);
    return 0;
}

// ---- write-back, size and zone ----

api::status_t CWndBitmap::Flush(const BitmapIo* io, void* context) {
    // The new callbacks are in place before anything is written, so held marks and the buffered
    // window already go through them.
    if (io) {
        m_io = *io;
        m_ioContext = context;
    }
    // Held marks change the buffer, so they are applied before it is written.
    if (m_held.Count()) ApplyPending();
    const api::status_t st = WriteWindow();
    const api::status_t marked = m_markError;
    // A mark failure is reported by one Flush only, and it goes before the result of the write.
    m_markError = api::OK;
    return marked != api::OK ? marked : st;
}

api::status_t CWndBitmap::Resize(uint64_t newBitCount) {
    const uint64_t n = detail::ClampBitCount(newBitCount);
    if (n == m_bitCount) return api::OK;
    if (!m_winBits) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The changed window is written while the old geometry still gives its size.
    if (api::status_t st = WriteWindow(); st != api::OK) return st;
    if (m_held.Count() && n < m_bitCount) CancelPending(n, ~0ull - n, -1); // past the new end: nothing to apply
    uint64_t nwc;
    uint32_t nlast;
    detail::UnitGeometry(n, m_winBits, &nwc, &nlast);
    const uint64_t oldBits = m_bitCount;
    const uint64_t oldWc = m_winCount;

    if (nwc != oldWc) {
        // Only windows present both before and after keep their counts.
        const uint64_t keep = nwc < oldWc ? nwc : oldWc;
        if (api::status_t st = SetCountTable(nwc, keep); st != api::OK) return st;
        if (m_known && nwc > oldWc) {
            auto* known = static_cast<uint8_t*>(m_memMgr->Alloc((nwc + 7) / 8, api::MEM_ZERO));
            if (!known) return API_ERR(m_log, api::ERR_NOMEMORY);
            std::memcpy(known, m_known, (oldWc + 7) / 8);
            m_memMgr->Free(m_known);
            m_known = known;
        }
    }

    if (n > oldBits) {
        // The old last window was loaded with the old geometry.
        const uint64_t firstWin = oldBits >> m_winLog;
        const bool partial = (oldBits & (m_winBits - 1u)) != 0;
        if (partial && firstWin != m_bufIndex) {
            if (!IsKnown(firstWin)) {
                if (api::status_t st = LoadWindow(firstWin); st != api::OK) return st;
            } else {
                // The buffer is about to be overwritten and must not pass for another window if
                // the read fails.
                m_bufIndex = kNone;
                if (api::status_t st = ReadWindowBytes(firstWin, m_buffer, WinImageBytes(firstWin)); st != api::OK)
                    return st;
                m_bufIndex = firstWin;
                m_bufChanged = 0;
            }
        }
        m_bitCount = n;
        m_winCount = nwc;
        m_lastWinBits = nlast;
        for (uint64_t i = firstWin; i < nwc; ++i) {
            const uint64_t base = i << m_winLog;
            const uint32_t bits = WinBits(i);
            // A window that was not loaded above is entirely new and starts out all free.
            if (i != m_bufIndex) std::memset(m_buffer, 0, WinBytes());
            m_bufIndex = i;
            // Only bits past the old end are cleared. Growing from 5000 to 10000 bits with windows
            // of 4096 clears window 1 from bit 904 on and all 1808 bits of window 2.
            const uint64_t from = oldBits > base ? oldBits - base : 0;
            ClearBits(m_buffer, from, bits - from);
            SetKnown(i);
            m_counts[i] = uint16_t(bits - CountSetBits(m_buffer, 0, bits));
            m_bufChanged = 1;
            // Each window is written at once, because the next one uses the same buffer.
            if (api::status_t st = WriteWindow(); st != api::OK) return st;
        }
    } else {
        const uint32_t r = uint32_t(n & (m_winBits - 1u));
        // If the new end falls on a border, the last window stays full and its count still holds.
        if (r) {
            const uint64_t i = n >> m_winLog;
            // The window is loaded before the geometry changes, so that it is read at its old
            // size.
            if (api::status_t st = LoadWindow(i); st != api::OK) return st;
            m_bitCount = n;
            m_winCount = nwc;
            m_lastWinBits = nlast;
            m_counts[i] = uint16_t(r - CountSetBits(m_buffer, 0, r));
            // The tail runs to the next multiple of 64: with 100 bits left, 100-127 are set.
            const uint64_t tailEnd = (uint64_t(r) + 63) & ~uint64_t(63);
            if (m_tailBitsUsed && !AreBitsSet(m_buffer, r, tailEnd - r)) {
                SetBits(m_buffer, r, tailEnd - r);
                m_bufChanged = 1;
                if (api::status_t st = WriteWindow(); st != api::OK) return st;
            }
        }
        m_bitCount = n;
        m_winCount = nwc;
        m_lastWinBits = nlast;
        // The loaded window lies past the new end and has nothing left to write.
        if (m_bufIndex != kNone && m_bufIndex >= nwc) {
            m_bufIndex = kNone;
            m_bufChanged = 0;
        }
        if (m_known) {
            // Windows past the end no longer count as known. If all that remain are known, the map
            // can go.
            m_knownCount = 0;
            for (uint64_t i = 0; i < nwc; ++i) m_knownCount += IsKnown(i);
            if (m_knownCount >= nwc) {
                m_memMgr->Free(m_known);
                m_known = nullptr;
            }
        }
    }

    // The total is built afresh from the known windows, since windows and parts of windows came or
    // went.
    m_freeCount = 0;
    for (uint64_t i = 0; i < m_winCount; ++i)
        if (IsKnown(i)) m_freeCount += m_counts[i];

    if (m_noCache) return api::OK;
    if (n < oldBits) {
        // Cached runs end at the new end.
        for (FreeRunNode* x = Ceiling(n); x;) {
            FreeRunNode* next = FromStart(CRbTree::Next(&x->byStart));
            DropNode(x);
            x = next;
        }
        if (FreeRunNode* x = Floor(n); x && x->End() > n) {
            UnlinkLength(x);
            x->length = n - x->start;
            LinkLength(x);
        }
        if (m_cacheState == WND_CACHE_COMPLETE) {
            const FreeRunNode* longest = FromLength(CRbTree::First(m_byLength.root));
            m_bound = longest ? longest->length : 0;
        }
    } else {
        // The new bits are free and join a cached run that ended at the old end.
        CacheAddFree(oldBits, n - oldBits);
    }
    return api::OK;
}

void CWndBitmap::SetZone(uint64_t start, uint64_t length) {
    // The end is held at the largest value if the sum would wrap.
    const uint64_t end = length > ~0ull - start ? ~0ull : start + length;
    const bool hadZone = m_zoneEnd > m_zoneStart;
    const bool changed = start != m_zoneStart || end != m_zoneEnd;
    m_zoneStart = start;
    m_zoneEnd = end;
    // Without a cache the searches read the zone's borders themselves.
    if (m_noCache) return;
    if (hadZone && changed && (m_cacheState != WND_CACHE_NONE || m_byStart.root)) {
        // The old zone may hold used bits: its free runs come back through a
        // fresh build, which also takes the new zone out.
        if (m_io.read && !m_building) {
            (void)BuildCache();
        } else {
            // Without a reader, or inside a build, there is no fresh build. The emptied cache is
            // marked incomplete, so searches go to the windows.
            ClearCache();
            m_cacheState = WND_CACHE_INCOMPLETE;
        }
        return;
    }
    // With no old zone to give back, it is enough to cut the new one out of the cached runs.
    if (end > start && m_byStart.root) CacheRemoveRange(start, end - start);
}

} // namespace VORN
