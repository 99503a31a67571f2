/*
 * Keeps a bitmap in memory as pages. A page whose bits are all alike is normally described by its
 * clear count alone, 0 for all set and the page size for all clear; a page with both kinds has its
 * own storage. An entry in m_pages combines the storage pointer with a changed mark in bit 0.
 * Range calls cut their range into page pieces and update bits, counts and m_freeCount together,
 * and Flush later writes the marked pages through BitmapIo. Init or CopyFrom must set the geometry
 * before bits can be used. FindFree looks for clear runs outside the zone.
 */
#include <cstring>
#include "api/bitmap.h"
#include "api/trace.h"
#include "bitmath.h"
#include "runscan.h"

namespace api {

namespace {

using bitmath::Log2;
using bitmath::Min;

} // namespace

// Gives the image size in bytes, rounded up to whole 8-byte words. For 65 bits, (65 + 7) >> 3 is 9
// bytes, which becomes 16; 0 bits give 0.
uint64_t BitmapImageBytes(uint64_t bitCount) {
    if (bitCount > 0xFFFFFFF8ull) return 0x20000000;
    return (((bitCount + 7) >> 3) + 7) & ~7ull;
}

// Returns 0 when the images match, 1 when they differ and -1 when a read fails. Sizes are compared
// after rounding, so bitmaps of 60 and 64 bits both come to 8 bytes and go on to the byte
// comparison, where the padding after the last bit counts too.
int CompareBitmaps(IBitmap* a, IBitmap* b) {
    const uint64_t size = BitmapImageBytes(a->GetUsedCount() + a->GetFreeCount());
    if (size != BitmapImageBytes(b->GetUsedCount() + b->GetFreeCount())) return 1;
    uint8_t pa[512], pb[512];
    for (uint64_t off = 0; off < size; off += sizeof(pa)) {
        const uint64_t len = Min(sizeof(pa), size - off);
        if (a->ReadBits(pa, off, len) != OK || b->ReadBits(pb, off, len) != OK) return -1;
        if (std::memcmp(pa, pb, len) != 0) return 1;
    }
    return 0;
}

CSpBitmap::CSpBitmap(IMemoryManager* mm, ILog* log) : CMemBased<CSpBitmap>(mm), BitmapFuncs{}, m_log(log) {
    InitFuncs(false);
}

CSpBitmap::~CSpBitmap() {
    // Page storage goes first because its pointers live in m_pages, which FreeTables gives back.
    FreePages();
    FreeTables();
}

void CSpBitmap::Destroy() { CMemBased<CSpBitmap>::Delete(this); }

// Frees the page storage but keeps both tables; zeroing an entry drops its changed mark as well.
// The clear counts are not reset here, and a mixed count without storage makes ClearInPage and
// SetInPage return false.
void CSpBitmap::FreePages() {
    if (!m_pages) return;
    for (uint64_t i = 0; i < m_pageCount; ++i) {
        if (uint8_t* st = Storage(i)) m_memMgr->Free(st);
        m_pages[i] = 0;
    }
    m_pagesWithStorage = 0;
}

void CSpBitmap::FreeTables() {
    if (m_pages) m_memMgr->Free(m_pages);
    if (m_clearCounts) m_memMgr->Free(m_clearCounts);
    m_pages = nullptr;
    m_clearCounts = nullptr;
}

void CSpBitmap::ReleasePages(bool keepTables) {
    FreePages();
    if (!keepTables) {
        FreeTables();
        // Without tables the page count has to be 0, since loops up to m_pageCount index both of
        // them.
        m_pageCount = 0;
    }
    m_freeCount = 0;
    m_pagesWithStorage = 0;
}

// Drops the earlier contents and sets up bitCount bits, all clear when io is null, otherwise read
// page by page from the store. If a read or an allocation fails during loading, the error is
// returned and the pages read so far are kept.
status_t CSpBitmap::Init(uint64_t bitCount, uint32_t pageBytes, const BitmapIo* io, void* context) {
    InitFuncs(m_msbFirst);
    FreePages();
    // The cap keeps a page at 32768 bits at most, so a clear count fits in uint16_t; 8192 bytes
    // would need 65536, which wraps to 0.
    if (pageBytes > 4096) pageBytes = 4096;
    // Page numbers and offsets come from shifting and masking, which needs a power of two. At
    // least 8 bytes leaves room for the tail padded to 64 bits.
    if (pageBytes < 8 || (pageBytes & (pageBytes - 1)) || (io && !io->Read))
        return API_ERR(m_log, ERR_INVALIDARG);

    m_pageBits = pageBytes * 8;
    m_pageShift = Log2(m_pageBits);
    m_bitCount = bitCount;
    m_freeCount = bitCount;
    m_dirty = false;
    m_zoneStart = m_zoneEnd = 0;
    m_pagesWithStorage = 0;
    // With 8-byte pages a page has 64 bits, so 130 bits give 130 >> 6 = 2 full pages plus one for
    // the remaining 2 bits, and m_lastPageBits becomes 2. When the division is exact, the last
    // page is a full one.
    const uint64_t pages = (bitCount >> m_pageShift) + ((bitCount & (m_pageBits - 1)) ? 1 : 0);
    m_lastPageBits = (bitCount & (m_pageBits - 1)) ? uint32_t(bitCount & (m_pageBits - 1)) : m_pageBits;

    // Tables of the right size are used again. The page storage was already freed above, so
    // dropping the tables here loses no pointers.
    if (pages != m_pageCount || (pages && !m_pages)) {
        FreeTables();
        m_pageCount = 0;
        if (pages) {
            m_pages = static_cast<uint64_t*>(m_memMgr->Alloc(pages * 8, 0));
            m_clearCounts = static_cast<uint16_t*>(m_memMgr->Alloc(pages * 2, 0));
            if (!m_pages || !m_clearCounts) {
                FreeTables();
                m_bitCount = m_freeCount = 0;
                return API_ERR(m_log, ERR_NOMEMORY);
            }
        }
        m_pageCount = pages;
    }
    // New and reused tables alike hold stale values at this point, so each page is reset to all
    // clear without storage.
    for (uint64_t i = 0; i < m_pageCount; ++i) {
        m_pages[i] = 0;
        m_clearCounts[i] = uint16_t(PageBits(i));
    }
    if (!io) return OK;

    m_freeCount = 0;
    uint8_t* buf = nullptr;
    status_t result = OK;
    for (uint64_t i = 0; i < m_pageCount; ++i) {
        // One buffer serves page after page until a mixed page takes it over; then the next page
        // needs a fresh one.
        if (!buf) {
            buf = static_cast<uint8_t*>(m_memMgr->Alloc(pageBytes, 0));
            if (!buf) {
                result = API_ERR(m_log, ERR_NOMEMORY);
                break;
            }
        }
        const uint32_t bits = PageBits(i);
        const uint32_t bytes = (((bits + 7) >> 3) + 7) & ~7u;
        const uint64_t offset = i * pageBytes;
        const status_t st = io->Read(context, &offset, bytes, buf);
        if (st != OK) {
            result = API_ERR_FMT(m_log, st, "bitmap page %llu", static_cast<unsigned long long>(i));
            break;
        }
        // Counting stops at the last valid bit, so padding in the store cannot make a uniform page
        // look mixed. A 64-bit page with 64 bits set needs no storage; one with 10 set keeps the
        // buffer and gets a clear count of 54.
        const uint64_t set = countSetBits(buf, 0, bits);
        if (set != 0 && set != bits) {
            m_pages[i] = reinterpret_cast<uint64_t>(buf);
            ++m_pagesWithStorage;
            buf = nullptr;
        }
        m_clearCounts[i] = uint16_t(bits - set);
        m_freeCount += bits - set;
    }
    if (buf) m_memMgr->Free(buf);
    if (result != OK) {
        // Pages not read stay all clear; keep the free count their sum.
        m_freeCount = 0;
        for (uint64_t i = 0; i < m_pageCount; ++i) m_freeCount += m_clearCounts[i];
    }
    return result;
}

// Cuts the range at page borders and hands each piece to op. Clipping count before the addition
// keeps a huge count from overflowing the end. With 64-bit pages, first 60 and count 10 give page
// 0, offset 60, length 4 and then page 1, offset 0, length 6. The first op that returns false ends
// the walk; pieces already handled keep their effect.
bool CSpBitmap::ForEachPage(uint64_t first, uint64_t count, PageOp op, void* arg) {
    if (first >= m_bitCount) return false;
    const uint64_t end = first + Min(count, m_bitCount - first);
    for (uint64_t pos = first; pos < end;) {
        const uint64_t page = pos >> m_pageShift;
        const uint32_t off = uint32_t(pos & (m_pageBits - 1));
        const uint32_t len = uint32_t(Min(end - pos, m_pageBits - off));
        if (!(this->*op)(page, off, len, arg)) return false;
        pos += len;
    }
    return true;
}

// Clears one piece of a page and keeps cc and m_freeCount in step. Both move by length, not by the
// number of bits that really change, so in a mixed page the piece must be wholly set beforehand.
// False means that there was no memory or that the tables are broken.
bool CSpBitmap::ClearInPage(uint64_t page, uint32_t offset, uint32_t length, void*) {
    const uint32_t bits = PageBits(page);
    uint16_t& cc = m_clearCounts[page];
    uint8_t* st = Storage(page);
    if (cc == bits) {
        // Already all clear.
    } else if (!st) {
        if (cc != 0) return false; // mixed without storage: the tables are broken
        // Clearing a whole set page turns one uniform state into the other, so the count is enough
        // and no storage is needed.
        if (offset == 0 && length == bits) {
            cc = uint16_t(bits);
            m_freeCount += bits;
        } else {
            st = static_cast<uint8_t*>(m_memMgr->Alloc(PageBytes(), 0));
            if (!st) return false;
            // The page was all set without storage, so the new buffer has to start as ones before
            // the piece is cleared.
            std::memset(st, 0xFF, PageBytes());
            clearBits(st, offset, length);
            m_pages[page] = reinterpret_cast<uint64_t>(st);
            ++m_pagesWithStorage;
            cc = uint16_t(cc + length);
            m_freeCount += length;
        }
    } else {
        clearBits(st, offset, length);
        // With 64 bits, 50 of them already clear and a piece of 14, the sum reaches 64: the page
        // is uniform again and its storage can go. The 14 added to m_freeCount is bits - cc, so it
        // must be taken before cc is overwritten.
        if (uint32_t(cc) + length >= bits) {
            m_memMgr->Free(st);
            m_pages[page] = 0;
            --m_pagesWithStorage;
            m_freeCount += bits - cc;
            cc = uint16_t(bits);
        } else {
            cc = uint16_t(cc + length);
            m_freeCount += length;
        }
    }
    // The mark comes last because the branches above may replace the whole entry, mark included. A
    // page that was already clear is marked too.
    m_pages[page] |= 1;
    m_dirty = true;
    return true;
}

// Mirror of ClearInPage, with the matching rule for mixed pages: the piece must be wholly clear
// beforehand, because cc drops by length.
bool CSpBitmap::SetInPage(uint64_t page, uint32_t offset, uint32_t length, void*) {
    const uint32_t bits = PageBits(page);
    uint16_t& cc = m_clearCounts[page];
    uint8_t* st = Storage(page);
    if (cc == 0) {
        // Already all set.
    } else if (!st) {
        if (cc != bits) return false;
        if (offset == 0 && length == bits) {
            cc = 0;
            m_freeCount -= bits;
        } else {
            st = static_cast<uint8_t*>(m_memMgr->Alloc(PageBytes(), 0));
            if (!st) return false;
            std::memset(st, 0x00, PageBytes());
            setBits(st, offset, length);
            m_pages[page] = reinterpret_cast<uint64_t>(st);
            ++m_pagesWithStorage;
            cc = uint16_t(cc - length);
            m_freeCount -= length;
        }
    } else {
        setBits(st, offset, length);
        // A page with 6 clear bits that gets a piece of 6 is now full and gives up its storage.
        // m_freeCount drops by cc here, so it cannot fall by more than the page still had free.
        if (cc <= length) {
            m_memMgr->Free(st);
            m_pages[page] = 0;
            --m_pagesWithStorage;
            m_freeCount -= cc;
            cc = 0;
        } else {
            cc = uint16_t(cc - length);
            m_freeCount -= length;
        }
    }
    m_pages[page] |= 1;
    m_dirty = true;
    return true;
}

// Without storage the page is uniform, so its clear count answers for a piece at whatever offset
// and length.
bool CSpBitmap::PageRangeIsClear(uint64_t page, uint32_t offset, uint32_t length, void*) {
    if (uint8_t* st = Storage(page)) return areBitsClear(st, offset, length);
    return m_clearCounts[page] == PageBits(page);
}

bool CSpBitmap::PageRangeIsSet(uint64_t page, uint32_t offset, uint32_t length, void*) {
    if (uint8_t* st = Storage(page)) return areBitsSet(st, offset, length);
    return m_clearCounts[page] == 0;
}

// m_changeFn is told first, with the range as passed, so it also hears of empty or out-of-range
// requests. Its third argument is 0 here and 1 in SetRange.
void CSpBitmap::ClearRange(uint64_t first, uint64_t count) {
    if (m_changeFn) m_changeFn(first, count, 0, m_changeContext);
    if (first >= m_bitCount || count == 0) return;
    (void)ForEachPage(first, count, &CSpBitmap::ClearInPage, nullptr);
}

void CSpBitmap::SetRange(uint64_t first, uint64_t count) {
    if (m_changeFn) m_changeFn(first, count, 1, m_changeContext);
    if (first >= m_bitCount || count == 0) return;
    (void)ForEachPage(first, count, &CSpBitmap::SetInPage, nullptr);
}

// A start past the end gives false even for count 0. Inside the bitmap an empty range is free, and
// a range that runs over the end is judged by the part inside.
bool CSpBitmap::IsRangeFree(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    if (count == 0) return true;
    return ForEachPage(first, count, &CSpBitmap::PageRangeIsClear, nullptr);
}

bool CSpBitmap::IsRangeUsed(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    if (count == 0) return true;
    return ForEachPage(first, count, &CSpBitmap::PageRangeIsSet, nullptr);
}

// Counts the bits from first on that share the asked state, up to max or the end of the bitmap.
// Uniform pages add their whole piece unseen. With 64-bit pages, page 0 clear and 10 clear bits at
// the start of page 1, the clear run from bit 60 is 4 + 10 = 14.
uint64_t CSpBitmap::RunLength(uint64_t first, uint64_t max, bool set) {
    if (first >= m_bitCount) return 0;
    const uint64_t end = first + Min(max, m_bitCount - first);
    uint64_t n = 0;
    for (uint64_t pos = first; pos < end;) {
        const uint64_t page = pos >> m_pageShift;
        const uint32_t off = uint32_t(pos & (m_pageBits - 1));
        const uint64_t len = Min(end - pos, m_pageBits - off);
        if (uint8_t* st = Storage(page)) {
            const uint64_t r = set ? getSetRunLength(st, off, len) : getClearRunLength(st, off, len);
            n += r;
            if (r < len) return n;
        } else {
            const uint16_t cc = m_clearCounts[page];
            if (set ? cc != 0 : cc != PageBits(page)) return n;
            n += len;
        }
        pos += len;
    }
    return n;
}

uint64_t CSpBitmap::GetFreeRunLength(uint64_t first, uint64_t max) { return RunLength(first, max, false); }
uint64_t CSpBitmap::GetUsedRunLength(uint64_t first, uint64_t max) { return RunLength(first, max, true); }

// Copies image bytes to dst, making up 0xFF or 0x00 for pages without storage. Bytes past the last
// page are left untouched in dst and the result is still OK. With no pages the total is 0, so the
// early return also protects the division and the m_pageCount - 1 below.
status_t CSpBitmap::ReadBits(void* dst, uint64_t byteOffset, uint64_t byteCount) {
    const uint64_t pageBytes = PageBytes();
    const uint64_t total = m_pageCount * pageBytes;
    if (byteCount == 0 || byteOffset >= total) return OK;
    const uint64_t end = byteOffset + Min(byteCount, total - byteOffset);
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (uint64_t pos = byteOffset; pos < end;) {
        const uint64_t page = pos / pageBytes;
        const uint64_t in = pos % pageBytes;
        const uint64_t len = Min(end - pos, pageBytes - in);
        if (uint8_t* st = Storage(page)) std::memcpy(d, st + in, len);
        else std::memset(d, m_clearCounts[page] == 0 ? 0xFF : 0x00, len);
        d += len;
        pos += len;
    }
    // The bits after the last one, up to the next multiple of 64.
    const uint64_t lastStart = (m_pageCount - 1) * uint64_t(m_pageBits);
    // The padding is settled in dst alone; the stored page does not change. With 100 bits in the
    // last page, from is 100 and to is 128, counted from the page start, and both are then clipped
    // to the bytes asked for.
    uint64_t from = lastStart + m_lastPageBits;
    uint64_t to = lastStart + ((uint64_t(m_lastPageBits) + 63) & ~63ull);
    if (from < byteOffset * 8) from = byteOffset * 8;
    if (to > end * 8) to = end * 8;
    if (from < to) {
        uint8_t* base = static_cast<uint8_t*>(dst);
        if (m_tailSet) setBits(base, from - byteOffset * 8, to - from);
        else clearBits(base, from - byteOffset * 8, to - from);
    }
    return OK;
}

// Feeds the bits in [from, to) to ClearRunScan piece by piece, so a run can continue over page
// borders. True means a run of wanted bits was found; otherwise longest and longestStart hold the
// best run, and FindFree passes the same variables to both passes.
bool CSpBitmap::ScanPass(uint64_t from, uint64_t to, uint64_t wanted, uint64_t* found, uint64_t* longest,
                         uint64_t* longestStart) {
    ClearRunScan run(wanted, found, longest, longestStart);
    for (uint64_t pos = from; pos < to;) {
        // Ending the run at the zone keeps a result from spanning it.
        if (pos >= m_zoneStart && pos < m_zoneEnd) {
            run.End();
            pos = m_zoneEnd;
            continue;
        }
        const uint64_t page = pos >> m_pageShift;
        const uint64_t pageStart = page << m_pageShift;
        uint64_t segEnd = Min(pageStart + PageBits(page), to);
        // The piece is cut where the zone begins, so that the next turn of the loop meets the zone
        // and skips it. In a page with bits 0 to 63 and a zone from 20, the piece is 0 to 19.
        if (m_zoneStart > pos && m_zoneStart < segEnd) segEnd = m_zoneStart;
        uint8_t* st = Storage(page);
        if (m_clearCounts[page] == 0) {
            run.End();
        } else if (!st) {
            if (run.Add(pos, segEnd - pos)) return true;
        } else {
            if (run.Bits(*this, st, pageStart, pos, segEnd)) return true;
        }
        pos = segEnd;
    }
    run.End();
    return false;
}

// Returns the length of the run found, or 0 with *first left alone. Without BITMAP_FIND_WHOLE a
// shorter run is accepted, namely the longest one seen. BITMAP_FIND_MARK goes through SetRange, so
// m_changeFn hears of it.
uint64_t CSpBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint32_t flags,
                             uint64_t* first) {
    if (wanted == 0) return 0;
    if ((flags & BITMAP_FIND_WHOLE) && m_freeCount < wanted) return 0;
    if (hint >= m_zoneStart && hint < m_zoneEnd) hint = m_zoneEnd;
    const uint64_t end = limit ? Min(*limit, m_bitCount) : m_bitCount;
    if (hint >= end) hint = 0;

    uint64_t at = 0, longest = 0, longestStart = 0;
    bool ok = ScanPass(hint, end, wanted, &at, &longest, &longestStart);
    if (!ok && hint != 0) {
        // The second pass goes past the hint by wanted bits, so that runs crossing the hint are
        // seen whole. With hint 100 and wanted 10, free bits 95 to 104 look like 5 bits to the
        // first pass but are found by the second, which ends at 110. A sum that wraps falls back
        // to end.
        const uint64_t to = hint + wanted < hint ? end : Min(hint + wanted, end);
        ok = ScanPass(0, to, wanted, &at, &longest, &longestStart);
    }
    uint64_t len = wanted;
    if (!ok) {
        if ((flags & BITMAP_FIND_WHOLE) || longest == 0) return 0;
        at = longestStart;
        len = longest;
    }
    if (flags & BITMAP_FIND_MARK) SetRange(at, len);
    if (first) *first = at;
    return len;
}

// Gives the padding up to the next multiple of 64 the value m_tailSet asks for. With 100 bits,
// bits 100 to 127 change; with 128, none do.
void CSpBitmap::FixTail(uint8_t* pageData, uint32_t bits) {
    const uint32_t to = (bits + 63) & ~63u;
    if (to == bits) return;
    if (m_tailSet) setBits(pageData, bits, to - bits);
    else clearBits(pageData, bits, to - bits);
}

// Writes the marked pages in order and unmarks each after its write succeeded. A uniform page
// needs a buffer of ones or zeros for the write; spare hands one buffer on from such a page to the
// next, which saves allocations. An error ends the call with the remaining pages still marked.
status_t CSpBitmap::Flush(const BitmapIo* io, void* context) {
    if (!io || !io->Write) return API_ERR(m_log, ERR_INVALIDARG);
    const uint32_t pageBytes = PageBytes();
    uint8_t* spare = nullptr;
    for (uint64_t i = 0; i < m_pageCount; ++i) {
        if (!(m_pages[i] & 1)) continue;
        const uint32_t bits = PageBits(i);
        const uint16_t cc = m_clearCounts[i];
        uint8_t* st = Storage(i);
        if (!st) {
            st = spare ? spare : static_cast<uint8_t*>(m_memMgr->Alloc(pageBytes, 0));
            spare = nullptr;
            if (!st) return API_ERR(m_log, ERR_NOMEMORY);
            std::memset(st, cc == 0 ? 0xFF : 0x00, pageBytes);
            // The table takes the buffer before the write, so that after a failed write the page
            // still owns it and FreePages can free it.
            m_pages[i] = reinterpret_cast<uint64_t>(st) | 1;
            ++m_pagesWithStorage;
        }
        uint32_t bytes = (bits + 7) >> 3;
        if (i + 1 == m_pageCount) {
            bytes = (bytes + 7) & ~7u;
            FixTail(st, bits);
        }
        const uint64_t offset = i * uint64_t(pageBytes);
        const status_t result = io->Write(context, &offset, bytes, st);
        if (result != OK) {
            // The page keeps its mark so that a later Flush writes it again.
            if (spare) m_memMgr->Free(spare);
            return API_ERR_FMT(m_log, result, "bitmap page %llu", static_cast<unsigned long long>(i));
        }
        m_pages[i] &= ~1ull;
        // A uniform page needs no storage once it is written. This also catches pages that became
        // uniform when Resize cut them short.
        if (cc == 0 || cc == bits) {
            if (!spare) spare = st;
            else m_memMgr->Free(st);
            m_pages[i] = 0;
            --m_pagesWithStorage;
        }
    }
    m_dirty = false;
    if (spare) m_memMgr->Free(spare);
    return OK;
}

// Grows with clear bits or drops bits at the end. What can fail for lack of memory comes before
// the members change, so such an error leaves the old bitmap intact. The old geometry stays in
// force until the new tables are in place.
status_t CSpBitmap::Resize(uint64_t bitCount) {
    if (bitCount == m_bitCount) return OK;
    if (m_pageBits == 0) return API_ERR(m_log, ERR_INVALIDARG); // never initialised
    const uint64_t pages = (bitCount >> m_pageShift) + ((bitCount & (m_pageBits - 1)) ? 1 : 0);
    const uint32_t lastBits =
        (bitCount & (m_pageBits - 1)) ? uint32_t(bitCount & (m_pageBits - 1)) : m_pageBits;

    // New tables (when the page count changes) before anything else changes.
    uint64_t* newPages = m_pages;
    uint16_t* newCounts = m_clearCounts;
    if (pages != m_pageCount) {
        newPages = nullptr;
        newCounts = nullptr;
        if (pages) {
            newPages = static_cast<uint64_t*>(m_memMgr->Alloc(pages * 8, 0));
            newCounts = static_cast<uint16_t*>(m_memMgr->Alloc(pages * 2, 0));
            if (!newPages || !newCounts) {
                if (newPages) m_memMgr->Free(newPages);
                if (newCounts) m_memMgr->Free(newCounts);
                return API_ERR(m_log, ERR_NOMEMORY);
            }
            const uint64_t common = Min(pages, m_pageCount);
            if (common) {
                // The copied entries carry the storage pointers over, so later the old table may
                // be freed but not the storage of the pages kept.
                std::memcpy(newPages, m_pages, common * 8);
                std::memcpy(newCounts, m_clearCounts, common * 2);
            }
            for (uint64_t i = common; i < pages; ++i) {
                newPages[i] = 0;
                newCounts[i] = uint16_t(i + 1 == pages ? lastBits : m_pageBits);
            }
        }
    }

    if (bitCount > m_bitCount) {
        const uint64_t oldPages = m_pageCount;
        if (oldPages && m_lastPageBits < m_pageBits) {
            // The old last page grows in place; its new bits are clear.
            const uint64_t lp = oldPages - 1;
            // With 64-bit pages and 100 bits, page 1 uses 36. Growing to 200 bits fills the page
            // and adds 28; growing to 110 gives it 46 and adds 10.
            const uint32_t nowBits = lp + 1 == pages ? lastBits : m_pageBits;
            const uint32_t added = nowBits - m_lastPageBits;
            uint8_t* st = Storage(lp);
            if (st) {
                clearBits(st, m_lastPageBits, added);
            } else if (newCounts[lp] == 0) {
                // A full page turns mixed when clear bits join it, so it needs storage now. An all
                // clear page stays uniform and just gets a larger count.
                st = static_cast<uint8_t*>(m_memMgr->Alloc(PageBytes(), 0));
                if (!st) {
                    if (newPages != m_pages) {
                        m_memMgr->Free(newPages);
                        m_memMgr->Free(newCounts);
                    }
                    return API_ERR(m_log, ERR_NOMEMORY);
                }
                std::memset(st, 0xFF, PageBytes());
                clearBits(st, m_lastPageBits, added);
                newPages[lp] = reinterpret_cast<uint64_t>(st) | (newPages[lp] & 1);
                ++m_pagesWithStorage;
            }
            newCounts[lp] = uint16_t(newCounts[lp] + added);
            // The store still holds the old tail bits there: write the page again.
            newPages[lp] |= 1;
            m_dirty = true;
        }
        if (newPages != m_pages) {
            FreeTables();
            m_pages = newPages;
            m_clearCounts = newCounts;
        }
        m_bitCount = bitCount;
        m_pageCount = pages;
        m_lastPageBits = lastBits;
        // The added pages were entered as clear, so ClearRange leaves their counts alone and marks
        // them for Flush. It clips to m_bitCount, so the new size must be set first.
        const uint64_t newStart = oldPages << m_pageShift;
        if (newStart < bitCount) ClearRange(newStart, bitCount - newStart);
    } else {
        if (bitCount & (m_pageBits - 1)) {
            const uint64_t lp = pages - 1;
            // Set bits may lie past the new end, so the page is counted afresh: with 36 bits left
            // and 30 of them set, the count is 6.
            if (uint8_t* st = Storage(lp)) {
                newCounts[lp] = uint16_t(lastBits - countSetBits(st, 0, lastBits));
            } else if (newCounts[lp] != 0) {
                newCounts[lp] = uint16_t(lastBits);
            }
            newPages[lp] |= 1;
            m_dirty = true;
        }
        // The dropped pages are reached through the old table, so their storage must go before
        // that table does.
        for (uint64_t i = pages; i < m_pageCount; ++i) {
            if (uint8_t* st = Storage(i)) {
                m_memMgr->Free(st);
                --m_pagesWithStorage;
            }
        }
        if (newPages != m_pages) {
            FreeTables();
            m_pages = newPages;
            m_clearCounts = newCounts;
        }
        m_bitCount = bitCount;
        m_pageCount = pages;
        m_lastPageBits = lastBits;
    }
    // The counts were edited directly above, so the total is rebuilt from them.
    m_freeCount = 0;
    for (uint64_t i = 0; i < m_pageCount; ++i) m_freeCount += m_clearCounts[i];
    return OK;
}

// FindFree skips the bits from first up to, but not including, first + count; a count of 0 skips
// nothing. Bits and free counts are unaffected, and ranges inside the zone can still be set and
// cleared.
void CSpBitmap::SetZone(uint64_t first, uint64_t count) {
    m_zoneStart = first;
    m_zoneEnd = first + count;
}

// Makes a deep copy with its own page storage. Changed marks are not taken over, so a Flush right
// afterwards writes no pages. Lack of memory gives false and leaves this bitmap empty.
bool CSpBitmap::CopyFrom(const CSpBitmap& src) {
    if (&src == this) return true;
    ReleasePages(false);
    m_bitCount = src.m_bitCount;
    m_pageBits = src.m_pageBits;
    m_pageShift = src.m_pageShift;
    m_lastPageBits = src.m_lastPageBits;
    m_tailSet = src.m_tailSet;
    m_msbFirst = src.m_msbFirst;
    m_zoneStart = src.m_zoneStart;
    m_zoneEnd = src.m_zoneEnd;
    m_dirty = false;
    InitFuncs(m_msbFirst);
    const uint64_t pages = src.m_pageCount;
    if (pages) {
        // The table must start zeroed: if a page allocation fails part way, ReleasePages walks the
        // whole table and has to find null for the pages not yet copied.
        m_pages = static_cast<uint64_t*>(m_memMgr->Alloc(pages * 8, MEM_ZERO));
        m_clearCounts = static_cast<uint16_t*>(m_memMgr->Alloc(pages * 2, 0));
        if (!m_pages || !m_clearCounts) {
            FreeTables();
            m_bitCount = 0;
            return false;
        }
        m_pageCount = pages;
        std::memcpy(m_clearCounts, src.m_clearCounts, pages * 2);
        for (uint64_t i = 0; i < pages; ++i) {
            const uint8_t* from = src.Storage(i);
            if (!from) continue;
            uint8_t* st = static_cast<uint8_t*>(m_memMgr->Alloc(PageBytes(), 0));
            if (!st) {
                ReleasePages(false);
                m_bitCount = 0;
                return false;
            }
            std::memcpy(st, from, PageBytes());
            m_pages[i] = reinterpret_cast<uint64_t>(st);
            ++m_pagesWithStorage;
        }
    }
    m_freeCount = src.m_freeCount;
    return true;
}

// Buffers change hands without being copied, so each object's memory manager must be able to free
// what the other one allocated.
void CSpBitmap::Swap(CSpBitmap& o) {
    auto swap = [](auto& a, auto& b) {
        auto t = a;
        a = b;
        b = t;
    };
    swap(m_bitCount, o.m_bitCount);
    swap(m_pages, o.m_pages);
    swap(m_clearCounts, o.m_clearCounts);
    swap(m_pageBits, o.m_pageBits);
    swap(m_pageShift, o.m_pageShift);
    swap(m_freeCount, o.m_freeCount);
    swap(m_lastPageBits, o.m_lastPageBits);
    swap(m_pageCount, o.m_pageCount);
    swap(m_tailSet, o.m_tailSet);
    swap(m_pagesWithStorage, o.m_pagesWithStorage);
    swap(m_zoneStart, o.m_zoneStart);
    swap(m_zoneEnd, o.m_zoneEnd);
}

} // namespace api
