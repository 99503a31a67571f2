// Sparse bitmap: fragments get memory only while they are mixed.
#include "fslib/spbitmap.h"

#include <cstring>

#include "bitmap_common.h"
#include "freerun_search.h"

namespace VORN {

using detail::ClampBitCount;
using detail::WordBytes;

// Fragments as units of the free-run search.
struct SpUnits {
    // Borrowed for the length of one search, not owned.
    CSpBitmap* bm;
    uint64_t UnitOf(uint64_t bit) const { return bit >> bm->m_fragLog; }
    uint64_t UnitStart(uint64_t i) const { return i << bm->m_fragLog; }
    uint64_t UnitBits(uint64_t i) const { return bm->FragBits(i); }
    const BitmapFuncs& Funcs() const { return *bm; }
    // Tells the search what fragment i holds. A fragment with memory is reported as mixed along
    // with its bits; one without is judged by its free count alone: 0 is used, the full bit count
    // is free.
    bool View(uint64_t i, detail::UnitKind* kind, const uint8_t** data) const {
        if (uint8_t* d = bm->FragData(i)) {
            *kind = detail::UnitKind::Mixed;
            *data = d;
            return true;
        }
        const uint16_t c = bm->m_freeCounts[i];
        if (c == 0) *kind = detail::UnitKind::Used;
        else if (c == bm->FragBits(i)) *kind = detail::UnitKind::Free;
        else return false; // a mixed count without memory: the bitmap is inconsistent
        return true;
    }
};

uint64_t BitmapImageBytes(uint64_t bitCount) {
    // From this count up the size is fixed at 0x20000000 bytes, which is room for 2^32 bits.
    if (bitCount >= 0xFFFFFFF9ull) return 0x20000000ull;
    return WordBytes(bitCount);
}

// Returns 0 for equal images, 1 for different ones and -1 when a read fails. Sizes are compared as
// image bytes, so two bit counts that round to the same size go on to the content check, where the
// tail bits count too.
int CompareBitmaps(IBitmap* a, IBitmap* b) {
    const uint64_t na = a->GetUsedCount() + a->GetFreeCount();
    const uint64_t nb = b->GetUsedCount() + b->GetFreeCount();
    const uint64_t size = BitmapImageBytes(na);
    if (size != BitmapImageBytes(nb)) return 1;
    uint8_t ba[512], bb[512];
    for (uint64_t off = 0; off < size; off += 512) {
        const uint64_t n = size - off < 512 ? size - off : 512;
        if (a->GetBits(ba, off, n) != api::OK || b->GetBits(bb, off, n) != api::OK) return -1;
        if (std::memcmp(ba, bb, n) != 0) return 1;
    }
    return 0;
}

CSpBitmap::CSpBitmap(api::IMemoryManager* mm) : api::CMemBased<CSpBitmap>(mm) { BitmapFuncs::Init(false); }

// Zero-filled memory reads as all free, which UsePiece and Resize rely on.
uint8_t* CSpBitmap::AllocFrag() { return static_cast<uint8_t*>(m_memMgr->Alloc(FragBytes(), api::MEM_ZERO)); }

void CSpBitmap::SetFragMemory(uint64_t i, uint8_t* data) {
    // The pointer and the kChanged flag share one word, so fragment memory must be aligned enough
    // to leave that bit clear. The slot must hold no memory beforehand: an old pointer would be
    // lost and the fragment counted twice.
    m_frags[i] = reinterpret_cast<uint64_t>(data) | (m_frags[i] & kChanged);
    if (++m_memFragments > m_memFragmentsPeak) m_memFragmentsPeak = m_memFragments;
}

void CSpBitmap::FreeFragMemory(uint64_t i) {
    if (uint8_t* d = FragData(i)) {
        m_memMgr->Free(d);
        --m_memFragments;
    }
    // The changed mark outlives the memory, so a fragment that turned uniform is still written by
    // Flush. The free count is left to the caller, who must make it 0 or full, or the fragment
    // becomes inconsistent.
    m_frags[i] &= kChanged;
}

void CSpBitmap::FixTail(uint8_t* data, uint64_t from, uint64_t to, bool used) {
    if (to <= from) return;
    if (used) SetBits(data, from, to - from);
    else ClearBits(data, from, to - from);
}

void CSpBitmap::Geometry(uint64_t bitCount, uint64_t* fragCount, uint32_t* lastBits) const {
    detail::UnitGeometry(bitCount, m_fragBits, fragCount, lastBits);
}

void CSpBitmap::FreeMemory(bool keepTables) {
    if (m_frags) {
        // Uses m_fragCount to walk the table, so the count must still match the table here and is
        // cleared only after the tables are gone.
        for (uint64_t i = 0; i < m_fragCount; ++i) {
            if (uint8_t* d = FragData(i)) m_memMgr->Free(d);
            m_frags[i] = 0;
        }
    }
    if (!keepTables) {
        if (m_frags) m_memMgr->Free(m_frags);
        if (m_freeCounts) m_memMgr->Free(m_freeCounts);
        m_frags = nullptr;
        m_freeCounts = nullptr;
        m_fragCount = 0;
    }
    m_freeCount = 0;
    m_memFragments = 0;
    m_memFragmentsPeak = 0;
}

void CSpBitmap::Destroy() {
    FreeMemory(false);
    api::CMemBased<CSpBitmap>::Delete(this);
}

// Sets up the bitmap all free, or loads it through io->read when one is given. It can be called
// again on a bitmap in use: old fragments, the zone and any lost marks are dropped.
api::status_t CSpBitmap::Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) {
    BitmapFuncs::Init(m_msbFirst);
    uint32_t bytes;
    if (!detail::NormaliseUnitBytes(unitBytes, &bytes)) return api::ERR_INVALIDARG;
    if (m_frags)
        for (uint64_t i = 0; i < m_fragCount; ++i) FreeFragMemory(i);
    m_memFragments = m_memFragmentsPeak = 0;

    m_fragBits = bytes * 8;
    m_fragLog = detail::Log2(m_fragBits);
    m_bitCount = ClampBitCount(bitCount);
    m_freeCount = m_bitCount;
    m_changed = 0;
    m_lost = 0;
    m_lostFirst = m_lostEnd = 0;
    m_zoneStart = m_zoneEnd = 0;

    uint64_t count;
    uint32_t last;
    Geometry(m_bitCount, &count, &last);
    // With an unchanged fragment count the tables are reused and only their contents are reset
    // below.
    if (count != m_fragCount || !m_frags) {
        FreeMemory(false);
        // FreeMemory has just zeroed the total, so it is set again.
        m_freeCount = m_bitCount;
        if (count) {
            m_frags = static_cast<uint64_t*>(m_memMgr->Alloc(count * 8, 0));
            m_freeCounts = static_cast<uint16_t*>(m_memMgr->Alloc(count * 2, 0));
            if (!m_frags || !m_freeCounts) {
                FreeMemory(false);
                m_bitCount = 0;
                return api::ERR_NOMEMORY;
            }
        }
    }
    m_fragCount = count;
    m_lastFragBits = last;
    for (uint64_t i = 0; i < count; ++i) {
        m_frags[i] = 0;
        // Free counts are 16 bits wide, so a fragment's bit count has to fit in 16 bits.
        m_freeCounts[i] = uint16_t(FragBits(i));
    }
    if (!io || !io->read) return api::OK;

    // From here the total is built up from what is read, fragment by fragment.
    m_freeCount = 0;
    uint8_t* spare = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* buf = spare ? spare : AllocFrag();
        spare = nullptr;
        if (!buf) return api::ERR_NOMEMORY;
        const uint32_t bits = FragBits(i);
        uint64_t off = i * FragBytes();
        const api::status_t st = io->read(context, &off, uint32_t(WordBytes(bits)), buf);
        if (st != api::OK) {
            m_memMgr->Free(buf);
            return st;
        }
        const uint64_t used = CountSetBits(buf, 0, bits);
        if (used == 0 || used == bits) {
            // A uniform fragment needs no memory: its count says everything. The buffer serves the
            // next read instead, so a bitmap that is all uniform loads with a single allocation.
            spare = buf;
        } else {
            SetFragMemory(i, buf);
        }
        m_freeCounts[i] = uint16_t(bits - used);
        m_freeCount += bits - used;
    }
    if (spare) m_memMgr->Free(spare);
    return api::OK;
}

// Copies part of the bitmap image. Offsets past the image give OK with dst untouched, and a range
// that runs over the end is cut, leaving the rest of dst as it was.
api::status_t CSpBitmap::GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) {
    if (!m_fragCount) return api::OK;
    const uint64_t image = BitmapImageBytes(m_bitCount);
    if (byteOffset >= image) return api::OK;
    const uint64_t end = byteCount > image - byteOffset ? image : byteOffset + byteCount;
    const uint32_t fb = FragBytes();
    uint8_t* out = static_cast<uint8_t*>(dst);
    for (uint64_t pos = byteOffset; pos < end;) {
        const uint64_t i = pos / fb;
        const uint64_t fo = pos % fb;
        const uint64_t piece = fb - fo < end - pos ? fb - fo : end - pos;
        if (const uint8_t* d = FragData(i)) std::memcpy(out, d + fo, piece);
        else std::memset(out, m_freeCounts[i] == 0 ? 0xFF : 0x00, piece);
        if (i + 1 == m_fragCount) {
            // Bits past the last one, up to the next multiple of 64, as the tail flag says.
            uint64_t t0 = m_lastFragBits;
            uint64_t t1 = (uint64_t(m_lastFragBits) + 63) & ~uint64_t(63);
            const uint64_t c0 = fo * 8, c1 = (fo + piece) * 8;
            // The tail range is cut to this piece and then made relative to out. With 100 bits in
            // the last fragment the tail is 100 to 128; a read of its bytes 12 to 15 covers bits
            // 96 to 128, so bits 4 to 32 of out are set or cleared.
            if (t0 < c0) t0 = c0;
            if (t1 > c1) t1 = c1;
            if (t0 < t1) FixTail(out, t0 - c0, t1 - c0, m_tailBitsUsed);
        }
        pos += piece;
        out += piece;
    }
    if (m_lost & kLostUse) {
        // Bits a file owns that the bitmap could not mark never show free.
        const uint64_t b0 = byteOffset * 8, b1 = end * 8;
        const uint64_t s = m_lostFirst > b0 ? m_lostFirst : b0;
        const uint64_t e = m_lostEnd < b1 ? m_lostEnd : b1;
        if (s < e) SetBits(static_cast<uint8_t*>(dst), s - b0, e - s);
    }
    return api::OK;
}

// Splits a bit range at fragment borders and hands each piece to op. With 1024-bit fragments, 100
// bits from 1000 become 24 bits at offset 1000 of fragment 0 and 76 bits at offset 0 of fragment
// 1. A range past the end is cut. The first op that returns false stops the loop, and pieces
// already applied stay applied.
bool CSpBitmap::ApplyToRange(uint64_t first, uint64_t count, PieceOp op, void* arg) {
    if (first >= m_bitCount) return false;
    if (!count) return true;
    const uint64_t end = count > m_bitCount - first ? m_bitCount : first + count;
    for (uint64_t pos = first; pos < end;) {
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        uint64_t n = FragBits(i) - o;
        if (n > end - pos) n = end - pos;
        // Cleared before each piece so that it tells a failed allocation apart from a plain "no"
        // or an inconsistent fragment.
        m_pieceNoMemory = 0;
        if (!(this->*op)(i, o, uint32_t(n), arg)) {
            // The rest of a mark that found no memory is lost with the piece.
            if (m_pieceNoMemory) LoseMark(pos, end, op == &CSpBitmap::UsePiece);
            return false;
        }
        pos += n;
    }
    return true;
}

// Records a mark that could not be stored. A lost free only sets kLostAny. A lost use also widens
// one single span from the lowest to the highest bit lost, so bits between two separate losses are
// treated as used as well.
void CSpBitmap::LoseMark(uint64_t first, uint64_t end, bool used) {
    m_lost |= kLostAny;
    if (!used) return; // the bits stay used: they leak, nothing is handed out twice
    if (!(m_lost & kLostUse) || first < m_lostFirst) m_lostFirst = first;
    if (!(m_lost & kLostUse) || end > m_lostEnd) m_lostEnd = end;
    m_lost |= kLostUse;
}

bool CSpBitmap::IsFreePiece(uint64_t i, uint32_t o, uint32_t n, void*) {
    const uint64_t first = (i << m_fragLog) + o;
    // Bits in the lost span read free but are owned, so they must not pass as free.
    if (LostUseOverlaps(first, first + n)) return false;
    if (const uint8_t* d = FragData(i)) return AreBitsClear(d, o, n);
    return m_freeCounts[i] == FragBits(i);
}

bool CSpBitmap::IsUsedPiece(uint64_t i, uint32_t o, uint32_t n, void*) {
    if (const uint8_t* d = FragData(i)) return AreBitsSet(d, o, n);
    return m_freeCounts[i] == 0;
}

// Frees n bits at offset o of one fragment and keeps its count, the total and its memory in step.
// A fragment that becomes all free gives its memory back; one that was all used gets memory as
// soon as part of it is freed.
bool CSpBitmap::FreePiece(uint64_t i, uint32_t o, uint32_t n, void*) {
    const uint32_t bits = FragBits(i);
    const uint16_t c = m_freeCounts[i];
    if (uint8_t* d = FragData(i)) {
        // Bits of a lost allocation read free already: freeing them again
        // must not count them, or the fragment turns all free over used bits.
        const uint64_t at = (i << m_fragLog) + o;
        // Outside the lost span the count grows by n without a look at the bits, so the caller
        // must pass bits that are used.
        const uint32_t freed = LostUseOverlaps(at, at + n) ? uint32_t(CountSetBits(d, o, n)) : n;
        // Everything is free now. For 1024 bits with 1000 free, freeing the other 24 lands here:
        // the memory goes and the total grows by bits - c, which is 24.
        if (uint64_t(c) + freed >= bits) {
            FreeFragMemory(i);
            m_freeCount += bits - c;
            m_freeCounts[i] = uint16_t(bits);
        } else {
            ClearBits(d, o, n);
            m_freeCounts[i] = uint16_t(c + freed);
            m_freeCount += freed;
        }
    } else if (c == bits) {
        // already all free
    } else if (c != 0) {
        // A mixed count without memory is inconsistent. m_pieceNoMemory stays 0, so this is not
        // recorded as a lost mark.
        return false;
    } else if (n == bits) {
        m_freeCounts[i] = uint16_t(bits);
        m_freeCount += bits;
    } else {
        uint8_t* buf = AllocFrag();
        if (!buf) {
            m_pieceNoMemory = 1;
            return false;
        }
        // The fragment was all used, so the zeroed buffer must first be set to ones before the
        // freed piece is cleared.
        std::memset(buf, 0xFF, FragBytes());
        ClearBits(buf, o, n);
        SetFragMemory(i, buf);
        m_freeCounts[i] = uint16_t(n);
        m_freeCount += n;
    }
    MarkFragChanged(i);
    return true;
}

// The mirror of FreePiece: a fragment whose last free bits are taken gives up its memory, and one
// that was all free gets memory when only part of it is taken. The n bits are expected to be free,
// since the count falls by n unseen.
bool CSpBitmap::UsePiece(uint64_t i, uint32_t o, uint32_t n, void*) {
    const uint32_t bits = FragBits(i);
    const uint16_t c = m_freeCounts[i];
    if (uint8_t* d = FragData(i)) {
        // No free bit is left, so the count alone describes the fragment. Only the c bits that
        // were still free come off the total.
        if (c <= n) {
            FreeFragMemory(i);
            m_freeCount -= c;
            m_freeCounts[i] = 0;
        } else {
            SetBits(d, o, n);
            m_freeCounts[i] = uint16_t(c - n);
            m_freeCount -= n;
        }
    } else if (c == 0) {
        // already all used
    } else if (c != bits) {
        return false;
    } else if (n == bits) {
        m_freeCounts[i] = 0;
        m_freeCount -= bits;
    } else {
        uint8_t* buf = AllocFrag(); // zero-filled: all free
        if (!buf) {
            m_pieceNoMemory = 1;
            return false;
        }
        SetBits(buf, o, n);
        SetFragMemory(i, buf);
        m_freeCounts[i] = uint16_t(bits - n);
        m_freeCount -= n;
    }
    MarkFragChanged(i);
    return true;
}

bool CSpBitmap::IsFree(uint64_t first, uint64_t count) {
    // A first bit past the end gives false, while a count running over the end is cut to it. An
    // empty range inside the bitmap counts as free.
    return ApplyToRange(first, count, &CSpBitmap::IsFreePiece, nullptr);
}

bool CSpBitmap::IsUsed(uint64_t first, uint64_t count) {
    return ApplyToRange(first, count, &CSpBitmap::IsUsedPiece, nullptr);
}

void CSpBitmap::MarkFree(uint64_t first, uint64_t count) {
    // The callback runs before the range check and before any bit changes, and it gets the
    // caller's values uncut.
    if (m_onChange) m_onChange(first, count, 0, m_onChangeContext);
    if (first >= m_bitCount || !count) return;
    (void)ApplyToRange(first, count, &CSpBitmap::FreePiece, nullptr);
}

void CSpBitmap::MarkUsed(uint64_t first, uint64_t count) {
    if (m_onChange) m_onChange(first, count, 1, m_onChangeContext);
    // There is no result to return: a mark that finds no memory is kept by LoseMark and reported
    // by the next Flush.
    if (first >= m_bitCount || !count) return;
    (void)ApplyToRange(first, count, &CSpBitmap::UsePiece, nullptr);
}

uint64_t CSpBitmap::FindFirstFree() {
    if (m_lost & kLostUse) return m_bitCount; // what reads free may belong to a file
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        if (!m_freeCounts[i]) continue;
        const uint64_t base = i << m_fragLog;
        // The length of the used run at the start of the fragment is the offset of its first free
        // bit. The count is not 0, so there is one.
        if (const uint8_t* d = FragData(i)) return base + GetSetRunLength(d, 0, FragBits(i));
        return base;
    }
    return m_bitCount;
}

// Looks for a free run of wanted bits, starting from hint and staying below limit. Returns the
// run's length, or 0 when there is none, and writes *first only on success. BITMAP_FIND_MARK also
// marks the run used before it is returned.
uint64_t CSpBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t*,
                             uint32_t flags, uint64_t* first) {
    if (!wanted || !m_fragCount) return 0;
    // After a lost allocation free bits may belong to a file: no space.
    if (m_lost & kLostUse) return 0;
    if ((flags & BITMAP_FIND_WHOLE) && GetFreeCount() < wanted) return 0;
    // A hint inside the zone moves to its end: with a zone of 100 to 200, a hint of 150 becomes
    // 200. If that is at or past the limit, the search starts at 0.
    if (m_zoneStart <= hint && hint < m_zoneEnd) hint = m_zoneEnd;
    uint64_t L = limit ? *limit : m_bitCount;
    if (L > m_bitCount) L = m_bitCount;
    if (hint >= L) hint = 0;

    SpUnits units{this};
    detail::FreeRunSearch<SpUnits> search(units, wanted, m_zoneStart, m_zoneEnd);
    uint64_t start, len;
    if (!search.Search(hint, L, L) || !search.Answer(flags & BITMAP_FIND_WHOLE, &start, &len)) return 0;
    if (flags & BITMAP_FIND_MARK) {
        MarkUsed(start, len);
        // A run that could not be marked is not handed out.
        if (m_lost & kLostUse) return 0;
    }
    *first = start;
    return len;
}

// Writes each fragment marked as changed and takes its mark away once the write succeeds. Without
// a write function it fails only if there is something to write. After a failure the remaining
// marks are intact, so the call can be repeated.
api::status_t CSpBitmap::Flush(const BitmapIo* io, void* context) {
    const uint32_t fb = FragBytes();
    uint8_t* scratch = nullptr;
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        if (!(m_frags[i] & kChanged)) continue;
        if (!io || !io->write) return api::ERR_INVALIDARG;
        uint8_t* data = FragData(i);
        const bool fromScratch = data == nullptr;
        if (fromScratch) {
            if (!scratch && !(scratch = AllocFrag())) return api::ERR_NOMEMORY;
            // One scratch buffer serves all uniform fragments and is refilled each time, because
            // the previous one may have been of the other kind.
            std::memset(scratch, m_freeCounts[i] == 0 ? 0xFF : 0x00, fb);
            data = scratch;
        }
        uint64_t bytes = fb;
        if (i + 1 == m_fragCount) {
            bytes = WordBytes(m_lastFragBits);
            // Puts the tail flag's value into the bits past the end before they are written. For a
            // fragment with memory this changes its own buffer, so those bits are not reliable
            // when the bitmap grows later.
            FixTail(data, m_lastFragBits, bytes * 8, m_tailBitsUsed);
        }
        uint64_t off = i * fb;
        const api::status_t st = io->write(context, &off, uint32_t(bytes), data);
        if (st != api::OK) {
            // The fragment keeps its mark so that a later flush writes it.
            if (scratch) m_memMgr->Free(scratch);
            return st;
        }
        m_frags[i] &= ~kChanged;
        const uint16_t c = m_freeCounts[i];
        if (!fromScratch && (c == 0 || c == FragBits(i))) FreeFragMemory(i);
    }
    m_changed = 0;
    if (scratch) m_memMgr->Free(scratch);
    // What was written is right; a lost mark still leaves the bitmap wrong.
    return m_lost ? api::ERR_NOMEMORY : api::OK;
}

api::status_t CSpBitmap::Resize(uint64_t newBitCount) {
    const uint64_t n = ClampBitCount(newBitCount);
    if (n == m_bitCount) return api::OK;
    if (!m_fragBits) return api::ERR_INVALIDARG; // never initialised
    uint64_t nfc;
    uint32_t nlast;
    Geometry(n, &nfc, &nlast);
    const uint64_t oldFc = m_fragCount;

    auto retable = [&](uint64_t keep) {
        return detail::RetableFragments(m_memMgr, nfc, keep, &m_frags, &m_freeCounts);
    };

    if (n > m_bitCount) {
        // The larger tables come first, so running out of memory here leaves the bitmap at its old
        // size.
        if (nfc > oldFc && !retable(oldFc)) return api::ERR_NOMEMORY;
        if (oldFc && m_lastFragBits < m_fragBits) {
            // The old last fragment's new bits become free.
            const uint64_t i = oldFc - 1;
            const uint32_t oldBits = m_lastFragBits;
            // Growing from 1000 to 1500 bits with 1024-bit fragments adds 24 bits here; the other
            // 476 go to a new fragment. If the fragment count stays the same, the new last size
            // sets the limit instead.
            const uint32_t added = (nfc == oldFc ? nlast : m_fragBits) - oldBits;
            if (uint8_t* d = FragData(i)) {
                // An earlier flush may have set these bits as tail, so they are cleared and not
                // taken as free already.
                ClearBits(d, oldBits, added);
            } else if (m_freeCounts[i] == 0) {
                // An all used fragment becomes mixed when free bits join it, so it needs memory
                // now. An all free one stays uniform and only its count grows.
                uint8_t* buf = AllocFrag();
                if (!buf) return api::ERR_NOMEMORY;
                SetBits(buf, 0, oldBits);
                SetFragMemory(i, buf);
            }
            m_freeCounts[i] = uint16_t(m_freeCounts[i] + added);
            // Written by the next flush: the old image may hold tail bits there.
            MarkFragChanged(i);
        }
        for (uint64_t i = oldFc; i < nfc; ++i) {
            m_frags[i] = 0;
            m_freeCounts[i] = uint16_t(i + 1 == nfc ? nlast : m_fragBits);
        }
        // The new sizes must be in place before MarkFree, which cuts its range at m_bitCount.
        m_bitCount = n;
        m_fragCount = nfc;
        m_lastFragBits = nlast;
        m_freeCount = 0;
        for (uint64_t i = 0; i < nfc; ++i) m_freeCount += m_freeCounts[i];
        if (nfc > oldFc) {
            const uint64_t firstNew = oldFc << m_fragLog;
            // The new fragments are all free already, so no count changes. The call marks them as
            // changed, so the next flush writes them, and tells the callback.
            MarkFree(firstNew, n - firstNew);
        }
    } else {
        const uint32_t r = uint32_t(n & (m_fragBits - 1));
        // r is the number of bits kept in a new, partly filled last fragment: 476 of fragment 1
        // for 1500 bits in 1024-bit fragments. With r of 0 the cut falls on a border and no count
        // needs work.
        if (r) {
            const uint64_t i = n >> m_fragLog;
            if (const uint8_t* d = FragData(i)) {
                // The old count also covered the bits being cut off, so the free bits are counted
                // again over the part that stays.
                m_freeCounts[i] = uint16_t(r - CountSetBits(d, 0, r));
                // What is left of it may be uniform: uniform fragments hold no memory.
                if (m_freeCounts[i] == 0 || m_freeCounts[i] == r) FreeFragMemory(i);
            } else if (m_freeCounts[i] != 0) {
                m_freeCounts[i] = uint16_t(r);
            }
            MarkFragChanged(i);
        }
        // The memory past the new end is released while its pointers are still in the table; the
        // smaller table no longer has them.
        for (uint64_t i = nfc; i < oldFc; ++i) FreeFragMemory(i);
        if (!retable(nfc)) return api::ERR_NOMEMORY;
        m_bitCount = n;
        m_fragCount = nfc;
        m_lastFragBits = nlast;
        // Lost allocations past the new end go with their bits; the loss is still reported.
        if (m_lostEnd > n) m_lostEnd = n;
        if (m_lostFirst >= m_lostEnd) m_lost &= uint8_t(~kLostUse);
    }
    m_freeCount = 0;
    for (uint64_t i = 0; i < m_fragCount; ++i) m_freeCount += m_freeCounts[i];
    return api::OK;
}

void CSpBitmap::SetZone(uint64_t start, uint64_t length) {
    m_zoneStart = start;
    // The end stops at the largest value and does not wrap to one below start.
    m_zoneEnd = length > ~0ull - start ? ~0ull : start + length;
}

// Counts the bits from first on that lie in the lost span and still read free. Bits there that
// read used are left out, since the normal counts have them already.
uint64_t CSpBitmap::LostFreeBits(uint64_t first) const {
    if (!(m_lost & kLostUse)) return 0;
    const uint64_t end = m_lostEnd < m_bitCount ? m_lostEnd : m_bitCount;
    uint64_t free = 0;
    for (uint64_t pos = first > m_lostFirst ? first : m_lostFirst; pos < end;) {
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        const uint32_t n = uint32_t(end - pos < uint64_t(FragBits(i) - o) ? end - pos : FragBits(i) - o);
        if (const uint8_t* d = FragData(i)) free += n - CountSetBits(d, o, n);
        else if (m_freeCounts[i] != 0) free += n;
        pos += n;
    }
    return free;
}

uint64_t CSpBitmap::GetFreeCount() {
    const uint64_t lost = LostFreeBits(0);
    // The stored total still includes the lost bits, so they are taken off here, and the result
    // stops at 0.
    return m_freeCount > lost ? m_freeCount - lost : 0;
}

// Walks the bitmap once in rising order. A free run goes on across fragment borders because only
// addUsed ends it, and of several longest runs the first one wins.
void CSpBitmap::GetFreeRunStats(FreeRunStats* s) {
    *s = FreeRunStats{0, 0, 0, 0, ~0ull};
    uint64_t runStart = 0, runLen = 0;
    auto addFree = [&](uint64_t pos, uint64_t n) {
        if (!runLen) {
            runStart = pos;
            ++s->runCount;
        }
        runLen += n;
        if (runLen > s->longestLength) {
            s->longestLength = runLen;
            s->longestStart = runStart;
        }
    };
    auto addUsed = [&](uint64_t pos, uint64_t n) {
        runLen = 0;
        s->usedCount += n;
        s->lastUsed = pos + n - 1;
    };
    // Clear bits inside the span of lost allocations belong to a file.
    auto addClear = [&](uint64_t pos, uint64_t n) {
        // Splits a clear stretch around the lost span. Bits 100 to 200 with a span of 130 to 150
        // become 30 free, 20 used and 50 free bits, which makes two runs.
        if (!LostUseOverlaps(pos, pos + n)) return addFree(pos, n);
        const uint64_t from = m_lostFirst > pos ? m_lostFirst : pos;
        const uint64_t to = m_lostEnd < pos + n ? m_lostEnd : pos + n;
        if (from > pos) addFree(pos, from - pos);
        addUsed(from, to - from);
        if (pos + n > to) addFree(to, pos + n - to);
    };
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        const uint64_t base = i << m_fragLog;
        const uint32_t bits = FragBits(i);
        const uint8_t* d = FragData(i);
        if (!d) {
            if (m_freeCounts[i] == 0) addUsed(base, bits);
            else addClear(base, bits);
            continue;
        }
        for (uint64_t o = 0; o < bits;) {
            const uint64_t f = GetClearRunLength(d, o, bits - o);
            if (f) addClear(base + o, f);
            o += f;
            if (o >= bits) break;
            // The clear run ended before the fragment did, so the bit at o is set and u is at
            // least 1. That keeps the loop moving and the last used position in addUsed from
            // wrapping.
            const uint64_t u = GetSetRunLength(d, o, bits - o);
            addUsed(base + o, u);
            o += u;
        }
    }
}

api::status_t CSpBitmap::GetUsedCountFrom(uint64_t first, uint64_t* count) {
    if (!count) return api::ERR_INVALIDARG;
    *count = 0;
    // Counts from first to the end of the bitmap; a first past the end gives 0 and OK.
    for (uint64_t pos = first; pos < m_bitCount;) {
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        const uint32_t n = FragBits(i) - o;
        uint64_t used = n;
        if (const uint8_t* d = FragData(i)) used = CountSetBits(d, o, n);
        else if (m_freeCounts[i] != 0) used = 0;
        *count += used;
        pos += n;
    }
    // Free-reading bits of a lost allocation belong to a file: a shrink must
    // not take them for free.
    *count += LostFreeBits(first);
    return api::OK;
}

uint64_t CSpBitmap::GetFreeRunLength(uint64_t first, uint64_t limit) { return RunLength(first, limit, false); }

uint64_t CSpBitmap::GetUsedRunLength(uint64_t first, uint64_t limit) { return RunLength(first, limit, true); }

uint64_t CSpBitmap::RunLength(uint64_t first, uint64_t limit, bool used) {
    if (first >= m_bitCount) return 0;
    if (limit > m_bitCount - first) limit = m_bitCount - first;
    if (!used && LostUseOverlaps(first, first + limit)) {
        // An overlap with first at or after the span's start means that first itself is lost, so
        // no free run begins here.
        if (first >= m_lostFirst) return 0;
        limit = m_lostFirst - first; // a free run ends where a lost allocation starts
    }
    uint64_t n = 0;
    while (n < limit) {
        const uint64_t pos = first + n;
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        uint64_t piece = FragBits(i) - o;
        if (piece > limit - n) piece = limit - n;
        if (const uint8_t* d = FragData(i)) {
            const uint64_t r = used ? GetSetRunLength(d, o, piece) : GetClearRunLength(d, o, piece);
            n += r;
            // The run ended inside this piece. Otherwise it reaches the fragment's end or the
            // limit, and the loop looks at the next fragment.
            if (r < piece) break;
        } else if (m_freeCounts[i] == (used ? 0 : FragBits(i))) {
            n += piece; // uniform fragment of the kind asked for
        } else {
            break;
        }
    }
    return n;
}

bool CSpBitmap::CopyFrom(CSpBitmap* src) {
    // This bitmap's own memory goes before src is read, so src must be another object.
    FreeMemory(false);
    m_fragBits = src->m_fragBits;
    m_fragLog = src->m_fragLog;
    m_freeCount = src->m_freeCount;
    m_lastFragBits = src->m_lastFragBits;
    m_tailBitsUsed = src->m_tailBitsUsed;
    m_msbFirst = src->m_msbFirst;
    m_zoneStart = src->m_zoneStart;
    m_zoneEnd = src->m_zoneEnd;
    // A copy of a bitmap that lost a mark is as wrong as its source.
    m_lost = src->m_lost;
    m_lostFirst = src->m_lostFirst;
    m_lostEnd = src->m_lostEnd;
    const uint64_t count = src->m_fragCount;
    if (count) {
        // A zero slot means no memory, so a copy that stops halfway can still be freed.
        m_frags = static_cast<uint64_t*>(m_memMgr->Alloc(count * 8, api::MEM_ZERO));
        m_freeCounts = static_cast<uint16_t*>(m_memMgr->Alloc(count * 2, api::MEM_ZERO));
        if (!m_frags || !m_freeCounts) {
            FreeMemory(false);
            return false;
        }
        std::memcpy(m_freeCounts, src->m_freeCounts, count * 2);
    }
    m_fragCount = count;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* d = src->FragData(i);
        // A uniform fragment is fully described by the count copied above; only mixed ones need a
        // buffer.
        if (!d) continue;
        uint8_t* buf = AllocFrag();
        if (!buf) return false;
        std::memcpy(buf, d, FragBytes());
        SetFragMemory(i, buf);
    }
    m_memFragmentsPeak = src->m_memFragmentsPeak > m_memFragments ? src->m_memFragmentsPeak : m_memFragments;
    return true;
}

void CSpBitmap::Swap(CSpBitmap* o) {
    auto swap = [](auto& a, auto& b) {
        auto t = a;
        a = b;
        b = t;
    };
    swap(m_freeCount, o->m_freeCount);
    swap(m_lastFragBits, o->m_lastFragBits);
    swap(m_frags, o->m_frags);
    swap(m_freeCounts, o->m_freeCounts);
    swap(m_fragCount, o->m_fragCount);
    swap(m_tailBitsUsed, o->m_tailBitsUsed);
    swap(m_memFragments, o->m_memFragments);
    swap(m_memFragmentsPeak, o->m_memFragmentsPeak);
    swap(m_zoneStart, o->m_zoneStart);
    swap(m_zoneEnd, o->m_zoneEnd);
    swap(m_lost, o->m_lost);
    swap(m_lostFirst, o->m_lostFirst);
    swap(m_lostEnd, o->m_lostEnd);
}

// Keeps memory for as many fragments as fit in the budget, lowest first, and turns the rest to all
// used. With 128-byte fragments a budget of 300 keeps 2. Returns the first bit of the first
// dropped fragment other than fragment 0, or 0.
uint64_t CSpBitmap::DropFragments(uint64_t byteBudget) {
    const uint64_t keep = byteBudget / FragBytes();
    if (keep >= m_memFragments) return 0;
    uint64_t kept = 0, result = 0;
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        if (!FragData(i)) continue;
        if (kept < keep) {
            ++kept;
            continue;
        }
        FreeFragMemory(i);
        // The free bits of a dropped fragment leave the total before its count is cleared, so they
        // cannot be allocated while their real state is not in memory.
        m_freeCount -= m_freeCounts[i];
        m_freeCounts[i] = 0;
        if (i && !result) result = i << m_fragLog;
    }
    return result;
}

} // namespace VORN
