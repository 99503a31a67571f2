// The windowed bitmap of the ext allocation bitmaps: one group's bitmap in
// memory, a 16-bit free count for every group. Groups that are all used or
// all free by their count are never read; their images are made up.
#include <cstring>
#include "api/trace.h"
#include "core/freerun_search.h"
#include "fslib/extbitmap.h"

namespace VORN::ExtFS2 {

CExtWndBitmap::CExtWndBitmap(api::IMemoryManager* mm) : UMemBased(mm), m_held(mm) { BitmapFuncs::Init(false); }

CExtWndBitmap::~CExtWndBitmap() { ReleaseBuffers(); }

void CExtWndBitmap::Destroy() { Delete(this); }

// A changed window still in memory is dropped, not stored, so Flush has to come first if its marks
// are to last.
void CExtWndBitmap::ReleaseBuffers() {
    if (m_buffer) m_memMgr->Free(m_buffer);
    if (m_counts) m_memMgr->Free(m_counts);
    m_buffer = nullptr;
    m_counts = nullptr;
    m_bufferBytes = 0;
    m_countsSize = 0;
    m_current = kNone;
}

// Can be called again on a used object: marks not yet stored are dropped, and buffers of the right
// size are kept. With callbacks all counts start at 0, so each window passes for all used until
// its count is set; without them the whole bitmap starts out free.
api::status_t CExtWndBitmap::Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) {
    if (unitBytes == 0 || unitBytes > 0x2000) return API_ERR(m_log, api::ERR_INVALIDARG);
    BitmapFuncs::Init(false);
    m_bitCount = bitCount;
    m_freeCount = bitCount;
    m_current = kNone;
    m_dirty = 0;
    m_zoneStart = m_zoneEnd = 0;
    m_markError = api::OK;
    m_held.Drop();
    m_io = io ? *io : BitmapIo{nullptr, nullptr};
    m_context = context;
    m_winBits = unitBytes * 8;
    // 20000 bits in units of 1024 bytes make 3 windows of 8192 bits, the last with 20000 - 16384 =
    // 3616. An exact multiple leaves a full last window, not an empty one.
    m_winCount = (bitCount + m_winBits - 1) / m_winBits;
    m_lastWinBits = uint32_t(bitCount % m_winBits);
    if (m_lastWinBits == 0) m_lastWinBits = m_winBits;
    if (m_buffer && m_bufferBytes != unitBytes) {
        m_memMgr->Free(m_buffer);
        m_buffer = nullptr;
    }
    if (!m_buffer) {
        m_buffer = static_cast<uint8_t*>(m_memMgr->Alloc(unitBytes, api::MEM_ZERO));
        if (!m_buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_bufferBytes = unitBytes;
    }
    if (m_counts && m_countsSize != m_winCount) {
        m_memMgr->Free(m_counts);
        m_counts = nullptr;
        m_countsSize = 0;
    }
    if (!m_counts) {
        m_counts = static_cast<uint16_t*>(m_memMgr->Alloc((m_winCount ? m_winCount : 1) * sizeof(uint16_t), api::MEM_ZERO));
        if (!m_counts) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_countsSize = m_winCount;
    } else {
        std::memset(m_counts, 0, m_winCount * sizeof(uint16_t));
    }
    // Room for the marks a failing device holds back, taken now so that an
    // ordinary mark never needs memory.
    if (!m_held.Reserve(CHeldMarks::kRoom)) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (io) {
        m_freeCount = 0;
    } else {
        for (uint64_t i = 0; i < m_winCount; ++i) m_counts[i] = uint16_t(WindowBits(i));
    }
    m_initialised = 1;
    return api::OK;
}

// Gives the bits behind the end of a short last window one fixed value, chosen by m_tailSet. With
// 3616 bits in a window of 8192 these are bits 3616 to 8191.
void CExtWndBitmap::ApplyTail(uint8_t* window, uint64_t index) const {
    if (index + 1 != m_winCount || m_lastWinBits >= m_winBits) return;
    if (m_tailSet)
        SetBits(window, m_lastWinBits, m_winBits - m_lastWinBits);
    else
        ClearBits(window, m_lastWinBits, m_winBits - m_lastWinBits);
}

// Brings a window into the single buffer, so the one there is stored first; if that fails it stays
// current and dirty, and its marks are not lost. A count of 0 or of all bits stands in for the
// stored image, which is why the counts must be exact.
api::status_t CExtWndBitmap::LoadWindow(uint64_t index) {
    if (index == m_current) return api::OK;
    if (index >= m_winCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = StoreWindow()) return API_ERR(m_log, st);
    const uint32_t n = WindowBits(index);
    const uint32_t bytes = (n + 7) / 8;
    const uint16_t c = m_counts[index];
    if (c == 0) {
        std::memset(m_buffer, 0xFF, bytes);
    } else if (c == n) {
        std::memset(m_buffer, 0, bytes);
    } else {
        if (!m_io.read) return API_ERR(m_log, api::ERR_INVALIDARG);
        uint64_t offset = index * (m_winBits / 8);
        // The buffer no longer holds any window while it is refilled.
        m_current = kNone;
        if (api::status_t st = m_io.read(m_context, &offset, bytes, m_buffer)) return API_ERR(m_log, st);
    }
    // Just the window's own bytes were filled, 452 of 1024 for 3616 bits; the tail overwrites what
    // the window before left in the rest.
    ApplyTail(m_buffer, index);
    m_current = index;
    return api::OK;
}

api::status_t CExtWndBitmap::StoreWindow() {
    if (m_current == kNone || !m_dirty) return api::OK;
    if (m_current >= m_winCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The write below covers the full window even when the last one is short, so its tail must be
    // set first.
    ApplyTail(m_buffer, m_current);
    if (!m_io.write) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t offset = m_current * (m_winBits / 8);
    // The flag goes only once the image is handed over: a window whose write
    // failed stays dirty and is tried again by the next store.
    if (api::status_t st = m_io.write(m_context, &offset, m_winBits / 8, m_buffer)) return API_ERR(m_log, st);
    m_dirty = 0;
    return api::OK;
}

// Builds the image of a window that is uniform apart from the given part. The caller must know
// from the count that the window was uniform, and must then correct the count and set m_dirty, as
// MarkRange does.
api::status_t CExtWndBitmap::Synthesise(uint64_t index, uint32_t partFirst, uint32_t partCount, bool outsideUsed) {
    if (api::status_t st = StoreWindow()) return API_ERR(m_log, st);
    const uint32_t n = WindowBits(index);
    std::memset(m_buffer, outsideUsed ? 0xFF : 0x00, (n + 7) / 8);
    if (outsideUsed)
        ClearBits(m_buffer, partFirst, partCount);
    else
        SetBits(m_buffer, partFirst, partCount);
    ApplyTail(m_buffer, index);
    m_current = index;
    return api::OK;
}

// Marking returns no status, so the first failure is kept here until Flush reports it.
void CExtWndBitmap::Held(bool ok) {
    if (!ok && m_markError == api::OK) m_markError = API_ERR(m_log, api::ERR_NOMEMORY);
}

// Expects the range to be free, because the counts drop by its length and not by the number of
// bits that change. m_freeCount changes at once even if the mark has to be held back, so it can
// run ahead of the window counts until a Flush succeeds.
void CExtWndBitmap::MarkUsed(uint64_t first, uint64_t count) {
    if (count == 0 || first >= m_bitCount) return;
    if (count > m_bitCount - first) count = m_bitCount - first;
    // Without room the mark is still tried: a device that answers needs
    // none, and a hold that then fails is reported by the next Flush.
    (void)m_held.ReserveFor(first, count, m_bitCount);
    m_freeCount = m_freeCount > count ? m_freeCount - count : 0;
    MarkAround(first, first + count, true);
}

void CExtWndBitmap::MarkFree(uint64_t first, uint64_t count) {
    if (count == 0 || first >= m_bitCount) return;
    if (count > m_bitCount - first) count = m_bitCount - first;
    (void)m_held.ReserveFor(first, count, m_bitCount);
    // The total rises by the whole length, so the range must have been in use before.
    m_freeCount += count;
    MarkAround(first, first + count, false);
}

void CExtWndBitmap::MarkAround(uint64_t first, uint64_t end, bool used) {
    // Bits under a held mark still have their old state on the disk: they
    // are not marked again, and a held mark of the other kind is given up.
    for (uint64_t pos = first; pos < end;) {
        // Both at end means that no held mark is in the way, and the rest is marked in one piece.
        uint64_t held = end, heldEnd = end;
        if (m_held.Count() && !m_held.First(pos, end, -1, &held, &heldEnd)) held = heldEnd = end;
        if (held > pos) {
            const api::status_t prior = m_markError;
            const uint64_t done = MarkRange(pos, held - pos, used);
            // The rest waits for the next Flush, which reports it only if it
            // still cannot be applied.
            if (done < held - pos) {
                // The earlier state is put back because the rest is now held, not lost; a failure
                // to hold it is what counts as an error.
                m_markError = prior;
                Held(m_held.Hold(pos + done, held - pos - done, used));
            }
        }
        pos = heldEnd;
    }
    // A held mark of the other kind cancels out, since the stored bits still have the state now
    // wanted. If bits 100 to 109 are held as free and marked used again, the hold goes and nothing
    // has to be written for them.
    if (m_held.Count()) Held(m_held.Cancel(first, end - first, used ? 0 : 1));
}

// Returns how many bits were done, so that the caller can hold back the rest. With windows of 8192
// bits, 10 bits from 8190 on are 2 in window 0 and 8 in window 1.
uint64_t CExtWndBitmap::MarkRange(uint64_t first, uint64_t count, bool used) {
    const uint64_t end = first + count;
    uint64_t bit = first;
    while (bit < end) {
        const uint64_t w = bit / m_winBits;
        const uint32_t from = uint32_t(bit - w * m_winBits);
        const uint32_t n = WindowBits(w);
        const uint32_t part = uint32_t(end - bit < uint64_t(n - from) ? end - bit : n - from);
        // A window all in the other state follows from its count.
        api::status_t st;
        if (m_counts[w] == (used ? n : 0) && w != m_current) {
            st = Synthesise(w, from, part, !used);
        } else {
            st = LoadWindow(w);
            if (st == api::OK) {
                if (used)
                    SetBits(m_buffer, from, part);
                else
                    ClearBits(m_buffer, from, part);
            }
        }
        if (st != api::OK) {
            if (m_markError == api::OK) m_markError = st;
            break;
        }
        // The clamps keep the count between 0 and n, the two values that let a window be made up
        // without reading it.
        if (used) {
            m_counts[w] = uint16_t(m_counts[w] > part ? m_counts[w] - part : 0);
        } else {
            const uint32_t c = m_counts[w] + part;
            m_counts[w] = uint16_t(c > n ? n : c);
        }
        m_dirty = 1;
        bit += part;
    }
    return bit - first;
}

// Leaves the window in memory as it is, so a dirty one need not be stored for a look at another.
// Windows other than the current one are read through the callback whatever their count. On an
// error dst may be partly filled.
api::status_t CExtWndBitmap::GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) {
    if (!dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (byteCount == 0) return api::OK;
    const uint64_t winBytes = m_winBits / 8;
    if (winBytes == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* out = static_cast<uint8_t*>(dst);
    const uint64_t imageBytes = m_winCount * winBytes;
    // Bytes past the last window read as used.
    if (byteOffset >= imageBytes) {
        std::memset(out, 0xFF, byteCount);
        return api::OK;
    }
    uint64_t inside = imageBytes - byteOffset < byteCount ? imageBytes - byteOffset : byteCount;
    if (inside < byteCount) std::memset(out + inside, 0xFF, byteCount - inside);
    // The stored group bitmaps are read window by window from the window
    // holding the first byte; the window in memory is taken from memory.
    uint8_t* tmp = nullptr;
    uint64_t w = byteOffset / winBytes;
    uint64_t at = byteOffset;
    uint64_t done = 0;
    api::status_t st = api::OK;
    while (done < inside) {
        // Only the first window can be entered part-way: 100 bytes from byte 1000 with 1024-byte
        // windows are 24 from window 0, then 76 from the start of window 1.
        const uint64_t within = at - w * winBytes;
        const uint64_t take = winBytes - within < inside - done ? winBytes - within : inside - done;
        if (w == m_current) {
            std::memcpy(out + done, m_buffer + within, take);
        } else {
            if (!m_io.read) {
                st = API_ERR(m_log, api::ERR_INVALIDARG);
                break;
            }
            if (!tmp && !(tmp = static_cast<uint8_t*>(m_memMgr->Alloc(winBytes, 0)))) {
                st = API_ERR(m_log, api::ERR_NOMEMORY);
                break;
            }
            uint64_t offset = w * winBytes;
            if ((st = m_io.read(m_context, &offset, uint32_t(winBytes), tmp)) != api::OK) {
                st = API_ERR(m_log, st);
                break;
            }
            ApplyTail(tmp, w);
            std::memcpy(out + done, tmp + within, take);
        }
        done += take;
        at += take;
        ++w;
    }
    if (tmp) m_memMgr->Free(tmp);
    if (st != api::OK) return st;
    // Held marks as the next Flush applies them, so that checksums taken
    // from this image match what reaches the disk.
    const uint64_t lo = byteOffset * 8, hi = lo + inside * 8 < m_bitCount ? lo + inside * 8 : m_bitCount;
    bool used = false;
    for (uint64_t pos = lo, hs, he; pos < hi && m_held.First(pos, hi, -1, &hs, &he, &used); pos = he) {
        if (used)
            SetBits(out, hs - lo, he - hs);
        else
            ClearBits(out, hs - lo, he - hs);
    }
    return api::OK;
}

// A range that starts past the end answers true here and in IsUsed. A held free does not count as
// free yet, because the window keeps the old state. A window that cannot be loaded gives false in
// both functions, so a false from one does not prove the other.
bool CExtWndBitmap::IsFree(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return true;
    if (count > m_bitCount - first) count = m_bitCount - first;
    if (m_held.AnyUsed(first, first + count)) return false;
    uint64_t bit = first;
    while (count) {
        const uint64_t w = bit / m_winBits;
        const uint32_t from = uint32_t(bit - w * m_winBits);
        const uint32_t n = WindowBits(w);
        const uint32_t part = uint32_t(count < uint64_t(n - from) ? count : n - from);
        if (m_counts[w] == 0 && w != m_current) return false;
        if (m_counts[w] != n || w == m_current) {
            if (LoadWindow(w)) return false;
            if (!AreBitsClear(m_buffer, from, part)) return false;
        }
        bit += part;
        count -= part;
    }
    return true;
}

bool CExtWndBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return true;
    if (count > m_bitCount - first) count = m_bitCount - first;
    // Held allocations are used; the bits around them are asked on.
    const uint64_t end = first + count;
    // The part before the first held allocation contains no other; the part behind it is split
    // again in the same way. For bits 0 to 99 with 40 to 49 held, the questions are 0 to 39 and 50
    // to 99.
    if (uint64_t hs, he; m_held.Count() && m_held.First(first, end, 1, &hs, &he))
        return (hs == first || IsUsed(first, hs - first)) && (he == end || IsUsed(he, end - he));
    uint64_t bit = first;
    while (count) {
        const uint64_t w = bit / m_winBits;
        const uint32_t from = uint32_t(bit - w * m_winBits);
        const uint32_t n = WindowBits(w);
        const uint32_t part = uint32_t(count < uint64_t(n - from) ? count : n - from);
        if (m_counts[w] == n && w != m_current) return false;
        if (m_counts[w] != 0 || w == m_current) {
            if (LoadWindow(w)) return false;
            if (!AreBitsSet(m_buffer, from, part)) return false;
        }
        bit += part;
        count -= part;
    }
    return true;
}

// m_bitCount means that no free bit was found, and is also the answer when a window cannot be
// loaded.
uint64_t CExtWndBitmap::FindFirstFree() {
    for (uint64_t w = 0; w < m_winCount; ++w) {
        if (m_counts[w] == 0) continue;
        if (LoadWindow(w)) return m_bitCount;
        const uint32_t n = WindowBits(w);
        const uint64_t base = w * m_winBits;
        for (uint64_t pos = GetSetRunLength(m_buffer, 0, n), hs, he; pos < n;) {
            // A held allocation's bits are free in the window only.
            if (!m_held.First(base + pos, base + n, 1, &hs, &he) || hs > base + pos) return base + pos;
            pos = he - base;
            if (pos < n) pos += GetSetRunLength(m_buffer, uint32_t(pos), uint32_t(n - pos));
        }
    }
    return m_bitCount;
}

// Shows the bitmap to FreeRunSearch with one window as one unit. The data pointer that View gives
// out is the single window buffer, so it is good only until another window is loaded.
struct CExtWndBitmap::Units {
    CExtWndBitmap* bm;
    uint64_t UnitOf(uint64_t bit) const { return bit / bm->m_winBits; }
    uint64_t UnitStart(uint64_t i) const { return i * bm->m_winBits; }
    uint64_t UnitBits(uint64_t i) const { return bm->WindowBits(i); }
    const BitmapFuncs& Funcs() const { return *bm; }
    // Other windows are known by their counts when all used or all free; a
    // window that cannot be read, or with a held allocation, takes no part.
    bool View(uint64_t i, detail::UnitKind* kind, const uint8_t** data) const {
        if (bm->m_held.AnyUsed(UnitStart(i), UnitStart(i) + UnitBits(i))) {
            *kind = detail::UnitKind::Used;
        } else if (i != bm->m_current && bm->m_counts[i] == 0) {
            *kind = detail::UnitKind::Used;
        } else if (i != bm->m_current && bm->m_counts[i] == bm->WindowBits(i)) {
            *kind = detail::UnitKind::Free;
        } else if (bm->LoadWindow(i) != api::OK) {
            *kind = detail::UnitKind::Used;
        } else {
            *kind = detail::UnitKind::Mixed;
            *data = bm->m_buffer;
        }
        return true;
    }
};

// Returns the length of the run, which the caller compares with wanted, or 0 for none; first is
// written on success alone. The value behind limit is an end position, not a length, and is cut to
// the bitmap's size.
uint64_t CExtWndBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t*,
                                 uint32_t flags, uint64_t* first) {
    if (wanted == 0 || m_winCount == 0) return 0;
    const uint64_t zoneLength = GetZoneLength();
    // Refuses without a search when the free bits cannot be enough even if the whole zone is free:
    // with 1000 free, a zone of 900 and 200 wanted, 100 are left.
    if ((flags & BITMAP_FIND_WHOLE) && (m_freeCount < zoneLength || m_freeCount - zoneLength < wanted)) return 0;
    if (zoneLength && hint >= m_zoneStart && hint < m_zoneEnd) hint = m_zoneEnd;
    uint64_t end = limit ? *limit : m_bitCount;
    if (end > m_bitCount) end = m_bitCount;
    if (hint >= end) {
        if (flags & EXT_FIND_NOWRAP) return 0;
        hint = 0;
    }
    Units units{this};
    detail::FreeRunSearch<Units> search(units, wanted, m_zoneStart, m_zoneEnd);
    uint64_t start, length;
    search.Search(hint, end, flags & EXT_FIND_NOWRAP ? 0 : m_bitCount);
    if (!search.Answer(flags & BITMAP_FIND_WHOLE, &start, &length)) return 0;
    if (flags & BITMAP_FIND_MARK) {
        // A run that could be neither marked nor held is not handed out:
        // the next search would answer it again.
        if (!m_held.ReserveFor(start, length, m_bitCount)) return 0;
        MarkUsed(start, length);
    }
    if (first) *first = start;
    return length;
}

// Held marks are tried first because they go through the window and can leave it dirty; then the
// window is stored. New callbacks take effect before both. A marking failure is reported ahead of
// a store failure and cleared, so the next Flush does not repeat it.
api::status_t CExtWndBitmap::Flush(const BitmapIo* io, void* context) {
    if (io) {
        m_io = *io;
        m_context = context;
    }
    // A held mark that fails again leaves its failure in m_markError.
    if (m_held.Count())
        m_held.Apply(m_bitCount, [this](uint64_t start, uint64_t count, bool used) { return MarkRange(start, count, used); });
    const api::status_t st = StoreWindow();
    const api::status_t marked = m_markError;
    m_markError = api::OK;
    if (marked != api::OK) return API_ERR(m_log, marked);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

void CExtWndBitmap::SetZone(uint64_t start, uint64_t length) {
    m_zoneStart = start;
    // A zone that would run past the 64-bit range ends at the highest value instead of wrapping
    // round to a small one.
    m_zoneEnd = start + length < start ? ~0ull : start + length;
}

// A window entered part-way is counted bit by bit, the rest by their counts: from bit 10000 with
// 8192-bit windows, window 1 from its bit 1808 and then whole windows from 2 on. Held allocations
// are added because neither the window nor its count has them yet.
api::status_t CExtWndBitmap::GetUsedCountFrom(uint64_t first, uint64_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    *count = 0;
    if (first >= m_bitCount) return api::OK;
    uint64_t w = first / m_winBits;
    const uint32_t from = uint32_t(first - w * m_winBits);
    uint64_t used = 0;
    if (from) {
        if (api::status_t st = LoadWindow(w)) return API_ERR(m_log, st);
        const uint32_t n = WindowBits(w);
        used += CountSetBits(m_buffer, from, n - from);
        ++w;
    }
    for (; w < m_winCount; ++w) used += WindowBits(w) - m_counts[w];
    for (uint64_t pos = first, hs, he; pos < m_bitCount && m_held.First(pos, m_bitCount, 1, &hs, &he); pos = he)
        used += he - hs;
    *count = used;
    return api::OK;
}

// Growing adds free bits and writes each window it touches at once; shrinking recounts the window
// that is cut and keeps the counts of those before it. The pending window is stored first because
// the buffer is used as work space here.
api::status_t CExtWndBitmap::Resize(uint64_t newBitCount) {
    if (newBitCount == m_bitCount) return api::OK;
    if (api::status_t st = StoreWindow()) return API_ERR(m_log, st);
    // Held marks past the new end have nothing left to apply to.
    if (m_held.Count() && newBitCount < m_bitCount) Held(m_held.Cancel(newBitCount, ~0ull - newBitCount, -1));
    const uint64_t newCount = (newBitCount + m_winBits - 1) / m_winBits;
    if (newCount != m_winCount) {
        auto* counts = static_cast<uint16_t*>(m_memMgr->Alloc((newCount ? newCount : 1) * sizeof(uint16_t), api::MEM_ZERO));
        if (!counts) return API_ERR(m_log, api::ERR_NOMEMORY);
        std::memcpy(counts, m_counts, (newCount < m_winCount ? newCount : m_winCount) * sizeof(uint16_t));
        m_memMgr->Free(m_counts);
        m_counts = counts;
        m_countsSize = newCount;
    }
    const uint64_t oldBits = m_bitCount;
    const uint64_t oldCount = m_winCount;
    const uint32_t newLast = newBitCount % m_winBits ? uint32_t(newBitCount % m_winBits) : m_winBits;
    if (newBitCount > oldBits) {
        for (uint64_t w = oldBits / m_winBits; w < newCount; ++w) {
            const uint64_t wStart = w * m_winBits;
            const uint32_t n = w + 1 == newCount ? newLast : m_winBits;
            // The first new bit inside the window. From 20000 to 30000 bits with windows of 8192,
            // window 2 gains bits 3616 to 8191, and window 3 starts at 0 with n = 5424.
            const uint32_t from = oldBits > wStart ? uint32_t(oldBits - wStart) : 0;
            if (from >= n) continue;
            if (w < oldCount && from > 0) {
                // The old last window is read with its new byte count.
                if (m_counts[w] != 0 && m_counts[w] != WindowBits(w)) {
                    uint64_t offset = w * (m_winBits / 8);
                    if (api::status_t st = m_io.read(m_context, &offset, (n + 7) / 8, m_buffer)) return API_ERR(m_log, st);
                } else {
                    std::memset(m_buffer, m_counts[w] ? 0x00 : 0xFF, m_winBits / 8);
                }
                // The old count is taken out because the recount below covers the window's old and
                // new bits together.
                m_freeCount -= m_counts[w];
            } else {
                std::memset(m_buffer, 0, m_winBits / 8);
            }
            ClearBits(m_buffer, from, m_winBits - from);
            m_counts[w] = uint16_t(n - CountSetBits(m_buffer, 0, n));
            m_freeCount += m_counts[w];
            // Set inside the loop because ApplyTail compares the index with m_winCount and takes
            // the tail's start from m_lastWinBits; the old values would make it fill the wrong
            // bits.
            m_winCount = newCount;
            m_lastWinBits = newLast;
            m_bitCount = newBitCount;
            ApplyTail(m_buffer, w);
            uint64_t offset = w * (m_winBits / 8);
            if (api::status_t st = m_io.write(m_context, &offset, m_winBits / 8, m_buffer)) return API_ERR(m_log, st);
            m_current = w;
            m_dirty = 0;
        }
    } else {
        m_current = kNone;
        if (newBitCount % m_winBits) {
            const uint64_t w = newCount - 1;
            m_winCount = oldCount;
            if (api::status_t st = LoadWindow(w)) return API_ERR(m_log, st);
            // The window was loaded under its old length, so that its old count still matched the
            // image; now only the bits below the new end are counted.
            m_counts[w] = uint16_t(newLast - CountSetBits(m_buffer, 0, newLast));
            if (m_tailSet) {
                // Rounds up to whole bytes, since the write below ends with the last byte in use:
                // for 3615 bits byteEnd is 3616 and one bit is set.
                const uint32_t byteEnd = (newLast + 7) / 8 * 8;
                if (!AreBitsSet(m_buffer, newLast, byteEnd - newLast)) {
                    SetBits(m_buffer, newLast, byteEnd - newLast);
                    uint64_t offset = w * (m_winBits / 8);
                    if (api::status_t st = m_io.write(m_context, &offset, (newLast + 7) / 8, m_buffer))
                        return API_ERR(m_log, st);
                }
            }
            // Beyond that byte the buffer still has the bits of the longer window, so it is not
            // kept as the current one.
            m_current = kNone;
        }
        m_freeCount = 0;
        for (uint64_t w = 0; w < newCount; ++w) m_freeCount += m_counts[w];
    }
    m_bitCount = newBitCount;
    m_winCount = newCount;
    m_lastWinBits = newLast;
    return api::OK;
}

} // namespace VORN::ExtFS2
